// The map's HTTP/1.1 service: Beast parses request headers, the router answers, and the answer
// is written in one piece, or its headers and then its body in pieces as the peer takes them.
// Time limits: 5 s for each request header, 15 s to write a whole answer (a streamed body: 15 s
// for the peer to take any byte), 60 s for a kept-alive connection to start its next request.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/log.hpp"
#include "server/main/detail/network_impl.hpp"
#include "server/main/metrics.hpp"
#include "server/main/routes.hpp"
#include "server/main/view_auth.hpp"
#include "server/main/work_pool.hpp"

namespace roavik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto readHeaderTimeout = std::chrono::seconds(5);
constexpr auto writeTimeout = std::chrono::seconds(15);
constexpr auto idleTimeout = std::chrono::seconds(60);
constexpr auto progressTimeout = std::chrono::seconds(15);

// The Date header, formatted once per second per thread.
std::string_view dateHeader() {
  thread_local time_t cachedAt = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const time_t now = ::time(nullptr);
  if (now != cachedAt) {
    tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cachedAt = now;
  }
  return {text, length};
}

std::string serialize(const httpAnswer& a, bool http11, bool head, bool keepAlive) {
  const bool streamed = a.stream != nullptr;
  std::string out;
  out.reserve(256 + (head ? 0 : a.body.size()));
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", http11 ? 1 : 0, a.status,
                 reasonPhrase(a.status));
  for (std::size_t i = 0; i < a.headerCount; ++i) {
    out += a.headers[i].first;
    out += ": ";
    out += a.headers[i].second;
    out += "\r\n";
  }
  if (!a.location.empty()) {
    out += "Location: ";
    out += a.location;
    out += "\r\n";
  }
  out += a.extraHeaders;
  out += "Date: ";
  out += dateHeader();
  if (!streamed) {
    fmt::format_to(std::back_inserter(out), "\r\nContent-Length: {}\r\n", a.body.size());
  } else {
    // HTTP/1.0 peers read a streamed body to the close.
    out += http11 ? "\r\nTransfer-Encoding: chunked\r\n" : "\r\n";
    if (a.stream->live()) out += "X-Accel-Buffering: no\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (!http11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += a.body;
  return out;
}

// A request the parser refuses gets a plain answer, then the connection is closed.
httpAnswer refusal(const error_code& ec) {
  httpAnswer a;
  if (ec == http::error::header_limit) {
    a.status = 431;
    a.body = "431 Request Header Fields Too Large";
  } else if (ec == http::error::bad_version) {
    a.status = 505;
    a.body = "505 HTTP Version Not Supported";
  } else {
    a.status = 400;
    a.body = "400 Bad Request";
  }
  a.add("Content-Type", "text/plain; charset=utf-8");
  return a;
}

// Only a single chunked coding is framed the way every proxy frames it; anything else would leave
// the body to be read as the next request, so it is refused before routing.
bool acceptableTransferEncoding(const http::request<http::empty_body>& req) {
  auto [first, last] = req.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  std::string codings;
  for (auto it = first; it != last; ++it) {
    if (!codings.empty()) codings += ',';
    codings.append(it->value().data(), it->value().size());
  }
  const std::size_t begin = codings.find_first_not_of(" \t");
  const std::size_t end = codings.find_last_not_of(" \t");
  if (begin == std::string::npos) return false;
  return beast::iequals(std::string_view(codings).substr(begin, end + 1 - begin), "chunked");
}

