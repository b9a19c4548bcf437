/*
 * A small HTTP server on the loopback addresses that plays the geocoder for tests, with a few
 * helpers for test data. One thread accepts connections and hands each to a thread of its own,
 * which reads one request, asks the test's handler for the answer, records the request and sends
 * the reply. The recorded requests and the list of threads are guarded by mu_, and changed_ wakes
 * tests that wait for a count. Closing the write end of a pipe stops all these threads.
 */
#include "tests/geocoder_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace roavik::testing {

namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the client into an error return; otherwise SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Counts the raw lines, so a header sent twice gives 2, while the map behind get keeps just the
// last value. The colon in the prefix stops a longer name from matching.
int fakeRequest::lines(const std::string& name) const {
  const std::string want = lower(name) + ":";
  return static_cast<int>(std::count_if(headerLines.begin(), headerLines.end(), [&](auto& l) {
    return lower(l.substr(0, want.size())) == want;
  }));
}

// A header that is absent and one with an empty value both give "".
std::string fakeRequest::get(const std::string& name) const {
  auto it = header.find(lower(name));
  return it == header.end() ? "" : it->second;
}

std::string fakeRequest::path() const { return target.substr(0, target.find('?')); }

std::string fakeRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

fakeNominatim::fakeNominatim(handler h) : handler_(std::move(h)) {
  // "localhost" names reach ::1 as well as 127.0.0.1: hold the same port on both, so that no
  // other program's [::1] socket can answer in our place.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The bind asks for port 0, so the system picks a free one, and getsockname reads back which
    // it was; the IPv6 socket then needs that same number.
    if (::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(v4, 64) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(v4);
      continue;
    }
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr6.sin6_port = addr.sin_port;
    int one = 1;
    if (v6 >= 0) ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0) {
      // Saved at once, because close may overwrite errno.
      const int err = errno;
      ::close(v6);
      v6 = -1;
      if (err == EADDRINUSE) {  // taken on ::1: try another port
        ::close(v4);
        continue;
      }
      // No IPv6 loopback here: nobody else can hold it either.
    }
    if (v6 >= 0 && ::listen(v6, 64) != 0) {
      ::close(v6);
      v6 = -1;
    }
    listenFd_ = v4;
    listen6Fd_ = v6;
    port_ = ntohs(addr.sin_port);
  }
  if (port_ == 0) {
    // A constructor can't return an error, so the test is marked as failed here. The thread is
    // never started, which the destructor allows for.
    ADD_FAILURE() << "fake geocoder cannot listen";
    return;
  }
  int pipeFds[2];
  // Nothing is ever written to this pipe. A closed write end stays visible to every poll, whereas
  // a byte would be used up by the first reader.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the flag is set before the wake-up so that woken threads see it, and the
// acceptor is joined first because it adds to workers_. The read end is closed last of the pipe,
// when no thread polls it any more.
fakeNominatim::~fakeNominatim() {
  stopping_ = true;
  if (wakeWrite_ >= 0) ::close(wakeWrite_);  // wakes every poll on the read end
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (listen6Fd_ >= 0) ::close(listen6Fd_);
}

std::string fakeNominatim::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Returns a copy, so the caller can look through it while further requests arrive.
std::vector<fakeRequest> fakeNominatim::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t fakeNominatim::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void fakeNominatim::waitForRequests(std::size_t n) const {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return requests_.size() >= n; })) {
    ADD_FAILURE() << "the fake geocoder saw " << requests_.size() << " requests, not " << n;
  }
}

void fakeNominatim::waitForAbandoned(std::size_t n) const {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return abandoned_.load() >= n; })) {
    ADD_FAILURE() << "the client did not close the stalled connection";
  }
}

void fakeNominatim::acceptLoop() {
  for (;;) {
    pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {listen6Fd_, POLLIN, 0}};
    // Without an IPv6 socket just two entries are polled; the third keeps its zero revents and the
    // loop below skips it.
    if (::poll(fds, listen6Fd_ >= 0 ? 3 : 2, -1) < 0) continue;
    if (stopping_ || fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // A thread for each connection, so a stalled answer doesn't hold up the others.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

void fakeNominatim::serve(int fd) {
  std::string in;
  char buf[4096];
  // One request per connection: the answer closes it.
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (stopping_) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  fakeRequest req;
  // The two extra characters keep the line break of the last header; whatever follows the blank
  // line is ignored.
  std::istringstream lines(in.substr(0, end + 2));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  first >> req.method >> req.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    req.headerLines.push_back(line);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.header[lower(line.substr(0, colon))] = value;
  }
  // Called without the lock, so a handler may use count or requests, but handlers of parallel
  // connections can run at the same time. The request is recorded after the handler returns and
  // before the answer is sent: a client that has its answer is already counted.
  fakeResponse res = handler_(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  changed_.notify_all();

  std::string body = res.gzip ? gzipBytes(res.body) : res.body;
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", res.status, reason(res.status));
  for (auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  if (res.gzip) head += "Content-Encoding: gzip\r\n";
  if (res.status != 204 && res.status != 304) {
    // A stalled answer promises 1000 bytes more than it sends: with a body of 20 bytes the client
    // is told 1020 and keeps waiting.
    head += fmt::format("Content-Length: {}\r\n", body.size() + (res.stall ? 1000 : 0));
  }
  head += "\r\n";
  if (sendAll(fd, head + body) && res.stall) {
    // Hold the answer open until the client closes its end.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (stopping_) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        {
          // Counting under the lock keeps a waiter from missing the notification between its test
          // and its sleep.
          std::lock_guard lock(mu_);
          ++abandoned_;
        }
        changed_.notify_all();
        break;
      }
    }
  } else {
    // Let the client read everything before the close.
    ::shutdown(fd, SHUT_WR);
    // Reads on until the client closes, because closing a socket with unread input can reset the
    // connection and lose the answer. Ten seconds of silence end the wait.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0 || stopping_) break;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

void fakeClock::waitForReads(int n) const {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= n; })) {
    ADD_FAILURE() << "the clock was read " << reads_ << " times, not " << n;
  }
}

std::string gzipBytes(const std::string& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  // Compressed data can be longer than its input, so the buffer gets the worst-case size and is
  // cut to the real length afterwards.
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  std::size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

std::string nominatimAnswer(const std::string& name) {
  std::ifstream f(std::string(ROAVIK_TESTDATA) + "/nominatim/" + name, std::ios::binary);
  // The test is marked as failed but goes on with an empty answer.
  if (!f) ADD_FAILURE() << "missing test answer " << name;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Both spellings are removed, since environment names are case-sensitive. Call it before other
// threads run, because unsetenv is not thread-safe.
void clearProxyEnvironment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

}  // namespace roavik::testing
