// The hub's settings, each declared once: every ROAVIK_* variable roavik-hub reads, with its
// form, default, secrecy and help. Call sites read through these rows; the man page and the
// README list them from the same table.
#pragma once

#include <array>

#include "common/settings.hpp"

namespace roavik::settings {

extern const setting geocoderURL;
extern const setting geocoderKey;
extern const setting metrics;
extern const setting osmInput;
extern const setting history;
extern const setting historyDays;
extern const setting ingestKey;
extern const setting ingestTLSCert;
extern const setting ingestTLSKey;
extern const setting viewToken;
extern const setting trustedProxy;
extern const setting logMode;
extern const setting page;
extern const setting vehicleName;
extern const setting mapAssets;
extern const setting tileURL;
extern const setting tileAttribution;
extern const setting tileMaxZoom;

/** Every row above, in the order the documentation lists them. */
extern const std::array<const setting*, 18> all;

}  // namespace roavik::settings
