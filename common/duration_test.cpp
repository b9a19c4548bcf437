/*
 * Runs parseDuration and formatDuration over tables of texts and values. The parse table pairs
 * each text with the expected duration, or with nullopt where the text must be refused. The format
 * table is checked in both directions: the value must print as the text, and that text must parse
 * back to the same value.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace roavik {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Row {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // The limits are uneven: 9223372036854775808ns is refused, yet the same number with a minus sign
  // is accepted, because signed 64 bits reach one further below zero.
  const Row rows[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"+2h45m", 165min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"1.5ms", 1500us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.0000000001s", 0ns},
      {"1.00000000000000000000001s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds{INT64_MAX}},
      {"-9223372036854775808ns", std::chrono::nanoseconds{INT64_MIN}},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds{INT64_MAX}},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"00", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {"1s ", std::nullopt},
      {" 1s", std::nullopt},
      {"1.5.5s", std::nullopt},
      {"1d", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // No row expects -7ns, so a call that returns true without storing a result fails the
    // comparison below.
    std::chrono::nanoseconds d{-7};
    bool ok = parseDuration(row.text, &d);
    EXPECT_EQ(ok, row.want.has_value());
    if (row.want) {
      EXPECT_EQ(d, *row.want);
    }
  }
}

TEST(Duration, Format) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second a single unit carries a fraction, so 999999999ns stays in ms. From one minute
  // up the smaller units are printed even when zero, as in "1m0s".
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500us, "1.5ms"},
      {-1500us, "-1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {5s, "5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds{INT64_MAX}, "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(formatDuration(row.d), row.want);
    std::chrono::nanoseconds back{};
    EXPECT_TRUE(parseDuration(row.want, &back));
    EXPECT_EQ(back, row.d);
  }
}

}  // namespace
}  // namespace roavik
