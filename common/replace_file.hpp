// Replacing a file so that readers see the old contents or the new, never a torn file: write a
// temporary file beside it, flush it to disk, rename it over, flush the directory.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik {

/**
 * Replaces path with contents. The temporary file is made in path's directory from
 * tempTemplate, a mkostemps(3) template ("XXXXXX" followed by a suffix without a further 'X',
 * such as ".addresses-XXXXXX.json"); it is readable by its owner only and removed on every
 * failure. Missing directories are created (0755 before the umask). A failure leaves an existing
 * file as it was; errors read "mkdir DIR: ...", "create temporary file in DIR: ...",
 * "write TEMP: ...", "sync TEMP: ...", "close TEMP: ..." or "rename temporary file to PATH: ...".
 * A failed flush of the directory after the rename is only logged ("sync directory DIR: ..."):
 * the new file is in place by then.
 */
Result<void> replaceFile(const std::string& path, std::string_view contents,
                         std::string_view tempTemplate);

}  // namespace roavik
