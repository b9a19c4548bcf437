// The local address index: every address of the address file grouped by 0.01-degree cell,
// read-only after loading, searched without a lock.
#pragma once

#include "common/error.hpp"
#include "server/addresses/address_result.hpp"

#include <cstdint>
#include <string>
#include <vector>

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

addressCell cellFor(double lat, double lon);

class addressIndex {
 public:
  addressIndex() = default;
  /** Number of records loaded. */
  std::int64_t count() const { return count_; }
  /** Nearest address within 5000 m: "ready" with the address, else "unavailable". */
  addressResult view(double lat, double lon) const;

 private:
  friend Result<addressIndex> loadAddresses(const std::string& path);
  std::int64_t count_ = 0;
};

/**
 * Loads the address file. A failure to open the file is returned unchanged (its cause tells a
 * missing file, std::errc::no_such_file_or_directory, from other failures).
 */
Result<addressIndex> loadAddresses(const std::string& path);

}  // namespace roavik
