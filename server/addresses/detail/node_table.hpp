// The import's node table: the coordinates of every usable node read so far, by node ID.
// Extracts list their nodes in ascending ID order with coordinates of seven decimals, so such
// nodes take 16 bytes each in sorted arrays; the rest (IDs out of order, repeated IDs, other
// coordinates) go to a hash map that takes precedence. Lookups give back the exact doubles.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "server/addresses/detail/pod_buffer.hpp"

namespace roavik::detail {

class nodeTable {
 public:
  /** Stores (lat, lon) under id, replacing an earlier node with the same id. */
  void put(std::int64_t id, double lat, double lon);
  /** The coordinates stored under id, if any. */
  std::optional<std::pair<double, double>> get(std::int64_t id) const;
  std::size_t size() const { return ids_.size() + others_.size(); }

 private:
  // One first ID per block of the sorted arrays, small enough to stay in cache.
  static constexpr std::size_t blockSize = 64;

  podBuffer<std::int64_t> ids_;
  podBuffer<std::uint64_t> coords_;  // latitude and longitude in units of 1e-7 degree
  podBuffer<std::int64_t> blockFirst_;
  bool any_ = false;
  std::int64_t maxId_ = 0;
  boost::unordered_flat_map<std::int64_t, std::pair<double, double>> others_;
};

}  // namespace roavik::detail
