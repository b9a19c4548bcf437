/*
 * Answers track queries: a query string becomes a time range, one page of stored points is read,
 * and the points are written as GeoJSON or GPX. parseTrackRequest yields either a finished 400
 * answer or a request for readTrack, which pairs the headers with a trackPieces body holding the
 * points. That body is a state machine that writes up to a budget and resumes where it stopped, so
 * trackAnswer can drain it into one string while streamedTrack hands it out in pieces on the work
 * pool. Times travel as signed 64-bit nanoseconds since 1970 until they are written as text.
 */
#include "server/main/track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/main/work_pool.hpp"

namespace roavik {
namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;
// A range of exactly this length is still accepted; one nanosecond more is refused.
constexpr std::int64_t maxRangeNanos = 7 * 86400 * nanosPerSecond;
constexpr std::int64_t defaultSpanNanos = 3600 * nanosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division cuts toward zero, so a negative year is lowered by 399 first to round down:
  // 0000-01-01 makes y -1, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01 era is 5 and doe is 0: 5 * 146097 - 719468 = 11017 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Fixed-width decimal field at s[at, at + n).
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> parseRFC3339(std::string_view s) {
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The field tests must come first: a seconds field that was read proves 19 characters or more,
  // so the separators at 4 to 16 can be indexed.
  if (!year || !month || !day || !hour || !minute || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A leap second is let through in whichever minute and runs on into the next one: 23:59:60 is
  // the same instant as 00:00:00 of the following day.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *sec > 60) {
    return std::nullopt;
  }
  // The month was checked above, so the table index stays within 0 to 11.
  if (*day > monthDays[*month - 1] + (*month == 2 && leapYear(*year) ? 1 : 0)) return std::nullopt;
  std::size_t i = 19;
  std::int64_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first digit is worth 100000000 ns, so .25 adds 200000000 and 50000000. After nine digits
    // scale is 0.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      fraction += (s[i] - '0') * scale;  // digits past the ninth are cut, not rounded
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below to reach UTC: 12:00+02:00 has 7200 here and becomes 10:00.
    offsetSeconds = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs =
      daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + *sec - offsetSeconds;
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  if (secs > INT64_MAX / nanosPerSecond - 1 || secs < INT64_MIN / nanosPerSecond + 1) {
    return std::nullopt;
  }
  return secs * nanosPerSecond + fraction;
}

// Rounds down, so that nanoseconds stay within 0 to 999999999 before 1970 too: -1 ns gives -1 s
// and 999999999 ns.
timeValue fromNanos(std::int64_t ns, bool local) {
  std::int64_t s = ns / nanosPerSecond;
  std::int64_t rest = ns % nanosPerSecond;
  if (rest < 0) {
    rest += nanosPerSecond;
    --s;
  }
  return {s, static_cast<std::int32_t>(rest), local};
}

// The inverse of daysFromCivil.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the start of the count to 0000-03-01, to match the March-based years: 11017 becomes
  // 730485, which is era 5 with doe 0, and so 2000-03-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so the last day of a leap cycle is not counted into the
  // next year: doe 1460 gives 3, where a plain division by 365 gives 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Fills from the right with leading zeros: 7 at width 2 gives 07. A value too wide for the field
// loses its leading digits, and width must not pass 20, the size of the buffer.
void appendDigits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// The same text as appendRFC3339, for the many times of one answer. The zone's offset is asked
// for once per quarter hour: since 1972 every zone changes its offset only at such instants.
class timeWriter {
 public:
  void append(std::string& out, std::int64_t ns, bool local) {
    const timeValue t = fromNanos(ns, local);
    // Before 1972 the quarter-hour rule does not hold, so such times take the slower path. The
    // lower bound also keeps the divisions and remainders below on positive numbers, where cutting
    // and rounding down agree.
    if (t.seconds < firstQuarterHours || t.seconds > 253402300799) {
      appendRFC3339(out, t);
      return;
    }
    long offsetMinutes = 0;
    if (local) {
      const std::int64_t quarter = t.seconds / 900;
      if (quarter != quarter_) {
        // Asks for the offset at the start of the quarter hour, which holds until its end, so a
        // time at 10:07 and one at 10:14 share one localtime_r call.
        const auto secs = static_cast<time_t>(quarter * 900);
        tm parts{};
        localtime_r(&secs, &parts);
        offsetMinutes_ = parts.tm_gmtoff / 60;
        quarter_ = quarter;
      }
      offsetMinutes = offsetMinutes_;
    }
    // With the offset added, the wall time can be split as if it were UTC: 20:00 UTC at +330
    // minutes falls on 01:30 of the next day.
    const std::int64_t wall = t.seconds + offsetMinutes * 60;
    const std::int64_t days = wall / 86400;
    const std::int64_t secOfDay = wall % 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    appendDigits(out, static_cast<std::uint64_t>(y), 4);
    out += '-';
    appendDigits(out, m, 2);
    out += '-';
    appendDigits(out, d, 2);
    out += 'T';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay / 3600), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay / 60 % 60), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay % 60), 2);
    if (t.nanoseconds != 0) {
      // The width shrinks with each zero dropped, so leading zeros survive: 50000000 at width 9
      // ends as 5 at width 2, written .05.
      std::uint64_t frac = static_cast<std::uint64_t>(t.nanoseconds);
      int width = 9;
      while (frac % 10 == 0) {
        frac /= 10;
        --width;
      }
      out += '.';
      appendDigits(out, frac, width);
    }
    if (offsetMinutes == 0) {
      out += 'Z';
      return;
    }
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    out += offsetMinutes < 0 ? '-' : '+';
    appendDigits(out, static_cast<std::uint64_t>(magnitude / 60), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(magnitude % 60), 2);
  }

 private:
  static constexpr std::int64_t firstQuarterHours = 63072000;  // 1972-01-01
  // Matches no quarter that reaches the comparison, as times before 1972 have left by then; the
  // first local time therefore asks for the offset.
  std::int64_t quarter_ = -1;
  long offsetMinutes_ = 0;
};

