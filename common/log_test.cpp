#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace roavik {
namespace {

// Points the logger at a pipe and collects what arrives, read on a thread of its own so that
// writers never stall on a full pipe.
class Captured {
 public:
  Captured() {
    EXPECT_EQ(pipe(fds_), 0);
    log::setFd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~Captured() { finish(); }

  const std::string& finish() {
    if (reader_.joinable()) {
      log::setFd(2);
      close(fds_[1]);
      reader_.join();
      close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
};

void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// "YYYY/MM/DD HH:MM:SS " (no std::regex: it recurses per character and trips GCC 12 warnings
// under the sanitizers).
bool isStamp(std::string_view s) {
  constexpr std::string_view form = "0000/00/00 00:00:00 ";
  if (s.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool ok = form[i] == '0' ? s[i] >= '0' && s[i] <= '9' : s[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

std::string stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

TEST(Log, PrefixIsLocalDateAndTime) {
  // POSIX zone strings need no zone database: UTC, and 5:30 east of it.
  for (const char* tz : {"UTC0", "IST-5:30"}) {
    SCOPED_TRACE(tz);
    setZone(tz);
    std::time_t before = std::time(nullptr);
    Captured c;
    log::print("GPS receiver on :2948; map on :8080");
    // time() reads the coarse clock, which may lag the logger's by a tick across a second.
    std::time_t after = std::time(nullptr) + 1;
    const std::string& got = c.finish();

    ASSERT_TRUE(isStamp(got)) << got;
    EXPECT_EQ(got.substr(20), "GPS receiver on :2948; map on :8080\n");
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t)
      matched = matched || got.substr(0, 20) == stamp(t);
    EXPECT_TRUE(matched) << got;
  }
  // The two zones must really differ, or the test above proves nothing about local time.
  setZone("UTC0");
  std::string utc = stamp(0);
  setZone("IST-5:30");
  EXPECT_EQ(utc, "1970/01/01 00:00:00 ");
  EXPECT_EQ(stamp(0), "1970/01/01 05:30:00 ");
}

TEST(Log, NewlineAddedOnlyWhenMissing) {
  struct Row {
    std::string message, want;
  };
  const Row rows[] = {
      {"hello", "hello\n"}, {"hello\n", "hello\n"}, {"", "\n"},
      {"a\nb", "a\nb\n"},   {"two\n\n", "two\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Captured c;
    log::print(row.message);
    const std::string& got = c.finish();
    ASSERT_GE(got.size(), 20u);
    EXPECT_EQ(got.substr(20), row.want);
  }
  Captured c;
  log::printf("accept: {}; retrying", "too many open files");
  EXPECT_EQ(c.finish().substr(20), "accept: too many open files; retrying\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int threads = 8, lines = 200;
  Captured c;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < lines; ++i) {
          // Some lines are longer than the pipe's atomic write size, so only the logger's own
          // locking keeps them whole.
          auto fill = static_cast<size_t>((i % 7) * 1500);
          log::print(
              fmt::format("w{} n{} {}|", t, i, std::string(fill, 'a' + static_cast<char>(t))));
        }
      });
    }
  }
  const std::string& got = c.finish();
  std::vector<int> next(threads, 0);
  size_t start = 0, count = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view one = std::string_view(got).substr(start, end - start);
    ASSERT_TRUE(isStamp(one)) << one.substr(0, 40);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(std::string(one.substr(20, 20)).c_str(), "w%d n%d %n", &t, &i, &used), 2)
        << one.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < threads) << one.substr(0, 40);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each writer's lines in its own order
    std::string fill(static_cast<size_t>((i % 7) * 1500), 'a' + static_cast<char>(t));
    EXPECT_EQ(one.substr(20 + static_cast<size_t>(used)), fill + "|");
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, size_t{threads * lines});
}

TEST(LogDeathTest, FatalWritesItsLineAndExitsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::setFd(2);
        std::atexit([] { (void)!write(2, "clean-up ran\n", 13); });
        log::fatal("listen tcp :2948: address already in use");
      },
      testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :2948: address already in use
$)");
}

}  // namespace
}  // namespace roavik
