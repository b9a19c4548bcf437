/*
 * Feeds a tracker batches of points at fixed receive times and checks the position it then holds,
 * the records it hands out for history and the counts it reports. The clock is passed in as a
 * value, so results don't depend on when the tests run. Table rows each build their own tracker,
 * so nothing held by one row can decide the next. The last test goes through real store files on
 * disk to check what a new tracker takes back from history.
 */
#include "server/main/tracker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

namespace roavik {
namespace {

// 2025-12-21T06:53:20.123456789Z: the limit for device stamps is 1766300060123 ms.
constexpr timeValue now{1766300000, 123456789, false};
// The whole milliseconds of now, 1766300000123, plus 60000. The rows use this value and its
// neighbours to pin the limit to the millisecond.
constexpr std::uint64_t limitMs = 1766300060123;

// The default stamp lies 123 ms before now, so it passes the limit on future stamps, and the speed
// of 1.5 is what the tables expect back when they name none.
DataPoint at(double lat, double lon, std::uint64_t ts = 1766300000000) {
  DataPoint p;
  p.Lat = lat;
  p.Long = lon;
  p.Timestamp = ts;
  p.Speed = 1.5;
  return p;
}

// The position and stamp are valid, so the speed alone decides what a row shows.
DataPoint withSpeed(std::optional<double> s) {
  DataPoint p = at(31.4, -89.7);
  p.Speed = s;
  return p;
}

TEST(TrackerTest, NothingHeldBeforeTheFirstPoint) {
  tracker t(nullptr, std::nullopt);
  EXPECT_FALSE(t.snapshot().has_value());
  EXPECT_FALSE(t.withNearby().has_value());
  // An empty batch must not create a record where there was none.
  t.accept({}, now);
  EXPECT_FALSE(t.snapshot().has_value());
}

// A new tracker per row means no earlier fix can cause a refusal: what is tested here is the value
// rules, not the order of fixes.
TEST(TrackerTest, OnePointIntoAnEmptyTracker) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    const char* name;
    DataPoint point;
    bool taken;
    // Matches the speed that at() sets. Rows that are refused never reach the speed checks, so the
    // default does no harm there.
    std::optional<double> speed = 1.5;
  };
  // The coordinate limits are inclusive: 90 and 180 pass, 90.000001 and 180.000001 don't. A bad
  // coordinate or stamp refuses the point, while a bad speed only loses the speed. The 2^63 row
  // matters because that value turns negative when converted to a signed 64-bit integer and would
  // then look like a stamp from the distant past.
  const std::vector<row> rows = {
      {"north pole, date line east", at(90, 180), true},
      {"south pole, date line west", at(-90, -180), true},
      {"latitude just over 90", at(90.000001, 0), false},
      {"latitude just under -90", at(-90.000001, 0), false},
      {"longitude just over 180", at(0, 180.000001), false},
      {"longitude just under -180", at(0, -180.000001), false},
      {"NaN latitude", at(nan, 0), false},
      {"infinite longitude", at(0, inf), false},
      {"negative speed made absent", withSpeed(-0.5), true, std::nullopt},
      {"NaN speed made absent", withSpeed(nan), true, std::nullopt},
      {"infinite speed made absent", withSpeed(inf), true, std::nullopt},
      {"zero speed stays", withSpeed(0.0), true, 0.0},
      {"negative zero speed stays", withSpeed(-0.0), true, -0.0},
      {"absent speed stays absent", withSpeed(std::nullopt), true, std::nullopt},
      {"stamped exactly 60 s ahead", at(1, 2, limitMs), true},
      {"one millisecond beyond", at(1, 2, limitMs + 1), false},
      {"2^63", at(1, 2, std::uint64_t{1} << 63), false},
      {"largest stamp", at(1, 2, std::numeric_limits<std::uint64_t>::max()), false},
      {"distant past", at(1, 2, 1), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tracker t(nullptr, std::nullopt);
    const DataPoint batch[] = {r.point};
    t.accept(batch, now);
    const std::optional<location> got = t.snapshot();
    // An ASSERT that fails leaves the whole test, so the rows after it don't run; SCOPED_TRACE
    // names the row that stopped it.
    ASSERT_EQ(got.has_value(), r.taken);
    if (!got) continue;
    EXPECT_EQ(got->Point.Speed.has_value(), r.speed.has_value());
    if (r.speed && got->Point.Speed) {
      EXPECT_EQ(*got->Point.Speed, *r.speed);
      // 0.0 and -0.0 compare equal, so the sign bit has to be checked on its own.
      EXPECT_EQ(std::signbit(*got->Point.Speed), std::signbit(*r.speed));
    }
    EXPECT_EQ(got->Point.Timestamp, r.point.Timestamp);
    // A device stamp gives a time marked local, while the receive time keeps the mark of now,
    // which is false.
    EXPECT_EQ(got->UpdatedAt, fromUnixMillisLocal(r.point.Timestamp));
    EXPECT_TRUE(got->UpdatedAt.local);
    EXPECT_EQ(got->ReceivedAt, now);
    EXPECT_FALSE(got->ReceivedAt.local);
    EXPECT_EQ(got->Nearby.Status, "");
  }
}

// A stamp of 0 counts as no stamp. The fix time is then the receive time itself, down to the
// nanosecond and with its local mark still false.
TEST(TrackerTest, WithoutTimestampTheFixTimeIsTheReceiveTimeInUTC) {
  tracker t(nullptr, std::nullopt);
  const DataPoint batch[] = {at(1, 1, 0)};
  t.accept(batch, now);
  ASSERT_TRUE(t.snapshot());
  EXPECT_EQ(t.snapshot()->UpdatedAt, now);
  EXPECT_FALSE(t.snapshot()->UpdatedAt.local);
}

// A fix replaces the held one when its time is strictly later; the order of arrival counts only
// between equal times.
TEST(TrackerTest, BatchesInSequence) {
  const timeValue later{now.seconds + 5, 0, false};
  struct row {
    const char* name;
    std::vector<std::vector<DataPoint>> batches;  // each applied at now, the last at later
    double wantLat;                               // NaN: nothing held
  };
  // The held time after an unstamped point is now, 1766300000.123456789 s. A stamp of
  // 1766300000000 ms is earlier and is dropped; 1766300000124 ms is later by less than a
  // millisecond and is taken. A fix at limitMs, 1766300060.123 s, is still ahead of an unstamped
  // point received at later, 1766300005 s, so it stays. In the batch dropped whole, latitude 91
  // breaks the value rules and stamp 50 is older than the held 100.
  const std::vector<row> rows = {
      {"the same fix time again is dropped, though the position differs",
       {{at(1, 1, 1000)}, {at(2, 2, 1000)}},
       1},
      {"an earlier fix is dropped", {{at(1, 1, 2000)}, {at(2, 2, 1000)}}, 1},
      {"a later fix replaces", {{at(1, 1, 1000)}, {at(2, 2, 1001)}}, 2},
      {"the latest of a batch wins", {{at(1, 1, 100), at(3, 3, 300), at(2, 2, 200)}}, 3},
      {"of equal fix times in a batch the first wins", {{at(1, 1, 100), at(2, 2, 100)}}, 1},
      {"of several untimestamped points only the first",
       {{at(1, 1, 0), at(2, 2, 0), at(3, 3, 0)}},
       1},
      {"an empty batch leaves the held record", {{at(1, 1, 100)}, {}}, 1},
      {"a batch dropped whole leaves the held record",
       {{at(1, 1, 100)}, {at(91, 0, 200), at(2, 2, 50)}},
       1},
      {"after a receive-time fix, earlier device fixes are dropped",
       {{at(1, 1, 0)}, {at(2, 2, 1766300000000)}},
       1},
      {"a device clock past that receive time is taken",
       {{at(1, 1, 0)}, {at(2, 2, 1766300000124)}},
       2},
      {"a fix 60 s ahead holds off a later untimestamped point",
       {{at(1, 1, limitMs)}, {at(2, 2, 0)}},
       1},
      {"a position first dropped whole leaves nothing", {{at(-91, 0, 5)}}, NAN},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tracker t(nullptr, std::nullopt);
    for (std::size_t i = 0; i < r.batches.size(); ++i) {
      // A row with a single batch applies it at now; the later time needs a batch before it.
      t.accept(r.batches[i], i + 1 == r.batches.size() && i > 0 ? later : now);
    }
    const std::optional<location> got = t.snapshot();
    // NaN is unequal to itself, so the marker can't be found with ==.
    if (std::isnan(r.wantLat)) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Point.Lat, r.wantLat);
    }
  }
}

