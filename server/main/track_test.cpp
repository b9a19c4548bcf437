/*
 * Checks the stored track end to end: the time bounds and queries it takes, the GeoJSON and GPX
 * bytes it answers, and how stored points come back after a restart. Points reach a temporary
 * history store either through a tracker's accept or as records built by hand, and are then read
 * back by trackAnswer, readTrack or streamedTrack. Records must be enqueued and flushed before a
 * query can count on them. Queries get a fixed now, so default ranges and expected texts don't
 * depend on the real clock. The time zone is process-wide state that decides how times of timed
 * fixes are written.
 */
#include "server/main/track.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "server/main/routes.hpp"
#include "server/main/tracker.hpp"
#include "server/main/work_pool.hpp"
#include "server/page/page.hpp"

namespace roavik {
namespace {

namespace fs = std::filesystem;

// Nanoseconds in a millisecond: the tests give times in Unix milliseconds, while bounds and stored
// fixes are in nanoseconds.
constexpr std::int64_t ms = 1000000;
constexpr std::uint64_t t0 = 1766300000000;  // 2025-12-21T06:53:20Z
// 100 s and 500 ns after t0. An untimed point fed with it takes this as its fix time, which is why
// 06:55:00.0000005Z turns up in an expected answer.
const timeValue receivedAt{1766300100, 500, false};

// Gives each test an empty store in a directory of its own, so counts never include another test's
// points.
class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes that carry their own timestamp are written in local time. With UTC as the zone they
    // end in Z, as the expected texts do, whatever the machine's setting.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/roavik-track-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    Result<std::unique_ptr<history::store>> s =
        history::store::open((dir / "h.db").string(), 36500);
    ASSERT_TRUE(s.has_value());
    stored = std::move(*s);
  }
  void TearDown() override {
    // The store goes before its directory, so that nothing still has the database open when the
    // files are removed.
    stored.reset();
    fs::remove_all(dir);
  }

  // Feeds points through the tracker's rules into the store, as ingest does.
  void feed(tracker& t, std::vector<DataPoint> points, timeValue at = receivedAt) {
    std::vector<history::record> kept;
    // kept receives stale points as well as published ones, so a batch fed out of time order is
    // stored in full. Points with bad coordinates or too far in the future are left out.
    t.accept(points, at, &kept);
    ASSERT_TRUE(stored->tryEnqueue(kept));
    stored->flush();
  }

  fs::path dir;
  std::unique_ptr<history::store> stored;
};

// A ts of 0 means the point has no time of its own, and accept then uses the batch's receive time.
// The two errors differ, so an answer that swapped them would fail.
DataPoint at(double lat, double lon, std::uint64_t ts, std::optional<double> speed = 1.5) {
  DataPoint p;
  p.Lat = lat;
  p.Long = lon;
  p.Timestamp = ts;
  p.Speed = speed;
  p.LatErr = 3;
  p.LongErr = 4;
  return p;
}

