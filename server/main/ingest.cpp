// The ingest listener: one framed batch per connection, read under a byte limit and an absolute
// 10-second deadline, decoded and applied to the tracker. Nothing is ever written back.
#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "datapoint/batch.hpp"
#include "server/main/detail/network_impl.hpp"

namespace roavik {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto readDeadline = std::chrono::seconds(10);

struct connection {
  explicit connection(detail::accepted c)
      : socket(std::move(c.socket)), local(c.local), peer(c.peer) {}
  tcp::socket socket;
  const tcp::endpoint local, peer;  // as at the accept: a reset socket names neither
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

  const std::string where = "read tcp " + detail::endpointText(conn->local) + "->" +
                            detail::endpointText(conn->peer) + ": ";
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
  history::store* h = t.historyStore();
  if (h == nullptr) {
    t.accept(*points, wallClockUTC());
    co_return;
  }
  std::vector<history::record> kept;
  kept.reserve(points->size());
  t.accept(*points, wallClockUTC(), &kept);
  co_await storeHistory(*h, kept, conn->socket.get_executor());
}

void admit(detail::networkState& n, tracker& t, detail::accepted c) {
  if (!tryTake(n.freeSlots)) {
    error_code ignored;
    c.socket.close(ignored);  // all 32 busy: turned away unread
    return;
  }
  auto token = std::make_shared<slotToken>(n.freeSlots);
  auto conn = std::make_shared<connection>(std::move(c));
  auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, receive(std::move(conn), t, std::move(token)), asio::detached);
}

}  // namespace

network::network() : impl_(std::make_unique<detail::networkState>()) {}
network::~network() = default;

Result<void> network::listenIngest(const std::string& addr) {
  return detail::openListener(*impl_, impl_->ingest, addr, "0");
}

void network::startIngest(tracker& t) {
  detail::networkState& n = *impl_;
  asio::co_spawn(
      n.ioc,
      detail::acceptConnections(n, n.ingest, "accept: ", detail::acceptFailure::end,
                                [&n, &t](detail::accepted c) { admit(n, t, std::move(c)); }),
      asio::detached);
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
