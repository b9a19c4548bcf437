#include "client/main/batcher.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <chrono>

#include "client/main/console.hpp"

namespace roavik::collector {

std::uint64_t wallClockMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string positionLine(const DataPoint& p) {
  // Compiled once, not parsed again for every point.
  return fmt::format(FMT_COMPILE("\rTime: {},Lat: {:.6f} Long: {:.6f}"), p.Timestamp, p.Lat,
                     p.Long);
}

asio::awaitable<void> forwardEnd(Signal& gpsdEnded, PointQueue& events) {
  while (!gpsdEnded.fired()) co_await gpsdEnded.async_wait(useTuple);
  events.end();
}

asio::awaitable<void> batchingLoop(PointQueue& events, const Error& closingError,
                                   BatchQueue& batches, std::int64_t batchSize, SpoolLink* spool) {
  const auto size = static_cast<std::size_t>(batchSize);
  Batch pending;
  pending.reserve(size);
  auto handOver = [&] {
    // One point JSON cannot carry would fail the whole payload it joins: it goes alone.
    std::string reason;
    if (const std::size_t bad = dropUnencodable(pending, &reason); bad > 0) {
      console::line(fmt::format("dropped {} points that cannot be sent: {}", bad, reason));
      if (pending.empty()) return;
    }
    const std::size_t n = pending.size();
    // With a spool the batch is on disk first; one the queue refuses waits there.
    const std::uint64_t id = spool ? spool->enter(pending, wallClockMillis()) : 0;
    const bool taken = batches.tryPut(std::move(pending));
    if (spool) spool->handedOver(id, taken);
    if (!taken && id == 0) console::line(fmt::format("send queue full, dropping batch of {}", n));
    // The sender owns what it got; the loop never touches a handed-over batch again.
    pending = Batch();
    pending.reserve(size);
  };
  for (;;) {
    // One queue, taken in arrival order: a point, a tick and the end never race each other.
    PointQueue::Event ev = co_await events.next();
    switch (ev.kind) {
      case PointQueue::Event::item:
        console::status(positionLine(ev.value));
        pending.push_back(ev.value);
        if (pending.size() >= size) handOver();
        break;
      case PointQueue::Event::tick:
        if (!pending.empty()) handOver();
        break;
      case PointQueue::Event::end:
        console::line(fmt::format("gpsd connection closed: {}", closingError.what()));
        co_return;
    }
  }
}

}  // namespace roavik::collector
