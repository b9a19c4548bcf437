/*
 * Turns a method and request target into an answer. route reduces the target to a decoded, cleaned
 * path, redirects when cleaning changed it, then tries the operations routes, the embedded Leaflet
 * files, and last the location, track and map page. Pages are filled when settings are applied and
 * kept in one process-wide servedPages, so a page request only copies a finished string.
 * pageSettingsFromEnv reads and checks the settings, and usePageSettings puts them in force.
 */
#include "server/main/routes.hpp"

#include <boost/url/parse.hpp>
#include <optional>
#include <variant>

#include "common/json.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "server/leaflet/leaflet.hpp"
#include "server/main/document.hpp"
#include "server/main/operations.hpp"
#include "server/main/settings.hpp"
#include "server/main/track.hpp"
#include "server/page/page.hpp"

namespace roavik {
namespace {

constexpr std::string_view textPlain = "text/plain; charset=utf-8";

httpAnswer plainError(int status, std::string body) {
  httpAnswer a;
  a.status = status;
  a.add("Content-Type", textPlain);
  a.add("X-Content-Type-Options", "nosniff");
  a.body = std::move(body);
  return a;
}

// Makes a decoded path fit for a Location header. "?", "#" and "%" are not in the kept set, so a
// decoded "?" goes out as %3F and can't start a query.
std::string percentEncodePath(std::string_view s) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : s) {
    // char may be signed: without the cast a byte such as 0xC3 could be negative and index outside
    // digits. As unsigned it gives 12 and 3, so "%C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// The redirect target goes into an HTML attribute: the query is the client's own text.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Lexical cleaning of a rooted path: repeated slashes, "." and ".." segments go; a trailing
// slash stays.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to remove, so an extra ".." is dropped: "/../a" becomes "/a",
      // and "/a//b/./../c/" becomes "/a/c/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // Returns before the trailing slash is added, or "/a/../" would come out as "/" plus a second
  // slash.
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// The part of the document that stays while a record is held, kept per thread: formatting the
// times and numbers again for every poll would be most of a request's work.
struct headCache {
  std::uint64_t version = 0;
  std::string head;  // empty when the record cannot be written
};

// Answers "null" while there is no position. Otherwise the body is the cached head followed by the
// nearby part, which is asked for on each request because it is not covered by the record's
// version.
httpAnswer locationAnswer(const tracker& t) {
  httpAnswer a;
  a.add("Cache-Control", "no-store");
  a.add("Content-Type", "application/json");
  std::uint64_t version = 0;
  const std::optional<location> loc = t.snapshot(&version);
  if (!loc) {
    a.body = "null\n";
    return a;
  }
  thread_local headCache cache;
  // The version comes from the same snapshot call as the record, so the head is formatted again
  // only when this thread sees another version.
  if (cache.version != version) {
    cache.head.clear();
    appendLocationHead(cache.head, *loc);
    cache.version = version;
  }
  if (cache.head.empty()) return a;
  a.body.reserve(cache.head.size() + 160);
  a.body = cache.head;
  // A tail that can't be written empties the body, so half a JSON document is never sent.
  if (!appendNearbyTail(a.body, t.nearby(loc->Point.Lat, loc->Point.Long))) a.body.clear();
  return a;
}

constexpr std::string_view leafletPrefix = "/leaflet/1.9.4/";

struct servedPages {
  bool extended = false;
  bool embeddedAssets = false;
  std::string extendedPage;         // with history off
  std::string extendedHistoryPage;  // with history on
};

// The search goes on after the inserted text, so a replacement that contains the mark is not
// expanded again and the loop ends. The mark must not be empty.
void replaceAll(std::string& s, std::string_view mark, std::string_view with) {
  for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at)) {
    s.replace(at, mark.size(), with);
    at += with.size();
  }
}

std::string fillPage(const pageSettings& p, bool history) {
  std::string html(p.embeddedAssets ? extendedEmbeddedPage() : extendedPage());
  // Inside a script element: the JSON writer escapes <, > and &, so no text ends the element.
  std::string json = "{\"history\":";
  json += history ? "true" : "false";
  json += ",\"tileURL\":";
  json::appendString(json, p.tileURL);
  json += ",\"tileAttribution\":";
  json::appendString(json, p.tileAttribution);
  json += ",\"tileMaxZoom\":" + std::to_string(p.tileMaxZoom) + "}";
  replaceAll(html, "{{settings}}", json);
  replaceAll(html, "{{vehicle}}", escapeHTML(p.vehicleName));
  return html;
}