// The status is filled in on the copy that withNearby returns. The held record keeps its empty
// status, as the last check shows.
TEST(TrackerTest, NearbyWithoutAnySourceIsDisabled) {
  tracker t(nullptr, std::nullopt);
  const DataPoint batch[] = {at(31.4, -89.7)};
  t.accept(batch, now);
  const std::optional<location> got = t.withNearby();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Nearby.Status, "disabled");
  EXPECT_FALSE(got->Nearby.Address);
  EXPECT_EQ(t.snapshot()->Nearby.Status, "");
}

TEST(TrackerTest, RecordNumbersChangeOnlyWithTheRecord) {
  tracker a(nullptr, std::nullopt);
  tracker b(nullptr, std::nullopt);
  // v0 starts at 1 so that reading 0 afterwards proves snapshot wrote it, even with no record to
  // return.
  std::uint64_t v0 = 1, v1 = 0, v2 = 0, v3 = 0, vb = 0;
  EXPECT_FALSE(a.snapshot(&v0));
  EXPECT_EQ(v0, 0u);
  const DataPoint first[] = {at(1, 1, 100)};
  a.accept(first, now);
  a.snapshot(&v1);
  // Stamp 50 is older than the held 100, so the record stays and its number must stay too.
  const DataPoint older[] = {at(2, 2, 50)};
  a.accept(older, now);
  a.snapshot(&v2);
  EXPECT_EQ(v1, v2);
  const DataPoint newer[] = {at(3, 3, 200)};
  a.accept(newer, now);
  a.snapshot(&v3);
  EXPECT_NE(v3, v2);
  // The same point at the same time in another tracker still gets another number, so a number seen
  // from one tracker can't be mistaken for a record of the other.
  b.accept(first, now);
  b.snapshot(&vb);
  EXPECT_NE(vb, v1);
  EXPECT_NE(vb, v3);
}

