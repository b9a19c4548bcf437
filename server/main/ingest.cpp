// The ingest listener: one framed batch per connection, read under a byte limit and an absolute
// 10-second deadline, decoded and applied to the tracker. Only a sender whose last frame asks
// for it gets an answer, once its points are stored; every other connection gets no byte.
#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "datapoint/ack.hpp"
#include "datapoint/batch.hpp"
#include "server/main/detail/network_impl.hpp"
#include "server/main/metrics.hpp"

namespace roavik {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

constexpr auto readDeadline = std::chrono::seconds(10);
// Once the batch is applied, the peer gets this long to answer our close_notify.
constexpr auto closeNotifyLimit = std::chrono::seconds(1);
// With keys, a connection that sends nothing this long gives its slot back.
constexpr auto idleLimit = std::chrono::seconds(2);
// How long an asking sender waits for the commit that holds its batch.
constexpr auto commitLimit = std::chrono::seconds(2);
// The answer is a few hundred bytes: a peer that does not take it in this long loses it.
constexpr auto answerLimit = std::chrono::seconds(2);

struct connection : std::enable_shared_from_this<connection> {
  explicit connection(detail::accepted c)
      : socket(std::move(c.socket)),
        local(c.local),
        peer(c.peer),
        deadline(socket.get_executor()) {}
  tcp::socket socket;
  const tcp::endpoint local, peer;  // as at the accept: a reset socket names neither
  asio::steady_timer deadline;
  std::optional<asio::steady_timer> idle;  // with keys only
  bool timedOut = false;
  bool idledOut = false;
  bool answered = false;  // an answer was written: its close_notify is due even past the deadline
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

// Takes a token while more than keep are free.
bool tryTake(std::atomic<int>& freeSlots, int keep) {
  int n = freeSlots.load(std::memory_order_acquire);
  while (n > keep) {
    if (freeSlots.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Only while the writer's queue is full does a connection wait, holding its slot: a hub that
// cannot keep up slows its senders down instead of losing points.
asio::awaitable<void> storeHistory(history::store& h, std::vector<history::record>& kept,
                                   const history::batchOptions& options,
                                   asio::any_io_executor executor) {
  if (h.tryEnqueue(kept, options, nullptr)) co_return;
  asio::steady_timer room(executor);
  do {
    room.expires_after(std::chrono::milliseconds(2));
    co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
  } while (!h.tryEnqueue(kept, options, nullptr));
}

// The writer thread's word that a batch is committed, carried to the connection's strand. The
// writer may call after the connection (or the whole event loop) is gone: it holds this state,
// and the gate says whether the loop still takes work.
struct commitWait {
  explicit commitWait(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool committed = false;  // touched on the connection's strand only
};

std::function<void()> onCommit(std::shared_ptr<commitWait> w,
                               std::shared_ptr<detail::postGate> gate) {
  return [w = std::move(w), gate = std::move(gate)] {
    const std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    asio::post(w->timer.get_executor(), [w] {
      w->committed = true;
      w->timer.cancel();
    });
  };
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

// Arms the deadline: when it passes, pending operations on the connection are cancelled.
void armDeadline(const std::shared_ptr<connection>& conn, asio::steady_timer::time_point when) {
  conn->deadline.expires_at(when);
  conn->deadline.async_wait([conn](error_code ec) {
    if (ec) return;
    conn->timedOut = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
}

// With keys, every read must bring a byte within idleLimit.
void armIdle(connection& conn) {
  if (!conn.idle) return;
  conn.idle->expires_after(idleLimit);
  conn.idle->async_wait([c = conn.shared_from_this()](error_code ec) {
    if (ec) return;
    c->idledOut = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
}

std::string timeoutText(const connection& conn, const error_code& ec) {
  return conn.timedOut || conn.idledOut ? std::string("i/o timeout") : detail::reasonText(ec);
}

// Feeds d from s until its frame is complete, fails or the stream ends. failure is set for a
// network failure (the deadline included), else d's error tells what went wrong.
template <class Stream>
asio::awaitable<FrameDecoder::State> readFrame(Stream& s, connection& conn, FrameDecoder& d,
                                               const std::string& where, std::string& failure) {
  std::array<char, 16384> buf;
  FrameDecoder::State state = d.state();
  while (state == FrameDecoder::State::needMore) {
    if (conn.timedOut || conn.idledOut) {
      failure = where + "i/o timeout";
      break;
    }
    const std::size_t room = d.room();
    if (room == 0) {
      // The byte limit counts as the end of the stream.
      state = d.finish();
      break;
    }
    armIdle(conn);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(room, buf.size())),
                                              asio::as_tuple(asio::use_awaitable));
    if (conn.idle) conn.idle->cancel();
    if (n > 0) state = d.feed(std::string_view(buf.data(), n));
    if (state != FrameDecoder::State::needMore) break;
    // The frames delimit themselves: a TLS peer that ends without close_notify loses nothing.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      state = d.finish();
    } else if (ec) {
      failure = where + timeoutText(conn, ec);
      break;
    }
  }
  co_return state;
}

// After the batch (and its record), the sender may ask for an answer: its last frame is then
// exactly the ask. Without keys a record may come first; it is skipped. Anything else, or the
// end of the stream, is no ask.
template <class Stream>
asio::awaitable<bool> readAsk(Stream& s, connection& conn, std::string rest, bool mayHoldRecord,
                              const std::string& where) {
  for (int frames = mayHoldRecord ? 2 : 1; frames > 0; --frames) {
    FrameDecoder f(MaxAuthFrameBytes);
    if (!rest.empty()) f.feed(rest);
    std::string failure;
    if (co_await readFrame(s, conn, f, where, failure) != FrameDecoder::State::done) {
      co_return false;
    }
    const std::string p = f.takePayload();
    if (p == AckRequest) co_return true;
    if (!p.starts_with("RVA1")) co_return false;
    rest = f.takeRest();
  }
  co_return false;
}

template <class Stream>
asio::awaitable<void> writeAnswer(Stream& s, const std::shared_ptr<connection>& conn, Ack a,
                                  const AuthVerdict& v) {
  a.hubMillis = wallClockMillis();
  // A refused credential proves nothing, so it is never tagged.
  const bool tagged = v.key != nullptr && a.status != AckStatus::credentials;
  const std::string payload =
      tagged
          ? EncodeAck(a, *v.key,
                      std::string_view(reinterpret_cast<const char*>(v.tag.data()), v.tag.size()))
          : EncodeAck(a);
  const std::string frame = EncodeBatchFrame(payload);
  conn->deadline.cancel();
  armDeadline(conn, asio::steady_timer::clock_type::now() + answerLimit);
  // The answer and a TLS close_notify after it go out at once, not after the peer's delayed ACK.
  error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);
  co_await asio::async_write(s, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  conn->answered = !conn->timedOut;
}

Ack refusalAnswer(const AuthVerdict& v) {
  Ack a;
  switch (*v.refusal) {
    case AuthRefusal::stale:
      a.status = AckStatus::stale;
      a.reason = "stale send time";
      break;
    case AuthRefusal::replayed:
      a.status = AckStatus::later;
      a.reason = "replayed batch";
      break;
    default:
      a.status = AckStatus::credentials;
      a.reason = std::string(AuthRefusalText(*v.refusal));
  }
  return a;
}

// Reads the payload's frame (and with keys the record's), checks, decodes and applies; then,
// when the sender asked, answers once the points are stored.
template <class Stream>
asio::awaitable<void> serveBatch(Stream& s, const std::shared_ptr<connection>& connPtr,
                                 detail::networkState& n, tracker& t, const std::string& where) {
  connection& conn = *connPtr;
  ingestGuard* keys = n.ingestKeys.get();
  FrameDecoder payloadFrame;
  std::string failure;
  const FrameDecoder::State payloadState =
      co_await readFrame(s, conn, payloadFrame, where, failure);
  countConnection(conn.timedOut || conn.idledOut ? connectionOutcome::deadline
                                                 : connectionOutcome::done);
  if (payloadState != FrameDecoder::State::done) {
    countBatchRefused(batchRefusal::frame);
    if (conn.idledOut) countIngestRefused(ingestRefusal::idle);
    log::print("decode batch: " + (failure.empty() ? payloadFrame.error().what() : failure));
    co_return;
  }
  const std::string payload = payloadFrame.takePayload();
  std::string rest = payloadFrame.takeRest();
  bool asked = false;
  bool streamEnded = false;  // nothing more can follow, so no ask either
  ingestVerdict verdict;
  if (keys != nullptr) {
    // The record is checked before anything of the payload is decoded.
    FrameDecoder recordFrame(MaxAuthFrameBytes);
    if (!rest.empty()) recordFrame.feed(rest);
    const FrameDecoder::State state = co_await readFrame(s, conn, recordFrame, where, failure);
    if (!failure.empty()) {
      countBatchRefused(batchRefusal::frame);
      if (conn.idledOut) countIngestRefused(ingestRefusal::idle);
      log::print("decode batch: " + failure);
      co_return;
    }
    std::optional<std::string> record;
    if (state == FrameDecoder::State::done) {
      record = recordFrame.takePayload();
      rest = recordFrame.takeRest();
      // A sender without a key that asks: its ask stands where the record should be.
      if (*record == AckRequest) {
        record.reset();
        asked = true;
      }
    } else {
      streamEnded = true;
      if (recordFrame.room() != MaxAuthFrameBytes) {
        record.emplace();  // a frame begun and not finished: no record can be made of it
      }
    }
    verdict = keys->check(record, payload, wallClockMillis());
    // Only an accepted record earns trust: a captured one replayed from elsewhere is refused.
    if (!verdict.refusal) keys->peers().trust(peerOf(conn.peer), clock::now());
    if (verdict.refusal) {
      countBatchRefused(batchRefusal::auth);
      log::print("decode batch: " + *verdict.refusal);
      if (!asked && !streamEnded) asked = co_await readAsk(s, conn, std::move(rest), false, where);
      if (asked) co_await writeAnswer(s, connPtr, refusalAnswer(verdict.auth), verdict.auth);
      co_return;
    }
  }
  Result<std::vector<DataPoint>> points = UnzipBatch(payload);
  if (!points) {
    countBatchRefused(batchRefusal::payload);
    log::print("decode points: " + points.error().what());
    if (!asked && !streamEnded) {
      asked = co_await readAsk(s, conn, std::move(rest), keys == nullptr, where);
    }
    if (asked) {
      Ack a;
      a.status = AckStatus::refused;
      a.reason = points.error().what();
      co_await writeAnswer(s, connPtr, a, verdict.auth);
    }
    co_return;
  }
  // The live position never waits for the ask: a peer that holds the connection open without
  // asking would otherwise hold the map back until its deadline.
  history::store* h = t.historyStore();
  std::vector<history::record> kept;
  if (h != nullptr) kept.reserve(points->size());
  const acceptReport report = t.accept(*points, wallClockUTC(), h != nullptr ? &kept : nullptr);
  if (!asked && !streamEnded) {
    asked = co_await readAsk(s, conn, std::move(rest), keys == nullptr, where);
  }

  Ack a;
  a.accepted = report.passed;
  a.refused = report.refusedValue + report.refusedFuture;
  const bool stopping = n.stopping.load(std::memory_order_acquire);
  if (h != nullptr) {
    history::batchOptions options;
    // Only a batch whose sender waits for the answer pays for a synced commit.
    options.durable = asked && !stopping;
    if (verdict.auth.key != nullptr) {
      options.tag = verdict.auth.tag;
      options.sendMillis = verdict.auth.sendMillis;
    }
    if (!asked) {
      co_await storeHistory(*h, kept, options, conn.socket.get_executor());
      co_return;
    }
    conn.deadline.cancel();  // the reads are over; the wait below has a limit of its own
    auto wait = std::make_shared<commitWait>(conn.socket.get_executor());
    wait->timer.expires_after(commitLimit);
    const std::optional<std::string> failing = h->state().failure;
    if (stopping) {
      h->tryEnqueue(kept, options, nullptr);
      a.status = AckStatus::later;
      a.reason = "shutting down";
    } else if (!h->tryEnqueue(kept, options, onCommit(wait, n.gate))) {
      a.status = AckStatus::later;
      a.reason = "history: queue full";
    } else if (failing) {
      // Queued, and retried until it lands; the sender keeps its copy meanwhile.
      a.status = AckStatus::later;
      a.reason = "history: " + *failing;
    } else {
      if (!wait->committed) co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!wait->committed) {
        const std::optional<std::string> now = h->state().failure;
        a.status = AckStatus::later;
        a.reason = now ? "history: " + *now : std::string("history: not committed in time");
      }
    }
  } else if (!asked) {
    co_return;
  } else if (stopping) {
    a.status = AckStatus::later;
    a.reason = "shutting down";
  }
  if (a.status == AckStatus::stored && report.refusedFuture > 0) {
    a.status = AckStatus::later;
    a.reason = "points in the future";
    a.refused = report.refusedFuture;
  }
  co_await writeAnswer(s, connPtr, a, verdict.auth);
}

asio::awaitable<void> receive(std::shared_ptr<connection> conn, detail::networkState& n, tracker& t,
                              [[maybe_unused]] std::shared_ptr<slotToken> token) {
  // The deadline is absolute: it covers the whole read, however the bytes trickle in, and a TLS
  // handshake as well.
  const auto readUntil = asio::steady_timer::clock_type::now() + readDeadline;
  armDeadline(conn, readUntil);
  if (n.ingestKeys) conn->idle.emplace(conn->socket.get_executor());
  struct closer {
    connection& c;
    ~closer() {
      error_code ignored;
      // A half-close first: the answer, if any, goes out ahead of the end of the stream.
      c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      c.socket.close(ignored);
      c.deadline.cancel();
      if (c.idle) c.idle->cancel();
    }
  } closeOnExit{*conn};

  const std::string where = "read tcp " + detail::endpointText(conn->local) + "->" +
                            detail::endpointText(conn->peer) + ": ";
  if (!n.ingestTLS) {
    co_await serveBatch(conn->socket, conn, n, t, where);
    co_return;
  }
  asio::ssl::stream<tcp::socket&> stream(conn->socket, *n.ingestTLS);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) {
    countIngestRefused(ingestRefusal::tls);
    log::print("decode batch: " + where + "tls handshake: " +
               (conn->timedOut ? std::string("i/o timeout") : detail::reasonText(hec)));
    co_return;
  }
  co_await serveBatch(stream, conn, n, t, where);
  if (conn->timedOut) co_return;
  // The batch is applied (or refused) already; close_notify is a courtesy with a short limit.
  conn->deadline.cancel();
  const auto notifyUntil = asio::steady_timer::clock_type::now() + closeNotifyLimit;
  armDeadline(conn, conn->answered ? notifyUntil : std::min(readUntil, notifyUntil));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

void admit(detail::networkState& n, tracker& t, detail::accepted c) {
  error_code ignored;
  if (n.stopping.load(std::memory_order_acquire)) {
    c.socket.close(ignored);  // stopping: no batch is taken any more
    return;
  }
  std::string peer;
  int keep = 0;
  if (n.ingestKeys) {
    peer = peerOf(c.peer);
    // The last slots wait for a peer that proved the key lately: hostile addresses holding the
    // rest cannot lock the car out.
    if (!n.ingestKeys->peers().trusted(peer, clock::now())) keep = peerSlots::reservedSlots;
  }
  if (!tryTake(n.freeSlots, keep)) {
    c.socket.close(ignored);  // all 32 busy: turned away unread
    countConnection(connectionOutcome::slotsFull);
    countIngestRefused(ingestRefusal::slotsFull);
    return;
  }
  auto token = std::make_shared<slotToken>(n.freeSlots);
  if (n.ingestKeys && !token->takePeer(n.ingestKeys, std::move(peer))) {
    c.socket.close(ignored);  // this peer holds its share of the slots: turned away unread
    countIngestRefused(ingestRefusal::perPeerCap);
    return;
  }
  auto conn = std::make_shared<connection>(std::move(c));
  auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, receive(std::move(conn), n, t, std::move(token)), asio::detached);
}

}  // namespace

network::network() : impl_(std::make_unique<detail::networkState>()) {}

network::~network() {
  const std::lock_guard lock(impl_->gate->mu);
  impl_->gate->open = false;
}

void network::stopIngest() { impl_->stopping.store(true, std::memory_order_release); }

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
  if (n.ingestKeys && t.historyStore() != nullptr) {
    // A record captured before a restart stays refused after it.
    const std::uint64_t now = wallClockMillis();
    for (const auto& [tag, sendMillis] : t.historyStore()->recentTags(now - AuthWindowMillis)) {
      n.ingestKeys->remember(tag, sendMillis, now);
    }
  }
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
