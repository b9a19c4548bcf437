// The cache and its statuses over time with a hand-set clock, and the refresh task of the
// tracker, against a fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "server/geo/distance.hpp"
#include "server/geocode/geocoder.hpp"
#include "server/main/tracker.hpp"
#include "tests/geocoder_fake.hpp"

namespace roavik {

// The tests' way to the geocoder a tracker holds.
class trackerTestPeer {
 public:
  static const geocoder* geocoderOf(const tracker& t) { return t.geocoder_.get(); }
};

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::fakeNominatim;
using testing::fakeRequest;
using testing::fakeResponse;

constexpr double qLat = 31.4, qLon = -89.7;
const steady_clock::time_point t0 = steady_clock::time_point() + 1000h;

// The latitude north of (lat, lon) at the largest distance that is still at most meters.
double northAt(double lat, double lon, double meters) {
  double lo = lat, hi = lat + 1;
  for (int i = 0; i < 200; ++i) {
    double mid = lo + (hi - lo) / 2;
    if (mid == lo || mid == hi) break;
    (distanceMeters(lat, lon, mid, lon) <= meters ? lo : hi) = mid;
  }
  return lo;
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnvironment(); }

  // Answers from the Paris file, or a 503 while failing is set.
  fakeNominatim fake{[this](const fakeRequest&) {
    fakeResponse r;
    if (failing) {
      r.status = 503;
      return r;
    }
    r.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
    return r;
  }};
  std::atomic<bool> failing{false};
  std::shared_ptr<geocoder> g = *newGeocoder(fake.base() + "/reverse", "");
};

TEST_F(Cache, ReadyWithin25Metres) {
  EXPECT_EQ(g->view(qLat, qLon, t0).Status, "pending");
  g->update({}, qLat, qLon, t0);
  ASSERT_EQ(fake.count(), 1u);

  addressResult r = g->view(qLat, qLon, t0);
  EXPECT_EQ(r.Status, "ready");
  ASSERT_TRUE(r.Address);
  EXPECT_EQ(r.Address->Label.substr(0, 27), "Starbucks, Rue Quincampoix,");
  EXPECT_EQ(r.Address->Attribution, "© OpenStreetMap contributors");
  // Measured to the answer's own point, not to the query point.
  EXPECT_EQ(r.Address->DistanceMeters, distanceMeters(qLat, qLon, 48.8604416, 2.3503543));

  const double at25 = northAt(qLat, qLon, 25);
  const double at2501 = northAt(qLat, qLon, 25.01);
  ASSERT_NEAR(distanceMeters(qLat, qLon, at25, qLon), 25, 1e-6);
  ASSERT_GT(distanceMeters(qLat, qLon, at2501, qLon), 25.009);
  struct row {
    const char* name;
    double lat;
    const char* want;
  };
  const row rows[] = {
      {"the query point", qLat, "ready"},
      {"25 m north", at25, "ready"},
      {"25.01 m north", at2501, "pending"},
  };
  for (const row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(g->view(row.lat, qLon, t0 + 10s).Status, row.want);
  }
}

TEST_F(Cache, FreshBelow300Seconds) {
  g->update({}, qLat, qLon, t0);
  struct row {
    const char* name;
    steady_clock::duration age;
    const char* want;
  };
  const row rows[] = {
      {"from a later attempt (clock behind)", -1s, "ready"},
      {"new", 0s, "ready"},
      {"299.9 s", 299900ms, "ready"},
      {"300 s", 300s, "pending"},
      {"an hour", 1h, "pending"},
  };
  for (const row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(g->view(qLat, qLon, t0 + row.age).Status, row.want);
  }
}

TEST_F(Cache, UnavailableAfterAFailure) {
  failing = true;
  g->update({}, qLat, qLon, t0);
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(g->view(qLat, qLon, t0).Status, "unavailable");
  // Not retried before 30 s have passed since that attempt began.
  failing = false;
  g->update({}, qLat, qLon, t0 + 29999ms);
  EXPECT_EQ(fake.count(), 1u);
  g->update({}, qLat, qLon, t0 + 30s);
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_EQ(g->view(qLat, qLon, t0 + 30s).Status, "ready");
  // A later failure elsewhere: the fresh entry still answers for its own position.
  failing = true;
  const double away = northAt(qLat, qLon, 1000);
  g->update({}, away, qLon, t0 + 60s);
  EXPECT_EQ(fake.count(), 3u);
  EXPECT_EQ(g->view(away, qLon, t0 + 60s).Status, "unavailable");
  EXPECT_EQ(g->view(qLat, qLon, t0 + 60s).Status, "ready");
}

