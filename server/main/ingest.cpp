// The ingest listener: one framed batch per connection, read under a byte limit and an absolute
// 10-second deadline, decoded and applied to the tracker. Nothing is ever written back.
#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "datapoint/batch.hpp"
#include "server/main/detail/network_impl.hpp"
#include "server/main/metrics.hpp"

namespace roavik {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto readDeadline = std::chrono::seconds(10);
// Once the batch is applied, the peer gets this long to answer our close_notify.
constexpr auto closeNotifyLimit = std::chrono::seconds(1);

struct connection {
  explicit connection(detail::accepted c)
      : socket(std::move(c.socket)), local(c.local), peer(c.peer) {}
  tcp::socket socket;
  const tcp::endpoint local, peer;  // as at the accept: a reset socket names neither
  bool timedOut = false;
};

// Holds one of the 32 tokens (and, with keys, one of the peer's 4); given back only after the
// connection has been closed.
class slotToken {
 public:
  explicit slotToken(std::atomic<int>& freeSlots) : free_(freeSlots) {
    counters().slotsInUse.fetch_add(1, std::memory_order_relaxed);
  }
  ~slotToken() {
    counters().slotsInUse.fetch_sub(1, std::memory_order_relaxed);
    if (guard_) guard_->peers().give(peer_);
    free_.fetch_add(1, std::memory_order_release);
  }
  slotToken(const slotToken&) = delete;
  slotToken& operator=(const slotToken&) = delete;

  /** Takes one of the peer's slots; false when it holds all it may. */
  bool takePeer(std::shared_ptr<ingestGuard> guard, std::string peer) {
    if (!guard->peers().tryTake(peer)) return false;
    guard_ = std::move(guard);
    peer_ = std::move(peer);
    return true;
  }

