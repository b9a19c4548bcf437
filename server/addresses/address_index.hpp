// The local address index: every address of the address file grouped by 0.01-degree cell,
// read-only after loading, searched without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "server/addresses/address_result.hpp"
#include "server/addresses/detail/pod_buffer.hpp"

namespace roavik {

struct addressPoint {
  double Lat = 0;
  double Lon = 0;
  std::string Label;
};

struct addressCell {
  std::int64_t lat = 0;  // floor(100 * latitude)
  std::int64_t lon = 0;  // floor(100 * longitude)
  friend bool operator==(const addressCell&, const addressCell&) = default;
};

/** The cell of a position: the floors of 100 x latitude and 100 x longitude, in doubles. */
addressCell cellFor(double lat, double lon);

/** The credit that goes with every address of the local index. */
inline constexpr std::string_view localAttribution =
    "\u00a9 OpenStreetMap contributors \u00b7 local address data";

class addressIndex {
 public:
  addressIndex() = default;
  /** Number of records loaded. */
  std::int64_t count() const { return count_; }
  /**
   * Nearest address within 5000 m of (lat, lon), degrees: "ready" with the address, else
   * "unavailable". Of equally near points the one later in the file wins. Takes no lock.
   */
  addressResult view(double lat, double lon) const;

  // One stored address: its position and where its label sits in the arena. Points are
  // ordered by cell row, then cell column, then file order; `word` holds all three.
  struct entry {
    double lat;
    double lon;
    std::uint64_t word;  // cell key << 34 | offset of the label in the arena
  };

 private:
  friend Result<addressIndex> loadAddresses(const std::string& path);
  friend class addressLoader;

  std::string_view label(const entry& e) const;

  std::int64_t count_ = 0;
  detail::podBuffer<entry> points_;
  // Labels, each a varint length then its bytes, in file order.
  detail::podBuffer<char> labels_;
  // The distinct cells in order, and the first point of each (one more at the end).
  std::vector<std::uint32_t> cellKeys_;
  std::vector<std::uint32_t> cellBegin_;
};

/**
 * Loads the address file. A failure to open the file is returned unchanged (its cause tells a
 * missing file, std::errc::no_such_file_or_directory, from other failures); other failures
 * read "read address data: ...", "invalid address record" or
 * "address data contains no addresses". Logs nothing.
 */
Result<addressIndex> loadAddresses(const std::string& path);

}  // namespace roavik
