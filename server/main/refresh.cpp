// Background address refresh of the tracker: on each one-second tick, a recent position gets its
// address from the geocoder. Runs on a thread of its own, so its blocking network calls never
// hold up the HTTP or ingest work.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "server/main/tracker.hpp"

namespace roavik {
namespace {

std::chrono::system_clock::time_point wallTime(const timeValue& t) {
  using std::chrono::system_clock;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds)));
}

}  // namespace

void tracker::runGeocoder(std::stop_token stop) {
  using namespace std::chrono_literals;
  geocoder* g = geocoder_.get();
  if (g == nullptr) return;
  std::mutex m;
  std::condition_variable_any wake;  // only the stop request notifies it
  auto next = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    {
      std::unique_lock lock(m);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Ticks that fell due while a lookup ran are dropped, not made up: no backlog builds.
    const auto due = std::chrono::steady_clock::now();
    while (next <= due) next += 1s;

    const geocoderInstant tick = g->clock().now();
    const std::optional<location> latestCopy = snapshot();  // the tracker's lock is released here
    if (!latestCopy) continue;
    if (!recentForRefresh(tick.wall, wallTime(latestCopy->UpdatedAt))) continue;
    g->update(stop, latestCopy->Point.Lat, latestCopy->Point.Long, tick.monotonic);
  }
}

}  // namespace roavik
