#include "server/main/track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace roavik {
namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;
constexpr std::int64_t maxRangeNanos = 7 * 86400 * nanosPerSecond;
constexpr std::int64_t defaultSpanNanos = 3600 * nanosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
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
  if (!year || !month || !day || !hour || !minute || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *sec > 60) {
    return std::nullopt;
  }
  if (*day > monthDays[*month - 1] + (*month == 2 && leapYear(*year) ? 1 : 0)) return std::nullopt;
  std::size_t i = 19;
  std::int64_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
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
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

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
    if (t.seconds < firstQuarterHours || t.seconds > 253402300799) {
      appendRFC3339(out, t);
      return;
    }
    long offsetMinutes = 0;
    if (local) {
      const std::int64_t quarter = t.seconds / 900;
      if (quarter != quarter_) {
        const auto secs = static_cast<time_t>(quarter * 900);
        tm parts{};
        localtime_r(&secs, &parts);
        offsetMinutes_ = parts.tm_gmtoff / 60;
        quarter_ = quarter;
      }
      offsetMinutes = offsetMinutes_;
    }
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
  std::int64_t quarter_ = -1;
  long offsetMinutes_ = 0;
};

std::string utcText(std::int64_t ns) {
  std::string out;
  appendRFC3339(out, fromNanos(ns, false));
  return out;
}

void appendNumberOrNull(std::string& out, double v) {
  if (!json::appendNumber(out, v)) out += "null";
}

// xsd:decimal has no exponent: fixed notation, trailing zeros dropped.
void appendDecimal(std::string& out, double v, int places) {
  char buf[48];  // callers keep |v| below 1e7
  const auto written = fmt::format_to_n(buf, sizeof buf, "{:.{}f}", v, places);
  std::string_view text(buf, std::min(written.size, sizeof buf));
  while (text.back() == '0') text.remove_suffix(1);
  if (text.back() == '.') text.remove_suffix(1);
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
    if (!*slot) q.malformed = true;
  }
  return q;
}

std::string nextLink(bool gpx, std::int64_t since, std::int64_t until, const history::cursor& c) {
  return fmt::format("/api/track{}?since={}&until={}&cursor={}", gpx ? ".gpx" : "", utcText(since),
                     utcText(until), history::cursorText(c));
}

std::string geoJSON(const history::rangePage& page, const std::optional<std::string>& next) {
  const auto& points = page.points;
  std::string out;
  out.reserve(64 + points.size() * 120);
  // A LineString needs two positions or more: one point is a Point, none a null geometry.
  const auto position = [&out](const history::record& r) {
    out += '[';
    appendNumberOrNull(out, r.point.Long);
    out += ',';
    appendNumberOrNull(out, r.point.Lat);
    out += ']';
  };
  if (points.empty()) {
    out += R"({"type":"Feature","geometry":null)";
  } else if (points.size() == 1) {
    out += R"({"type":"Feature","geometry":{"type":"Point","coordinates":)";
    position(points[0]);
    out += '}';
  } else {
    out += R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[)";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i) out += ',';
      position(points[i]);
    }
    out += "]}";
  }
  out += R"(,"properties":{"count":)";
  out += std::to_string(points.size());
  out += R"(,"times":[)";
  timeWriter times;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    out += '"';
    // A device-stamped time in the local zone, a receive time in UTC, as in /api/location.
    times.append(out, points[i].fixNanos, points[i].point.Timestamp != 0);
    out += '"';
  }
  out += R"(],"speeds":[)";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    const auto& speed = points[i].point.Speed;
    // The same rule as the published position: a negative or non-finite speed is unknown.
    if (speed && std::isfinite(*speed) && *speed >= 0) {
      appendNumberOrNull(out, *speed);
    } else {
      out += "null";
    }
  }
  out += R"(],"lat_errors":[)";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    appendNumberOrNull(out, points[i].point.LatErr);
  }
  out += R"(],"long_errors":[)";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    appendNumberOrNull(out, points[i].point.LongErr);
  }
  out += "]}";
  if (next) {
    out += R"(,"next":)";
    json::appendString(out, *next);
  }
  out += "}\n";
  return out;
}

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

