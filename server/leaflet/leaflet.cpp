/*
 * Finds an embedded file by scanning the list for an exact name match, and picks a content type
 * from the suffix alone, falling back to PNG.
 */
#include "server/leaflet/leaflet.hpp"

namespace roavik {

std::optional<leafletFile> findLeafletFile(std::string_view name) {
  for (const leafletFile& f : leafletFiles()) {
    if (f.name == name) return f;
  }
  return std::nullopt;
}

std::string_view leafletContentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "image/png";
}

}  // namespace roavik
