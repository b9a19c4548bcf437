// Name lookup for the sender through the system's resolver (getaddrinfo, so /etc/hosts, NSS and
// mDNS names resolve as everywhere else on the machine), on a worker thread that the caller can
// abandon: a lookup that outlives its deadline neither holds up the connection attempt nor the
// end of the process, and its late answer is dropped. At most four workers run at once, and a
// good answer is used again for 60 s, or until a connection to it fails.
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
 * Past the cap of workers it gives the last good answer, however old, or else fails at once with
 * "lookup %s: resolver busy".
 */
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookupHost(
    const std::string& host, const std::string& port, asio::steady_timer& deadline);

/** The next lookup of host and port asks the resolver again (a connection to it failed). */
void forgetHost(const std::string& host, const std::string& port);

namespace detail {
/** Worker threads started so far, for tests. */
std::uint64_t lookupThreadsStarted();
}  // namespace detail

}  // namespace roavik::collector
