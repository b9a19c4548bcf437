// Shared by the ingest and HTTP halves of the network layer (Asio inside; keep includes few).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/main/network.hpp"
#include "server/main/work_pool.hpp"

namespace boost::asio::ssl {
class context;
}

namespace roavik::detail {

/** One listening socket and the address it is known by in the log ("127.0.0.1:2948"). */
struct listener {
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::string text;
};

/** Lets threads outside the event loop post to it only while it exists. */
struct postGate {
  std::mutex mu;
  bool open = true;
};

struct networkState {
  boost::asio::io_context ioc{4};
  // After the loop: destroyed first, its last jobs still find the loop to report to.
  std::unique_ptr<workPool> readers;
  std::atomic<int> deferredSlots{4};  // answers being made or streamed off the loop at once
  listener ingest;
  listener http;
  static constexpr int ingestSlots = 32;
  std::atomic<int> freeSlots{ingestSlots};
  std::shared_ptr<ingestGuard> ingestKeys;               // none: no record read, no peer cap
  std::shared_ptr<boost::asio::ssl::context> ingestTLS;  // none: plain TCP
  std::shared_ptr<viewAuth> view;                        // none: every route open
  std::string httpTrustedProxy;                          // exempt from the per-peer HTTP cap
  std::atomic<bool> stopping{false};                     // set by stopIngest
  std::shared_ptr<postGate> gate = std::make_shared<postGate>();
};

/** "127.0.0.1:2948" or "[::1]:2948"; v4-mapped addresses are shown as v4. */
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

/** The system's reason in lower case at the start ("address already in use"). */
std::string reasonText(const boost::system::error_code& ec);

/** Opens a listening socket; errors read "listen tcp ADDR: bind: reason". */
Result<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& ioc,
                                                const std::string& addr, const char* defaultPort);

/**
 * Accept failures that pass by themselves (descriptor or memory exhaustion, a connection aborted
 * before it was taken, network errors pending on the new socket): the loop pauses and goes on.
 */
bool transientAcceptError(const boost::system::error_code& ec);

/** Pause after a transient accept error: 5 ms doubling to 1 s, reset by a successful accept. */
struct acceptBackoff {
  std::chrono::milliseconds delay{0};
  bool next() {  // true at the first error of an episode (the one that is logged)
    const bool first = delay.count() == 0;
    delay =
        first ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
    return first;
  }
  void reset() { delay = std::chrono::milliseconds(0); }
};

/** Opens l on addr (listenOn) and names it by its bound address. */
Result<void> openListener(networkState& n, listener& l, const std::string& addr,
                          const char* defaultPort);

/** One accepted connection on its own strand, with both ends as they were at the accept. */
struct accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint peer;
};

/** What an accept loop does on an accept error it does not retry. */
enum class acceptFailure {
  end,    // the loop returns: the listener is closed or broken
  fatal,  // the process ends with the error's text (log::fatal)
};

/**
 * Accepts on l until an error it does not retry, handing each connection to onAccept. A
 * transient error (transientAcceptError) pauses by acceptBackoff and is logged once per episode
 * as retryPrefix + "accept tcp ADDR: reason; retrying"; any other ends as onFailure says.
 */
boost::asio::awaitable<void> acceptConnections(networkState& n, listener& l,
                                               std::string_view retryPrefix,
                                               acceptFailure onFailure,
                                               std::function<void(accepted)> onAccept);

}  // namespace roavik::detail