// The history page is filled at first use because pageAnswer serves it whenever history is stored,
// even if usePageSettings was never called. The page without history can stay empty: it is read
// only when extended is set.
servedPages& served() {
  static servedPages pages = [] {
    servedPages s;
    s.extendedHistoryPage = fillPage(pageSettings{}, true);
    return s;
  }();
  return pages;
}

// With history the extended page is served whatever ROAVIK_PAGE says; the setting decides only
// when there is none.
httpAnswer pageAnswer(bool history) {
  httpAnswer a;
  a.add("Content-Type", "text/html; charset=utf-8");
  const servedPages& s = served();
  if (history) {
    a.body = s.extendedHistoryPage;
  } else {
    a.body = s.extended ? s.extendedPage : std::string(page());
  }
  return a;
}

// The library's files never change under a versioned path.
httpAnswer leafletAnswer(const leafletFile& f) {
  httpAnswer a;
  a.add("Content-Type", leafletContentType(f.name));
  // 31536000 seconds is 365 days. A library upgrade needs a new leafletPrefix, since browsers may
  // keep the old files that long without asking.
  a.add("Cache-Control", "public, max-age=31536000, immutable");
  a.add("X-Content-Type-Options", "nosniff");
  a.body = std::string(f.bytes);
  return a;
}

}  // namespace

Result<void> checkTileTemplate(std::string_view url) {
  std::string probe(url);
  for (std::string_view mark : {"{z}", "{x}", "{y}"}) {
    const std::size_t at = probe.find(mark);
    if (at == std::string::npos) return Error("want " + std::string(mark) + " in the template");
    if (probe.find(mark, at + 1) != std::string::npos) {
      return Error(std::string(mark) + " more than once");
    }
    probe.replace(at, mark.size(), "0");
  }
  replaceAll(probe, "{s}", "a");
  replaceAll(probe, "{r}", "");
  if (probe.find_first_of("{}") != std::string::npos) {
    return Error("braces other than {z}, {x}, {y}, {s} and {r}");
  }
  const auto parsed = boost::urls::parse_absolute_uri(probe);
  if (!parsed) return Error("not an absolute URL");
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return Error("want an http or https URL");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return Error("no host");
  return {};
}

Result<pageSettings> pageSettingsFromEnv() {
  pageSettings p;
  // An unset variable reads as an empty string, so below, unset and empty mean the same.
  auto read = [](const setting& s) -> Result<std::string> {
    Result<std::optional<std::string>> v = readSetting(s);
    if (!v) return v.error();
    return Result<std::string>(boost::system::in_place_value, v->value_or(std::string()));
  };
  Result<std::string> kind = read(settings::page);
  if (!kind) return kind.error();
  if (!kind->empty() && *kind != "extended") {
    return Error("ROAVIK_PAGE: want extended, or no setting for the default page");
  }
  p.extended = *kind == "extended";
  Result<std::string> assets = read(settings::mapAssets);
  if (!assets) return assets.error();
  if (!assets->empty() && *assets != "embedded") {
    return Error("ROAVIK_MAP_ASSETS: want embedded, or no setting for the public address");
  }
  p.embeddedAssets = *assets == "embedded";
  if (p.embeddedAssets && leafletFiles().empty()) {
    return Error("ROAVIK_MAP_ASSETS: this hub was built without Leaflet's files");
  }
  Result<std::string> name = read(settings::vehicleName);
  if (!name) return name.error();
  // A blank name leaves the default in place.
  if (!text::blank(*name)) p.vehicleName = std::string(text::trimSpace(*name));
  Result<std::string> url = read(settings::tileURL);
  if (!url) return url.error();
  p.tileURL = std::string(text::trimSpace(*url));
  if (!p.tileURL.empty()) {
    if (Result<void> ok = checkTileTemplate(p.tileURL); !ok) {
      return wrap("ROAVIK_TILE_URL", ok.error());
    }
  }
  Result<std::string> credit = read(settings::tileAttribution);
  if (!credit) return credit.error();
  p.tileAttribution = std::string(text::trimSpace(*credit));
  Result<std::string> zoom = read(settings::tileMaxZoom);
  if (!zoom) return zoom.error();
  if (!zoom->empty()) {
    const std::string z(text::trimSpace(*zoom));
    int v = -1;
    // At most two digits reach stoi, so it can't throw or overflow. "24" passes, "25" fails the
    // range test, and "-1", "024" or a value of spaces leaves v at -1 and is refused.
    if (z.size() <= 2 && !z.empty() && z.find_first_not_of("0123456789") == std::string::npos) {
      v = std::stoi(z);
    }
    if (v < 0 || v > 24) return Error("ROAVIK_TILE_MAX_ZOOM: want a whole number from 0 to 24");
    p.tileMaxZoom = v;
  }
  // Attribution and zoom describe the operator's own tiles, so setting either without a tile URL
  // is an error and not silently ignored.
  if (p.tileURL.empty() && (!p.tileAttribution.empty() || !zoom->empty())) {
    return Error("ROAVIK_TILE_ATTRIBUTION and ROAVIK_TILE_MAX_ZOOM need ROAVIK_TILE_URL");
  }
  return p;
}

