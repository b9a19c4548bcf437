// Name lookup for the sender through the system's resolver (getaddrinfo, so /etc/hosts, NSS and
// mDNS names resolve as everywhere else on the machine), on a worker thread that the caller can
// abandon: a lookup that outlives its deadline neither holds up the connection attempt nor the
// end of the process, and its late answer is dropped.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "client/main/detail/asio.hpp"

namespace roavik::collector {

/**
 * The TCP endpoints of host and port (a number or a service name), in the resolver's order.
 * Gives up when deadline expires (its expiry is left as it is, so a caller can go on racing it):
 * then the error is "i/o timeout". Other errors: "lookup %s: %v" with the resolver's reason.
 */
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookupHost(
    const std::string& host, const std::string& port, asio::steady_timer& deadline);

}  // namespace roavik::collector
