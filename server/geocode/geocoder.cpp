#include "server/geocode/geocoder.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "datapoint/json.hpp"
#include "server/addresses/coordinate.hpp"
#include "server/geocode/detail/curl_loader.hpp"
#include "server/geocode/distance.hpp"

namespace roavik {

namespace {

constexpr std::string_view endpointRefused =
    "geocoder URL must be an HTTP(S) endpoint without embedded credentials";
constexpr std::string_view publicServiceRefused =
    "use a tracking-compatible provider or your own Nominatim instance";
// The public service asks tracking applications not to use it.
constexpr std::string_view publicServiceHost = "nominatim.openstreetmap.org";
constexpr std::string_view attribution = "© OpenStreetMap contributors";
constexpr double matchMeters = 25;
constexpr int maxRedirects = 10;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// ---- endpoint and query ----

struct endpointParts {
  std::string base;      // scheme (lower case), authority and path: no query, no fragment
  std::string rawQuery;  // as written, without the '?'
  std::string hostName;  // decoded, without port or brackets
  bool https = false;
};

Result<endpointParts> parseEndpoint(std::string_view text) {
  // Any control byte makes the text no URL at all, query included.
  if (hasControlByte(text)) return Error(std::string(endpointRefused));
  std::string_view rest = text.substr(0, text.find('#'));
  endpointParts parts;
  // Boost.URL would refuse the whole URL for one bad query pair; the query is ours to read.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto parsed = boost::urls::parse_uri(rest);
  if (!parsed) return Error(std::string(endpointRefused));
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = lowered(u.scheme());
  if (scheme != "http" && scheme != "https") return Error(std::string(endpointRefused));
  if (!u.has_authority() || u.has_userinfo() || u.encoded_host().empty()) {
    return Error(std::string(endpointRefused));
  }
  // Boost.URL 1.81 reads "host:port/" as an empty port and a path "port/"; a path after an
  // authority always starts with a slash.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return Error(std::string(endpointRefused));
  parts.https = scheme == "https";
  parts.hostName = u.host_address();
  if (parts.hostName.empty()) return Error(std::string(endpointRefused));
  parts.base = scheme + std::string(rest.substr(u.scheme().size()));
  return parts;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component unescaping: "+" is a blank; a "%" must start two hex digits.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
}

// Keys in byte order (std::string compares as unsigned char), each key's values in their order.
using queryValues = std::map<std::string, std::vector<std::string>>;

queryValues parseQuery(std::string_view raw) {
  queryValues values;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    // A semicolon is no separator here, and a pair holding one is taken as unreadable.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair.substr(0, pair.find('='));
    std::string_view rawValue =
        rawKey.size() < pair.size() ? pair.substr(rawKey.size() + 1) : std::string_view();
    auto k = unescapeQuery(rawKey);
    auto v = unescapeQuery(rawValue);
    if (!k || !v) continue;
    values[*k].push_back(std::move(*v));
  }
  return values;
}

std::string encodeQuery(const queryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      appendEscaped(out, k);
      out += '=';
      appendEscaped(out, v);
    }
  }
  return out;
}

std::string requestURL(const endpointParts& parts, double lat, double lon) {
  queryValues q = parseQuery(parts.rawQuery);
  q["lat"] = {fmt::format("{:.7f}", lat)};
  q["lon"] = {fmt::format("{:.7f}", lon)};
  q["format"] = {"jsonv2"};
  q["zoom"] = {"18"};
  q["addressdetails"] = {"1"};
  return parts.base + "?" + encodeQuery(q);
}

bool loopbackHost(std::string_view host) {
  std::string h = lowered(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h == "::1") return true;
  auto parsed = boost::urls::parse_ipv4_address(h);
  return parsed && (parsed->to_uint() >> 24) == 127;
}

// The Authorization header may follow a redirect only to the first host or a subdomain of it.
bool domainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 literal (or its zone) is never a subdomain.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// ---- the answer ----

// Go-style white space: ASCII blanks, NEL, NBSP and the Unicode space separators.
bool unicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool blankText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1Fu;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0Fu;
      n = 3;
    } else {
      return false;  // four-byte sequences hold no white space; invalid bytes are text
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // An overlong form is no character at all, so it is text, not white space.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || !unicodeSpace(cp)) return false;
    i += n;
  }
  return true;
}

