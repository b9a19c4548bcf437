#include "server/geocode/geocoder.hpp"

namespace roavik {

class geocoder {};

// Placeholder until the geocoder lands: every endpoint means no geocoder.
Result<std::shared_ptr<geocoder>> newGeocoder(const std::string&, const std::string&) {
  return std::shared_ptr<geocoder>();
}

addressResult viewNow(const geocoder*, double, double) { return {"disabled", std::nullopt}; }

}  // namespace roavik
