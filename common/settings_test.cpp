/*
 * Checks how settings are read from the environment and how they are documented. The two table
 * tests set or unset a variable and its _FILE partner for each row, call readSetting or readFlag,
 * and compare the value or the exact error text. The last test renders three declared settings as
 * roff and as Markdown. Environment variables belong to the whole process, so each table test
 * unsets its pair when it is done.
 */
#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace roavik {
namespace {

// Has no line break of its own, so the files below can add different endings and expect this exact
// text back.
constexpr const char* secret = "0123456789abcdef0123456789abcdef";

class tempFile {
 public:
  explicit tempFile(const std::string& content) {
    char name[] = "/tmp/roavik-setting-XXXXXX";
    // mkstemp creates the file and fills in name; the descriptor is not needed, since the contents
    // are written through the path. Binary mode keeps CR LF as given.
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

// A named pipe nobody writes to, in a directory of its own.
class tempPipe {
 public:
  // A constructor cannot use ASSERT, so a failure is left for the test to find through made().
  tempPipe() {
    char name[] = "/tmp/roavik-setting-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    dir_ = name;
    path_ = dir_ + "/pipe";
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  ~tempPipe() {
    // The pipe has to go first, because rmdir removes only an empty directory.
    if (made_) std::remove(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  tempPipe(const tempPipe&) = delete;
  tempPipe& operator=(const tempPipe&) = delete;
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  bool made_ = false;
};

TEST(SettingsTest, Table) {
  tempFile plain(std::string(secret) + "\n");
  tempFile crlf(std::string(secret) + "\r\n");
  tempFile bare(secret);
  tempFile twoLines(std::string(secret) + "\n\n");
  tempFile empty("");
  // The bound applies to the raw bytes, before a line break is dropped. So 65536 bytes pass, while
  // the same text plus LF is 65537 bytes and is refused, although its value alone would fit.
  const std::string atBound(MaxSettingFileBytes, 'k');
  tempFile full(atBound);
  tempFile pastBound(atBound + "\n");
  tempPipe pipe;
  ASSERT_TRUE(pipe.made());
  struct row {
    const char* name;
    const char* value;  // nullptr: unset
    std::string file;   // empty: unset
    std::optional<std::string> want;
    std::string wantError;
  };
  // Endings are dropped once: LF, then a CR before it, so "\n\n" leaves one "\n". /dev/zero is
  // refused on the ninth block of 8192 bytes, when 73728 exceeds 65536. Opening "/" for reading
  // succeeds, so its error comes from read instead. The pipe has no writer, so the first read
  // reports end of file and the value is empty.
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
      {"empty file is an empty value", nullptr, empty.path(), "", ""},
      {"file at the bound", nullptr, full.path(), atBound, ""},
      {"file one past the bound", nullptr, pastBound.path(), std::nullopt,
       "ROAVIK_TEST_SETTING_FILE: longer than 65536 bytes"},
      {"endless file", nullptr, "/dev/zero", std::nullopt,
       "ROAVIK_TEST_SETTING_FILE: longer than 65536 bytes"},
      {"directory", nullptr, "/", std::nullopt, "ROAVIK_TEST_SETTING_FILE: read /: Is a directory"},
      {"pipe nobody writes to", nullptr, pipe.path(), "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both variables are set or cleared for every row, so nothing carries over from the row
    // before.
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
      // Matters most for the "both" row, where the variable holds the secret while the error is
      // built.
      EXPECT_EQ(got.error().what().find(secret), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    // Compares optionals, so an unset setting (nullopt) and an empty file ("") count as different
    // results.
    EXPECT_EQ(*got, r.want);
  }
  ::unsetenv("ROAVIK_TEST_SETTING");
  ::unsetenv("ROAVIK_TEST_SETTING_FILE");
}

// A null value unsets the variable, while "" sets it to an empty string; the flag table needs both
// cases. For file, an empty string means unset.
void setBoth(const char* value, const std::string& file) {
  if (value != nullptr) {
    ::setenv("ROAVIK_TEST_FLAG", value, 1);
  } else {
    ::unsetenv("ROAVIK_TEST_FLAG");
  }
  if (!file.empty()) {
    ::setenv("ROAVIK_TEST_FLAG_FILE", file.c_str(), 1);
  } else {
    ::unsetenv("ROAVIK_TEST_FLAG_FILE");
  }
}

TEST(SettingsTest, Flags) {
  // readFlag uses just the name of this row; the accepted words are fixed in its code, not taken
  // from the documented "0 or 1".
  const setting row{"ROAVIK_TEST_FLAG", settingForm::flag, "0 or 1", "0", false, "test"};
  tempFile on("1\n");
  tempFile off("0\r\n");
  tempFile empty("");
  tempFile two("1\n\n");
  const std::string refused = "ROAVIK_TEST_FLAG: want 1 (on) or 0 (off)";
  struct flagRow {
    const char* name;
    const char* value;  // nullptr: unset
    std::string file;   // empty: unset
    bool want;
    std::string wantError;
  };
  // Line breaks are dropped from files, not from variables: "1\n" is on when read from a file but
  // refused when set directly. A file holding "1\n\n" still has one break left and is refused. An
  // empty variable is unset and so off, whereas an empty file is a value that is neither "0" nor
  // "1".
  const std::vector<flagRow> rows = {
      {"unset is off", nullptr, "", false, ""},
      {"empty is unset", "", "", false, ""},
      {"0", "0", "", false, ""},
      {"1", "1", "", true, ""},
      {"file 1 with LF", nullptr, on.path(), true, ""},
      {"file 0 with CR LF", nullptr, off.path(), false, ""},
      {"true", "true", "", false, refused},
      {"yes", "yes", "", false, refused},
      {"on", "on", "", false, refused},
      {"01", "01", "", false, refused},
      {"1 with a blank", "1 ", "", false, refused},
      {"1 with a line break", "1\n", "", false, refused},
      {"empty file", nullptr, empty.path(), false, refused},
      {"file with two line breaks", nullptr, two.path(), false, refused},
      {"both", "1", on.path(), false,
       "ROAVIK_TEST_FLAG and ROAVIK_TEST_FLAG_FILE are both set; set one of them"},
  };
  for (const flagRow& r : rows) {
    SCOPED_TRACE(r.name);
    setBoth(r.value, r.file);
    Result<bool> got = readFlag(row);
    if (!r.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, r.want);
  }
  setBoth(nullptr, "");
}

TEST(SettingsTest, Documentation) {
  // The help text has one character special to each format: roff output escapes the dash and
  // leaves the bar, Markdown escapes the bar and leaves the dash.
  const setting plain{"ROAVIK_A", settingForm::wholeNumber, "1 to 9", "5", false, "a-b | c"};
  // A leading dot would make roff take the line as a request, hence the "\\&" expected before it.
  // The empty default gives no "(default ...)" in roff and "unset" in Markdown.
  const setting hidden{"ROAVIK_B_C", settingForm::secretList, "ID:HEX,...", "",
                       true,         ".starts with a dot"};
  // A choice is typed literally, so name and word share one bold .B argument; the other two rows
  // use .BI, which sets the value apart as a placeholder.
  const setting word{"ROAVIK_D", settingForm::choice, "auto", "", false, "a word"};
  const std::array<const setting*, 3> rows = {&plain, &hidden, &word};
  // Searched for fragments, because a general paragraph comes before the rows; the Markdown table
  // is compared whole.
  const std::string man = manEnvironment(rows);
  EXPECT_NE(man.find(".TP\n.BI \"ROAVIK_A=\" \"1 to 9\"\na\\-b | c (default 5).\n"),
            std::string::npos)
      << man;
  EXPECT_NE(man.find(".TP\n.BI \"ROAVIK_B_C=\" \"ID:HEX,...\"\n\\&.starts with a dot.\n"
                     "Secret: never logged.\n"),
            std::string::npos)
      << man;
  EXPECT_NE(man.find(".TP\n.B \"ROAVIK_D=auto\"\na word.\n"), std::string::npos) << man;
  EXPECT_EQ(markdownSettings(rows),
            "| Setting | Value | Default | Meaning |\n|---|---|---|---|\n"
            "| `ROAVIK_A` | 1 to 9 | 5 | a-b \\| c |\n"
            "| `ROAVIK_B_C` | ID:HEX,... | unset | .starts with a dot (secret) |\n"
            "| `ROAVIK_D` | auto | unset | a word |\n");
}

}  // namespace
}  // namespace roavik
