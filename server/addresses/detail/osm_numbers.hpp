// The numeric attributes of OSM XML: id and ref as decimal integers, lat and lon as
// floating-point numbers, each after trimming white space; empty text reads as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roavik::detail {

/** A signed 64-bit decimal integer with an optional sign; none when invalid or out of range. */
std::optional<std::int64_t> parseOsmInt(std::string_view text);

/**
 * A double: decimal with optional sign, fraction and exponent; "inf", "infinity" (either with
 * a sign) and "nan" in any letter case; hexadecimal "0x1.8p3". A value too large for a double
 * is none; one too small reads as 0 or a subnormal.
 */
std::optional<double> parseOsmFloat(std::string_view text);

}  // namespace roavik::detail
