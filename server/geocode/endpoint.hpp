// The geocoder's requests: the URL it asks the service, and the rule for the bearer key along
// a redirect chain.
#pragma once

#include <string>

#include "common/error.hpp"

namespace roavik {

/**
 * The service request for (lat, lon): the endpoint's query pairs that parse, with lat, lon,
 * format, zoom and addressdetails set, keys in byte order, a blank as "+". Fails only for an
 * endpoint that newGeocoder would refuse.
 */
Result<std::string> lookupURL(const std::string& endpoint, double lat, double lon);

/**
 * Whether the bearer key goes with each request of a redirect chain: only to the first host or
 * its subdomains (any port); never in the clear once the chain has used https; once held back,
 * never again on that chain. Schemes and hosts in lower case, IPv6 hosts in brackets.
 */
class keyForwarding {
 public:
  keyForwarding(bool haveKey, std::string firstScheme, std::string firstHost);
  /** Moves to the next hop; returns whether its request carries the key. */
  bool next(const std::string& scheme, const std::string& host);
  bool sending() const { return sending_; }

 private:
  std::string firstHost_;
  bool secure_;
  bool sending_;
};

}  // namespace roavik