// Floating-point text as written: an optional sign, then decimal or exponent notation.
std::optional<double> parseFloatText(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct answerFields {
  std::string lat, lon, displayName;
};

// SAX handler for the answer: top-level keys matched without regard to case, the rest skipped.
class answerHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, answerHandler> {
 public:
  answerFields fields;
  std::string typeError;

  bool Null() {
    target_ = nullptr;  // leaves the field as it was
    return true;
  }
  bool Default() { return scalar("a non-string value"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("a number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return fail("the answer is a string, not an object");
    if (target_) target_->assign(s, n);
    target_ = nullptr;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    target_ = nullptr;
    if (depth_ != 1) return true;
    std::string_view k(s, n);
    if (json::keyEqualsFold(k, "lat")) {
      target_ = &fields.lat;
      name_ = "lat";
    } else if (json::keyEqualsFold(k, "lon")) {
      target_ = &fields.lon;
      name_ = "lon";
    } else if (json::keyEqualsFold(k, "display_name")) {
      target_ = &fields.displayName;
      name_ = "display_name";
    }
    return true;
  }
  bool StartObject() {
    if (target_) return fail(fmt::format("{} is an object, not a string", name_));
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return fail("the answer is an array, not an object");
    if (target_) return fail(fmt::format("{} is an array, not a string", name_));
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool scalar(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("the answer is {}, not an object", what));
    if (target_) return fail(fmt::format("{} is {}, not a string", name_, what));
    return true;
  }
  bool fail(std::string text) {
    typeError = std::move(text);
    return false;
  }

  int depth_ = 0;
  std::string* target_ = nullptr;
  std::string_view name_;
};

Result<cachedAddress> decodeAnswer(const std::string& body, double queryLat, double queryLon) {
  answerHandler handler;
  rapidjson::Reader reader;
  rapidjson::StringStream in(body.c_str());
  // Iterative: a deeply nested body cannot exhaust the stack. Numbers stay text: none is used.
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (!reader.Parse<flags>(in, handler)) {
    if (!handler.typeError.empty()) return Error("decode geocoder answer: " + handler.typeError);
    return Error(fmt::format("decode geocoder answer: {} at offset {}",
                             rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                             reader.GetErrorOffset()));
  }
  // A NUL byte ends RapidJSON's string stream early: whatever follows it is trailing data.
  if (in.Tell() < body.size()) return Error("decode geocoder answer: data after the JSON value");
  auto lat = parseFloatText(handler.fields.lat);
  auto lon = parseFloatText(handler.fields.lon);
  if (!lat || !lon || !validCoordinate(*lat, *lon) || blankText(handler.fields.displayName)) {
    return Error("no usable address");
  }
  cachedAddress a;
  a.queryLat = queryLat;
  a.queryLon = queryLon;
  a.lat = *lat;
  a.lon = *lon;
  a.label = std::move(handler.fields.displayName);
  return a;
}

class systemClock final : public geocoderClock {
 public:
  geocoderInstant now() const override {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
};

}  // namespace

// ---- HTTP ----

namespace detail {

// One curl easy handle, used by one exchange at a time (the refresh task's).
class httpClient {
 public:
  httpClient() : handle_(curl_easy_init()) {}
  ~httpClient() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  Result<std::string> get(const std::string& url, const std::string& key, std::stop_token stop);

 private:
  struct transfer {
    CURL* handle = nullptr;
    std::stop_token stop;
    std::chrono::steady_clock::time_point deadline;
    std::string body;
    std::string location;      // Location of the latest response head
    bool statusNotOK = false;  // stopped before the body: status other than 200
    bool tooLarge = false;
  };

  static std::size_t onWrite(char* data, std::size_t, std::size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->statusNotOK = true;  // redirects and failures: their bodies are never read
      return CURL_WRITEFUNC_ERROR;
    }
    if (n > maxAnswerBytes - t->body.size()) {
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->location.clear();  // a new response head (after 1xx, say)
    } else if (n > 9 && equalsFold(line.substr(0, 9), "location:") && t->location.empty()) {
      line.remove_prefix(9);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                               line.back() == '\t')) {
        line.remove_suffix(1);
      }
      t->location = std::string(line);
    }
    return n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<transfer*>(user);
    return t->stop.stop_requested() ? 1 : 0;
  }

  CURL* handle_;
  std::mutex inUse_;
};

namespace {

struct urlParts {
  std::string url, scheme, host;
};

// The URL as curl itself reads it (ref resolved against base when given), so that the header
// rule sees the host that curl will connect to.
std::optional<urlParts> curlParts(const std::string& ref, const std::string* base = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<urlParts> out;
  char* url = nullptr;
  char* scheme = nullptr;
  char* host = nullptr;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if ((!base || curl_url_set(u, CURLUPART_URL, base->c_str(), flags) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out = urlParts{url, lowered(scheme), ""};
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out->host = lowered(host);
  }
  curl_free(url);
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::string> httpClient::get(const std::string& url, const std::string& key,
                                    std::stop_token stop) {
  if (!handle_) return Error("geocoder request: no HTTP client");
  std::lock_guard guard(inUse_);
  CURL* h = handle_;
  curl_easy_reset(h);
  char errorText[CURL_ERROR_SIZE];
  transfer t;
  t.handle = h;
  t.stop = std::move(stop);
  t.deadline = std::chrono::steady_clock::now() + lookupTimeout;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Roavik/1.0");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &httpClient::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &httpClient::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &httpClient::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::string target = url;
  auto first = curlParts(target);
  if (!first) return Error("geocoder request: URL not understood");
  if (!key.empty() && std::any_of(key.begin(), key.end(), [](char c) {
        return c != '\t' && hasControlByte(std::string_view(&c, 1));
      })) {
    return Error("geocoder request: the key holds a character not allowed in a header");
  }
  keyForwarding keyRule(!key.empty(), first->scheme, first->host);

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error(fmt::format("geocoder request: timed out after {} s", lookupTimeout.count()));
    }
    std::unique_ptr<curl_slist, slistDeleter> headers;
    if (keyRule.sending()) {
      std::string line = "Authorization: Bearer " + key;
      headers.reset(curl_slist_append(nullptr, line.c_str()));
      std::fill(line.begin(), line.end(), '\0');
      if (!headers) return Error("geocoder request: out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    t.body.clear();
    t.statusNotOK = false;
    t.location.clear();
    t.tooLarge = false;
    errorText[0] = '\0';

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (t.tooLarge) return Error("geocoder response too large");
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.statusNotOK)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("geocoder request: canceled");
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Error(fmt::format("geocoder request: timed out after {} s", lookupTimeout.count()));
      }
      return Error(
          fmt::format("geocoder request: {}", errorText[0] ? errorText : curl_easy_strerror(rc)));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (!isRedirect(code) || t.location.empty()) {
      if (code != 200) return Error(fmt::format("geocoder status {}", code));
      return Result<std::string>(boost::system::in_place_value, std::move(t.body));
    }
    if (redirects == maxRedirects) {
      return Error(fmt::format("geocoder request: stopped after {} redirects", maxRedirects));
    }
    auto hop = curlParts(t.location, &target);
    if (!hop || (hop->scheme != "http" && hop->scheme != "https")) {
      return Error("geocoder request: redirect to a non-HTTP(S) URL");
    }
    keyRule.next(hop->scheme, hop->host);
    target = hop->url;
  }
}

}  // namespace detail

// ---- geocoder ----

keyForwarding::keyForwarding(bool haveKey, std::string firstScheme, std::string firstHost)
    : firstHost_(std::move(firstHost)), secure_(firstScheme == "https"), sending_(haveKey) {}

bool keyForwarding::next(const std::string& scheme, const std::string& host) {
  // Once held back on a chain it stays back, whatever hosts follow.
  if (sending_ && !domainOrSubdomain(host, firstHost_)) sending_ = false;
  // The key is a secret: never in the clear after the chain used TLS.
  if (sending_ && secure_ && scheme != "https") sending_ = false;
  secure_ = secure_ || scheme == "https";
  return sending_;
}

std::shared_ptr<const geocoderClock> systemGeocoderClock() {
  static const auto clk = std::make_shared<const systemClock>();
  return clk;
}

geocoder::geocoder(std::string endpointText, std::string keyText,
                   std::shared_ptr<const geocoderClock> clk)
    : endpoint(std::move(endpointText)),
      key(std::move(keyText)),
      client(std::make_unique<detail::httpClient>()),
      clock_(std::move(clk)) {}

geocoder::~geocoder() = default;

Result<cachedAddress> geocoder::lookup(std::stop_token stop, double lat, double lon) {
  auto parts = parseEndpoint(endpoint);
  if (!parts) return parts.error();
  auto body = client->get(requestURL(*parts, lat, lon), key, std::move(stop));
  if (!body) return body.error();
  return decodeAnswer(*body, lat, lon);
}

const cachedAddress* geocoder::cached(double lat, double lon,
                                      std::chrono::steady_clock::time_point now) const {
  // The great-circle distance is never below the latitude difference times the radius: entries
  // clearly too far north or south skip the trigonometry. The millimetre of margin keeps the
  // answer exactly that of distanceMeters.
  constexpr double metresPerDegree = 111194.92664455874;
  constexpr double maxLatDegrees = (matchMeters + 0.001) / metresPerDegree;
  // now - at < TTL, with the subtraction done once.
  const auto bornAfter = now - addressCacheTTL;
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->at <= bornAfter) continue;
    if (std::abs(lat - it->queryLat) > maxLatDegrees) continue;
    if (distanceMeters(it->queryLat, it->queryLon, lat, lon) <= matchMeters) return &*it;
  }
  return nullptr;
}

