// JSON number and string forms shared by every writer of the system (the record, the location
// document, the address file), and the number checks shared by every reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roavik::json {

/**
 * Appends the shortest text that reads back as exactly v: plain notation for 0 and for
 * magnitudes in [1e-6, 1e21), exponent notation ("1e+21", "1.5e-7") otherwise; -0 as "-0".
 * Returns false (appending nothing) for NaN and infinities.
 */
bool appendNumber(std::string& out, double v);

/**
 * Appends s as a JSON string in double quotes: '"' and '\\' escaped, control characters
 * escaped, '<' '>' '&' U+2028 U+2029 as \u escapes, invalid UTF-8 replaced by U+FFFD.
 */
void appendString(std::string& out, std::string_view s);

/** A JSON number text to a double; none when it lies beyond a double's range (1e400). */
std::optional<double> parseDouble(std::string_view number);

/** Key match for records: exact first, then ASCII case-insensitive. */
bool keyEqualsFold(std::string_view key, std::string_view name);

}  // namespace roavik::json
