// Helpers for the collector's loopback tests: run a test coroutine on one io_context, capture
// the console and the log in files, wait for a condition without a deadline of our own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "client/main/detail/asio.hpp"

namespace roavik::collector::testing {

/** A temporary file that collects what a descriptor-based writer prints. */
class Capture {
 public:
  Capture() {
    char name[] = "/tmp/roavik-capture-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~Capture() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

/** Polls cond every millisecond; a test that never gets there ends by ctest's time-out. */
template <class Cond>
asio::awaitable<void> waitUntil(Cond cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!cond()) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(useTuple);
  }
}

/** Runs body on a fresh io_context until it returns, then stops everything else. */
template <class Body>
void run(Body body) {
  asio::io_context ioc(1);
  bool finished = false;
  asio::co_spawn(ioc, body(ioc.get_executor()), [&](const std::exception_ptr& e) {
    finished = true;
    ioc.stop();
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  EXPECT_TRUE(finished);
}

/** A loopback port with nothing listening on it (bound once, then closed). */
inline unsigned short freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace roavik::collector::testing
