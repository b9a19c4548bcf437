#include "common/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace roavik {

namespace {

// Holds a key file of any sensible size; a larger one is a wrong path, not a setting.
constexpr std::streamoff maxSettingFileBytes = 65536;

Result<std::string> readFile(const std::string& setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno(setting + ": open " + path, errno);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > maxSettingFileBytes) {
    return Error(setting + ": " + path + ": file larger than " +
                 std::to_string(maxSettingFileBytes) + " bytes");
  }
  in.seekg(0, std::ios::beg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::fromErrno(setting + ": read " + path, errno);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return Result<std::string>(boost::system::in_place_value, std::move(text));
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

}  // namespace roavik
