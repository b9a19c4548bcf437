#include "server/addresses/osm_import.hpp"

namespace roavik {

std::string addressLabel(std::span<const osmTag>) { return {}; }

Result<std::vector<addressPoint>> importAddresses(int) {
  return Error("no usable node/way addresses found in OSM XML");
}

Result<std::int64_t> buildAddresses(const std::string&, const std::string&) {
  return Error("OSM import is not built yet");
}

}  // namespace roavik