TEST(TrackBoundTest, Forms) {
  struct row {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The accepted date forms mostly name one instant: 07:53:20+01:00 and 01:23:20-05:30 are both
  // 06:53:20Z. A tenth fraction digit is dropped, not rounded or refused. The upper limit comes
  // from 64-bit nanoseconds, at most 9223372036854775807: 9223372036854 ms still fits after
  // multiplying by 1000000, and one millisecond more does not.
  const std::vector<row> rows = {
      {"1766300000000", 1766300000000 * ms},
      {"0", 0},
      {"-1000", -1000 * ms},
      {"2025-12-21T06:53:20Z", 1766300000000 * ms},
      {"2025-12-21t06:53:20z", 1766300000000 * ms},
      {"2025-12-21 06:53:20Z", 1766300000000 * ms},
      {"2025-12-21T06:53:20.5Z", 1766300000500 * ms},
      {"2025-12-21T06:53:20.123456789Z", 1766300000123 * ms + 456789},
      {"2025-12-21T06:53:20.1234567891Z", 1766300000123 * ms + 456789},
      {"2025-12-21T07:53:20+01:00", 1766300000000 * ms},
      {"2025-12-21T01:23:20-05:30", 1766300000000 * ms},
      {"2024-02-29T00:00:00Z", 1709164800000 * ms},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-12-21T24:00:00Z", std::nullopt},
      {"2025-12-21T06:53:20", std::nullopt},
      {"2025-12-21T06:53:20.Z", std::nullopt},
      {"2025-12-21T06:53:20+0100", std::nullopt},
      {"2025-12-21T06:53:20Zjunk", std::nullopt},
      {"2025-12-21", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036855", std::nullopt},  // milliseconds past what nanoseconds can hold
      {"9223372036854", 9223372036854 * ms},
      {"2263-01-01T00:00:00Z", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parseTimeBound(r.text), r.want);
  }
}

TEST_F(TrackTest, BadQueriesAnswerOneLine) {
  const timeValue now{1766300100, 0, false};
  struct row {
    const char* query;
    const char* want;
  };
  // Each query has one fault, so the text shows which check answered. The cursor row, for example,
  // has a valid range of 100 s, from t0 to now, and fails only on its cursor. The range row is one
  // millisecond over 7 days.
  const std::vector<row> rows = {
      {"since=yesterday", "invalid since: want an RFC 3339 time or Unix milliseconds\n"},
      {"until=2025-12-21", "invalid until: want an RFC 3339 time or Unix milliseconds\n"},
      {"since=2&until=1", "until is before since\n"},
      {"since=0&until=604800001", "range over 7 days\n"},
      {"since=1766300000000&cursor=x", "invalid cursor\n"},
      {"since=%zz", "malformed query string\n"},
      {"since=1%2", "malformed query string\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    for (bool gpx : {false, true}) {
      const httpAnswer a = trackAnswer(*stored, gpx, r.query, now);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, r.want);
    }
  }
  // Exactly 7 days, 604800000 ms, is still allowed.
  EXPECT_EQ(trackAnswer(*stored, false, "since=0&until=604800000", now).status, 200);
}

TEST_F(TrackTest, GeoJSONWithTimesSpeedsAndErrors) {
  tracker t(nullptr, std::nullopt);
  // The later fix comes first in the batch, yet the answer lists points by fix time. The speed of
  // -2 is stored as sent and becomes null only in the answer, just like the absent one.
  feed(t, {at(31.5, -89.5, t0 + 1000, -2.0), at(31.4, -89.7, t0, std::nullopt)});
  feed(t, {at(31.6, -89.4, 0)});
  // Later than receivedAt, because until defaults to now and would otherwise cut off the untimed
  // third point.
  const timeValue now{1766300200, 0, false};
  const httpAnswer a = trackAnswer(*stored, false, "since=1766300000000", now);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"type":"Feature","geometry":{"type":"LineString","coordinates":)"
                    R"([[-89.7,31.4],[-89.5,31.5],[-89.4,31.6]]},"properties":{"count":3,)"
                    R"("times":["2025-12-21T06:53:20Z","2025-12-21T06:53:21Z",)"
                    R"("2025-12-21T06:55:00.0000005Z"],"speeds":[null,null,1.5],)"
                    R"("lat_errors":[3,3,3],"long_errors":[4,4,4]}})"
                    "\n");
  std::map<std::string_view, std::string_view> headers;
  for (std::size_t i = 0; i < a.headerCount; ++i) headers[a.headers[i].first] = a.headers[i].second;
  EXPECT_EQ(headers["Content-Type"], "application/geo+json");
  EXPECT_EQ(headers["Cache-Control"], "no-store");

  // until defaults to now; since to one hour before it.
  EXPECT_NE(trackAnswer(*stored, false, "", now).body.find("\"count\":3"), std::string::npos);
  // Two hours after t0 the default range starts at t0 + 3600 s, past all three points, the last of
  // which lies about 100 s after t0.
  const timeValue muchLater{1766300000 + 7200, 0, false};
  EXPECT_NE(trackAnswer(*stored, false, "", muchLater).body.find("\"count\":0"), std::string::npos);
}

TEST_F(TrackTest, ParkedCarUntimedFixesInSeparateBatchesKeptApart) {
  tracker t(nullptr, std::nullopt);
  // Untimed fixes take the receive time, so these batches lie at 1, 2 and 2 ns past the same
  // second. One nanosecond is enough to keep two fixes apart. The third is not newer, but accept
  // still passes it on for storing, so it is on the history side that the repeat has to disappear.
  feed(t, {at(31.4, -89.7, 0)}, timeValue{1766300000, 1, false});
  feed(t, {at(31.4, -89.7, 0)}, timeValue{1766300000, 2, false});
  feed(t, {at(31.4, -89.7, 0)}, timeValue{1766300000, 2, false});  // the same batch again
  const timeValue now{1766300100, 0, false};
  EXPECT_NE(trackAnswer(*stored, false, "", now).body.find("\"count\":2"), std::string::npos);
}

