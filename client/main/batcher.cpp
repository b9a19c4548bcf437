#include "client/main/batcher.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "client/main/console.hpp"

namespace roavik::collector {

std::string positionLine(const DataPoint& p) {
  // Compiled once, not parsed again for every point.
  return fmt::format(FMT_COMPILE("\rTime: {},Lat: {:.6f} Long: {:.6f}"), p.Timestamp, p.Lat,
                     p.Long);
}

asio::awaitable<void> batchingLoop(PointQueue& points, Signal& gpsdEnded, const Error& closingError,
                                   BatchQueue& batches, TickQueue& ticks, std::int64_t batchSize) {
  const auto size = static_cast<std::size_t>(batchSize);
  Batch pending;
  pending.reserve(size);
  auto handOver = [&] {
    const std::size_t n = pending.size();
    if (!batches.try_send(error_code{}, std::move(pending)))
      console::line(fmt::format("send queue full, dropping batch of {}", n));
    // The sender owns what it got; the loop never touches a handed-over batch again.
    pending = Batch();
    pending.reserve(size);
  };
  for (;;) {
    // All three waits run together and every one that completed is handled, so a point taken
    // in the same round as a tick or the end is never lost.
    auto [order, pec, point, tec, eec] =
        co_await asio::experimental::make_parallel_group(points.async_receive(asio::deferred),
                                                         ticks.async_receive(asio::deferred),
                                                         gpsdEnded.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    bool closed = false;
    for (std::size_t i : order) {
      if (i == 0 && !pec) {
        console::write(positionLine(point));
        pending.push_back(point);
        if (pending.size() >= size) handOver();
      } else if (i == 1 && !tec && !pending.empty()) {
        handOver();
      } else if (i == 2 && gpsdEnded.fired()) {
        closed = true;
      }
    }
    if (closed) {
      console::line(fmt::format("gpsd connection closed: {}", closingError.what()));
      co_return;
    }
  }
}

}  // namespace roavik::collector