bool refusable(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes what the socket takes at once, then waits (under the deadline) only for the rest.
asio::awaitable<error_code> writeAll(beast::tcp_stream& stream, std::string_view bytes,
                                     std::chrono::steady_clock::time_point deadline) {
  error_code ec;
  while (!bytes.empty()) {
    const std::size_t n = stream.socket().write_some(asio::buffer(bytes), ec);
    bytes.remove_prefix(n);
    if (ec) break;
  }
  if (bytes.empty()) co_return error_code{};
  if (ec != asio::error::would_block) co_return ec;
  stream.expires_at(deadline);
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

// Writes bytes however long the peer takes, cut only when it takes none for progressTimeout.
asio::awaitable<error_code> writeProgressing(beast::tcp_stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    error_code ec;
    std::size_t n = stream.socket().write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block) {
      stream.expires_after(progressTimeout);
      auto [wec, written] = co_await stream.async_write_some(asio::buffer(bytes),
                                                             asio::as_tuple(asio::use_awaitable));
      ec = wec;
      n = written;
    }
    if (ec) co_return ec;
    bytes.remove_prefix(n);
  }
  co_return error_code{};
}

// Waits, without holding a thread, for work that reports back from another thread: start gets
// the function to call once with the value.
template <class T, class Start>
asio::awaitable<T> fromElsewhere(Start start) {
  auto executor = co_await asio::this_coro::executor;
  const auto initiation = [executor, &start](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([executor, shared](T value) {
      asio::post(executor, [shared, v = std::move(value)]() mutable {
        // A completion handler runs once, as an rvalue that it then owns.
        auto owned = std::move(*shared);
        std::move(owned)(std::move(v));
      });
    });
  };
  T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      initiation, asio::use_awaitable);
  co_return value;
}

// One of the answers made off the loop at once, given back when it is written or cut.
struct deferredSlot {
  std::atomic<int>* free = nullptr;
  explicit deferredSlot(std::atomic<int>& slots) {
    int n = slots.load();
    while (n > 0 && !slots.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) free = &slots;
  }
  deferredSlot(const deferredSlot&) = delete;
  deferredSlot& operator=(const deferredSlot&) = delete;
  ~deferredSlot() {
    if (free) free->fetch_add(1);
  }
};

httpAnswer busy() {
  httpAnswer a;
  a.status = 503;
  a.add("Content-Type", "text/plain; charset=utf-8");
  a.add("X-Content-Type-Options", "nosniff");
  a.add("Retry-After", "1");
  a.body = "503 too many track requests at once; retry in a second\n";
  return a;
}

// The body of a streamed answer, chunked for HTTP/1.1 (the last chunk ends it) or raw to the close.
asio::awaitable<error_code> writeStream(beast::tcp_stream& stream, bodySource& source,
                                        bool http11) {
  std::string framed;
  const auto nextPiece = [&source](std::function<void(std::string)> done) {
    source.next(std::move(done));
  };
  for (;;) {
    std::string piece = co_await fromElsewhere<std::string>(std::cref(nextPiece));
    framed.clear();
    if (http11) {
      fmt::format_to(std::back_inserter(framed), "{:x}\r\n", piece.size());
      framed += piece;
      framed += "\r\n";
    } else {
      framed.swap(piece);
    }
    if (framed.empty()) co_return error_code{};
    if (error_code ec = co_await writeProgressing(stream, framed)) co_return ec;
    if (piece.empty() && http11) co_return error_code{};
  }
}

// Every Cookie header, joined as one.
std::string cookiesOf(const http::request<http::empty_body>& req) {
  std::string out;
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    if (!out.empty()) out += "; ";
    out.append(it->value().data(), it->value().size());
  }
  return out;
}

// With view tokens configured, the answer instead of the router's for a request that lacks a
// credential (or that trades a token for the cookie); before any route rule applies.
std::optional<httpAnswer> viewCheck(const viewAuth* view, bool trusted,
                                    const http::request<http::empty_body>& req,
                                    std::string* renewal) {
  if (view == nullptr) return std::nullopt;
  const std::string cookies = cookiesOf(req);
  viewRequest r;
  r.method = req.method_string();
  r.target = req.target();
  r.authorization = req[http::field::authorization];
  r.cookies = cookies;
  r.forwardedProto = req["X-Forwarded-Proto"];
  r.fromTrustedProxy = trusted;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return view->check(r, renewal, now.count());
}