TEST_F(TrackTest, NextLinkWalksTheWholeRange) {
  std::vector<history::record> batch;
  // Five points more than a page holds, one per millisecond, so the first answer is full and the
  // second has exactly five.
  const std::size_t total = trackPagePoints + 5;
  for (std::size_t i = 0; i < total; ++i) {
    history::record r;
    r.point.Lat = 1;
    r.point.Long = 2;
    r.point.Timestamp = t0 + i;
    r.fixNanos = static_cast<std::int64_t>(t0 + i) * ms;
    batch.push_back(r);
  }
  ASSERT_TRUE(stored->tryEnqueue(batch));
  stored->flush();
  const timeValue now{1766300000 + 3600, 0, false};
  httpAnswer a = trackAnswer(*stored, false, "since=1766300000000", now);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"count\":100000"), std::string::npos);
  const std::size_t key = a.body.find("\"next\":\"");
  ASSERT_NE(key, std::string::npos);
  // Skips the 8 characters of "next":" to reach the link itself, which runs to the closing quote.
  const std::size_t start = key + 8;
  const std::string next = a.body.substr(start, a.body.find('"', start) - start);
  const std::string prefix =
      "/api/track?since=2025-12-21T06:53:20Z\\u0026until=2025-12-21T07:53:20Z\\u0026cursor=";
  ASSERT_EQ(next.substr(0, prefix.size()), prefix);
  const std::string query =
      "since=2025-12-21T06:53:20Z&until=2025-12-21T07:53:20Z&cursor=" + next.substr(prefix.size());
  a = trackAnswer(*stored, false, query, now);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"count\":5,"), std::string::npos);
  EXPECT_EQ(a.body.find("\"next\""), std::string::npos);
  // The last point is number 100004, so 100.004 s after t0. The closing bracket in the pattern
  // shows that no time follows it.
  EXPECT_NE(a.body.find("\"2025-12-21T06:55:00.004Z\"]"), std::string::npos);

  // The GPX answer carries its next link in its metadata.
  a = trackAnswer(*stored, true, "since=1766300000000", now);
  EXPECT_NE(a.body.find("<metadata><link href=\"/api/track.gpx?since=2025-12-21T06:53:20Z&amp;"
                        "until=2025-12-21T07:53:20Z&amp;cursor="),
            std::string::npos);
}

TEST_F(TrackTest, GPXDocument) {
  tracker t(nullptr, std::nullopt);
  DataPoint p = at(31.4, -89.7, t0 + 250);
  p.Alt = 12.5;
  // The tiny coordinates would come out with an exponent in many number formats, but GPX declares
  // lat and lon as decimals, which have none: 1e-7 has to read 0.0000001. This point also sets no
  // altitude and is written with an ele of 0.
  feed(t, {p, at(-0.000001, 1e-7, t0 + 1000)});
  const timeValue now{1766300100, 0, false};
  const httpAnswer a = trackAnswer(*stored, true, "since=1766300000000", now);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"roavik-hub\" "
            "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "<trk><name>Roavik track</name><trkseg>\n"
            "<trkpt lat=\"31.4\" lon=\"-89.7\"><ele>12.5</ele>"
            "<time>2025-12-21T06:53:20.25Z</time></trkpt>\n"
            "<trkpt lat=\"-0.000001\" lon=\"0.0000001\"><ele>0</ele>"
            "<time>2025-12-21T06:53:21Z</time></trkpt>\n"
            "</trkseg></trk>\n</gpx>\n");
}