std::string gpxDocument(const history::rangePage& page, const std::optional<std::string>& next) {
  std::string out;
  out.reserve(256 + page.points.size() * 110);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"roavik-hub\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
  if (next) {
    out += "<metadata><link href=\"";
    appendXMLAttribute(out, *next);
    out += "\"><text>next</text></link></metadata>\n";
  }
  out += "<trk><name>Roavik track</name><trkseg>\n";
  timeWriter times;
  for (const history::record& r : page.points) {
    out += "<trkpt lat=\"";
    appendDecimal(out, r.point.Lat, 9);
    out += "\" lon=\"";
    // GPX longitudes stop short of +180; -180 is the same meridian.
    appendDecimal(out, r.point.Long == 180.0 ? -180.0 : r.point.Long, 9);
    out += "\">";
    if (std::isfinite(r.point.Alt) && std::fabs(r.point.Alt) < 1e7) {
      out += "<ele>";
      appendDecimal(out, r.point.Alt, 3);
      out += "</ele>";
    }
    out += "<time>";
    times.append(out, r.fixNanos, false);
    out += "</time></trkpt>\n";
  }
  out += "</trkseg></trk>\n</gpx>\n";
  return out;
}

}  // namespace

std::optional<std::int64_t> parseTimeBound(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t start = text[0] == '-' ? 1 : 0;
  if (text.size() > start &&
      text.find_first_not_of("0123456789", start) == std::string_view::npos) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (ms > INT64_MAX / 1000000 || ms < INT64_MIN / 1000000) return std::nullopt;
    return ms * 1000000;
  }
  return parseRFC3339(text);
}

httpAnswer trackAnswer(const history::store& h, bool gpx, std::string_view query, timeValue now) {
  const trackQuery q = splitQuery(query);
  if (q.malformed) return badRequest("malformed query string");
  std::int64_t until = now.seconds * nanosPerSecond + now.nanoseconds;
  if (q.until) {
    const auto bound = parseTimeBound(*q.until);
    if (!bound) return badRequest("invalid until: want an RFC 3339 time or Unix milliseconds");
    until = *bound;
  }
  std::int64_t since = until - defaultSpanNanos;
  if (q.since) {
    const auto bound = parseTimeBound(*q.since);
    if (!bound) return badRequest("invalid since: want an RFC 3339 time or Unix milliseconds");
    since = *bound;
  }
  if (until < since) return badRequest("until is before since");
  if (until - since > maxRangeNanos) return badRequest("range over 7 days");
  history::rangeQuery range{since, until, std::nullopt, trackPagePoints,
                            gpx ? history::fields::gpx : history::fields::track};
  if (q.cursor) {
    range.after = history::parseCursor(*q.cursor);
    if (!range.after) return badRequest("invalid cursor");
  }

  Result<history::rangePage> page = h.range(range);
  if (!page) {
    log::print("track: " + page.error().what());
    httpAnswer a;
    a.status = 500;
    a.add("Content-Type", "text/plain; charset=utf-8");
    a.add("X-Content-Type-Options", "nosniff");
    a.body = "history cannot be read\n";
    return a;
  }
  std::optional<std::string> next;
  if (page->next) next = nextLink(gpx, since, until, *page->next);

  httpAnswer a;
  a.add("Cache-Control", "no-store");
  if (gpx) {
    a.add("Content-Type", "application/gpx+xml");
    a.add("Content-Disposition", "attachment; filename=\"roavik-track.gpx\"");
    a.body = gpxDocument(*page, next);
  } else {
    a.add("Content-Type", "application/geo+json");
    a.body = geoJSON(*page, next);
  }
  return a;
}

}  // namespace roavik
