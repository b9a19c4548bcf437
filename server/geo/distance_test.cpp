/*
 * Pins the haversine distance to exact doubles for known pairs of points and checks that a NaN
 * input reaches the result.
 */
#include "server/geo/distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace roavik {
namespace {

TEST(DistanceMeters, KnownDistances) {
  struct row {
    const char* name;
    double lat1, lon1, lat2, lon2;
    double want;
  };
  // One degree of arc is pi * 12742000 / 360, about 111194.93 m; the antipodal rows are 180 times
  // that.
  const row rows[] = {
      {"same point", 32.3, -90.2, 32.3, -90.2, 0},
      {"one degree of longitude on the equator", 0, 0, 0, 1, 111194.92664455874},
      {"one degree of latitude", 0, 0, 1, 0, 111194.92664455874},
      {"antipodes on the equator", 0, 0, 0, 180, 20015086.79602057},
      {"pole to pole", 90, 0, -90, 0, 20015086.79602057},
      // The exact bits follow from the fixed order of operations.
      {"1/22 degree north", 31, -89, 31 + 1.0 / 22, -89, 5054.3148474800855},
      {"exactly 5000 m", 0, 0, 0.04496608029593653, 0, 5000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // An exact comparison: reordering the arithmetic in distanceMeters may fail a row by its last
    // bit.
    EXPECT_EQ(distanceMeters(r.lat1, r.lon1, r.lat2, r.lon2), r.want);
  }
  EXPECT_NEAR(distanceMeters(31, -89, 31 + 1.0 / 22, -89), 5054.31, 0.005);
}

TEST(DistanceMeters, NaNGivesNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN enters once through a latitude and once through a longitude, so it passes the clamp by
  // both terms.
  EXPECT_TRUE(std::isnan(distanceMeters(nan, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(distanceMeters(0, 0, 0, nan)));
}

}  // namespace
}  // namespace roavik