std::string utcText(std::int64_t ns) {
  std::string out;
  appendRFC3339(out, fromNanos(ns, false));
  return out;
}

// JSON has no NaN or infinity. A number the writer refuses becomes null instead of being skipped,
// so array entries keep their place.
void appendNumberOrNull(std::string& out, double v) {
  if (!json::appendNumber(out, v)) out += "null";
}

// xsd:decimal has no exponent: fixed notation, trailing zeros dropped.
void appendDecimal(std::string& out, double v, int places) {
  // With nine places and seven digits before the point, the longest text is 18 characters with its
  // sign.
  char buf[48];  // callers keep |v| below 1e7
  const auto written = fmt::format_to_n(buf, sizeof buf, "{:.{}f}", v, places);
  std::string_view text(buf, std::min(written.size, sizeof buf));
  while (text.back() == '0') text.remove_suffix(1);
  // Zeros go first, then a bare point: 12.500 gives 12.5 and 10.000 gives 10. The point is what
  // stops the loop, so places must be 1 or more; without it 10 would turn into 1.
  if (text.back() == '.') text.remove_suffix(1);
  // A tiny negative value rounds to -0.000000000 and is cut to -0; it is written as 0.
  out += text == "-0" ? "0" : text;
}

httpAnswer badRequest(std::string line) {
  httpAnswer a;
  a.status = 400;
  a.add("Content-Type", "text/plain; charset=utf-8");
  a.add("X-Content-Type-Options", "nosniff");
  a.body = std::move(line) + "\n";
  return a;
}

struct trackQuery {
  std::optional<std::string> since, until, cursor;
  bool malformed = false;
};

// Of a repeated key the last value stands, though a bad escape in an earlier one still marks the
// query malformed. Keys are compared as sent, without decoding. A key without = counts as given
// with an empty value, which for since and until is then refused.
trackQuery splitQuery(std::string_view query) {
  trackQuery q;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::optional<std::string>* slot = key == "since"    ? &q.since
                                       : key == "until"  ? &q.until
                                       : key == "cursor" ? &q.cursor
                                                         : nullptr;
    if (slot == nullptr) continue;  // other keys are left to other readers
    // '+' stays '+': RFC 3339 offsets use it.
    *slot = text::percentDecode(raw, text::Plus::keep);
    // A failed decode leaves the slot empty, as if the key had not been sent; malformed keeps the
    // two cases apart.
    if (!*slot) q.malformed = true;
  }
  return q;
}

