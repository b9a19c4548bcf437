#include "server/geo/distance.hpp"

#include <cmath>

namespace roavik {

double distanceMeters(double lat1, double lon1, double lat2, double lon2) noexcept {
  // The order of operations is fixed so every build gives the same bits.
  const double r = 0.017453292519943295;
  const double hLat = ((lat2 - lat1) * r) * 0.5;
  const double hLon = ((lon2 - lon1) * r) * 0.5;
  const double sLat = std::sin(hLat);
  const double sLon = std::sin(hLon);
  double a = sLat * sLat + (std::cos(lat2 * r) * std::cos(lat1 * r)) * (sLon * sLon);
  // Clamped against rounding; a NaN must stay NaN, which std::min and std::max would drop.
  if (a > 1) a = 1;
  if (a < 0) a = 0;
  return std::asin(std::sqrt(a)) * 12742000;
}

}  // namespace roavik
