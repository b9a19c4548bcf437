#include "common/json.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/detail/number.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"

namespace roavik::json {

namespace {

// The number text in the shortest scientific form, split into its parts.
struct Shortest {
  bool negative = false;
  char digits[24];  // significant digits, no point
  int count = 0;
  int exponent = 0;  // value = d.ddd × 10^exponent
};

Shortest shortest(double v) {
  std::array<char, 40> buf;
  // Without a precision, scientific to_chars gives the shortest digits that round-trip.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  (void)ec;  // 40 bytes always suffice for a double
  Shortest s;
  const char* p = buf.data();
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') s.digits[s.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool expNegative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  s.exponent = expNegative ? -e : e;
  return s;
}

// Most numbers we write are short decimals (coordinates of up to 9 places, errors of a few).
// When v is the double nearest n / 10^9 for an n of at most 15 digits, those digits are its
// shortest form: decimals of up to 15 significant digits read back as distinct doubles, so no
// other decimal that short names v. This skips to_chars's general search for most of a track.
bool appendShortDecimal(std::string& out, double v, double a) {
  if (!(a >= 1e-6 && a < 1e6)) return false;
  const auto n = static_cast<std::uint64_t>(a * 1e9 + 0.5);
  if (static_cast<double>(n) / 1e9 != a) return false;
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  std::uint64_t frac = n % 1000000000;
  std::uint64_t whole = n / 1000000000;
  if (frac != 0) {
    int places = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --places;
    }
    for (; places > 0; --places, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
    *--p = '.';
  }
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (std::signbit(v)) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
  return true;
}

void appendPlain(std::string& out, const Shortest& s) {
  if (s.negative) out += '-';
  if (s.exponent >= 0) {
    int intDigits = s.exponent + 1;
    if (s.count <= intDigits) {
      out.append(s.digits, static_cast<std::size_t>(s.count));
      out.append(static_cast<std::size_t>(intDigits - s.count), '0');
    } else {
      out.append(s.digits, static_cast<std::size_t>(intDigits));
      out += '.';
      out.append(s.digits + intDigits, static_cast<std::size_t>(s.count - intDigits));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out.append(s.digits, static_cast<std::size_t>(s.count));
  }
}

void appendExponent(std::string& out, const Shortest& s) {
  if (s.negative) out += '-';
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  out += 'e';
  out += s.exponent < 0 ? '-' : '+';
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s.exponent < 0 ? -s.exponent : s.exponent);
  (void)ec;
  out.append(buf, end);
}

// Bytes that the string writer cannot copy as they are.
constexpr std::array<bool, 256> specialBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned cp) {
  static constexpr char hex[] = "0123456789abcdef";
  char e[6] = {'\\',         'u', hex[(cp >> 12) & 0xF], hex[(cp >> 8) & 0xF], hex[(cp >> 4) & 0xF],
               hex[cp & 0xF]};
  out.append(e, sizeof e);
}

double parseOutOfRange(std::string_view number) {
  // from_chars reports both ends of the range alike; strtod tells overflow (HUGE_VAL) from
  // underflow (a tiny or zero value). The C locale keeps '.' the decimal point.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(number);
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? : from_chars alone would take "inf" or "1.".
bool isJSONNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

}  // namespace

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  double a = std::fabs(v);
  if (appendShortDecimal(out, v, a)) return true;
  Shortest s = shortest(v);
  if (a >= 1e-6 && a < 1e21) {
    appendPlain(out, s);
  } else {
    appendExponent(out, s);
  }
  return true;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!specialBytes[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
          break;  // other controls and < > &
      }
      ++i;
    } else {
      char32_t cp = 0;
      std::size_t n = text::decodeUtf8(s, i, cp);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        ++i;
      } else {
        if (cp == 0x2028 || cp == 0x2029) {
          appendUnicodeEscape(out, static_cast<unsigned>(cp));
        } else {
          out.append(s.data() + i, n);
        }
        i += n;
      }
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

std::optional<double> parseDouble(std::string_view number) {
  if (!isJSONNumber(number)) return std::nullopt;
  return detail::parseNumberText(number);
}

std::optional<double> detail::parseNumberText(std::string_view number) {
  double v = 0;
  if (exactDecimal(number.data(), number.data() + number.size(), v)) return v;
  const char* first = number.data();
  const char* last = first + number.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    v = parseOutOfRange(number);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

bool keyEqualsFold(std::string_view key, std::string_view name) {
  return text::equalsFoldASCII(key, name);
}

namespace {

bool numberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// RapidJSON refuses a number as too big only for an exponent of three digits or more, or for
// more than 308 integer digits; texts shorter than "0e100" never qualify.
bool mayBeRefused(std::string_view token) {
  if (token.size() < 5) return false;
  std::size_t i = token[0] == '-' ? 1 : 0;
  const std::size_t first = i;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
  if (i - first > 300) return true;
  const std::size_t e = token.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  i = e + 1;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  return token.size() - i >= 3;
}

}  // namespace

bool refusedNumberInRange(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return false;
  std::size_t end = offset;
  while (end < text.size() && numberByte(text[end])) ++end;
  return parseDouble(text.substr(offset, end - offset)).has_value();
}

void shieldNumbers(std::string& text, NumberTexts& numbers) {
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string, escapes included; an unterminated one ends the text.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && numberByte(text[end])) ++end;
    const std::string_view token(text.data() + i, end - i);
    if (mayBeRefused(token) && parseDouble(token).has_value()) {
      numbers.originals_.emplace_back(ordinal, std::string(token));
      text[i] = '0';
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    }
    ++ordinal;
    i = end;
  }
}

}  // namespace roavik::json