// Both bounds are written as absolute UTC times even where the request relied on defaults. The
// next page then covers the same range, not one that ends at a later now.
std::string nextLink(bool gpx, std::int64_t since, std::int64_t until, const history::cursor& c) {
  return fmt::format("/api/track{}?since={}&until={}&cursor={}", gpx ? ".gpx" : "", utcText(since),
                     utcText(until), history::cursorText(c));
}

// Needed for the & between the link's parameters. The result fits a double-quoted attribute;
// apostrophes stay as they are.
void appendXMLAttribute(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
    }
  }
}

// Appends point i's part for each i left in [i, n), with commas between, until out reaches
// budget; true once all are written.
template <class Fn>
bool appendEach(std::string& out, std::size_t budget, std::size_t& i, std::size_t n, bool commas,
                Fn&& each) {
  // The budget is tested before an item, so out can run past it by the last item. i is the
  // caller's own counter: a later call goes on with the next point, and the comma depends on i
  // alone, so none is lost or doubled between pieces.
  while (i < n && out.size() < budget) {
    if (commas && i) out += ',';
    each(i);
    ++i;
  }
  return i == n;
}

// One page's answer, written in order: the stream keeps its place between pieces.
class trackPieces final : public trackBody {
 public:
  trackPieces(bool gpx, history::rangePage page, std::optional<std::string> next)
      : gpx_(gpx), points_(std::move(page.points)), next_(std::move(next)) {}
  bool append(std::string& out, std::size_t budget) override {
    return gpx_ ? appendGPX(out, budget) : appendGeoJSON(out, budget);
  }

 private:
  bool appendGeoJSON(std::string& out, std::size_t budget);
  bool appendGPX(std::string& out, std::size_t budget);

  bool gpx_;
  std::vector<history::record> points_;
  std::optional<std::string> next_;
  // The part to write next, with i_ as the next point within it; i_ goes back to 0 whenever a new
  // array over the same points begins.
  int phase_ = 0;
  std::size_t i_ = 0;
  timeWriter times_;
};

}  // namespace

std::optional<std::int64_t> parseTimeBound(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t start = text[0] == '-' ? 1 : 0;
  // Bare digits, with a minus allowed in front, are milliseconds: 2024 means 2.024 seconds after
  // 1970, not a year. A lone minus falls through to parseRFC3339, which refuses it.
  if (text.size() > start &&
      text.find_first_not_of("0123456789", start) == std::string_view::npos) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined behaviour; from_chars
    // has already refused what does not fit in 64 bits.
    if (ms > INT64_MAX / 1000000 || ms < INT64_MIN / 1000000) return std::nullopt;
    return ms * 1000000;
  }
  return parseRFC3339(text);
}

std::variant<httpAnswer, trackRequest> parseTrackRequest(bool gpx, std::string_view query,
                                                         timeValue now) {
  const trackQuery q = splitQuery(query);
  if (q.malformed) return badRequest("malformed query string");
  std::int64_t until = now.seconds * nanosPerSecond + now.nanoseconds;
  if (q.until) {
    const auto bound = parseTimeBound(*q.until);
    if (!bound) return badRequest("invalid until: want an RFC 3339 time or Unix milliseconds");
    until = *bound;
  }
  // An until given without since asks for the hour before that until, not the hour before now.
  std::int64_t since = until - defaultSpanNanos;
  if (q.since) {
    const auto bound = parseTimeBound(*q.since);
    if (!bound) return badRequest("invalid since: want an RFC 3339 time or Unix milliseconds");
    since = *bound;
  }
  if (until < since) return badRequest("until is before since");
  if (until - since > maxRangeNanos) return badRequest("range over 7 days");
  trackRequest r;
  r.gpx = gpx;
  r.range = {since, until, std::nullopt, trackPagePoints,
             gpx ? history::fields::gpx : history::fields::track};
  if (q.cursor) {
    r.range.after = history::parseCursor(*q.cursor);
    if (!r.range.after) return badRequest("invalid cursor");
  }
  return r;
}

