// The nearby-address answer of a location request, from the local index or the geocoder.
#pragma once

#include <optional>
#include <string>

namespace roavik {

struct nearbyAddress {
  std::string Label;
  double DistanceMeters = 0;  // metres from the position to the address point
  std::string Attribution;
};

struct addressResult {
  std::string Status;  // "ready", "unavailable", "pending" or "disabled"
  std::optional<nearbyAddress> Address;
};

}  // namespace roavik
