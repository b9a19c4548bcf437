// The ingest listener: one framed batch per connection, read under a byte limit and an absolute
// 10-second deadline, decoded and applied to the tracker. Nothing is ever written back.
#include <netdb.h>
#include <sched.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "datapoint/batch.hpp"
#include "server/main/detail/network_impl.hpp"

namespace roavik {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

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

std::error_code stdCode(const error_code& ec) { return {ec.value(), std::generic_category()}; }

}  // namespace

Result<tcp::acceptor> listenOn(asio::io_context& ioc, const std::string& addr,
                               const char* defaultPort) {
  std::string host;
  std::string port;
  if (addr.empty()) {
    port = defaultPort;
  } else {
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
  if (port.empty()) {
    portNumber = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || portNumber > 65535) {
      return listenError(addr, "address " + port + ": invalid port");
    }
  } else {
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

}  // namespace detail

namespace {

constexpr auto readDeadline = std::chrono::seconds(10);

struct connection {
  explicit connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool timedOut = false;
};

// Holds one of the 32 tokens; given back only after the connection has been closed.
class slotToken {
 public:
  explicit slotToken(std::atomic<int>& freeSlots) : free_(freeSlots) {}
  ~slotToken() { free_.fetch_add(1, std::memory_order_release); }
  slotToken(const slotToken&) = delete;
  slotToken& operator=(const slotToken&) = delete;

 private:
  std::atomic<int>& free_;
};

bool tryTake(std::atomic<int>& freeSlots) {
  int n = freeSlots.load(std::memory_order_acquire);
  while (n > 0) {
    if (freeSlots.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

asio::awaitable<void> receive(std::shared_ptr<connection> conn, tracker& t,
                              [[maybe_unused]] std::shared_ptr<slotToken> token) {
  // The deadline is absolute: it covers the whole read, however the bytes trickle in.
  asio::steady_timer deadline(conn->socket.get_executor(), readDeadline);
  deadline.async_wait([conn](error_code ec) {
    if (ec) return;
    conn->timedOut = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
  struct closer {
    connection& c;
    asio::steady_timer& d;
    ~closer() {
      error_code ignored;
      c.socket.close(ignored);
      d.cancel();
    }
  } closeOnExit{*conn, deadline};

  error_code ignored;
  const std::string where = "read tcp " +
                            detail::endpointText(conn->socket.local_endpoint(ignored)) + "->" +
                            detail::endpointText(conn->socket.remote_endpoint(ignored)) + ": ";
  FrameDecoder decoder;
  std::array<char, 16384> buf;
  FrameDecoder::State state = FrameDecoder::State::needMore;
  std::string failure;
  while (state == FrameDecoder::State::needMore) {
    if (conn->timedOut) {
      failure = where + "i/o timeout";
      break;
    }
    const std::size_t room = decoder.room();
    if (room == 0) {
      // The byte limit counts as the end of the stream.
      state = decoder.finish();
      break;
    }
    auto [ec, n] = co_await conn->socket.async_read_some(
        asio::buffer(buf.data(), std::min(room, buf.size())), asio::as_tuple(asio::use_awaitable));
    if (n > 0) state = decoder.feed(std::string_view(buf.data(), n));
    if (state != FrameDecoder::State::needMore) break;
    if (ec == asio::error::eof) {
      state = decoder.finish();
    } else if (ec) {
      failure = where + (conn->timedOut ? std::string("i/o timeout") : detail::reasonText(ec));
      break;
    }
  }
  if (state != FrameDecoder::State::done) {
    log::print("decode batch: " + (failure.empty() ? decoder.error().what() : failure));
    co_return;
  }
  Result<std::vector<DataPoint>> points = UnzipBatch(decoder.takePayload());
  if (!points) {
    log::print("decode points: " + points.error().what());
    co_return;
  }
  t.accept(*points, wallClockUTC());
}

asio::awaitable<void> acceptLoop(network::impl& n, tracker& t) {
  tcp::acceptor& acc = *n.ingest;
  detail::acceptBackoff backoff;
  asio::steady_timer pause(acc.get_executor());
  for (;;) {
    auto [ec, socket] =
        co_await acc.async_accept(asio::make_strand(n.ioc), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!detail::transientAcceptError(ec)) co_return;  // the listener is closed or broken
      if (backoff.next()) {
        log::print("accept: accept tcp " + n.ingestText + ": " + detail::reasonText(ec) +
                   "; retrying");
      }
      pause.expires_after(backoff.delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    if (!tryTake(n.freeSlots)) {
      error_code ignored;
      socket.close(ignored);  // all 32 busy: turned away unread
      continue;
    }
    auto token = std::make_shared<slotToken>(n.freeSlots);
    auto conn = std::make_shared<connection>(std::move(socket));
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, receive(std::move(conn), t, std::move(token)), asio::detached);
  }
}

}  // namespace

network::network() : impl_(std::make_unique<impl>()) {}
network::~network() = default;

Result<void> network::listenIngest(const std::string& addr) {
  auto acc = detail::listenOn(impl_->ioc, addr, "0");
  if (!acc) return acc.error();
  error_code ignored;
  impl_->ingestText = detail::endpointText(acc->local_endpoint(ignored));
  impl_->ingest.emplace(std::move(*acc));
  return {};
}

void network::startIngest(tracker& t) {
  asio::co_spawn(impl_->ioc, acceptLoop(*impl_, t), asio::detached);
}

void network::run(int threads) {
  auto guard = asio::make_work_guard(impl_->ioc);
  std::vector<std::jthread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
}

int network::defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 2;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(cpus, 2, 4);
}

}  // namespace roavik
