/*
 * Pins the exact text of timestamps and of the whole location document under several time zones.
 * Each table row names a zone, which a scoped object puts into the process environment before the
 * text is made and takes out again at the end of the row. The environment is shared by the whole
 * process, so these rows must not run beside other threads that read or set TZ.
 */
#include "server/main/document.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace roavik {
namespace {

// Zones as POSIX rules, so the test needs no zone database.
class zone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new rule.
  explicit zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one are different states, so a variable that was absent is removed
  // rather than set to "".
  ~zone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimeTextTest, RFC3339) {
  struct row {
    const char* tz;
    timeValue t;
    const char* want;
  };
  // The rows with false as the third value print in UTC with a Z even under a zone west of it,
  // while fromUnixMillisLocal values take the zone's offset: 06:53:20 UTC becomes 00:53:20-06:00
  // in December. Fractions lose their trailing zeros, so 120 ms prints as .12, and a local offset
  // of zero prints as Z. POSIX rules count hours west of UTC as positive, which is why IST-5:30
  // yields +05:30.
  const std::vector<row> rows = {
      {"UTC0", {1766300000, 0, false}, "2025-12-21T06:53:20Z"},
      {"UTC0", {1766300000, 123456789, false}, "2025-12-21T06:53:20.123456789Z"},
      {"UTC0", {1766300000, 100000000, false}, "2025-12-21T06:53:20.1Z"},
      {"UTC0", {1766300000, 1, false}, "2025-12-21T06:53:20.000000001Z"},
      {"UTC0", fromUnixMillisLocal(1766300000120), "2025-12-21T06:53:20.12Z"},
      {"CST6CDT,M3.2.0,M11.1.0", fromUnixMillisLocal(1766300000123),
       "2025-12-21T00:53:20.123-06:00"},
      {"CST6CDT,M3.2.0,M11.1.0", fromUnixMillisLocal(1751300000000), "2025-06-30T11:13:20-05:00"},
      {"CST6CDT,M3.2.0,M11.1.0", {1766300000, 5, false}, "2025-12-21T06:53:20.000000005Z"},
      {"IST-5:30", fromUnixMillisLocal(0), "1970-01-01T05:30:00+05:30"},
      {"GMT0BST,M3.5.0/1,M10.5.0", fromUnixMillisLocal(1766300000000), "2025-12-21T06:53:20Z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.tz) + " " + r.want);
    zone z(r.tz);
    std::string out;
    appendRFC3339(out, r.t);
    EXPECT_EQ(out, r.want);
  }
}

// The base record for the document rows: a local time taken from the device's millisecond stamp,
// and a UTC receive time 1.377 s later, so a mix-up of the two fields shows in the text.
location sample() {
  location l;
  l.Point.Speed = 3.5;
  l.Point.Timestamp = 1766300000123;
  l.Point.Lat = 31.4;
  l.Point.LatErr = 3;
  l.Point.Long = -89.7;
  l.Point.LongErr = 4.25;
  l.Point.Alt = 100;
  l.Point.AltErr = 0;
  l.UpdatedAt = fromUnixMillisLocal(l.Point.Timestamp);
  l.ReceivedAt = {1766300001, 500000000, false};
  l.Nearby = {"disabled", std::nullopt};
  return l;
}

TEST(LocationDocumentTest, ExactBytes) {
  const std::string point =
      R"({"Speed":3.5,"Timestamp":1766300000123,"Lat":31.4,"LatErr":3,"Long":-89.7,)"
      R"("LongErr":4.25,"Alt":100,"AltErr":0})";
  // An absent speed must still print its key, with null. The update time here is a UTC value, so
  // it keeps its Z under the Central zone rule.
  location noSpeed = sample();
  noSpeed.Point.Speed.reset();
  noSpeed.Point.Timestamp = 0;
  noSpeed.UpdatedAt = {1766300001, 0, false};
  location ready = sample();
  ready.Nearby = {"ready", nearbyAddress{"12 Oak & Elm <b>", 12.5,
                                         "\u00a9 OpenStreetMap contributors \u00b7 local"}};
  location unavailable = sample();
  unavailable.Nearby = {"unavailable", std::nullopt};

  struct row {
    const char* name;
    const char* tz;
    std::optional<location> loc;
    std::string want;
  };
  // These records are built before the loop sets a row's zone, so the expected offsets hold only
  // if the zone is applied when the text is written.
  const std::vector<row> rows = {
      {"no position yet", "UTC0", std::nullopt, "null\n"},
      {"device-stamped in UTC", "UTC0", sample(),
       "{\"point\":" + point +
           R"(,"updated_at":"2025-12-21T06:53:20.123Z","received_at":"2025-12-21T06:53:21.5Z",)"
           R"("nearby":{"status":"disabled"}})"
           "\n"},
      {"device-stamped in a zone west of UTC", "CST6CDT,M3.2.0,M11.1.0", sample(),
       "{\"point\":" + point +
           R"(,"updated_at":"2025-12-21T00:53:20.123-06:00","received_at":"2025-12-21T06:53:21.5Z",)"
           R"("nearby":{"status":"disabled"}})"
           "\n"},
      {"untimestamped, no speed: receive time in UTC, null speed", "CST6CDT,M3.2.0,M11.1.0",
       noSpeed,
       R"({"point":{"Speed":null,"Timestamp":0,"Lat":31.4,"LatErr":3,"Long":-89.7,)"
       R"("LongErr":4.25,"Alt":100,"AltErr":0},"updated_at":"2025-12-21T06:53:21Z",)"
       R"("received_at":"2025-12-21T06:53:21.5Z","nearby":{"status":"disabled"}})"
       "\n"},
      {"an address, escaped where it must be", "UTC0", ready,
       "{\"point\":" + point +
           R"(,"updated_at":"2025-12-21T06:53:20.123Z","received_at":"2025-12-21T06:53:21.5Z",)"
           R"("nearby":{"status":"ready","address":{"label":"12 Oak \u0026 Elm \u003cb\u003e",)"
           R"("distance_meters":12.5,"attribution":")"
           "\u00a9 OpenStreetMap contributors \u00b7 local\"}}}\n"},
      {"no address near", "UTC0", unavailable,
       "{\"point\":" + point +
           R"(,"updated_at":"2025-12-21T06:53:20.123Z","received_at":"2025-12-21T06:53:21.5Z",)"
           R"("nearby":{"status":"unavailable"}})"
           "\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zone z(r.tz);
    EXPECT_EQ(locationDocument(r.loc), r.want);
  }
}

}  // namespace
}  // namespace roavik
