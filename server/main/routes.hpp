// The router of the map's HTTP service, free of any socket: a request line in, an answer out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/main/tracker.hpp"

namespace roavik {

struct httpAnswer {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;  // besides Date/Content-Length
  std::string body;  // HEAD answers carry the GET body's length but send no body
};

/**
 * GET/HEAD "/" and "/api/location" (any query); 405 with Allow for other methods on those
 * paths; 301 to the cleaned path (query kept) for empty, "." or ".." segments; 404 otherwise.
 * target is the request target as received (origin form or absolute form).
 */
httpAnswer route(const tracker& t, std::string_view method, std::string_view target);

/** The reason phrase for the statuses route and the server produce. */
std::string_view reasonPhrase(int status);

}  // namespace roavik
