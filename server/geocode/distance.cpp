#include "server/geocode/distance.hpp"

#include <algorithm>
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
  a = std::max(0.0, std::min(1.0, a));
  return std::asin(std::sqrt(a)) * 12742000;
}

}  // namespace roavik
