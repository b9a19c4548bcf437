// Instants as gpsd writes them: RFC 3339 text read into seconds and nanoseconds since the epoch.
// Pure functions only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roavik::gpsd {

/** An instant as gpsd writes it (RFC 3339): whole seconds since the epoch plus nanoseconds. */
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;  // 0 to 999999999, also before 1970
};

/** Parses RFC 3339 text ("2024-01-02T03:04:05.678Z", offsets allowed); none when malformed. */
std::optional<Time> parseRFC3339(std::string_view text);

}  // namespace roavik::gpsd
