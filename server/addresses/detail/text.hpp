// White-space trimming moved to common/text.hpp; this name stays until its last includer moves.
#pragma once

#include "common/text.hpp"

namespace roavik::detail {

using text::trimSpace;

}  // namespace roavik::detail
