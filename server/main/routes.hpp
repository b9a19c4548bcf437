// The router of the map's HTTP service, free of any socket: a request line in, an answer out.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "server/main/tracker.hpp"

namespace roavik {

class workPool;

/** A body that follows its answer's headers in pieces, as the peer takes them. */
class bodySource {
 public:
  virtual ~bodySource() = default;
  /** Calls done once, from any thread, with the next piece; an empty piece ends the body. */
  virtual void next(std::function<void(std::string)> done) = 0;
  /** A stream without end (pushed events): proxies are asked not to hold it back. */
  virtual bool live() const { return false; }
};

struct httpAnswer;

/** Makes an answer with work that blocks; run on pool, never on the event loop. */
using deferredAnswer = std::function<httpAnswer(workPool& pool)>;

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
  /** Set when the body comes from stream instead (no Content-Length; HEAD sends none of it). */
  std::shared_ptr<bodySource> stream;
  /**
   * Set when the answer is still to be made (a history read): the service runs it off the event
   * loop, under its cap on such answers, and sends what it returns in place of this one.
   */
  deferredAnswer deferred;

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
