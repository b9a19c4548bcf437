// The remote reverse geocoder: a small cache of answers from a Nominatim-compatible service,
// filled by one background refresh task and read by map requests without any network wait.
#pragma once

#include "common/error.hpp"
#include "server/addresses/address_result.hpp"

#include <memory>
#include <string>

namespace roavik {

class geocoder;

/**
 * An empty endpoint gives no geocoder (nullptr) and no error; an endpoint that is not an
 * HTTP(S) URL with a host and without credentials, or the public OSM Nominatim host, is refused.
 */
Result<std::shared_ptr<geocoder>> newGeocoder(const std::string& endpoint, const std::string& key);

/** The map request's view at the geocoder's current time; "disabled" when g is null. */
addressResult viewNow(const geocoder* g, double lat, double lon);

}  // namespace roavik
