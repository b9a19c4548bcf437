// The server's one piece of live state: the newest valid position, with its fix and receive times,
// and the nearby-address source chosen at start (a local index, a geocoder, or neither).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>

#include "datapoint/batch.hpp"
#include "server/addresses/address_index.hpp"
#include "server/geo/address_result.hpp"
#include "server/geocode/geocoder.hpp"
#include "server/history/history.hpp"
#include "server/main/time_value.hpp"

namespace roavik {

/** One accepted position. Nearby is empty in the held record, filled only in served copies. */
struct location {
  DataPoint Point;
  timeValue UpdatedAt;   // time of the fix
  timeValue ReceivedAt;  // receive time of its batch, UTC
  addressResult Nearby;
};

/** What accept did with a batch's points, for the sender's answer. */
struct acceptReport {
  std::uint32_t passed = 0;         // passed the value and time rules, whether newer or not
  std::uint32_t refusedValue = 0;   // bad coordinates
  std::uint32_t refusedFuture = 0;  // stamped more than 60 s after the receive time
  std::uint64_t aheadMillis = 0;    // how far the furthest of those lay beyond the receive time
};

class trackerTestPeer;

class tracker {
 public:
  /** At most one of g and addresses is set; both may be empty. Neither ever changes. */
  tracker(std::shared_ptr<geocoder> g, std::optional<addressIndex> addresses);

  tracker(const tracker&) = delete;
  tracker& operator=(const tracker&) = delete;

  /**
   * Applies one decoded batch under the write lock: drops bad coordinates and fixes stamped more
   * than 60 s after now, makes bad speeds absent, and publishes a point only when its fix time is
   * strictly later than the held one. now is the batch's receive time (UTC). Points refused as
   * in the future are logged at most once a minute, with the furthest gap.
   */
  acceptReport accept(std::span<const DataPoint> points, timeValue now);

  // ---- Stored history (ROAVIK_HISTORY) ----------------------------------------------------

  /**
   * Like accept, and appends to *kept every point that passed the value rules (coordinates, at
   * most 60 s ahead), whether or not it was strictly newer, marked when it was published.
   */
  acceptReport accept(std::span<const DataPoint> points, timeValue now,
                      std::vector<history::record>* kept);

  /**
   * Stores passed points in h from now on, and publishes h's newest published point unless a
   * position is already held or that point fails today's value and time rules at now. Call
   * before ingest starts.
   */
  Result<void> useHistory(history::store& h, timeValue now = wallClockUTC());

  /** The store given to useHistory, or none. */
  history::store* historyStore() const { return history_; }

  /** A copy of the latest position, taken under the read lock; none before the first point. */
  std::optional<location> snapshot() const;

  /** The latest position with Nearby filled in from the index or the geocoder's cache. */
  std::optional<location> withNearby() const;

  /**
   * Like snapshot, and *version names the copied record: equal numbers mean the same record,
   * across every tracker of the process (0 when there is none).
   */
  std::optional<location> snapshot(std::uint64_t* version) const;

  /** The nearby address of a position, from the index or the geocoder (no tracker lock). */
  addressResult nearby(double lat, double lon) const;

  /** Background address refresh (1 s ticker); returns when stop is requested. */
  void runGeocoder(std::stop_token stop);

  /** For the metrics: the local index's record count (0 without one), the geocoder (or none). */
  std::int64_t addressCount() const { return addresses_ ? addresses_->count() : 0; }
  const geocoder* remoteGeocoder() const { return geocoder_.get(); }

 private:
  friend class trackerTestPeer;

  mutable std::shared_mutex mu;
  std::optional<location> latest;
  std::uint64_t latestVersion = 0;
  const std::shared_ptr<geocoder> geocoder_;
  const std::optional<addressIndex> addresses_;
  history::store* history_ = nullptr;
};

}  // namespace roavik
