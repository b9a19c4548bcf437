// The listening half shared by the ingest and HTTP services: opening a listener from its
// address text and the accept loop with its retry of transient errors.
#include <netdb.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "common/log.hpp"
#include "server/main/detail/network_impl.hpp"

namespace roavik {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// A dual-stack socket shows IPv4 peers as v4-mapped IPv6 addresses; these are unwrapped so that
// the text looks the same whichever socket took the connection. Real IPv6 gets brackets, since its
// own colons would run into the port.
std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string reasonText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  std::string text = ec.message();
  // Only a capital followed by a small letter is lowered, so "Address already in use" reads well
  // after a prefix while a message that starts with an acronym stays as it is.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace {

Error listenError(const std::string& addr, std::string_view detailText,
                  std::error_code cause = {}) {
  return Error("listen tcp " + addr + ": " + std::string(detailText), cause);
}

// A socket call's errno keeps its number under generic_category, so callers can compare the cause
// with std::errc values.
std::error_code stdCode(const error_code& ec) { return {ec.value(), std::generic_category()}; }

}  // namespace

// Splits the address into host and port, lists the endpoints to try, and returns the first one
// that opens, already bound and listening. A failure comes back as an error that names the
// address; nothing is logged here.
Result<tcp::acceptor> listenOn(asio::io_context& ioc, const std::string& addr,
                               const char* defaultPort) {
  std::string host;
  std::string port;
  if (addr.empty()) {
    port = defaultPort;
  } else {
    // The last colon splits host from port, so "[::1]:2948" gives "[::1]" and "2948", and the
    // brackets then come off. An unbracketed "::1:2948" leaves colons in the host and is refused
    // as ambiguous.
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return listenError(addr, "address " + addr + ": missing port in address");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return listenError(addr, "address " + addr + ": too many colons in address");
    }
  }
  unsigned portNumber = 0;
  // An empty port, as in "localhost:", becomes 0, which lets the kernel choose a free one.
  if (port.empty()) {
    portNumber = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // Two different limits: a number too large for unsigned fails in from_chars, while 70000
    // parses and is caught by the range test.
    if (ec != std::errc() || portNumber > 65535) {
      return listenError(addr, "address " + port + ": invalid port");
    }
  } else {
    // A name such as "http" is looked up among the system's TCP services. The result points into
    // entry and scratch, so both must outlive its use, and s_port is in network byte order.
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found);
    if (found == nullptr) return listenError(addr, "lookup tcp/" + port + ": unknown port");
    portNumber = ntohs(static_cast<std::uint16_t>(found->s_port));
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: one dual-stack socket where IPv6 exists, else IPv4 alone.
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(portNumber));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(portNumber));
  } else {
    error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(portNumber),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec) return listenError(addr, "lookup " + host + ": " + reasonText(ec), stdCode(ec));
    for (const auto& r : results) candidates.push_back(r.endpoint());
    // Prefer IPv4 like the usual resolver order of listeners.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }

  Error last = listenError(addr, "no suitable address");
  // Only a failed open moves on to the next candidate. A failed bind or listen returns at once, so
  // a port already taken on IPv6 is reported instead of leaving the hub on IPv4 alone.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    tcp::acceptor acc(ioc);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = listenError(addr, "socket: " + reasonText(ec), stdCode(ec));
      // Without IPv6 the IPv4 fallback follows; with IPv6 it is only a second choice.
      continue;
    }
    // Options come before bind to have effect: address reuse lets a restarted hub bind while old
    // connections linger in TIME_WAIT, and clearing v6_only lets the wildcard IPv6 socket take
    // IPv4 too.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return listenError(addr, "bind: " + reasonText(ec), stdCode(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(addr, "listen: " + reasonText(ec), stdCode(ec));
    return acc;
  }
  return last;
}

// True for errors after which the same acceptor can go on, such as a lack of descriptors or a
// connection lost before it was accepted. The category is tested as well, because other categories
// reuse the same numbers. A cancelled accept is not in the list, so closing the acceptor ends the
// loop.
bool transientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

Result<void> openListener(networkState& n, listener& l, const std::string& addr,
                          const char* defaultPort) {
  auto acc = listenOn(n.ioc, addr, defaultPort);
  if (!acc) return acc.error();
  error_code ignored;
  // The text comes from the bound socket, so a requested port 0 shows as the port really given. It
  // must be read before the acceptor is moved away.
  l.text = endpointText(acc->local_endpoint(ignored));
  l.acceptor.emplace(std::move(*acc));
  return {};
}

// Needs openListener to have succeeded, since the acceptor is dereferenced at once. The listener
// and the network state must outlive the coroutine, which holds them by reference.
asio::awaitable<void> acceptConnections(networkState& n, listener& l, std::string_view retryPrefix,
                                        acceptFailure onFailure,
                                        std::function<void(accepted)> onAccept) {
  tcp::acceptor& acc = *l.acceptor;
  acceptBackoff backoff;
  asio::steady_timer pause(acc.get_executor());
  error_code ignored;
  // Bound to one address, the listener's own endpoint is every accepted socket's: asking each
  // socket costs a system call per connection.
  const tcp::endpoint bound = acc.local_endpoint(ignored);
  const bool askEach = ignored || bound.address().is_unspecified();
  for (;;) {
    // The peer is taken by the accept itself: once the connection is reset, the socket can no
    // longer name it.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acc.async_accept(asio::make_strand(n.ioc), peer,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const std::string text = "accept tcp " + l.text + ": " + reasonText(ec);
      if (!transientAcceptError(ec)) {
        // Serving never stops silently where the caller says so: the error ends the process.
        if (onFailure == acceptFailure::fatal) log::fatal(text);
        co_return;
      }
      if (backoff.next()) log::print(std::string(retryPrefix) + text + "; retrying");
      // The pause follows whether or not the failure was logged; without it, a lack of descriptors
      // would make the loop spin.
      pause.expires_after(backoff.delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    const tcp::endpoint local = askEach ? socket.local_endpoint(ignored) : bound;
    // Runs inside the loop, so the next accept waits until it returns; long work belongs in a
    // coroutine of its own on the socket's strand.
    onAccept(accepted{std::move(socket), local, peer});
  }
}

}  // namespace detail

}  // namespace roavik
