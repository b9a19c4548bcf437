/*
 * Answers map requests from a small in-memory cache and fills that cache with one outside lookup
 * at a time. newGeocoder checks the endpoint and readies libcurl before it builds a geocoder.
 * update decides under the lock whether a lookup is due, runs it unlocked, then locks again to
 * store the answer; view takes the same lock in shared mode and never waits for the network. Times
 * come in as arguments, so one clock reading governs each decision.
 */
#include "server/geocode/geocoder.hpp"

#include <curl/curl.h>

#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "server/geo/distance.hpp"
#include "server/geocode/detail/answer.hpp"
#include "server/geocode/detail/curl_loader.hpp"
#include "server/geocode/detail/endpoint.hpp"
#include "server/geocode/detail/http_client.hpp"

namespace roavik {

namespace {

constexpr std::string_view publicServiceRefused =
    "use a tracking-compatible provider or your own Nominatim instance";
// The public service asks tracking applications not to use it.
constexpr std::string_view publicServiceHost = "nominatim.openstreetmap.org";
constexpr std::string_view attribution = "© OpenStreetMap contributors";
constexpr double matchMeters = 25;

class systemClock final : public geocoderClock {
 public:
  geocoderInstant now() const override {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
};

}  // namespace

// The function-local static is initialised once even with concurrent first callers, and all
// geocoders on the system clock share it.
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

// Defined here because the header only forward-declares httpClient, and unique_ptr needs the
// complete type to delete it.
geocoder::~geocoder() = default;

Result<cachedAddress> geocoder::lookup(std::stop_token stop, double lat, double lon) {
  // newGeocoder has run the same parser on this text, but the constructor is public, so the error
  // is still passed on.
  auto parts = detail::parseEndpoint(endpoint);
  if (!parts) return parts.error();
  auto body = client->get(detail::requestURL(*parts, lat, lon), key, std::move(stop));
  if (!body) return body.error();
  return detail::decodeAnswer(*body, lat, lon);
}

const cachedAddress* geocoder::cached(double lat, double lon,
                                      std::chrono::steady_clock::time_point now) const {
  // The great-circle distance is never below the latitude difference times the radius: entries
  // clearly too far north or south skip the trigonometry. The millimetre of margin keeps the
  // answer exactly that of distanceMeters.
  constexpr double metresPerDegree = 111194.92664455874;
  // About 0.000225 degrees: a latitude difference of 0.001 (111 m) is skipped, one of 0.0002 (22
  // m) goes on to the full formula. Longitude gets no such test, as its degrees shrink towards the
  // poles.
  constexpr double maxLatDegrees = (matchMeters + 0.001) / metresPerDegree;
  // now - at < TTL, with the subtraction done once.
  const auto bornAfter = now - addressCacheTTL;
  // Walks from the back, where the newest entries are, so the first match is the newest one. An
  // entry exactly 300 s old is already expired.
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
    // Exclusive, as lastAttempt is written; check and write share one locked section, so two
    // callers could not both start a lookup.
    std::unique_lock lock(mu);
    if (cached(lat, lon, now)) return;
    // With an attempt at 0 s, a call at 29 s returns and one at 30 s goes ahead. Failed attempts
    // count as well, because the time is set before the lookup.
    if (lastAttempt && now - *lastAttempt < lookupSpacing) return;
    lastAttempt = now;
  }
  // No lock is held here, so view keeps answering while the service takes its time.
  auto found = lookup(std::move(stop), lat, lon);
  (found ? lookupsOk_ : lookupsFailed_).fetch_add(1, std::memory_order_relaxed);
  // A lock-free copy of failed for lookups(); relaxed order is enough because no other data is
  // published through it.
  lastFailed_.store(!found, std::memory_order_relaxed);
  std::unique_lock lock(mu);
  failed = !found;
  if (!found) return;  // the cause is never shown: the status says enough
  // Age counts from the start of the attempt: an answer that took 5 s has 295 s left.
  found->at = now;
  // At most once per 30 s: moving 127 entries costs nothing next to the walk it keeps cheap.
  if (cache.size() >= addressCacheSize) {
    // At 128 entries this erases one from the front, the oldest, and the push below makes it 128
    // again.
    cache.erase(cache.begin(),
                cache.begin() + static_cast<std::ptrdiff_t>(cache.size() - addressCacheSize + 1));
  }
  cache.push_back(std::move(*found));
}

// Three separate loads, so a reader may see a new count beside the previous lastFailed.
geocoder::lookupCounts geocoder::lookups() const {
  return {lookupsOk_.load(std::memory_order_relaxed),
          lookupsFailed_.load(std::memory_order_relaxed),
          lastFailed_.load(std::memory_order_relaxed)};
}

addressResult geocoder::view(double lat, double lon,
                             std::chrono::steady_clock::time_point now) const {
  std::shared_lock lock(mu);
  // The pointer leads into cache and holds only under the lock, since update may erase or move
  // entries. A usable entry wins even when the latest lookup failed.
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
  // Success with a null pointer means the feature is off; the key is not looked at.
  if (endpoint.empty()) return std::shared_ptr<geocoder>();
  auto parts = detail::parseEndpoint(endpoint);
  if (!parts) return parts.error();
  // The parsed host is compared whole and without regard to case, so a port or a percent-encoded
  // dot makes no difference.
  if (text::equalsFoldASCII(parts->hostName, publicServiceHost)) {
    return Error(std::string(publicServiceRefused));
  }
  std::string why;
  if (!detail::loadCurl(&why)) return Error("load libcurl: " + why);
  static std::once_flag curlReady;
  // Must come before make_shared, whose client owns a curl handle; later geocoders skip it.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!key.empty() && !parts->https && !detail::loopbackHost(parts->hostName)) {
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

bool recentForRefresh(std::chrono::system_clock::time_point tickWall,
                      std::chrono::system_clock::time_point updatedAt) {
  // A future updatedAt gives a negative age, which passes.
  return tickWall - updatedAt <= lookupSpacing;
}

}  // namespace roavik
