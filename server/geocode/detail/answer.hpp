// The service's answer read into a cache entry: lat, lon and display_name of a jsonv2 object.
#pragma once

#include <string>

#include "common/error.hpp"
#include "server/geocode/geocoder.hpp"

namespace roavik::detail {

/**
 * The entry for an answer to a query at (queryLat, queryLon); `at` is unset. Errors read
 * "decode geocoder answer: ..." (bad JSON, a field of the wrong type, data after the value) or
 * "no usable address" (coordinates missing or invalid, a blank label).
 */
Result<cachedAddress> decodeAnswer(const std::string& body, double queryLat, double queryLon);

}  // namespace roavik::detail