// Writes the geometry, then times, speeds and the two error arrays, in which entry k belongs to
// point k. True means more is left. False can still come with fresh text in out, so a caller has
// to use out before it stops.
bool trackPieces::appendGeoJSON(std::string& out, std::size_t budget) {
  const std::size_t n = points_.size();
  const auto position = [&out](const history::record& r) {
    out += '[';
    appendNumberOrNull(out, r.point.Long);
    out += ',';
    appendNumberOrNull(out, r.point.Lat);
    out += ']';
  };
  for (;;) {
    switch (phase_) {
      case 0:
        // A LineString needs two positions or more: one point is a Point, none a null geometry.
        if (n == 0) {
          out += R"({"type":"Feature","geometry":null)";
        } else if (n == 1) {
          out += R"({"type":"Feature","geometry":{"type":"Point","coordinates":)";
          position(points_[0]);
          out += '}';
        } else {
          out += R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[)";
        }
        phase_ = 1;
        break;
      case 1:
        // With fewer than two points phase 0 has already finished the geometry, and the closing
        // brackets of a LineString must not follow.
        if (n >= 2) {
          if (!appendEach(out, budget, i_, n, true, [&](std::size_t i) { position(points_[i]); }))
            return true;
          out += "]}";
        }
        out += R"(,"properties":{"count":)";
        out += std::to_string(n);
        out += R"(,"times":[)";
        phase_ = 2;
        i_ = 0;
        break;
      case 2:
        if (!appendEach(out, budget, i_, n, true, [&](std::size_t i) {
              out += '"';
              // A device-stamped time in the local zone, a receive time in UTC, as in
              // /api/location.
              times_.append(out, points_[i].fixNanos, points_[i].point.Timestamp != 0);
              out += '"';
            }))
          return true;
        out += R"(],"speeds":[)";
        phase_ = 3;
        i_ = 0;
        break;
      case 3:
        if (!appendEach(out, budget, i_, n, true, [&](std::size_t i) {
              const auto& speed = points_[i].point.Speed;
              // The same rule as the published position: a negative or non-finite speed is
              // unknown.
              if (speed && std::isfinite(*speed) && *speed >= 0) {
                appendNumberOrNull(out, *speed);
              } else {
                out += "null";
              }
            }))
          return true;
        out += R"(],"lat_errors":[)";
        phase_ = 4;
        i_ = 0;
        break;
      case 4:
        if (!appendEach(out, budget, i_, n, true,
                        [&](std::size_t i) { appendNumberOrNull(out, points_[i].point.LatErr); }))
          return true;
        out += R"(],"long_errors":[)";
        phase_ = 5;
        i_ = 0;
        break;
      case 5:
        if (!appendEach(out, budget, i_, n, true,
                        [&](std::size_t i) { appendNumberOrNull(out, points_[i].point.LongErr); }))
          return true;
        out += "]}";
        if (next_) {
          out += R"(,"next":)";
          json::appendString(out, *next_);
        }
        out += "}\n";
        phase_ = 6;
        // Frees the points once their last value is written; phase 6 makes a further call add
        // nothing and return false.
        points_ = {};
        return false;
      default:
        return false;
    }
    // phase_ has already moved on here, so the next call starts with the following part and
    // repeats nothing.
    if (out.size() >= budget) return true;
  }
}

bool trackPieces::appendGPX(std::string& out, std::size_t budget) {
  for (;;) {
    switch (phase_) {
      case 0:
        out +=
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"roavik-hub\" "
            "xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
        // The link stands at the front because GPX places metadata before the tracks; the next
        // page must therefore be known before the first point is written.
        if (next_) {
          out += "<metadata><link href=\"";
          appendXMLAttribute(out, *next_);
          out += "\"><text>next</text></link></metadata>\n";
        }
        out += "<trk><name>Roavik track</name><trkseg>\n";
        phase_ = 1;
        break;
      case 1:
        if (!appendEach(out, budget, i_, points_.size(), false, [&](std::size_t i) {
              const history::record& r = points_[i];
              out += "<trkpt lat=\"";
              appendDecimal(out, r.point.Lat, 9);
              out += "\" lon=\"";
              // GPX longitudes stop short of +180; -180 is the same meridian.
              appendDecimal(out, r.point.Long == 180.0 ? -180.0 : r.point.Long, 9);
              out += "\">";
              // The limit on altitude keeps to appendDecimal's bound; a point without a usable
              // altitude simply has no ele element.
              if (std::isfinite(r.point.Alt) && std::fabs(r.point.Alt) < 1e7) {
                out += "<ele>";
                appendDecimal(out, r.point.Alt, 3);
                out += "</ele>";
              }
              out += "<time>";
              // GPX times are in UTC, so the local flag is false even for a device-stamped point.
              times_.append(out, r.fixNanos, false);
              out += "</time></trkpt>\n";
            }))
          return true;
        out += "</trkseg></trk>\n</gpx>\n";
        phase_ = 2;
        points_ = {};
        return false;
      default:
        return false;
    }
    if (out.size() >= budget) return true;
  }
}

