// The remote reverse geocoder: a small cache of answers from a Nominatim-compatible service,
// filled by one background refresh task and read by map requests without any network wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "server/geo/address_result.hpp"

namespace roavik {

/** One reading of the server's clock: monotonic for ages and spacing, wall for position ages. */
struct geocoderInstant {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

/** Where the geocoder and its refresh task read the time; tests put a hand-set clock here. */
class geocoderClock {
 public:
  virtual ~geocoderClock() = default;
  virtual geocoderInstant now() const = 0;
};

/** The process's own clocks. */
std::shared_ptr<const geocoderClock> systemGeocoderClock();

/** One answer of the service, for the position it was asked about. */
struct cachedAddress {
  double queryLat = 0;
  double queryLon = 0;
  double lat = 0;  // the answer's own coordinates
  double lon = 0;
  std::string label;                           // display name as received, untrimmed
  std::chrono::steady_clock::time_point at{};  // start of the attempt that made it
};

/** An entry may be used while it is younger than this. */
inline constexpr std::chrono::seconds addressCacheTTL{300};

/** At most this many answers are kept; the oldest goes first. */
inline constexpr std::size_t addressCacheSize = 128;

/** A lookup starts at most once per this interval. */
inline constexpr std::chrono::seconds lookupSpacing{30};

/** The whole exchange with the service, redirects and body included, ends within this. */
inline constexpr std::chrono::seconds lookupTimeout{8};

/** Bodies above this many bytes (after gzip decoding) are refused. */
inline constexpr std::size_t maxAnswerBytes = 1048576;

namespace detail {
class httpClient;
}
class geocoderTestPeer;

class geocoder {
 public:
  /** Use newGeocoder: it checks the endpoint first. */
  geocoder(std::string endpointText, std::string keyText, std::shared_ptr<const geocoderClock> clk);
  ~geocoder();

  geocoder(const geocoder&) = delete;
  geocoder& operator=(const geocoder&) = delete;

  /**
   * One exchange with the service for (lat, lon), abandoned when stop is raised. The result's
   * `at` is unset. Errors: the transfer's own, "geocoder status %d", "geocoder response too
   * large", the JSON reader's, "no usable address". Blocks for up to 8 s; takes no lock of ours.
   */
  Result<cachedAddress> lookup(std::stop_token stop, double lat, double lon);

  /**
   * Refresh for the position unless a usable entry exists or an attempt started less than 30 s
   * before now; runs lookup without holding mu. Only the refresh task calls this.
   */
  void update(std::stop_token stop, double lat, double lon,
              std::chrono::steady_clock::time_point now);

  /** A map request's answer: "ready" with the cached address, else "unavailable" or "pending". */
  addressResult view(double lat, double lon, std::chrono::steady_clock::time_point now) const;

  const geocoderClock& clock() const { return *clock_; }

  /** Lookups finished since start, by outcome; read without a lock (for the metrics). */
  struct lookupCounts {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    bool lastFailed = false;
  };
  lookupCounts lookups() const;

 private:
  friend class geocoderTestPeer;

  // The newest entry younger than addressCacheTTL at now whose query point lies at most 25 m
  // from (lat, lon); none otherwise. The caller holds mu in either mode.
  const cachedAddress* cached(double lat, double lon,
                              std::chrono::steady_clock::time_point now) const;

  std::atomic<std::uint64_t> lookupsOk_{0};
  std::atomic<std::uint64_t> lookupsFailed_{0};
  std::atomic<bool> lastFailed_{false};
  const std::string endpoint;
  const std::string key;
  const std::unique_ptr<detail::httpClient> client;
  mutable std::shared_mutex mu;
  std::vector<cachedAddress> cache;  // oldest first; one contiguous walk per map request
  std::optional<std::chrono::steady_clock::time_point> lastAttempt;
  bool failed = false;
  const std::shared_ptr<const geocoderClock> clock_;
};

/**
 * An empty endpoint gives no geocoder (nullptr) and no error; an endpoint that is not an
 * HTTP(S) URL with a host and without credentials, or the public OSM Nominatim host, is refused.
 * Logs one warning (never the key) when a key would travel over plain HTTP off this machine.
 */
Result<std::shared_ptr<geocoder>> newGeocoder(const std::string& endpoint, const std::string& key);

/** The same with another clock (tests). */
Result<std::shared_ptr<geocoder>> newGeocoder(const std::string& endpoint, const std::string& key,
                                              std::shared_ptr<const geocoderClock> clk);

/** The map request's view at the geocoder's current time; "disabled" when g is null. */
addressResult viewNow(const geocoder* g, double lat, double lon);

/**
 * Whether a position whose fix time is updatedAt is recent enough at tickWall to refresh the
 * address: at most 30 s old, or stamped in the future.
 */
bool recentForRefresh(std::chrono::system_clock::time_point tickWall,
                      std::chrono::system_clock::time_point updatedAt);

}  // namespace roavik