TEST_F(TrackTest, RoutesOnlyWithHistory) {
  tracker plain(nullptr, std::nullopt);
  for (const char* path : {"/api/track", "/api/track.gpx"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(route(plain, "GET", path).status, 404);
  }
  EXPECT_EQ(route(plain, "GET", "/").body, std::string(page()));

  tracker withHistory(nullptr, std::nullopt);
  // The store is still empty here, so the 200 answers below also show that a track without points
  // is not an error.
  ASSERT_TRUE(withHistory.useHistory(*stored).has_value());
  EXPECT_EQ(route(withHistory, "GET", "/api/track").status, 200);
  EXPECT_EQ(route(withHistory, "HEAD", "/api/track.gpx").status, 200);
  EXPECT_EQ(route(withHistory, "POST", "/api/track").status, 405);
  EXPECT_EQ(route(withHistory, "GET", "/api/track/").status, 404);
  const std::string extended = route(withHistory, "GET", "/").body;
  EXPECT_NE(extended, page());
  EXPECT_NE(extended.find("<title>Roavik · Work car</title>"), std::string::npos);
  EXPECT_NE(extended.find(">{\"history\":true,"), std::string::npos);
}

TEST_F(TrackTest, RestartPublishesTheNewestStoredPoint) {
  {
    tracker t(nullptr, std::nullopt);
    ASSERT_TRUE(t.useHistory(*stored).has_value());
    EXPECT_FALSE(t.snapshot().has_value());
    // Only the first point is published. The second is older than it, but is stored too, marked as
    // not published.
    feed(t, {at(1, 1, t0 + 5000, -3.0), at(2, 2, t0)});
    feed(t, {at(3, 3, t0 + 1000)});  // a backlog, never published
  }
  tracker t(nullptr, std::nullopt);
  // Only a published point may be restored, so the two older ones are out. The time rule runs
  // against the real clock here, as no now is passed: a t0 more than 60 s ahead of it would leave
  // the tracker empty.
  ASSERT_TRUE(t.useHistory(*stored).has_value());
  const std::optional<location> got = t.snapshot();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Point.Lat, 1);
  EXPECT_EQ(got->Point.Timestamp, t0 + 5000);
  EXPECT_FALSE(got->Point.Speed.has_value());  // made absent again, as when it was taken
  EXPECT_EQ(got->UpdatedAt, fromUnixMillisLocal(t0 + 5000));
  EXPECT_TRUE(got->UpdatedAt.local);
  EXPECT_EQ(got->ReceivedAt, receivedAt);
  EXPECT_FALSE(got->ReceivedAt.local);
  // The next batch must be newer than it, as usual.
  std::vector<history::record> kept;
  const DataPoint older[] = {at(4, 4, t0 + 4000)};
  t.accept(older, receivedAt, &kept);
  EXPECT_EQ(t.snapshot()->Point.Lat, 1);
  // A stale point is still handed over for storing, only without the published mark.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].published);
}

}  // namespace
}  // namespace roavik

