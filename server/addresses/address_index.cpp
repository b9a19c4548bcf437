#include "server/addresses/address_index.hpp"

#include <cerrno>
#include <cmath>

namespace roavik {

addressCell cellFor(double lat, double lon) {
  return {static_cast<std::int64_t>(std::floor(lat * 100)),
          static_cast<std::int64_t>(std::floor(lon * 100))};
}

addressResult addressIndex::view(double, double) const { return {"unavailable", std::nullopt}; }

// Placeholder until the index lands: behaves as a missing file.
Result<addressIndex> loadAddresses(const std::string& path) {
  return Error::fromErrno("open " + path, ENOENT);
}

}  // namespace roavik
