/*
 * Blocking socket helpers and a small HTTP client that takes one answer per connection.
 * httpRequest connects, sends the request, reads until the peer closes, then hands the bytes to
 * parseResponse, which calls dechunk for a chunked body. The fd class owns each socket, so every
 * return path closes it. Connection and send failures leave their reason in errno, while parsing
 * failures come back as an empty optional.
 */
#include "tests/tools/net_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace roavik::testing {

fd& fd::operator=(fd&& o) noexcept {
  if (this != &o) {
    if (v_ >= 0) ::close(v_);
    // release leaves o at -1, so its destructor does not close the descriptor that now belongs
    // here.
    v_ = o.release();
  }
  return *this;
}

fd::~fd() {
  if (v_ >= 0) ::close(v_);
}

fd connectTCP(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    // getaddrinfo reports through its own codes, so errno is set here for callers that print it.
    errno = EINVAL;
    return fd();
  }
  int saved = ECONNREFUSED;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      saved = errno;
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(list);
      return s;
    }
    saved = errno;
  }
  freeaddrinfo(list);
  // Restored last, because closing the failed socket and freeing the list may change errno.
  errno = saved;
  return fd();
}

bool sendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part: of 10 bytes with 4 accepted, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readToEnd(int s, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (closed != nullptr) *closed = false;
  char buf[65536];
  for (;;) {
    // A timeout that has passed (or was 0) still looks once at what has already arrived.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   end - std::chrono::steady_clock::now()));
    pollfd p{s, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout or a poll error closed stays false, which tells the caller that the data may be
    // incomplete.
    if (r <= 0) return out;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed just like an orderly end.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Past the deadline one read is enough; looping on would let a steady sender hold the caller
    // indefinitely.
    if (left.count() == 0) return out;
  }
}

bool waitForClose(int s, std::chrono::milliseconds timeout) {
  bool closed = false;
  readToEnd(s, timeout, &closed);
  return closed;
}

std::optional<httpResponse> parseResponse(std::string raw, bool head) {
  httpResponse r;
  r.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string top = raw.substr(0, end);
  std::size_t lineEnd = top.find("\r\n");
  const std::string status = top.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long and its code starts at offset 9, where atoi reads below.
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  r.status = std::atoi(status.c_str() + 9);
  // lineEnd marks the line break before the next header. The last header has none after it, so
  // next becomes npos, the line runs to the end of top and the loop stops.
  while (lineEnd != std::string::npos) {
    const std::size_t next = top.find("\r\n", lineEnd + 2);
    const std::string line =
        top.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Assignment means that a repeated header keeps its last value.
      r.headers[name] = line.substr(v);
    }
    lineEnd = next;
  }
  // An answer to HEAD may announce a chunked body but carries none, so neither the body nor its
  // framing is looked at.
  r.body = head ? std::string() : raw.substr(end + 4);
  if (const auto te = r.headers.find("transfer-encoding");
      !head && te != r.headers.end() && te->second == "chunked") {
    std::optional<std::string> body = dechunk(r.body);
    if (!body) return std::nullopt;
    r.body = std::move(*body);
  }
  return r;
}

std::optional<std::string> dechunk(std::string_view framed) {
  std::string out;
  for (;;) {
    const std::size_t lineEnd = framed.find("\r\n");
    if (lineEnd == std::string_view::npos || lineEnd == 0) return std::nullopt;
    std::size_t size = 0;
    const auto [last, ec] = std::from_chars(framed.data(), framed.data() + lineEnd, size, 16);
    // The hexadecimal size must fill the whole line: "1a" gives 26, while "1a;x" is refused.
    if (ec != std::errc() || last != framed.data() + lineEnd) return std::nullopt;
    framed.remove_prefix(lineEnd + 2);
    if (framed.size() < size + 2 || framed.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(framed.substr(0, size));
    framed.remove_prefix(size + 2);
    // For "3\r\nabc\r\n0\r\n\r\n" the first round appends abc, and the second reads size 0 and
    // uses up the rest, giving "abc". Bytes left after the last chunk make the result empty.
    if (size == 0) return framed.empty() ? std::optional<std::string>(out) : std::nullopt;
  }
}

std::optional<httpResponse> httpRequest(std::uint16_t port, std::string_view method,
                                        std::string_view target, std::string_view extraHeaders) {
  fd s = connectTCP("127.0.0.1", port);
  if (!s) return std::nullopt;
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Each extra header must bring its own line break, since only the blank line that ends the head
  // is added after them.
  req += extraHeaders;
  req += "\r\n";
  if (!sendAll(s.get(), req)) return std::nullopt;
  bool closed = false;
  std::string raw = readToEnd(s.get(), std::chrono::seconds(30), &closed);
  // Connection: close makes the end of the stream the end of the answer, so without it the answer
  // may be cut short.
  if (!closed) return std::nullopt;
  return parseResponse(std::move(raw), method == "HEAD");
}

std::uint16_t freePort() {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, which asks the kernel to choose one; getsockname then reads it back.
  // A failed bind returns 0.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace roavik::testing
