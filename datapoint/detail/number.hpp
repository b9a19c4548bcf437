// Number conversion for readers that have already checked the JSON number syntax.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace roavik::json::detail {

/** parseDouble without the syntax check: number must be a JSON number text. */
std::optional<double> parseNumberText(std::string_view number);

/**
 * Clinger's fast path for a JSON number text in [p, end): when its digits form an integer
 * m <= 2^53 and its decimal exponent e lies within ±22, m and 10^|e| are exact doubles and one
 * multiplication or division rounds correctly. That covers the numbers gpsd writes. Returns
 * false, leaving out alone, for every other text; parseNumberText then takes the slow road.
 */
// Eight ASCII digits at p (little-endian load) as their value; false if any byte is no digit.
inline bool eightDigits(const char* p, std::uint64_t& value) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if ((((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
       0x3333333333333333)) {
    return false;
  }
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  value = v;
  return true;
}

inline bool exactDecimal(const char* p, const char* end, double& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* first = p;
  std::uint64_t m = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  long digits = p - first;
  int e = 0;
  if (p != end && *p == '.') {
    const char* frac = ++p;
    std::uint64_t eight = 0;
    if (end - p >= 8 && eightDigits(p, eight)) {
      m = m * 100000000 + eight;
      p += 8;
    }
    for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
    }
    digits += p - frac;
    e = -static_cast<int>(p - frac);
  }
  if (digits > 19) return false;  // m may have wrapped
  if (p != end) {
    if (*p != 'e' && *p != 'E') return false;
    ++p;
    bool expNegative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    int x = 0;
    const char* start = p;
    for (; p != end && static_cast<unsigned>(*p - '0') <= 9 && x < 1000; ++p) {
      x = x * 10 + (*p - '0');
    }
    if (p == start || p != end) return false;
    e += expNegative ? -x : x;
  }
  if (m > (std::uint64_t{1} << 53) || e < -22 || e > 22) return false;
  double v = static_cast<double>(m);
  v = e < 0 ? v / powers[-e] : v * powers[e];
  out = negative ? -v : v;
  return true;
}

}  // namespace roavik::json::detail
