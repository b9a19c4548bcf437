/*
 * Checks that cell indices round down on both axes, on either side of zero and at the coordinate
 * limits.
 */
#include "server/geo/cell.hpp"

#include <gtest/gtest.h>

namespace roavik {
namespace {

TEST(CellFor, Floors) {
  struct row {
    double lat, lon;
    std::int64_t wantLat, wantLon;
  };
  // 32.25 is exact in binary, so its product is exactly 3225 and the floor keeps it.
  const row rows[] = {
      {32.3, -90.2, 3229, -9020},  // 100 x 32.3 is just below 3230
      {32.25, 0, 3225, 0},        {-0.001, 0.001, -1, 0},     {0, -0.001, 0, -1},
      {90, 180, 9000, 18000},     {-90, -180, -9000, -18000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.lat << ", " << r.lon);
    EXPECT_EQ(cellFor(r.lat, r.lon), (addressCell{r.wantLat, r.wantLon}));
  }
}

}  // namespace
}  // namespace roavik