trackReading readTrack(const history::store& h, const trackRequest& r) {
  trackReading out;
  Result<history::rangePage> page = h.range(r.range);
  if (!page) {
    // The cause goes to the log and the client gets a fixed line. body stays null, by which both
    // callers see that the answer is already complete.
    log::print("track: " + page.error().what());
    out.answer.status = 500;
    out.answer.add("Content-Type", "text/plain; charset=utf-8");
    out.answer.add("X-Content-Type-Options", "nosniff");
    out.answer.body = "history cannot be read\n";
    return out;
  }
  std::optional<std::string> next;
  // Has to happen before the page is moved into the body at the end.
  if (page->next) next = nextLink(r.gpx, r.range.sinceNanos, r.range.untilNanos, *page->next);
  httpAnswer& a = out.answer;
  a.add("Cache-Control", "no-store");
  if (r.gpx) {
    a.add("Content-Type", "application/gpx+xml");
    a.add("Content-Disposition", "attachment; filename=\"roavik-track.gpx\"");
  } else {
    a.add("Content-Type", "application/geo+json");
  }
  out.body = std::make_unique<trackPieces>(r.gpx, std::move(*page), std::move(next));
  return out;
}

namespace {

class trackSource final : public bodySource, public std::enable_shared_from_this<trackSource> {
 public:
  trackSource(std::unique_ptr<trackBody> body, workPool& pool)
      : body_(std::move(body)), pool_(pool) {}
  void next(std::function<void(std::string)> done) override {
    // The job holds a shared pointer to the source, so it outlives an answer dropped in the
    // meantime. shared_from_this needs an object already owned by a shared_ptr, as streamedTrack
    // makes it.
    pool_.post([self = shared_from_this(), done = std::move(done)] {
      std::string piece;
      // The last piece of text sets more_ to false; the call after it passes on an empty string,
      // which ends the body.
      if (self->more_) {
        piece.reserve(trackPieceBytes + 256);
        self->more_ = self->body_->append(piece, trackPieceBytes);
      }
      done(std::move(piece));
    });
  }

 private:
  std::unique_ptr<trackBody> body_;
  // Held by reference: the pool must outlive the source.
  workPool& pool_;
  bool more_ = true;  // touched by one job at a time: the next is asked for after a piece came
};

}  // namespace

// The store is read here, on the calling thread, before the answer returns; the pieces are written
// later from the points already loaded. A failed read leaves stream unset, and the 500 goes out
// with its plain body.
httpAnswer streamedTrack(const history::store& h, const trackRequest& r, workPool& pool) {
  trackReading read = readTrack(h, r);
  if (read.body) read.answer.stream = std::make_shared<trackSource>(std::move(read.body), pool);
  // answer is a member of a local, not a local itself, so without std::move the return would copy
  // it.
  return std::move(read.answer);
}

httpAnswer trackAnswer(const history::store& h, bool gpx, std::string_view query, timeValue now) {
  std::variant<httpAnswer, trackRequest> request = parseTrackRequest(gpx, query, now);
  if (auto* refused = std::get_if<httpAnswer>(&request)) return std::move(*refused);
  trackReading read = readTrack(h, std::get<trackRequest>(request));
  if (read.body) {
    // With SIZE_MAX as the budget a single call writes the whole document and returns false, so
    // the loop has nothing to do in its body.
    while (read.body->append(read.answer.body, SIZE_MAX)) {
    }
  }
  return std::move(read.answer);
}

}  // namespace roavik
