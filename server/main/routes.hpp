// The router of the map's HTTP service, free of any socket: a request line in, an answer out.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "server/main/tracker.hpp"

namespace roavik {

struct httpAnswer {
  int status = 200;
  /** Room for the fixed headers of one answer; the 405 answer uses three. */
  static constexpr std::size_t maxHeaders = 4;

  /** Fixed headers besides Date, Content-Length and Location, in the order they are sent. */
  std::array<std::pair<std::string_view, std::string_view>, maxHeaders> headers{};
  std::size_t headerCount = 0;
  std::string location;      // the Location header of a redirect, else empty
  std::string extraHeaders;  // further "Name: value\r\n" lines, made per answer
  std::string body;          // HEAD answers carry the GET body's length but send no body

  /** Appends a header (both views must outlive the answer); false, adding nothing, when full. */
  bool add(std::string_view name, std::string_view value) {
    if (headerCount >= headers.size()) return false;
    headers[headerCount++] = {name, value};
    return true;
  }
};

/** How the extended page is served; all off by default. */
struct pageSettings {
  bool extended = false;        // ROAVIK_PAGE=extended; history alone also brings the page
  bool embeddedAssets = false;  // ROAVIK_MAP_ASSETS=embedded: the /leaflet/1.9.4/ routes
  std::string vehicleName = "Work car";
  std::string tileURL;  // empty: the page's own street layer
  std::string tileAttribution;
  int tileMaxZoom = 19;
};

/** The page settings of the ROAVIK_* variables; errors name the setting. */
Result<pageSettings> pageSettingsFromEnv();

/**
 * A tile template: an absolute http or https address with {z}, {x} and {y} each once, and no
 * other braces ({s} and {r} of Leaflet aside).
 */
Result<void> checkTileTemplate(std::string_view url);

/** Serves s from now on; call before the HTTP service starts (the routes read it unlocked). */
void usePageSettings(const pageSettings& s);

/**
 * GET/HEAD "/" and "/api/location" (any query); 405 with Allow for other methods on those
 * paths; 301 to the cleaned path (query kept) for empty, "." or ".." segments; 404 otherwise.
 * target is the request target as received (origin form or absolute form).
 */
httpAnswer route(const tracker& t, std::string_view method, std::string_view target);

/** The reason phrase for the statuses route and the server produce. */
std::string_view reasonPhrase(int status);

}  // namespace roavik
