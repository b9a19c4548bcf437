// The name lookup's reuse of good answers, and its cap on workers against a resolver that never
// answers (that case runs only inside tests/silent_dns_netns.sh, where ROAVIK_SILENT_DNS is set).
#include "client/main/lookup.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/main/detail/test_support.hpp"

namespace roavik::collector {
namespace {

using testing::run;

// Linux keeps one directory per live thread under /proc/self/task, so the entries that do not
// start with a dot are the thread count.
int threadsNow() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The timer lives in this coroutine's frame, so the lookup is awaited here: handing back the inner
// awaitable unstarted would destroy the deadline it refers to.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookupWithin(
    const std::string& host, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  co_return co_await lookupHost(host, "2948", deadline);
}

TEST(LookupTest, GoodAnswerUsedAgainUntilForgotten) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    // Drops an answer kept from an earlier lookup in this process; with one in place the first
    // round would start no thread.
    forgetHost("localhost", "2948");
    const std::uint64_t before = detail::lookupThreadsStarted();
    for (int i = 0; i < 3; ++i) {
      auto got = co_await lookupWithin("localhost", std::chrono::seconds(10));
      EXPECT_TRUE(got.has_value()) << got.error().what();
      EXPECT_FALSE(got->empty());
    }
    // Three lookups cost one thread, because the second and third reuse the first answer.
    EXPECT_EQ(detail::lookupThreadsStarted(), before + 1);
    forgetHost("localhost", "2948");
    auto again = co_await lookupWithin("localhost", std::chrono::seconds(10));
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(detail::lookupThreadsStarted(), before + 2);
  });
}

TEST(LookupTest, SilentResolverHoldsAtMostFourThreads) {
  if (std::getenv("ROAVIK_SILENT_DNS") == nullptr) GTEST_SKIP() << "needs the silent resolver";
  // The namespace's resolver: takes every query, answers none.
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing reads this socket. Having it bound still matters: on a closed port loopback would
  // report the port unreachable, and the resolver could fail early.
  ASSERT_EQ(::bind(dns, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    const int base = threadsNow();
    std::vector<std::string> errors;
    for (int i = 0; i < 12; ++i) {
      auto got = co_await lookupWithin("roavik-silent.test", std::chrono::milliseconds(100));
      EXPECT_FALSE(got.has_value());
      if (!got) errors.push_back(got.error().what());
    }
    EXPECT_EQ(errors.size(), 12u);
    // EXPECT does not stop the test, and ASSERT's plain return cannot be used in a coroutine; a
    // short list must not reach the fixed indexes below.
    if (errors.size() != 12u) co_return;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "i/o timeout") << i;
    for (std::size_t i = 4; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i], "lookup roavik-silent.test: resolver busy") << i;
    }
    // An upper bound only, since a worker may already have given up and exited by now.
    EXPECT_LE(threadsNow(), base + 4);
  });
  ::close(dns);
}

}  // namespace
}  // namespace roavik::collector
