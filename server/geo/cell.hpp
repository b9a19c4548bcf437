// The 0.01-degree grid the address index groups its points by.
#pragma once

#include <cstdint>

namespace roavik {

struct addressCell {
  std::int64_t lat = 0;  // floor(100 * latitude)
  std::int64_t lon = 0;  // floor(100 * longitude)
  friend bool operator==(const addressCell&, const addressCell&) = default;
};

/** The cell of a position: the floors of 100 x latitude and 100 x longitude, in doubles. */
addressCell cellFor(double lat, double lon);

}  // namespace roavik
