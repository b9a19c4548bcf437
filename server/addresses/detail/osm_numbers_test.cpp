/*
 * Table-driven checks of both number parsers: each row pairs a text with the value wanted, and an
 * empty optional means the text must be refused. The rows run in a loop that names the failing
 * input through SCOPED_TRACE. NaN and negative zero are checked outside the table because equality
 * can't tell them.
 */
#include "server/addresses/detail/osm_numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace roavik::detail {
namespace {

// The four nineteen-digit rows sit on both sides of each end of the int64_t range: the limits
// themselves parse, and one step beyond gives no value.
TEST(ParseOsmInt, Forms) {
  struct row {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const row rows[] = {
      {"", 0},
      {"  ", 0},
      {"42", 42},
      {" -42 ", -42},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseOsmInt(r.in), r.want);
  }
}

TEST(ParseOsmFloat, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    std::string_view in;
    std::optional<double> want;
  };
  const row rows[] = {
      {"", 0.0},
      {"32.3", 32.3},
      {" -90.2\t", -90.2},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"1e+2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"0x1.8p1", 3.0},
      {"-0x1p-2", -0.25},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"abc", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1", std::nullopt},
      {"-nan", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1,5", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseOsmFloat(r.in), r.want);
  }
  // NaN compares unequal to itself, so EXPECT_EQ against a wanted NaN would fail even on a right
  // result.
  for (std::string_view nan : {"NaN", "nan", " NAN "}) {
    SCOPED_TRACE(nan);
    const auto v = parseOsmFloat(nan);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(*parseOsmFloat("-0")));
}

}  // namespace
}  // namespace roavik::detail
