// Bounds on what the address file and the import accept, so one hostile record cannot make
// every location answer huge.
#pragma once

#include <cstddef>

namespace roavik::detail {

/** The longest address label, in bytes; real ones stay under a few hundred. */
inline constexpr std::size_t maxLabelBytes = 65536;

}  // namespace roavik::detail