// Being older than the held position keeps a point from being published, not from being recorded.
// Records come out in batch order, with times in nanoseconds.
TEST(TrackerTest, KeptForHistoryByTheValueRulesAlone) {
  const timeValue later{now.seconds + 5, 0, false};
  // Exact, because later has no nanoseconds part.
  const std::int64_t laterNanos = later.seconds * 1000000000;
  struct kept {
    double lat;
    std::int64_t fixNanos;
    std::int64_t receivedNanos;
    bool published;
  };
  struct row {
    const char* name;
    std::vector<DataPoint> first;   // applied at now, kept records not looked at
    std::vector<DataPoint> second;  // applied at later
    std::vector<kept> want;
  };
  // Nanoseconds in a millisecond, to turn device stamps into the unit of the records.
  const std::int64_t ms = 1000000;
  // In the first row the held fix is at 2000 ms, so of 1000, 2000 and 3000 only the last is
  // published. The limit on future stamps moves with the receive time: here it is later plus 60000
  // ms, and 60001 is refused. In the last row the held fix has the receive time now, so stamps of
  // 1000 and 2000 ms are far behind it.
  const std::vector<row> rows = {
      {"older and equal fixes are kept, unpublished",
       {at(1, 1, 2000)},
       {at(2, 2, 1000), at(3, 3, 2000), at(4, 4, 3000)},
       {{2, 1000 * ms, laterNanos, false},
        {3, 2000 * ms, laterNanos, false},
        {4, 3000 * ms, laterNanos, true}}},
      {"bad coordinates and stamps beyond 60 s are not kept",
       {},
       {at(91, 0, 5), at(1, 2, static_cast<std::uint64_t>(later.seconds) * 1000 + 60001),
        at(5, 5, static_cast<std::uint64_t>(later.seconds) * 1000 + 60000)},
       {{5, (later.seconds * 1000 + 60000) * ms, laterNanos, true}}},
      {"untimed points take the receive time; only the first is published",
       {},
       {at(1, 1, 0), at(2, 2, 0)},
       {{1, laterNanos, laterNanos, true}, {2, laterNanos, laterNanos, false}}},
      {"a backlog behind the held position is kept whole",
       {at(1, 1, 0)},
       {at(2, 2, 1000), at(3, 3, 2000)},
       {{2, 1000 * ms, laterNanos, false}, {3, 2000 * ms, laterNanos, false}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tracker t(nullptr, std::nullopt);
    std::vector<history::record> ignored;
    t.accept(r.first, now, &ignored);
    std::vector<history::record> got;
    t.accept(r.second, later, &got);
    // Ends the test on a wrong count, before the loop could index past the shorter list.
    ASSERT_EQ(got.size(), r.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].point.Lat, r.want[i].lat);
      EXPECT_EQ(got[i].fixNanos, r.want[i].fixNanos);
      EXPECT_EQ(got[i].receivedNanos, r.want[i].receivedNanos);
      EXPECT_EQ(got[i].published, r.want[i].published);
    }
  }
}

