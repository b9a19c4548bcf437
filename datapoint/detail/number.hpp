// Number conversion for readers that have already checked the JSON number syntax.
#pragma once

#include <optional>
#include <string_view>

namespace roavik::json::detail {

/** parseDouble without the syntax check: number must be a JSON number text. */
std::optional<double> parseNumberText(std::string_view number);

}  // namespace roavik::json::detail