void geocoder::update(std::stop_token stop, double lat, double lon,
                      std::chrono::steady_clock::time_point now) {
  {
    std::unique_lock lock(mu);
    if (cached(lat, lon, now)) return;
    if (lastAttempt && now - *lastAttempt < lookupSpacing) return;
    lastAttempt = now;
  }
  auto found = lookup(std::move(stop), lat, lon);
  std::unique_lock lock(mu);
  failed = !found;
  if (!found) return;  // the cause is never shown: the status says enough
  found->at = now;
  // At most once per 30 s: moving 127 entries costs nothing next to the walk it keeps cheap.
  if (cache.size() >= addressCacheSize) {
    cache.erase(cache.begin(),
                cache.begin() + static_cast<std::ptrdiff_t>(cache.size() - addressCacheSize + 1));
  }
  cache.push_back(std::move(*found));
}

addressResult geocoder::view(double lat, double lon,
                             std::chrono::steady_clock::time_point now) const {
  std::shared_lock lock(mu);
  if (const cachedAddress* e = cached(lat, lon, now)) {
    return {"ready", nearbyAddress{e->label, distanceMeters(lat, lon, e->lat, e->lon),
                                   std::string(attribution)}};
  }
  return {failed ? "unavailable" : "pending", std::nullopt};
}