// Whether peer is the proxy whose X-Forwarded-Proto the view check believes.
bool trustedPeer(const viewAuth* view, const tcp::endpoint& peer) {
  if (view == nullptr) return false;
  asio::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return view->trustedPeer(a.to_string());
}

// HTTP connections held per peer (one IPv4 address or one IPv6 /64), so that one stranger cannot
// take every descriptor the owner's own requests need.
class httpPeers {
 public:
  static constexpr int perPeer = 16;

  bool tryTake(const std::string& peer) {
    const std::lock_guard lock(mu_);
    int& n = held_[peer];
    if (n >= perPeer) return false;
    ++n;
    return true;
  }
  void give(const std::string& peer) {
    const std::lock_guard lock(mu_);
    auto it = held_.find(peer);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;
};

// One connection's share, given back when its session ends however it ends.
struct peerShare {
  std::shared_ptr<httpPeers> peers;
  std::string peer;
  peerShare(std::shared_ptr<httpPeers> p, std::string key)
      : peers(std::move(p)), peer(std::move(key)) {}
  peerShare(const peerShare&) = delete;
  peerShare& operator=(const peerShare&) = delete;
  ~peerShare() {
    if (peers) peers->give(peer);
  }
};

std::string peerKey(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v4()) return peerSlots::peerOf(a.to_v4().to_bytes());
  return peerSlots::peerOf(a.to_v6().to_bytes());
}

bool isProxy(const std::string& proxy, const tcp::endpoint& peer) {
  if (proxy.empty()) return false;
  asio::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  error_code ec;
  const asio::ip::address p = asio::ip::make_address(proxy, ec);
  return !ec && p == a;
}

asio::awaitable<void> session(tcp::socket socket, tracker& t, detail::networkState& state,
                              std::shared_ptr<viewAuth> view, bool trusted,
                              [[maybe_unused]] std::unique_ptr<peerShare> share) {
  error_code ignored;
  // Writes, and reads after the first request, are tried at once and waited for only when the
  // socket is not ready: no timer and no extra trip through the event loop when it is. A fresh
  // connection's request has seldom arrived yet, so its first read waits straight away.
  socket.non_blocking(true, ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  // The first request's header clock starts at the accept, a later one's at its first byte.
  bool started = true;
  auto headerDeadline = std::chrono::steady_clock::now() + readHeaderTimeout;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    // The header is parsed from what has arrived; reads happen only while it is incomplete.
    error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (parser.is_header_done()) break;
        if (ec && ec != http::error::need_more) break;
        ec = {};
      }
      std::size_t n = 0;
      ec = asio::error::would_block;
      if (!first) n = stream.socket().read_some(buffer.prepare(4096), ec);
      if (ec == asio::error::would_block) {
        if (started) {
          stream.expires_at(headerDeadline);
        } else {
          stream.expires_after(idleTimeout);
        }
        auto [rec, got] = co_await stream.async_read_some(buffer.prepare(4096),
                                                          asio::as_tuple(asio::use_awaitable));
        ec = rec;
        n = got;
      }
      if (ec) break;
      buffer.commit(n);
      if (!started) {
        started = true;
        headerDeadline = std::chrono::steady_clock::now() + readHeaderTimeout;
      }
    }
    if (!parser.is_header_done()) {
      if (refusable(ec)) {
        const std::string bytes = serialize(refusal(ec), true, false, false);
        co_await writeAll(stream, bytes, std::chrono::steady_clock::now() + writeTimeout);
      }
      break;
    }
    const auto writeDeadline = std::chrono::steady_clock::now() + writeTimeout;
    const auto& req = parser.get();
    if (!acceptableTransferEncoding(req)) {
      const std::string bytes =
          serialize(refusal(http::error::bad_transfer_encoding), true, false, false);
      co_await writeAll(stream, bytes, writeDeadline);
      break;
    }
    // HTTP/1.1 wants exactly one Host; a request with none or two is not routed.
    if (req.version() >= 11 && req.count(http::field::host) != 1) {
      const std::string bytes = serialize(refusal(http::error::bad_field), true, false, false);
      co_await writeAll(stream, bytes, writeDeadline);
      break;
    }
    const bool head = req.method() == http::verb::head;
    std::string renewal;
    std::optional<httpAnswer> denied = viewCheck(view.get(), trusted, req, &renewal);
    // A request body is never read; rather than skip it, the connection ends after the answer. A
    // stranger turned away keeps no connection open either.
    bool keepAlive = req.keep_alive() && parser.is_done() && !(denied && denied->status == 401);
    const bool http11 = req.version() >= 11;
    httpAnswer answer = denied ? std::move(*denied) : route(t, req.method_string(), req.target());
    std::optional<deferredSlot> slot;
    if (answer.deferred) {
      slot.emplace(state.deferredSlots);
      if (slot->free == nullptr) {
        answer = busy();
      } else {
        // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
        const auto start =
            [&state, make = std::move(answer.deferred)](std::function<void(httpAnswer)> done) {
              workPool& pool = *state.readers;
              pool.post([&pool, make, done = std::move(done)] { done(make(pool)); });
            };
        answer = co_await fromElsewhere<httpAnswer>(std::cref(start));
      }
    }
    // After a deferred answer is made, which replaces the router's.
    answer.extraHeaders += renewal;
    if (answer.stream && !http11 && !head) keepAlive = false;
    const std::string bytes = serialize(answer, http11, head, keepAlive);
    if (co_await writeAll(stream, bytes, writeDeadline)) break;
    if (answer.stream && !head && co_await writeStream(stream, *answer.stream, http11)) break;
    slot.reset();
    if (!keepAlive) break;
    first = false;
    started = buffer.size() > 0;
    headerDeadline = std::chrono::steady_clock::now() + readHeaderTimeout;
  }
  stream.close();
}

}  // namespace

