// The live map pages, the bytes of server/page/index.html and trail.html as the build embedded
// them.
#pragma once

#include <string_view>

namespace roavik {

/** The live map page. */
std::string_view page();

/** The same page with the stored trail of the last hour, served while history is stored. */
std::string_view trailPage();

}  // namespace roavik
