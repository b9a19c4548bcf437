/*
 * Accepts a pair only when both values are finite and in range, limits included.
 */
#include "server/geo/coordinate.hpp"

#include <cmath>

namespace roavik {

bool validCoordinate(double lat, double lon) noexcept {
  if (std::isnan(lat) || std::isnan(lon)) return false;
  if (std::isinf(lat) || std::isinf(lon)) return false;
  return std::fabs(lat) <= 90 && std::fabs(lon) <= 180;
}

}  // namespace roavik
