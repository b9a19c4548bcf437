/*
 * Turns the text of an XML attribute into an integer or a double, or into no value when the text
 * isn't exactly one number. Both parsers trim white space, take the sign off themselves and
 * require std::from_chars to consume what is left to its last byte. Floating-point text is checked
 * against a strict grammar first, and only a result outside the range of double goes on to strtod.
 */
#include "server/addresses/detail/osm_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "common/text.hpp"

namespace roavik::detail {
namespace {

// Folds only the ASCII letters of a and compares bytewise, so lower must already be in lower case;
// the locale plays no part.
bool equalsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits with at most one point and at least one digit, then an optional exponent: the only
// texts handed to from_chars, so its own extensions never slip through.
bool wellFormed(std::string_view s, bool hex) {
  std::size_t i = 0, digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (hex ? isHexDigit(s[i]) : isDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its p exponent
  const char e = s[i];
  if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return false;
  if (++i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Rejects an exponent without digits, such as "1e" or "1e+".
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parseOsmInt(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (s.empty()) return 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Needs a digit straight after the sign, so "-" and "+-1" end here.
  if (s.empty() || !isDigit(s[0])) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is accepted after a minus sign
    // and returned as the minimum directly, because that magnitude doesn't fit a positive int64_t
    // to negate.
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseOsmFloat(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (s.empty()) return 0.0;
  // Keeps the sign and any 0x prefix, which strtod needs below and from_chars must not see.
  const std::string_view whole = s;
  bool negative = false;
  bool sign = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (equalsFold(s, "inf") || equalsFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A signed nan falls through to wellFormed, which finds no digit and rejects it.
  if (!sign && equalsFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (!wellFormed(s, hex)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small reads as the nearest subnormal or zero, as strtod gives it.
    const std::string copy(whole);
    // 1e400 gives infinity here and is refused; 1e-400 gives 0 and is kept.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Negating after parsing keeps the sign of zero, so "-0" gives -0.0.
  return negative ? -v : v;
}

}  // namespace roavik::detail
