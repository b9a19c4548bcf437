// Text helpers shared by the address file reader and the OSM import.
#pragma once

#include <string_view>

namespace roavik::detail {

/**
 * s without leading and trailing Unicode white space (the White_Space property: tab to
 * carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
 * U+205F, U+3000). Bytes that are not valid UTF-8 count as text, never as space.
 */
std::string_view trimSpace(std::string_view s) noexcept;

}  // namespace roavik::detail
