// The live map pages as the build embedded them: the default page, the bytes of
// server/page/index.html, and the extended page made from it at build time. The extended page
// holds the marks {{vehicle}} (HTML text) and {{settings}} (a JSON object) for the hub to fill.
#pragma once

#include <string_view>

namespace roavik {

/** The live map page. */
std::string_view page();

/** The extended page, loading the map library from its usual public address. */
std::string_view extendedPage();

/** The extended page, loading the map library from the hub's own /leaflet/1.9.4/ routes. */
std::string_view extendedEmbeddedPage();

}  // namespace roavik