Result<std::shared_ptr<geocoder>> newGeocoder(const std::string& endpoint, const std::string& key) {
  return newGeocoder(endpoint, key, systemGeocoderClock());
}

Result<std::shared_ptr<geocoder>> newGeocoder(const std::string& endpoint, const std::string& key,
                                              std::shared_ptr<const geocoderClock> clk) {
  if (endpoint.empty()) return std::shared_ptr<geocoder>();
  auto parts = parseEndpoint(endpoint);
  if (!parts) return parts.error();
  if (equalsFold(parts->hostName, publicServiceHost)) {
    return Error(std::string(publicServiceRefused));
  }
  std::string why;
  if (!detail::loadCurl(&why)) return Error("load libcurl: " + why);
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!key.empty() && !parts->https && !loopbackHost(parts->hostName)) {
    log::printf(
        "warning: the geocoder key goes to {} over plain HTTP, readable on the way; "
        "use an https endpoint",
        parts->hostName);
  }
  return std::make_shared<geocoder>(endpoint, key, std::move(clk));
}

addressResult viewNow(const geocoder* g, double lat, double lon) {
  if (!g) return {"disabled", std::nullopt};
  return g->view(lat, lon, g->clock().now().monotonic);
}

Result<std::string> lookupURL(const std::string& endpoint, double lat, double lon) {
  auto parts = parseEndpoint(endpoint);
  if (!parts) return parts.error();
  return Result<std::string>(boost::system::in_place_value, requestURL(*parts, lat, lon));
}

bool recentForRefresh(std::chrono::system_clock::time_point tickWall,
                      std::chrono::system_clock::time_point updatedAt) {
  return tickWall - updatedAt <= lookupSpacing;
}

}  // namespace roavik
