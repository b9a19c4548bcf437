/*
 * Checks the range test at its edges: exact limits pass, while values just past them, infinities
 * and NaNs fail.
 */
#include "server/geo/coordinate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace roavik {
namespace {

TEST(ValidCoordinate, Limits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    double lat, lon;
    bool want;
  };
  // Each failing row spoils one axis and leaves the other at 0, so a miss points to that axis's
  // check.
  const row rows[] = {
      {90, 180, true},        {-90, -180, true},  {0, 0, true},           {90.000001, 0, false},
      {-90.000001, 0, false}, {0, -180.5, false}, {0, 180.000001, false}, {inf, 0, false},
      {0, -inf, false},       {nan, 0, false},    {0, nan, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.lat << ", " << r.lon);
    EXPECT_EQ(validCoordinate(r.lat, r.lon), r.want);
  }
}

}  // namespace
}  // namespace roavik
