// The import's flush to disk, with fsync made to fail on demand: this binary replaces the C
// library's fsync with its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "server/addresses/osm_import.hpp"

namespace {
// Selects which kind of descriptor the fsync below refuses, so a test can fail the flush of the
// file and that of its directory separately.
enum class failOn { nothing, files, directories };
failOn failing = failOn::nothing;
}  // namespace

// C linkage gives this definition the plain symbol name fsync, so calls to that name in this
// binary resolve here.
extern "C" int fsync(int fd) {
  struct stat st;
  // The two truth values must agree for the call to fail. With failOn::files a regular file gives
  // false == false and is refused, while a directory gives true == false and passes on. If fstat
  // fails, the real call reports the error.
  if (failing != failOn::nothing && ::fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode) == (failing == failOn::directories)) {
    errno = EIO;
    return -1;
  }
  // The raw system call is needed because calling fsync by name here would recurse without end.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace roavik {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Fsync : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "fsync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    in_ = dir_ + "/in.osm";
    out_ = dir_ + "/addresses.json";
    std::ofstream(in_) << "<osm><node lat='1' lon='2'><tag k='addr:housenumber' v='9'/>"
                          "<tag k='addr:street' v='Oak'/></node></osm>";
    std::ofstream(out_) << "old";
  }
  void TearDown() override {
    // The setting is global to the process, so without this reset it would carry over into the
    // next test.
    failing = failOn::nothing;
    log::setFd(2);
    std::filesystem::remove_all(dir_);
  }
  bool leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".addresses-")) return true;
    }
    return false;
  }

  std::string dir_, in_, out_;
};

TEST_F(Fsync, FileFlushFailureIsAnErrorAndKeepsTheOldFile) {
  failing = failOn::files;
  auto got = buildAddresses(in_, out_);
  ASSERT_FALSE(got.has_value());
  // Only the start and end of the message are compared, because the temporary file's name has a
  // part between them that the test cannot know.
  EXPECT_TRUE(got.error().what().starts_with("sync " + dir_ + "/.addresses-"));
  EXPECT_TRUE(got.error().what().ends_with(".json: Input/output error")) << got.error().what();
  EXPECT_EQ(readFile(out_), "old");
  EXPECT_FALSE(leftovers());
}

TEST_F(Fsync, DirectoryFlushFailureIsOnlyLogged) {
  failing = failOn::directories;
  const std::string logPath = dir_ + "/log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(logFd, 0);
  log::setFd(logFd);
  auto got = buildAddresses(in_, out_);
  // Logging goes back to standard error before logFd is closed, so nothing is logged to a closed
  // or reused descriptor.
  log::setFd(2);
  ::close(logFd);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(readFile(out_), "[{\"lat\":1,\"lon\":2,\"label\":\"9 Oak\"}]\n");
  const std::string logged = readFile(logPath);
  EXPECT_NE(logged.find("sync directory " + dir_ + ": Input/output error\n"), std::string::npos)
      << logged;
  EXPECT_FALSE(leftovers());
}

}  // namespace
}  // namespace roavik
