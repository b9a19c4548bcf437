// The operations routes of the map's HTTP service, opt-in with ROAVIK_METRICS=1: "/healthz" for
// a liveness probe and "/metrics" for a Prometheus scraper.
#pragma once

#include <optional>
#include <string_view>

#include "server/main/routes.hpp"

namespace roavik {

/**
 * The answer for a cleaned path when it is an operations route and they are enabled: GET/HEAD
 * "/healthz" (200 "ok", or 503 with the reason) and "/metrics"; 405 with Allow for other
 * methods. None otherwise, so the router answers as without them.
 */
std::optional<httpAnswer> operationsRoute(const tracker& t, std::string_view method,
                                          std::string_view path);

}  // namespace roavik
