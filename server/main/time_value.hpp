// The server's time values: an instant of nanosecond resolution and the zone it is written in.
// Comparisons use the instant alone; the zone matters only for the RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace roavik {

struct timeValue {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  std::int32_t nanoseconds = 0;  // 0 .. 999999999
  bool local = false;            // written in the process's local zone, else in UTC

  friend bool operator==(const timeValue& a, const timeValue& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
  }
  friend std::strong_ordering operator<=>(const timeValue& a, const timeValue& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

/** The wall clock now, in UTC (no monotonic reading). */
timeValue wallClockUTC();

/** The instant ms milliseconds after the epoch, in the local zone. */
timeValue fromUnixMillisLocal(std::uint64_t ms);

/**
 * RFC 3339 text: fraction of up to nine digits without trailing zeros (none when zero), "Z" for
 * UTC or a zero offset, else "+hh:mm"/"-hh:mm". The local offset comes from the process's zone
 * (TZ included) at that instant.
 */
void appendRFC3339(std::string& out, const timeValue& t);

}  // namespace roavik
