// Settings read from the environment: ROAVIK_X holds the value itself, or ROAVIK_X_FILE names a
// file that holds it (as systemd credentials are handed over). Each program declares its
// settings once, in a table of rows; the readers here take a row, and the man page's and the
// README's lists are written from the same rows. Errors name the setting and never carry its
// value, so a secret never reaches a log line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik {

/** How a setting's value reads. */
enum class settingForm {
  flag,         // exactly "0" (off) or "1" (on); unset is off
  wholeNumber,  // a whole number in a range, parsed where it is used
  text,         // any text
  path,         // a file or directory
  choice,       // one fixed word; unset is the behaviour without it
  secretList,   // comma-separated secrets
};

/** One declared setting. */
struct setting {
  std::string_view name;  // "ROAVIK_INGEST_KEY"
  settingForm form;
  std::string_view value;         // the value's shape as documented: "0|1", "PATH", "1-36500"
  std::string_view defaultValue;  // as documented; empty when unset means off
  bool secret;                    // never logged, echoed or shown
  std::string_view help;          // one line
};

/** The most a _FILE form may hold, in bytes; a larger file is a wrong path, not a setting. */
inline constexpr std::size_t MaxSettingFileBytes = 65536;

/**
 * The value of setting name ("ROAVIK_INGEST_KEY"): from the variable itself or from the file that
 * name + "_FILE" names (at most MaxSettingFileBytes), with one trailing line break (LF or CR LF)
 * of the file removed. None when neither is set (an empty variable counts as unset; an empty
 * file is an empty value). Both set, or a file that cannot be read, is an error.
 */
Result<std::optional<std::string>> readSetting(std::string_view name);
/** readSetting of the row's name. */
Result<std::optional<std::string>> readSetting(const setting& s);

/**
 * A flag: false when unset, "0" false, "1" true; anything else (an empty file, "true", "yes")
 * is the error "NAME: want 1 (on) or 0 (off)".
 */
Result<bool> readFlag(const setting& s);

/**
 * The body of a man page's ENVIRONMENT section for rows, in roff: a paragraph on the _FILE form
 * and the exit status, then one tagged paragraph per row.
 */
std::string manEnvironment(std::span<const setting* const> rows);

/** A Markdown table of rows (setting, value, default, help), one line per row. */
std::string markdownSettings(std::span<const setting* const> rows);

}  // namespace roavik
