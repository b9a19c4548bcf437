// A small Nominatim-compatible HTTP server on 127.0.0.1 (and [::1], same port) for the geocoder's
// tests: it answers each request with whatever the test's handler says and records what the
// client sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/geocode/geocoder.hpp"

namespace roavik::testing {

struct fakeRequest {
  std::string method;
  std::string target;                              // as sent: path and query, or absolute (proxy)
  std::map<std::string, std::string> header;       // names in lower case; the last line wins
  int lines(const std::string& name) const;        // how many lines of that header were sent
  std::string get(const std::string& name) const;  // value of the last line, "" when none
  std::vector<std::string> headerLines;            // "Name: value", as sent
  std::string path() const;                        // target up to '?'
  std::string query() const;                       // target after '?'
};

struct fakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send the body gzip-coded (Content-Encoding: gzip)
  // Announce 1000 bytes more than body, send body, then hold the connection until the client
  // gives up or the server is destroyed.
  bool stall = false;
};

class fakeNominatim {
 public:
  using handler = std::function<fakeResponse(const fakeRequest&)>;
  explicit fakeNominatim(handler h);
  ~fakeNominatim();
  fakeNominatim(const fakeNominatim&) = delete;
  fakeNominatim& operator=(const fakeNominatim&) = delete;

  int port() const { return port_; }
  /** "http://127.0.0.1:<port>" */
  std::string base() const;
  std::vector<fakeRequest> requests() const;
  std::size_t count() const;
  /** Waits (up to a minute, then fails the test) until n requests have been read. */
  void waitForRequests(std::size_t n) const;
  /** Connections that a stalled answer was holding and that the client has since closed. */
  std::size_t abandoned() const { return abandoned_.load(); }
  /** Waits (up to a minute) until n stalled connections were closed by the client. */
  void waitForAbandoned(std::size_t n) const;

 private:
  void acceptLoop();
  void serve(int fd);

  handler handler_;
  int listenFd_ = -1;
  int listen6Fd_ = -1;  // [::1] on the same port, when the host has it
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> abandoned_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<fakeRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/** A clock the test sets by hand; counts how often it was read. */
class fakeClock final : public geocoderClock {
 public:
  geocoderInstant now() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    changed_.notify_all();
    return at_;
  }
  void set(geocoderInstant at) {
    std::lock_guard lock(mu_);
    at_ = at;
  }
  /** Waits (up to a minute, then fails the test) until the clock was read n times. */
  void waitForReads(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
  geocoderInstant at_{};
};

/** Gzip of data (libdeflate, best compression). */
std::string gzipBytes(const std::string& data);

/** The bytes of a file under testdata/nominatim. */
std::string nominatimAnswer(const std::string& name);

/** Proxy variables of the environment removed, so loopback requests go straight out. */
void clearProxyEnvironment();

}  // namespace roavik::testing
