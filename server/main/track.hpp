// The stored track over HTTP: "/api/track" as a GeoJSON LineString feature and "/api/track.gpx"
// as GPX 1.1, for a range of at most 7 days given by since and until.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/history/history.hpp"
#include "server/main/routes.hpp"
#include "server/main/time_value.hpp"

namespace roavik {

/** Points in one answer; a "next" link carries on from the last of them. */
inline constexpr std::size_t trackPagePoints = 100000;

/**
 * A time bound of a query: RFC 3339 ("2026-12-21T14:10:00Z", fraction and offset allowed) or
 * Unix milliseconds (digits, an optional minus sign); nanoseconds since the epoch, none when
 * malformed or out of range.
 */
std::optional<std::int64_t> parseTimeBound(std::string_view text);

/**
 * The answer to GET "/api/track" (gpx false) or "/api/track.gpx" with the raw query string:
 * since (default one hour before until), until (default now), cursor (from a "next" link).
 * A malformed bound or cursor, until before since or a range over 7 days answer 400 with one
 * line of text.
 */
httpAnswer trackAnswer(const history::store& h, bool gpx, std::string_view query, timeValue now);

}  // namespace roavik
