// The /api/location document: one compact JSON object (or null) and a newline.
#pragma once

#include <optional>
#include <string>

#include "server/main/tracker.hpp"

namespace roavik {

/**
 * "null\n" for no position, else {"point":...,"updated_at":...,"received_at":...,"nearby":...}
 * and a newline. Empty text when a number cannot be written (NaN or infinity).
 */
std::string locationDocument(const std::optional<location>& loc);

}  // namespace roavik