TEST_F(Cache, ThirtySecondsBetweenAttemptsWhileMoving) {
  g->update({}, qLat, qLon, t0);
  const double moved = northAt(qLat, qLon, 40);
  struct row {
    steady_clock::duration at;
    std::size_t wantRequests;
    const char* wantStatus;
  };
  const row rows[] = {
      {10s, 1, "pending"},
      {29999ms, 1, "pending"},
      {30s, 2, "ready"},
      {31s, 2, "ready"},  // served from the cache
  };
  for (const row& row : rows) {
    SCOPED_TRACE(std::chrono::duration<double>(row.at).count());
    g->update({}, moved, qLon, t0 + row.at);
    EXPECT_EQ(fake.count(), row.wantRequests);
    EXPECT_EQ(g->view(moved, qLon, t0 + row.at).Status, row.wantStatus);
  }
  // A cache hit starts no attempt, so the spacing still counts from 30 s.
  g->update({}, qLat, qLon, t0 + 59s);
  EXPECT_EQ(fake.count(), 2u);
  g->update({}, northAt(qLat, qLon, 2000), qLon, t0 + 60s);
  EXPECT_EQ(fake.count(), 3u);
}

TEST_F(Cache, The129thEntryPushesOutTheOldest) {
  std::vector<double> lats;
  for (int i = 0; i < 129; ++i) {
    lats.push_back(qLat + 0.01 * i);  // about 1.1 km apart
    g->update({}, lats.back(), qLon, t0 + i * 30s);
  }
  ASSERT_EQ(fake.count(), 129u);
  // Viewed at t0, every entry counts as fresh (none lies in the past), so only size decides.
  EXPECT_EQ(g->view(lats[0], qLon, t0).Status, "pending");
  EXPECT_EQ(g->view(lats[1], qLon, t0).Status, "ready");
  EXPECT_EQ(g->view(lats[128], qLon, t0).Status, "ready");
}

// The refresh task, through the tracker: positions at most 30 s old (by the wall clock) are
// refreshed on a tick, older ones are not.
TEST(Refresh, PositionAgeOnTheWallClock) {
  testing::clearProxyEnvironment();
  const std::uint64_t fixMillis = 1700000000123;
  const auto fixWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(fixMillis));
  struct row {
    const char* name;
    std::optional<std::chrono::system_clock::duration> age;  // none: no position at all
    std::size_t wantRequests;
  };
  const row rows[] = {
      {"no position", std::nullopt, 0}, {"1 s old", 1s, 1},
      {"exactly 30 s old", 30s, 1},     {"30.001 s old", 30001ms, 0},
      {"stamped 10 s ahead", -10s, 1},
  };
  struct run {
    std::unique_ptr<fakeNominatim> fake;
    std::shared_ptr<testing::fakeClock> clock;
    std::unique_ptr<tracker> t;
    std::jthread task;
  };
  // All rows at once: each needs a real tick or two.
  std::vector<run> runs;
  for (const row& r : rows) {
    run x;
    x.fake = std::make_unique<fakeNominatim>([](const fakeRequest&) {
      fakeResponse res;
      res.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
      return res;
    });
    x.clock = std::make_shared<testing::fakeClock>();
    x.clock->set({t0, fixWall + r.age.value_or(0s)});
    auto g = newGeocoder(x.fake->base() + "/reverse", "", x.clock);
    ASSERT_TRUE(g.has_value());
    x.t = std::make_unique<tracker>(*g, std::nullopt);
    if (r.age) {
      DataPoint p;
      p.Lat = qLat;
      p.Long = qLon;
      p.Timestamp = fixMillis;
      const timeValue received{static_cast<std::int64_t>(fixMillis / 1000), 0, false};
      x.t->accept(std::span<const DataPoint>(&p, 1), received);
      ASSERT_TRUE(x.t->snapshot());
    }
    x.task = std::jthread([t = x.t.get()](std::stop_token stop) { t->runGeocoder(stop); });
    runs.push_back(std::move(x));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The second reading of the clock comes after the first tick was handled in full.
    runs[i].clock->waitForReads(2);
    EXPECT_EQ(runs[i].fake->count(), rows[i].wantRequests);
    EXPECT_EQ(viewNow(trackerTestPeer::geocoderOf(*runs[i].t), qLat, qLon).Status,
              rows[i].wantRequests ? "ready" : "pending");
  }
  // The stop signal ends every task (the jthreads join here).
  for (run& x : runs) {
    x.task.request_stop();
    x.task.join();
  }
}

}  // namespace
}  // namespace roavik
