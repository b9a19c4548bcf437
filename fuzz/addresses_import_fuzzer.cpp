// The OSM XML import on arbitrary bytes: it returns points or an error, never crashes, and every
// point it returns is usable (a valid coordinate and a label that is not blank).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addresses/osm_import.hpp"
#include "server/geo/coordinate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto points = roavik::importAddresses(doc);
  if (!points) {
    if (points.error().what().empty()) std::abort();
    return 0;
  }
  if (points->empty()) std::abort();
  for (const auto& p : *points) {
    if (!roavik::validCoordinate(p.Lat, p.Lon) || p.Label.empty()) std::abort();
  }
  return 0;
}