namespace roavik {
namespace {

// The answer's times read exactly as the location document writes them, across the offset
// changes of zones with whole-hour, half-hour and odd offsets.
TEST_F(TrackTest, TimesMatchTheDocumentAcrossOffsetChanges) {
  struct row {
    const char* zone;
    std::int64_t change;  // seconds, an offset change of the zone
  };
  // Lord Howe moves by half an hour, while Kathmandu, at +05:45, and UTC keep one offset and reuse
  // its instant. The last three rows therefore enqueue the same 2000 records into one store, and
  // the comparison holds only if repeats come back once.
  for (const row& r : std::vector<row>{{"America/Chicago", 1741507200},
                                       {"America/Chicago", 1762066800},
                                       {"Australia/Lord_Howe", 1743865200},
                                       {"Asia/Kathmandu", 1743865200},
                                       {"UTC", 1743865200}}) {
    SCOPED_TRACE(r.zone);
    setenv("TZ", r.zone, 1);
    tzset();
    std::vector<history::record> batch;
    // Starts one day before the change. Steps of 86.413000003 s bring the last of the 2000 points
    // to about 172739.6 s, just inside the 172800 s queried, so the change falls in the middle.
    const std::int64_t from = (r.change - 86400) * 1000000000LL;
    for (std::int64_t i = 0; i < 2000; ++i) {
      history::record rec;
      rec.fixNanos = from + i * 86413000003LL;
      if (i % 3 == 0) rec.fixNanos -= rec.fixNanos % 1000000;  // some whole milliseconds
      // Only zero or not matters: zero has the time written in UTC, anything else in local time.
      // The time itself comes from fixNanos, so 1 need not agree with it.
      rec.point.Timestamp = i % 5 == 0 ? 0 : 1;                // some in UTC
      rec.point.Lat = static_cast<double>(i) * 1e-4;
      batch.push_back(rec);
    }
    ASSERT_TRUE(stored->tryEnqueue(batch));
    stored->flush();
    const std::int64_t sinceMs = from / 1000000;
    const std::string query =
        "since=" + std::to_string(sinceMs) + "&until=" + std::to_string(sinceMs + 2 * 86400 * 1000);
    const httpAnswer a = trackAnswer(*stored, false, query, receivedAt);
    ASSERT_EQ(a.status, 200);
    std::string want = "\"times\":[";
    std::size_t n = 0;
    for (std::int64_t i = 0; i < 2000; ++i) {
      std::int64_t ns = from + i * 86413000003LL;
      if (i % 3 == 0) ns -= ns % 1000000;
      if (ns > (sinceMs + 2 * 86400 * 1000) * 1000000) break;
      if (n++) want += ',';
      want += '"';
      // The remainder can be used as it is, since these instants are all after 1970. The last
      // member must follow the same i % 5 rule as the stored timestamps.
      timeValue t{ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000), i % 5 != 0};
      appendRFC3339(want, t);
      want += '"';
    }
    want += ']';
    // The text runs from the opening to the closing bracket, so a missing, extra or misplaced time
    // fails as well as a badly written one.
    EXPECT_NE(a.body.find(want), std::string::npos);
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

// However the body is cut into pieces, its bytes are those of the whole answer, and no piece
// runs far past its budget (the memory a slow reader can hold).
TEST_F(TrackTest, PiecesMakeTheWholeAnswer) {
  std::vector<history::record> batch;
  const std::size_t many = trackPagePoints + 5;
  // Coordinates, altitude, speed and zone vary from point to point, so entries differ in length
  // and the cuts fall in different places within them.
  for (std::size_t i = 0; i < many; ++i) {
    history::record r;
    r.point.Lat = 31.4 + static_cast<double>(i) * 1e-6;
    r.point.Long = i % 7 == 0 ? 180.0 : -89.7;
    r.point.Alt = static_cast<double>(i % 100);
    r.point.Speed = i % 3 == 0 ? std::nullopt : std::optional<double>(1.25);
    r.point.Timestamp = i % 2 == 0 ? 0 : t0 + i;
    r.fixNanos = static_cast<std::int64_t>(t0 + i) * ms;
    batch.push_back(r);
  }
  ASSERT_TRUE(stored->tryEnqueue(batch));
  stored->flush();
  const timeValue now{1766300000 + 3600, 0, false};
  struct row {
    const char* name;
    std::string query;
  };
  // Both bounds are inclusive: equal ones select the single point at t0, and a span of 2 ms
  // selects three. The first range ends before any stored point.
  const std::vector<row> rows = {
      {"none", "since=1766200000000&until=1766200001000"},
      {"one", "since=1766300000000&until=1766300000000"},
      {"three", "since=1766300000000&until=1766300000002"},
      {"a full page and its next link", "since=1766300000000"},
  };
  // Declared outside the loops because each streamed answer makes its pieces on it and must not
  // outlive it.
  workPool pool(2);
  for (const row& r : rows) {
    for (const bool gpx : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (gpx ? " gpx" : " json"));
      const httpAnswer whole = trackAnswer(*stored, gpx, r.query, now);
      ASSERT_EQ(whole.status, 200);
      auto request = parseTrackRequest(gpx, r.query, now);
      ASSERT_TRUE(std::holds_alternative<trackRequest>(request));
      for (const std::size_t budget : {std::size_t{1}, std::size_t{100}, trackPieceBytes}) {
        SCOPED_TRACE(budget);
        // A body can be read through only once, so each budget needs a fresh reading.
        trackReading read = readTrack(*stored, std::get<trackRequest>(request));
        ASSERT_TRUE(read.body);
        std::string joined;
        bool more = true;
        while (more) {
          std::string piece;
          more = read.body->append(piece, budget);
          // True means the budget was reached, with an overrun below 512 bytes. The last piece
          // comes with false and may be short or empty, but its bytes still count.
          if (more) {
            ASSERT_GE(piece.size(), budget);
            ASSERT_LT(piece.size(), budget + 512);
          }
          joined += piece;
        }
        // On a mismatch this prints the two sizes; comparing with EXPECT_EQ would print both
        // bodies, which run to megabytes for a full page.
        EXPECT_TRUE(joined == whole.body)
            << joined.size() << " bytes against " << whole.body.size();
        // Asking again after the end must stay harmless: false once more, and nothing appended.
        std::string after;
        EXPECT_FALSE(read.body->append(after, budget));
        EXPECT_EQ(after, "");
      }

      // The same through the pool, as the service takes them: an empty piece ends the body.
      httpAnswer streamed = streamedTrack(*stored, std::get<trackRequest>(request), pool);
      ASSERT_TRUE(streamed.stream);
      EXPECT_EQ(streamed.body, "");
      std::string joined;
      for (;;) {
        std::promise<std::string> got;
        streamed.stream->next([&got](std::string piece) { got.set_value(std::move(piece)); });
        // Waits for the callback before asking again, so one piece is requested at a time and they
        // join in order.
        std::string piece = got.get_future().get();
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), trackPieceBytes + 512);
        joined += piece;
      }
      EXPECT_TRUE(joined == whole.body);
    }
  }
}

}  // namespace
}  // namespace roavik