// Nothing locks the shared pages, so call this before requests are served. Both variants are
// filled, because whether history is stored is known only from the tracker at request time.
void usePageSettings(const pageSettings& p) {
  servedPages& s = served();
  s.extended = p.extended;
  s.embeddedAssets = p.embeddedAssets;
  s.extendedPage = fillPage(p, false);
  s.extendedHistoryPage = fillPage(p, true);
}

httpAnswer route(const tracker& t, std::string_view method, std::string_view target) {
  std::string_view rawPath = target;
  // Absolute form: the router looks at the path alone, never at the host.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const std::size_t slash = target.find_first_of("/?", scheme.size());
      rawPath = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  std::string_view query;
  bool hasQuery = false;
  if (const std::size_t q = rawPath.find('?'); q != std::string_view::npos) {
    query = rawPath.substr(q + 1);
    rawPath = rawPath.substr(0, q);
    hasQuery = true;
  }
  if (rawPath.empty() && hasQuery) rawPath = "/";
  if (rawPath.empty() || rawPath.front() != '/') return plainError(400, "400 Bad Request");
  const std::optional<std::string> path = text::percentDecode(rawPath);
  if (!path) return plainError(400, "400 Bad Request");

  // Cleaning comes after decoding, so "%2e%2e" counts as ".." and the routes below compare against
  // one spelling of each path.
  const std::string clean = cleanPath(*path);
  if (clean != *path) {
    httpAnswer a;
    a.status = 301;
    // The cleaned path is decoded text and must be encoded again; the query was never decoded and
    // is passed on as sent.
    std::string where = percentEncodePath(clean);
    if (hasQuery) {
      where += '?';
      where += query;
    }
    a.add("X-Content-Type-Options", "nosniff");
    if (method == "GET" || method == "HEAD") {
      a.add("Content-Type", "text/html; charset=utf-8");
      a.body = "<a href=\"" + escapeHTML(where) + "\">Moved Permanently</a>.\n\n";
    }
    a.location = std::move(where);
    return a;
  }

  if (std::optional<httpAnswer> a = operationsRoute(t, method, clean)) return std::move(*a);
  // A name that is not among the files falls through to the 404 below.
  if (served().embeddedAssets && clean.starts_with(leafletPrefix)) {
    if (std::optional<leafletFile> f = findLeafletFile(clean.substr(leafletPrefix.size()))) {
      if (method != "GET" && method != "HEAD") {
        httpAnswer a = plainError(405, "Method Not Allowed\n");
        a.add("Allow", "GET, HEAD");
        return a;
      }
      return leafletAnswer(*f);
    }
  }
  const bool isLocation = clean == "/api/location";
  // The track routes exist only while history is stored.
  const history::store* stored = t.historyStore();
  const bool isTrack = stored && (clean == "/api/track" || clean == "/api/track.gpx");
  // Unknown paths are refused before the method is looked at, so a POST to one gets 404, not 405.
  if (!isLocation && !isTrack && clean != "/") return plainError(404, "404 page not found\n");
  if (method != "GET" && method != "HEAD") {
    httpAnswer a = plainError(405, "Method Not Allowed\n");
    a.add("Allow", "GET, HEAD");
    return a;
  }
  if (isTrack) {
    std::variant<httpAnswer, trackRequest> request =
        parseTrackRequest(clean == "/api/track.gpx", query, wallClockUTC());
    // A bad track request is answered here, before any work is handed to the pool.
    if (auto* refused = std::get_if<httpAnswer>(&request)) return std::move(*refused);
    httpAnswer a;
    // The request is copied into the closure but the store is held by pointer, so the store must
    // outlive the deferred call.
    a.deferred = [stored, r = std::get<trackRequest>(request)](workPool& pool) {
      return streamedTrack(*stored, r, pool);
    };
    return a;
  }
  return isLocation ? locationAnswer(t) : pageAnswer(stored != nullptr);
}

// A status without a case here goes out as "Unknown", so add one with each new status. The views
// point at string literals and stay valid.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace roavik
