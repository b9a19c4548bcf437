// The live map page, the bytes of server/page/index.html as the build embedded them.
#pragma once

#include <string_view>

namespace roavik {

std::string_view page();

}  // namespace roavik
