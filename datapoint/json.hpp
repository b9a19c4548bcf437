// The JSON forms moved to common/json.hpp; this name stays until its last includers move.
#pragma once

#include "common/json.hpp"  // IWYU pragma: export
