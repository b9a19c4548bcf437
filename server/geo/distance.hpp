// Great-circle distance on a sphere of diameter 12742000 m.
#pragma once

namespace roavik {

/**
 * Haversine distance in metres between (lat1, lon1) and (lat2, lon2), degrees.
 * Inputs are not validated: a NaN input gives a NaN distance. Never allocates or fails.
 */
double distanceMeters(double lat1, double lon1, double lat2, double lon2) noexcept;

}  // namespace roavik