Result<void> network::listenHTTP(const std::string& addr) {
  return detail::openListener(*impl_, impl_->http, addr, "80");
}

bool network::httpLoopbackOnly() const {
  error_code ec;
  const tcp::endpoint ep = impl_->http.acceptor->local_endpoint(ec);
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return !ec && a.is_loopback();
}

void network::protectHTTP(std::shared_ptr<viewAuth> view) { impl_->view = std::move(view); }

void network::trustHTTPProxy(std::string address) { impl_->httpTrustedProxy = std::move(address); }

void network::startHTTP(tracker& t) {
  counters().httpListening.store(true, std::memory_order_release);
  detail::networkState& n = *impl_;
  // Track answers read history and write their pieces on these, never on the event loop.
  n.readers = std::make_unique<workPool>(2);
  auto peers = std::make_shared<httpPeers>();
  // Serving never stops silently: an accept error it does not retry ends the process.
  asio::co_spawn(
      n.ioc,
      detail::acceptConnections(n, n.http, "http: Accept error: ", detail::acceptFailure::fatal,
                                [&t, &n, peers](detail::accepted c) {
                                  std::unique_ptr<peerShare> share;
                                  // Behind the proxy every viewer arrives from its address: the
                                  // proxy caps them.
                                  if (!isProxy(n.httpTrustedProxy, c.peer)) {
                                    std::string key = peerKey(c.peer);
                                    if (!peers->tryTake(key)) {
                                      error_code ignored;
                                      c.socket.close(ignored);
                                      return;
                                    }
                                    share = std::make_unique<peerShare>(peers, std::move(key));
                                  }
                                  auto executor = c.socket.get_executor();
                                  const bool trusted = trustedPeer(n.view.get(), c.peer);
                                  asio::co_spawn(executor,
                                                 session(std::move(c.socket), t, n, n.view, trusted,
                                                         std::move(share)),
                                                 asio::detached);
                                }),
      asio::detached);
}

}  // namespace roavik
