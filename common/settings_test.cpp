#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace roavik {
namespace {

constexpr const char* secret = "0123456789abcdef0123456789abcdef";

class tempFile {
 public:
  explicit tempFile(const std::string& content) {
    char name[] = "/tmp/roavik-setting-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~tempFile() { std::remove(path_.c_str()); }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SettingsTest, Table) {
  tempFile plain(std::string(secret) + "\n");
  tempFile crlf(std::string(secret) + "\r\n");
  tempFile bare(secret);
  tempFile twoLines(std::string(secret) + "\n\n");
  struct row {
    const char* name;
    const char* value;  // nullptr: unset
    std::string file;   // empty: unset
    std::optional<std::string> want;
    std::string wantError;
  };
  const std::vector<row> rows = {
      {"neither", nullptr, "", std::nullopt, ""},
      {"value", secret, "", secret, ""},
      {"empty value is unset", "", "", std::nullopt, ""},
      {"file with LF", nullptr, plain.path(), secret, ""},
      {"file with CR LF", nullptr, crlf.path(), secret, ""},
      {"file without a line break", nullptr, bare.path(), secret, ""},
      {"only one line break goes", nullptr, twoLines.path(), std::string(secret) + "\n", ""},
      {"both", secret, plain.path(), std::nullopt,
       "ROAVIK_TEST_SETTING and ROAVIK_TEST_SETTING_FILE are both set; set one of them"},
      {"missing file", nullptr, "/nonexistent/key", std::nullopt,
       "ROAVIK_TEST_SETTING_FILE: open /nonexistent/key: No such file or directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.value != nullptr) {
      ::setenv("ROAVIK_TEST_SETTING", r.value, 1);
    } else {
      ::unsetenv("ROAVIK_TEST_SETTING");
    }
    if (!r.file.empty()) {
      ::setenv("ROAVIK_TEST_SETTING_FILE", r.file.c_str(), 1);
    } else {
      ::unsetenv("ROAVIK_TEST_SETTING_FILE");
    }
    Result<std::optional<std::string>> got = readSetting("ROAVIK_TEST_SETTING");
    if (!r.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.wantError);
      EXPECT_EQ(got.error().what().find(secret), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, r.want);
  }
  ::unsetenv("ROAVIK_TEST_SETTING");
  ::unsetenv("ROAVIK_TEST_SETTING_FILE");
}

}  // namespace
}  // namespace roavik
