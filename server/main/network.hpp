// The server's sockets: the ingest listener with its accept loop and connection tasks, and the
// HTTP service. One event loop, run by a small pool of threads; no handler blocks a thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "server/main/ingest_auth.hpp"
#include "server/main/tracker.hpp"

namespace roavik {

namespace detail {
struct networkState;
}

class viewAuth;

class network {
 public:
  network();
  ~network();
  network(const network&) = delete;
  network& operator=(const network&) = delete;

  /** Opens the ingest listener on addr (host:port; empty host means every interface). */
  Result<void> listenIngest(const std::string& addr);
  /**
   * Turns on what s configures: the record check and the per-peer cap (keys), TLS 1.3 (a
   * certificate and key, loaded here). Call before startIngest; nothing configured changes nothing.
   */
  Result<void> protectIngest(ingestSettings s);
  /** The ingest keys' guard protectIngest set up; none without keys. */
  std::shared_ptr<ingestGuard> ingestKeys() const;
  /**
   * Starts the accept loop: at most 32 connection tasks, each running receive. With keys and
   * t's history, the tags it accepted in the last 5 minutes count as seen.
   */
  void startIngest(tracker& t);
  /**
   * The hub is stopping (safe from any thread): new connections are closed unread, and a sender
   * that asks is answered "shutting down" instead of waiting for a commit.
   */
  void stopIngest();

  /** Opens the HTTP listener on addr (an empty addr means port 80 on every interface). */
  Result<void> listenHTTP(const std::string& addr);
  /** False when the HTTP listener's address reaches beyond this machine. */
  bool httpLoopbackOnly() const;
  /** With view, every request first passes its check (call before startHTTP). */
  void protectHTTP(std::shared_ptr<viewAuth> view);
  /** Connections from address (an IP address in text form) are not counted against the per-peer
   * cap of 16: behind a proxy every viewer shares its address. */
  void trustHTTPProxy(std::string address);
  /** Starts serving the router; a failure it does not retry is fatal with its text. */
  void startHTTP(tracker& t);

  /** Calls beat on the event loop now and then every period, while the loop runs. */
  void every(std::chrono::microseconds period, std::function<void()> beat);

  /**
   * Calls handler on the event loop for each SIGTERM, SIGINT and SIGHUP, delivered while the loop
   * runs or before. Call before any thread starts.
   */
  void onSignals(std::function<void(int)> handler);

  /**
   * After stopIngest, waits (blocking, off the event loop) until no ingest connection is left,
   * so that each batch already taken is queued; false when limit passed first.
   */
  bool awaitIngestIdle(std::chrono::milliseconds limit);

  /** Runs the event loop on threads threads (this one included); returns only if it stops. */
  void run(int threads);

  /** Threads for run: the CPUs this process may use, at least 2 and at most 4. */
  static int defaultThreads();

 private:
  std::unique_ptr<detail::networkState> impl_;
};

}  // namespace roavik