 private:
  std::atomic<int>& free_;
  std::shared_ptr<ingestGuard> guard_;
  std::string peer_;
};

bool tryTake(std::atomic<int>& freeSlots) {
  int n = freeSlots.load(std::memory_order_acquire);
  while (n > 0) {
    if (freeSlots.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Only while the writer's queue is full does a connection wait, holding its slot: a hub that
// cannot keep up slows its senders down instead of losing points.
asio::awaitable<void> storeHistory(history::store& h, std::vector<history::record>& kept,
                                   asio::any_io_executor executor) {
  if (h.tryEnqueue(kept)) co_return;
  asio::steady_timer room(executor);
  do {
    room.expires_after(std::chrono::milliseconds(2));
    co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
  } while (!h.tryEnqueue(kept));
}

std::string peerOf(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    return peerSlots::peerOf(bytes);
  }
  const auto bytes = a.to_v6().to_bytes();
  return peerSlots::peerOf(bytes);
}

std::uint64_t wallClockMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Arms the deadline: when it passes, pending reads on the connection are cancelled.
void armDeadline(asio::steady_timer& deadline, const std::shared_ptr<connection>& conn,
                 asio::steady_timer::time_point when) {
  deadline.expires_at(when);
  deadline.async_wait([conn](error_code ec) {
    if (ec) return;
    conn->timedOut = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
}

// Feeds d from s until its frame is complete, fails or the stream ends. failure is set for a
// network failure (the deadline included), else d's error tells what went wrong.
template <class Stream>
asio::awaitable<FrameDecoder::State> readFrame(Stream& s, connection& conn, FrameDecoder& d,
                                               const std::string& where, std::string& failure) {
  std::array<char, 16384> buf;
  FrameDecoder::State state = d.state();
  while (state == FrameDecoder::State::needMore) {
    if (conn.timedOut) {
      failure = where + "i/o timeout";
      break;
    }
    const std::size_t room = d.room();
    if (room == 0) {
      // The byte limit counts as the end of the stream.
      state = d.finish();
      break;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(room, buf.size())),
                                              asio::as_tuple(asio::use_awaitable));
    if (n > 0) state = d.feed(std::string_view(buf.data(), n));
    if (state != FrameDecoder::State::needMore) break;
    // The frames delimit themselves: a TLS peer that ends without close_notify loses nothing.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      state = d.finish();
    } else if (ec) {
      failure = where + (conn.timedOut ? std::string("i/o timeout") : detail::reasonText(ec));
      break;
    }
  }
  co_return state;
}

// Reads the payload's frame (and with keys the record's), checks, decodes and applies.
template <class Stream>
asio::awaitable<void> readBatch(Stream& s, connection& conn, tracker& t, ingestGuard* keys,
                                const std::string& where) {
  FrameDecoder payloadFrame;
  std::string failure;
  const FrameDecoder::State payloadState =
      co_await readFrame(s, conn, payloadFrame, where, failure);
  countConnection(conn.timedOut ? connectionOutcome::deadline : connectionOutcome::done);
  if (payloadState != FrameDecoder::State::done) {
    countBatchRefused(batchRefusal::frame);
    log::print("decode batch: " + (failure.empty() ? payloadFrame.error().what() : failure));
    co_return;
  }
  const std::string payload = payloadFrame.takePayload();
  if (keys != nullptr) {
    // The record is checked before anything of the payload is decoded.
    FrameDecoder recordFrame(MaxAuthFrameBytes);
    if (const std::string rest = payloadFrame.takeRest(); !rest.empty()) recordFrame.feed(rest);
    const FrameDecoder::State state = co_await readFrame(s, conn, recordFrame, where, failure);
    if (!failure.empty()) {
      countBatchRefused(batchRefusal::frame);
      log::print("decode batch: " + failure);
      co_return;
    }
    std::optional<std::string> record;
    if (state == FrameDecoder::State::done) {
      record = recordFrame.takePayload();
    } else if (recordFrame.room() != MaxAuthFrameBytes) {
      record.emplace();  // a frame begun and not finished: no record can be made of it
    }
    if (auto refusal = keys->refuse(record, payload, wallClockMillis())) {
      countBatchRefused(batchRefusal::auth);
      log::print("decode batch: " + *refusal);
      co_return;
    }
  }
  Result<std::vector<DataPoint>> points = UnzipBatch(payload);
  if (!points) {
    countBatchRefused(batchRefusal::payload);
    log::print("decode points: " + points.error().what());
    co_return;
  }
  history::store* h = t.historyStore();
  if (h == nullptr) {
    t.accept(*points, wallClockUTC());
    co_return;
  }
  std::vector<history::record> kept;
  kept.reserve(points->size());
  t.accept(*points, wallClockUTC(), &kept);
  co_await storeHistory(*h, kept, conn.socket.get_executor());
}

asio::awaitable<void> receive(std::shared_ptr<connection> conn, tracker& t,
                              std::shared_ptr<ingestGuard> keys,
                              std::shared_ptr<asio::ssl::context> tls,
                              [[maybe_unused]] std::shared_ptr<slotToken> token) {
  // The deadline is absolute: it covers the whole read, however the bytes trickle in, and a TLS
  // handshake as well.
  const auto readUntil = asio::steady_timer::clock_type::now() + readDeadline;
  asio::steady_timer deadline(conn->socket.get_executor());
  armDeadline(deadline, conn, readUntil);
  struct closer {
    connection& c;
    asio::steady_timer& d;
    ~closer() {
      error_code ignored;
      c.socket.close(ignored);
      d.cancel();
    }
  } closeOnExit{*conn, deadline};

  const std::string where = "read tcp " + detail::endpointText(conn->local) + "->" +
                            detail::endpointText(conn->peer) + ": ";
  if (!tls) {
    co_await readBatch(conn->socket, *conn, t, keys.get(), where);
    co_return;
  }
  asio::ssl::stream<tcp::socket&> stream(conn->socket, *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) {
    log::print("decode batch: " + where + "tls handshake: " +
               (conn->timedOut ? std::string("i/o timeout") : detail::reasonText(hec)));
    co_return;
  }
  co_await readBatch(stream, *conn, t, keys.get(), where);
  if (conn->timedOut) co_return;
  // The batch is applied (or refused) already; close_notify is a courtesy with a short limit.
  deadline.cancel();
  armDeadline(deadline, conn,
              std::min(readUntil, asio::steady_timer::clock_type::now() + closeNotifyLimit));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

void admit(detail::networkState& n, tracker& t, detail::accepted c) {
  if (!tryTake(n.freeSlots)) {
    error_code ignored;
    c.socket.close(ignored);  // all 32 busy: turned away unread
    countConnection(connectionOutcome::slotsFull);
    return;
  }
  auto token = std::make_shared<slotToken>(n.freeSlots);
  if (n.ingestKeys && !token->takePeer(n.ingestKeys, peerOf(c.peer))) {
    error_code ignored;
    c.socket.close(ignored);  // this peer holds its share of the slots: turned away unread
    return;
  }
  auto conn = std::make_shared<connection>(std::move(c));
  auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, receive(std::move(conn), t, n.ingestKeys, n.ingestTLS, std::move(token)),
                 asio::detached);
}

}  // namespace

network::network() : impl_(std::make_unique<detail::networkState>()) {}
network::~network() = default;

Result<void> network::listenIngest(const std::string& addr) {
  return detail::openListener(*impl_, impl_->ingest, addr, "0");
}

Result<void> network::protectIngest(ingestSettings s) {
  if (!s.keys.empty()) impl_->ingestKeys = std::make_shared<ingestGuard>(std::move(s.keys));
  if (s.tlsCert.empty()) return {};
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // The collector never reads: a session ticket left unread would turn its close into a reset.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  error_code ec;
  ctx->use_certificate_chain_file(s.tlsCert, ec);
  if (ec) return Error("ROAVIK_INGEST_TLS_CERT: " + s.tlsCert + ": " + detail::reasonText(ec));
  ctx->use_private_key_file(s.tlsKey, asio::ssl::context::pem, ec);
  if (ec) return Error("ROAVIK_INGEST_TLS_KEY: " + s.tlsKey + ": " + detail::reasonText(ec));
  if (SSL_CTX_check_private_key(c) != 1) {
    return Error("ROAVIK_INGEST_TLS_KEY: " + s.tlsKey + ": does not match the certificate");
  }
  impl_->ingestTLS = std::move(ctx);
  return {};
}

void network::startIngest(tracker& t) {
  detail::networkState& n = *impl_;
  counters().ingestListening.store(true, std::memory_order_release);
  // The loop returns only when the listener is closed or broken: health then says so.
  asio::co_spawn(
      n.ioc,
      detail::acceptConnections(n, n.ingest, "accept: ", detail::acceptFailure::end,
                                [&n, &t](detail::accepted c) { admit(n, t, std::move(c)); }),
      [](const std::exception_ptr&) {
        counters().ingestListening.store(false, std::memory_order_release);
      });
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
