// The stored track over HTTP: "/api/track" as a GeoJSON LineString feature and "/api/track.gpx"
// as GPX 1.1, for a range of at most 7 days given by since and until.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

/** A track request whose query held: the range to read. */
struct trackRequest {
  bool gpx = false;
  history::rangeQuery range;
};

/**
 * The query of GET "/api/track" (gpx false) or "/api/track.gpx": since (default one hour before
 * until), until (default now), cursor (from a "next" link). A malformed bound or cursor, until
 * before since or a range over 7 days give a 400 answer with one line of text.
 */
std::variant<httpAnswer, trackRequest> parseTrackRequest(bool gpx, std::string_view query,
                                                         timeValue now);

/** The body of a track answer, made in pieces. */
class trackBody {
 public:
  virtual ~trackBody() = default;
  /** Appends to out until it holds budget bytes or the body ends; false once it has ended. */
  virtual bool append(std::string& out, std::size_t budget) = 0;
};

/** The answer's status and headers, and its body to come when the page was read. */
struct trackReading {
  httpAnswer answer;                // a 500 with its whole body when history cannot be read
  std::unique_ptr<trackBody> body;  // none then
};

/** Reads the page (blocking: never on the event loop). */
trackReading readTrack(const history::store& h, const trackRequest& r);

/** Bytes in one piece of a streamed track answer. */
inline constexpr std::size_t trackPieceBytes = 65536;

/** The answer with its body streamed: each piece is made on pool as the peer takes the last. */
httpAnswer streamedTrack(const history::store& h, const trackRequest& r, workPool& pool);

/** The whole answer to a track request with the raw query string (parseTrackRequest). */
httpAnswer trackAnswer(const history::store& h, bool gpx, std::string_view query, timeValue now);

}  // namespace roavik
