/*
 * Maps a position to its grid cell, rounding down so -0.001 lands in cell -1, not 0.
 */
#include "server/geo/cell.hpp"

#include <cmath>

namespace roavik {

addressCell cellFor(double lat, double lon) {
  // Needs finite input: converting a NaN to an integer is undefined.
  return {static_cast<std::int64_t>(std::floor(lat * 100)),
          static_cast<std::int64_t>(std::floor(lon * 100))};
}

}  // namespace roavik
