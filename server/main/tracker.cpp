#include "server/main/tracker.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "common/log.hpp"
#include "server/geo/coordinate.hpp"
#include "server/main/metrics.hpp"

namespace roavik {
namespace {

// Record numbers are drawn from one sequence for the whole process, so a number never names
// records of two trackers.
std::atomic<std::uint64_t> recordSequence{0};

// now + 60 s in whole milliseconds since the epoch; the sub-millisecond part is dropped.
std::uint64_t futureLimitMillis(const timeValue& now) {
  const std::int64_t ms = now.seconds * 1000 + now.nanoseconds / 1000000 + 60000;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t toNanos(const timeValue& t) { return t.seconds * 1000000000 + t.nanoseconds; }

timeValue fromNanos(std::int64_t ns) {
  std::int64_t s = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  return {s, static_cast<std::int32_t>(rest), false};
}

// The stored form keeps the point as it was sent (speed included).
history::record historyRecord(const DataPoint& sent, const timeValue& fix, const timeValue& now,
                              bool published) {
  return {sent, toNanos(fix), toNanos(now), published};
}

// A car or hub with a wrong clock sends such points with every batch: one line a minute, naming
// how many were refused since the last line and the furthest gap among them.
class futureReport {
 public:
  void add(std::uint32_t n, std::uint64_t aheadMillis) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mu_);
    pending_ += n;
    ahead_ = std::max(ahead_, aheadMillis);
    if (last_ && now - *last_ < std::chrono::minutes(1)) return;
    last_ = now;
    log::print(
        fmt::format("points refused as in the future: {}, up to {:.1f} s ahead of the hub's "
                    "clock",
                    pending_, static_cast<double>(ahead_) / 1000));
    pending_ = 0;
    ahead_ = 0;
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t pending_ = 0;
  std::uint64_t ahead_ = 0;
};

futureReport& futureLog() {
  static futureReport r;
  return r;
}

}  // namespace

tracker::tracker(std::shared_ptr<geocoder> g, std::optional<addressIndex> addresses)
    : geocoder_(std::move(g)), addresses_(std::move(addresses)) {}

acceptReport tracker::accept(std::span<const DataPoint> points, timeValue now) {
  return accept(points, now, nullptr);
}

acceptReport tracker::accept(std::span<const DataPoint> points, timeValue now,
                             std::vector<history::record>* kept) {
  now.local = false;
  const std::uint64_t limit = futureLimitMillis(now);
  std::uint64_t published = 0;
  acceptReport report;
  std::unique_lock lock(mu);
  for (const DataPoint& raw : points) {
    DataPoint p = raw;
    if (!validCoordinate(p.Lat, p.Long)) {
      countPointRefused(pointRefusal::coordinate);
      ++report.refusedValue;
      continue;
    }
    if (p.Speed && (!std::isfinite(*p.Speed) || *p.Speed < 0)) p.Speed.reset();
    timeValue fix = now;
    if (p.Timestamp != 0) {
      if (p.Timestamp > limit) {
        countPointRefused(pointRefusal::future);
        ++report.refusedFuture;
        report.aheadMillis = std::max(report.aheadMillis, p.Timestamp - (limit - 60000));
        continue;
      }
      fix = fromUnixMillisLocal(p.Timestamp);
    }
    ++report.passed;
    const bool newer = !latest || fix > latest->UpdatedAt;
    if (kept) kept->push_back(historyRecord(raw, fix, now, newer));
    if (!newer) {
      countPointRefused(pointRefusal::stale);
      continue;
    }
    latest = location{p, fix, now, {}};
    latestVersion = recordSequence.fetch_add(1, std::memory_order_relaxed) + 1;
    ++published;
  }
  lock.unlock();
  hubCounters& c = counters();
  c.pointsAccepted.fetch_add(published, std::memory_order_relaxed);
  if (published > 0) {
    c.batchesAccepted.fetch_add(1, std::memory_order_relaxed);
  } else {
    countBatchRefused(batchRefusal::points);
  }
  if (report.refusedFuture > 0) futureLog().add(report.refusedFuture, report.aheadMillis);
  return report;
}

Result<void> tracker::useHistory(history::store& h, timeValue now) {
  Result<std::optional<history::record>> newest = h.newestPublished();
  if (!newest) return newest.error();
  std::unique_lock lock(mu);
  history_ = &h;
  if (latest || !*newest) return {};
  const history::record& r = **newest;
  // A point stored by a hub whose clock ran ahead (or a damaged row) must not hold off every
  // real fix after the restart.
  if (!validCoordinate(r.point.Lat, r.point.Long)) return {};
  if (r.point.Timestamp != 0 ? r.point.Timestamp > futureLimitMillis(now)
                             : r.fixNanos > toNanos(now) + 60000000000) {
    return {};
  }
  DataPoint p = r.point;
  if (p.Speed && (!std::isfinite(*p.Speed) || *p.Speed < 0)) p.Speed.reset();
  timeValue fix = fromNanos(r.fixNanos);
  fix.local = p.Timestamp != 0;
  latest = location{p, fix, fromNanos(r.receivedNanos), {}};
  latestVersion = recordSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return {};
}

std::optional<location> tracker::snapshot() const {
  std::shared_lock lock(mu);
  return latest;
}

std::optional<location> tracker::snapshot(std::uint64_t* version) const {
  std::shared_lock lock(mu);
  *version = latestVersion;
  return latest;
}

addressResult tracker::nearby(double lat, double lon) const {
  if (addresses_) return addresses_->view(lat, lon);
  return viewNow(geocoder_.get(), lat, lon);
}

std::optional<location> tracker::withNearby() const {
  std::optional<location> loc = snapshot();
  // The lookups run after the tracker's lock is released: the two locks are never held together.
  if (loc) loc->Nearby = nearby(loc->Point.Lat, loc->Point.Long);
  return loc;
}

}  // namespace roavik
