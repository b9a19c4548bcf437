// The service endpoint as the geocoder reads it, the request it builds from it, and the control
// byte test the endpoint rules and the HTTP client share.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik::detail {

struct endpointParts {
  std::string base;      // scheme (lower case), authority and path: no query, no fragment
  std::string rawQuery;  // as written, without the '?'
  std::string hostName;  // decoded, without port or brackets
  bool https = false;
};

/**
 * Splits an endpoint: any control byte, a scheme other than http(s), credentials or a missing
 * host give "geocoder URL must be an HTTP(S) endpoint without embedded credentials".
 */
Result<endpointParts> parseEndpoint(std::string_view text);

/** The service request for (lat, lon) from a parsed endpoint; see lookupURL. */
std::string requestURL(const endpointParts& parts, double lat, double lon);

/** localhost, a name under .localhost, ::1 or 127.0.0.0/8. */
bool loopbackHost(std::string_view host);

/** Whether s holds a byte below 0x20 or 0x7f. */
bool hasControlByte(std::string_view s);

}  // namespace roavik::detail
