// Settings read from the environment: ROAVIK_X holds the value itself, or ROAVIK_X_FILE names a
// file that holds it (as systemd credentials are handed over). Errors name the setting and never
// carry its value, so a secret never reaches a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik {

/**
 * The value of setting name ("ROAVIK_INGEST_KEY"): from the variable itself or from the file that
 * name + "_FILE" names, with one trailing line break (LF or CR LF) of the file removed. None when
 * neither is set (an empty variable counts as unset). Both set, or a file that cannot be read, is
 * an error.
 */
Result<std::optional<std::string>> readSetting(std::string_view name);

}  // namespace roavik
