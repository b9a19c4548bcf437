// Whether a latitude/longitude pair may be used at all.
#pragma once

namespace roavik {

/** True when both values are finite, |lat| <= 90 and |lon| <= 180. Never allocates or fails. */
bool validCoordinate(double lat, double lon) noexcept;

}  // namespace roavik
