#include "common/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_guard.hpp"

namespace roavik {

namespace {

// Reads one block past the bound at most, so /dev/zero or a wrong path to a large file costs
// nothing before it is refused. A named pipe nobody writes to must not hold up the start: it is
// opened without waiting for a writer, and then reads as empty.
Result<std::string> readFile(const std::string& setting, const std::string& path) {
  const fdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Error::fromErrno(setting + ": open " + path, errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Error::fromErrno(setting + ": open " + path, errno);
  }
  std::string text;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(setting + ": read " + path, errno);
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > MaxSettingFileBytes) {
      return Error(setting + ": longer than " + std::to_string(MaxSettingFileBytes) + " bytes");
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// Help texts are plain; roff reads a dash as a hyphen and a backslash as an escape.
std::string roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '-' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string markdownCell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> readSetting(std::string_view name) {
  const std::string direct(name);
  const std::string file = direct + "_FILE";
  // An empty variable counts as unset, as an emptied line in a unit file means "off".
  const char* value = std::getenv(direct.c_str());
  const char* path = std::getenv(file.c_str());
  if (value != nullptr && *value == '\0') value = nullptr;
  if (path != nullptr && *path == '\0') path = nullptr;
  if (value != nullptr && path != nullptr) {
    return Error(direct + " and " + file + " are both set; set one of them");
  }
  if (value != nullptr) return std::optional<std::string>(value);
  if (path == nullptr) return std::optional<std::string>();
  Result<std::string> text = readFile(file, path);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> readSetting(const setting& s) { return readSetting(s.name); }

Result<bool> readFlag(const setting& s) {
  Result<std::optional<std::string>> v = readSetting(s.name);
  if (!v) return v.error();
  if (!*v || **v == "0") return false;
  if (**v == "1") return true;
  return Error(std::string(s.name) + ": want 1 (on) or 0 (off)");
}

std::string manEnvironment(std::span<const setting* const> rows) {
  std::string out =
      "Each setting may instead be given as\n"
      ".IB NAME _FILE ,\n"
      "naming a file of at most " +
      std::to_string(MaxSettingFileBytes) +
      " bytes that holds the value (one trailing line break is dropped);\n"
      "setting both is an error.\n"
      "A setting that is empty counts as unset.\n"
      "A setting that does not parse ends the program at start with status 2.\n";
  for (const setting* s : rows) {
    // A choice is the literal word; other values are placeholders.
    if (s->form == settingForm::choice) {
      out += ".TP\n.B \"" + roff(s->name) + "=" + roff(s->value) + "\"\n";
    } else {
      out += ".TP\n.BI \"" + roff(s->name) + "=\" \"" + roff(s->value) + "\"\n";
    }
    out += roff(s->help);
    if (!s->defaultValue.empty()) out += " (default " + roff(s->defaultValue) + ")";
    out += ".\n";
    if (s->secret) out += "Secret: never logged.\n";
  }
  return out;
}

std::string markdownSettings(std::span<const setting* const> rows) {
  std::string out = "| Setting | Value | Default | Meaning |\n|---|---|---|---|\n";
  for (const setting* s : rows) {
    out += "| `" + std::string(s->name) + "` | " + markdownCell(s->value) + " | " +
           (s->defaultValue.empty() ? std::string("unset") : markdownCell(s->defaultValue)) +
           " | " + markdownCell(s->help) + (s->secret ? " (secret)" : "") + " |\n";
  }
  return out;
}

}  // namespace roavik
