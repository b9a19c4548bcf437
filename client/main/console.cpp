#include "client/main/console.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"

std::int64_t LOG_LEVEL = 0;

namespace roavik::console {
namespace {
int out = 1;
mode current = mode::terminal;
// A status line was written last, with no line feed after it.
bool statusPending = false;
std::optional<std::chrono::steady_clock::time_point> lastStatus;

void writeRaw(std::string_view bytes) {
  (void)text::writeAll(out, bytes);  // nowhere to report a broken console
}
}  // namespace

void setMode(mode m) { current = m; }

void write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (statusPending) {
    // A message glued behind a position ("...Long: 12.065272dial ...") reads as neither.
    std::string s;
    s.reserve(bytes.size() + 1);
    s += '\n';
    s.append(bytes);
    statusPending = false;
    writeRaw(s);
    return;
  }
  writeRaw(bytes);
}

void line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 1);
  s.append(text);
  s += '\n';
  write(s);
}

void status(std::string_view text, std::chrono::steady_clock::time_point now) {
  if (current == mode::terminal) {
    writeRaw(text);
    statusPending = !text.empty() && text.back() != '\n';
    return;
  }
  if (lastStatus && now - *lastStatus < std::chrono::minutes(1)) return;
  lastStatus = now;
  if (!text.empty() && text.front() == '\r') text.remove_prefix(1);
  line(text);
}

void setFd(int fd) {
  out = fd;
  statusPending = false;
  lastStatus.reset();
}

}  // namespace roavik::console
