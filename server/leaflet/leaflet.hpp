// Leaflet 1.9.4's distribution files as the build embedded them, served under /leaflet/1.9.4/
// when ROAVIK_MAP_ASSETS=embedded: the same bytes whose integrity hashes the pages carry.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace roavik {

struct leafletFile {
  std::string_view name;   // the path under dist/: "leaflet.js", "images/marker-icon.png"
  std::string_view bytes;  // as the package ships them
};

/** Every embedded file; empty when the build found no Leaflet package. */
std::span<const leafletFile> leafletFiles();

/** The file named by path below /leaflet/1.9.4/, or none. */
std::optional<leafletFile> findLeafletFile(std::string_view name);

/** The Content-Type for a file of leafletFiles. */
std::string_view leafletContentType(std::string_view name);

}  // namespace roavik
