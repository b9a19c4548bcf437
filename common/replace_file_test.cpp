/*
 * Drives replaceFile against real files, with a fresh directory for each test that is deleted
 * afterwards. The templates passed in start with ".tmp-", the prefix leftovers() searches for, so
 * a temporary file that outlives a call is caught whether the call succeeded or failed.
 */
#include "common/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace roavik {
namespace {

class ReplaceFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "replace-XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl, so dir_ can be taken from it only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened reads as "", just like an empty one.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Temporary files anywhere under the test directory.
  bool leftovers() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".tmp-")) return true;
    }
    return false;
  }

  std::string dir_;
};

TEST_F(ReplaceFile, WritesNewAndReplacesOld) {
  struct row {
    const char* name;
    std::string path;  // below the test directory
    const char* old;   // nullptr: no file there before
  };
  const row rows[] = {
      {"new file", "/a.txt", nullptr},
      {"existing file", "/b.txt", "old contents"},
      {"missing directories", "/x/y/z.txt", nullptr},
      {"trailing slashes in the directory", "//c.txt", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir_ + r.path;
    // The unnamed stream closes at the end of the statement, so the old contents are in the file
    // before replaceFile runs.
    if (r.old != nullptr) std::ofstream(path) << r.old;
    const std::string contents = std::string("new\n") + r.name;
    auto got = replaceFile(path, contents, ".tmp-XXXXXX.txt");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(read(path), contents);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode comes from the temporary file, which mkostemps creates as 0600; a replaced file's
    // own mode is not carried over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(leftovers());
  }
}

TEST_F(ReplaceFile, FailuresLeaveNoTemporaryFile) {
  std::ofstream(dir_ + "/plain") << "x";
  std::filesystem::create_directory(dir_ + "/taken");
  struct row {
    std::string path;
    std::string want;
  };
  // The first row stops before a temporary file exists: "plain" is no directory, so mkdir gives
  // EEXIST. The second gets as far as the rename, so it shows that a fully written temporary file
  // is removed too.
  const row rows[] = {
      {dir_ + "/plain/sub/f.txt", "mkdir " + dir_ + "/plain: File exists"},
      {dir_ + "/taken", "rename temporary file to " + dir_ + "/taken: Is a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = replaceFile(r.path, "data", ".tmp-XXXXXX");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.want);
    EXPECT_FALSE(leftovers());
  }
  EXPECT_EQ(read(dir_ + "/plain"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/taken"));
}

}  // namespace
}  // namespace roavik
