// Blocking loopback helpers for tests, tools and benchmarks: plain POSIX sockets, no event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace roavik::testing {

/** An owned descriptor, closed on destruction. */
class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(o.release()) {}
  fd& operator=(fd&& o) noexcept;
  ~fd();
  int get() const { return v_; }
  int release() {
    int v = v_;
    v_ = -1;
    return v;
  }
  explicit operator bool() const { return v_ >= 0; }

 private:
  int v_ = -1;
};

/** Connects to host:port over TCP (numeric host or name); an invalid fd and errno on failure. */
fd connectTCP(const std::string& host, std::uint16_t port);

/** Writes all of bytes; false on failure. */
bool sendAll(int s, std::string_view bytes);

/** Reads until the peer closes (or timeout passes, or an error); returns what arrived. */
std::string readToEnd(int s, std::chrono::milliseconds timeout, bool* closed = nullptr);

/** True when the peer has closed (or reset) the connection within timeout. */
bool waitForClose(int s, std::chrono::milliseconds timeout);

struct httpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

/** Sends one request (method, target; Connection: close) and reads the answer to the end. */
std::optional<httpResponse> httpRequest(std::uint16_t port, std::string_view method,
                                        std::string_view target,
                                        std::string_view extraHeaders = {});

/** The body of a chunked answer (its trailer empty); none when the framing is broken. */
std::optional<std::string> dechunk(std::string_view framed);

/** Parses a whole HTTP/1.1 answer (head as received, a chunked body decoded). */
std::optional<httpResponse> parseResponse(std::string raw, bool head = false);

/** A port that was free a moment ago on 127.0.0.1 (bind to 0, read it, close). */
std::uint16_t freePort();

}  // namespace roavik::testing