// Dropping a negative speed applies to the published position; the record for history keeps the
// -1.0 that came in.
TEST(TrackerTest, KeptPointsKeepTheirSpeedAsSent) {
  tracker t(nullptr, std::nullopt);
  std::vector<history::record> got;
  const DataPoint batch[] = {withSpeed(-1.0)};
  t.accept(batch, now, &got);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].point.Speed.has_value());
  EXPECT_EQ(*got[0].point.Speed, -1.0);
  EXPECT_FALSE(t.snapshot()->Point.Speed.has_value());
}

TEST(TrackerTest, AcceptReportsWhatItDidWithEachPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    const char* name;
    std::vector<DataPoint> points;
    acceptReport want;
  };
  // The gap is measured from the receive time, not from the limit: limitMs + 1 is 60001 ms ahead
  // and limitMs + 900000 is 960000. With several refused stamps the largest gap is reported,
  // wherever it stands in the batch. Older and equal fixes count as passed although they aren't
  // published.
  const std::vector<row> rows = {
      {"nothing", {}, {0, 0, 0, 0}},
      {"older and equal fixes pass the rules",
       {at(1, 1, 2000), at(2, 2, 1000), at(3, 3, 2000)},
       {3, 0, 0, 0}},
      {"bad coordinates", {at(91, 0), at(0, nan), at(1, 1)}, {1, 2, 0, 0}},
      {"at the limit and one past it",
       {at(1, 1, limitMs), at(2, 2, limitMs + 1)},
       {1, 0, 1, 60001}},
      {"the furthest gap of several",
       {at(1, 1, limitMs + 5000), at(2, 2, limitMs + 900000), at(3, 3, limitMs + 10)},
       {0, 0, 3, 960000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tracker t(nullptr, std::nullopt);
    const acceptReport got = t.accept(r.points, now);
    EXPECT_EQ(got.passed, r.want.passed);
    EXPECT_EQ(got.refusedValue, r.want.refusedValue);
    EXPECT_EQ(got.refusedFuture, r.want.refusedFuture);
    EXPECT_EQ(got.aheadMillis, r.want.aheadMillis);
  }
}

TEST(TrackerTest, RepublishesTheStoredPointOnlyWhenItPassesTodaysRules) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("roavik-tracker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::int64_t nowNanos = now.seconds * 1000000000 + now.nanoseconds;
  struct row {
    const char* name;
    DataPoint point;
    std::int64_t fixNanos;
    bool republished;
  };
  // The rules are applied again at the time of reading, so a point that was fine when stored can
  // be refused under the present clock. The untimed row has no device stamp to judge, so its
  // stored fix time, an hour after now, must decide.
  const std::vector<row> rows = {
      {"a past fix", at(31.5, -89.5, 1766299000000), 1766299000000000000, true},
      {"stamped at the limit", at(31.5, -89.5, limitMs),
       static_cast<std::int64_t>(limitMs) * 1000000, true},
      {"stamped a millisecond past it", at(31.5, -89.5, limitMs + 1),
       static_cast<std::int64_t>(limitMs + 1) * 1000000, false},
      {"stamped an hour ahead (a hub whose clock was stepped back)",
       at(31.5, -89.5, limitMs + 3600000), static_cast<std::int64_t>(limitMs + 3600000) * 1000000,
       false},
      {"untimed, received an hour ahead", at(31.5, -89.5, 0), nowNanos + 3600000000000, false},
      {"a coordinate out of range", at(95, -89.5, 1766299000000), 1766299000000000000, false},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // One database file per row, so a row can't find the point of another.
    const std::string path = (dir / ("h" + std::to_string(n++) + ".db")).string();
    {
      // This store lives only in the inner block, so it is destroyed before the same path is
      // opened again below.
      Result<std::unique_ptr<history::store>> s = history::store::open(path, 36500);
      ASSERT_TRUE(s) << s.error().what();
      std::vector<history::record> batch = {{r.point, r.fixNanos, r.fixNanos, true}};
      ASSERT_TRUE((*s)->tryEnqueue(batch));
      (*s)->flush();
    }
    Result<std::unique_ptr<history::store>> s = history::store::open(path, 36500);
    ASSERT_TRUE(s) << s.error().what();
    tracker t(nullptr, std::nullopt);
    // Success says that the history could be used, not that a point came from it: it is expected
    // in the refused rows as well. The tracker accepts no batch here, so anything in its snapshot
    // must come from the store.
    ASSERT_TRUE(t.useHistory(**s, now));
    EXPECT_EQ(t.snapshot().has_value(), r.republished);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace roavik
