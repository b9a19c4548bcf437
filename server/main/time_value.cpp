/*
 * Reads the system clock or converts milliseconds into a timeValue, and writes such a value as RFC
 * 3339 text; the local flag set on creation later picks the zone.
 */
#include "server/main/time_value.hpp"

#include <fmt/format.h>

#include <ctime>

namespace roavik {

timeValue wallClockUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), false};
}

// 1500 ms gives 1 s and 500000000 ns; the remainder is at most 999, so the product fits in 32
// bits.
timeValue fromUnixMillisLocal(std::uint64_t ms) {
  return {static_cast<std::int64_t>(ms / 1000), static_cast<std::int32_t>((ms % 1000) * 1000000),
          true};
}

void appendRFC3339(std::string& out, const timeValue& t) {
  const auto secs = static_cast<time_t>(t.seconds);
  tm parts{};
  if (t.local) {
    localtime_r(&secs, &parts);
  } else {
    gmtime_r(&secs, &parts);
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                 parts.tm_sec);
  if (t.nanoseconds != 0) {
    // Padding to nine digits before cutting zeros keeps the leading ones: 50000000 ns becomes
    // 050000000 and then .05.
    std::string frac = fmt::format("{:09}", t.nanoseconds);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Offsets with a seconds part (old local mean times) are written to the minute.
  const long offsetMinutes = t.local ? parts.tm_gmtoff / 60 : 0;
  if (offsetMinutes == 0) {
    out += 'Z';
    return;
  }
  // The sign is written apart from the parts: -210 minutes gives -03:30.
  const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
}

}  // namespace roavik
