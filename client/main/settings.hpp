// The collector's settings, each declared once: every ROAVIK_* variable roavik reads, with its
// form, default, secrecy and help. Call sites read through these rows; the man page and the
// README list them from the same table.
#pragma once

#include <array>

#include "common/settings.hpp"

namespace roavik::collector::settings {

extern const setting ingestKey;
extern const setting ingestTLS;
extern const setting ingestTLSCA;
extern const setting ingestTLSPin;
extern const setting ingestAck;
extern const setting spool;
extern const setting spoolMaxMB;
extern const setting logMode;

/** Every row above, in the order the documentation lists them. */
extern const std::array<const setting*, 8> all;

}  // namespace roavik::collector::settings
