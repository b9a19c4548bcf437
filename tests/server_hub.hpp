// Starts the real roavik-hub on loopback ports chosen here, and talks to it the way the collector
// and the page do.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datapoint/batch.hpp"
#include "tests/tools/child_process.hpp"
#include "tests/tools/net_client.hpp"

namespace roavik::testing {

struct hub {
  std::unique_ptr<childProcess> proc;
  std::uint16_t ingest = 0;
  std::uint16_t http = 0;
};

inline std::vector<std::string> cleanEnv(std::vector<std::string> env) {
  env.insert(env.begin(), {"ROAVIK_GEOCODER_URL", "ROAVIK_GEOCODER_KEY", "ROAVIK_INGEST_KEY",
                           "ROAVIK_INGEST_KEY_FILE", "ROAVIK_INGEST_TLS_CERT",
                           "ROAVIK_INGEST_TLS_KEY", "ROAVIK_VIEW_TOKEN", "ROAVIK_VIEW_TOKEN_FILE",
                           "ROAVIK_TRUSTED_PROXY", "ROAVIK_METRICS"});
  return env;
}

/** Waits until the HTTP port answers a request (it opens after the start-up line). */
inline bool httpReady(std::uint16_t port) {
  for (int i = 0; i < 600; ++i) {
    if (httpRequest(port, "GET", "/api/location")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

/**
 * Starts roavik-hub on two free loopback ports, without an address index or geocoder unless
 * extra says otherwise, and waits until HTTP answers. Retries with new ports when one was taken
 * in the meantime.
 */
/** roavik-hub on these loopback ports, without address data. */
inline std::vector<std::string> hubArgs(std::uint16_t ingest, std::uint16_t http) {
  return {ROAVIK_HUB,
          "-ingest",
          "127.0.0.1:" + std::to_string(ingest),
          "-http",
          "127.0.0.1:" + std::to_string(http),
          "-addresses",
          ""};
}

inline hub startHub(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    hub h;
    h.ingest = freePort();
    h.http = freePort();
    childOptions o;
    o.args = hubArgs(h.ingest, h.http);
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = cleanEnv(env);
    h.proc = childProcess::start(o);
    if (!h.proc) return {};
    if (h.proc->waitForStderr("GPS receiver on", std::chrono::seconds(30)) && httpReady(h.http)) {
      return h;
    }
    const std::string err = h.proc->stderrText();
    h.proc->stop();
    if (err.find("address already in use") == std::string::npos) return {};
  }
  return {};
}

inline DataPoint point(double lat, double lon, std::uint64_t ts, std::optional<double> speed = 1) {
  DataPoint p;
  p.Lat = lat;
  p.Long = lon;
  p.Timestamp = ts;
  p.Speed = speed;
  return p;
}

/** The frame of a ZIP batch of points. */
inline std::string batchFrame(const std::vector<DataPoint>& points) {
  Result<std::string> payload = ZipBatch(points);
  return payload ? EncodeBatchFrame(*payload) : std::string();
}

/** Sends bytes on one connection, half-closes and waits for the server's close. */
inline bool sendRaw(std::uint16_t port, std::string_view bytes) {
  fd s = connectTCP("127.0.0.1", port);
  if (!s) return false;
  sendAll(s.get(), bytes);
  ::shutdown(s.get(), SHUT_WR);
  return waitForClose(s.get(), std::chrono::seconds(30));
}

inline bool sendBatch(std::uint16_t port, const std::vector<DataPoint>& points) {
  return sendRaw(port, batchFrame(points));
}

/** The body of GET /api/location ("" when it fails). */
inline std::string locationBody(std::uint16_t port) {
  auto r = httpRequest(port, "GET", "/api/location");
  return r && r->status == 200 ? r->body : std::string();
}

/** Resends a batch until the document shows it (marker in the body), within about 30 s. */
inline bool deliver(std::uint16_t ingest, std::uint16_t http, const std::vector<DataPoint>& points,
                    const std::string& marker) {
  for (int i = 0; i < 300; ++i) {
    sendBatch(ingest, points);
    if (locationBody(http).find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/** Milliseconds since the epoch now. */
inline std::uint64_t nowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

/** How many times the hub's standard error holds what. */
inline std::size_t logged(const hub& h, const std::string& what) {
  return count(h.proc->stderrText(), what);
}

/** Waits until the hub's standard error holds what n times; false after timeout. */
inline bool waitForCount(const hub& h, const std::string& what, std::size_t n,
                         std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (logged(h, what) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/**
 * Whole-text match of a simple pattern: '#' is one digit, '*' any run of characters without a
 * double quote or line break, every other character itself.
 */
inline bool like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0;; ++i) {
      if (like(text.substr(i), pattern.substr(1))) return true;
      if (i == text.size() || text[i] == '"' || text[i] == '\n') return false;
    }
  }
  if (text.empty()) return false;
  const bool ok = pattern[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : text[0] == pattern[0];
  return ok && like(text.substr(1), pattern.substr(1));
}

/** The text value of "key":"..." in a compact JSON document ("" when absent). */
inline std::string textField(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return {};
  const std::size_t from = at + open.size();
  return body.substr(from, body.find('"', from) - from);
}

/** True when some line of text matches pattern (see like). */
inline bool anyLineLike(const std::string& text, std::string_view pattern) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (like(std::string_view(text).substr(at, end - at), pattern)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace roavik::testing
