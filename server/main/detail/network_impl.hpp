// Shared by the ingest and HTTP halves of the network layer (Asio inside; keep includes few).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "server/main/network.hpp"

namespace roavik {

struct network::impl {
  boost::asio::io_context ioc{4};
  std::optional<boost::asio::ip::tcp::acceptor> ingest;
  std::optional<boost::asio::ip::tcp::acceptor> http;
  std::string ingestText;
  std::string httpText;
  std::atomic<int> freeSlots{32};
};

namespace detail {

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

}  // namespace detail
}  // namespace roavik
