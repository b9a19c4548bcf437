// Number conversion for readers that have already checked the JSON number syntax: Clinger's
// fast path for the short numbers gpsd writes, and an exact conversion for longer digits.
//
// The exact conversion of a JSON number text whose digits fit 64 bits, the form of the
// full-precision coordinates in address files. Integer arithmetic only: the digits m and the
// decimal exponent e give m * 10^e = m * 5^e * 2^e. For e < 0 a multiplication by a rounded-up
// reciprocal of 5^-e settles the rounding nearly always; the rare close call is divided out.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace roavik::json::detail {

/** parseDouble without the syntax check: number must be a JSON number text. */
std::optional<double> parseNumberText(std::string_view number);

/**
 * Adds the exponent part that [p, end) holds ("e", "E", an optional sign, digits) to e; an
 * empty range adds nothing. False for anything else, and for exponents of 1000 and beyond,
 * which the fast conversions leave to the general one.
 */
inline bool addExponent(const char* p, const char* end, int& e) {
  if (p == end) return true;
  if (*p != 'e' && *p != 'E') return false;
  ++p;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  int x = 0;
  const char* start = p;
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9 && x < 1000; ++p) {
    x = x * 10 + (*p - '0');
  }
  if (p == start || p != end) return false;
  e += negative ? -x : x;
  return true;
}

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
  if (!addExponent(p, end, e)) return false;
  if (m > (std::uint64_t{1} << 53) || e < -22 || e > 22) return false;
  double v = static_cast<double>(m);
  v = e < 0 ? v / powers[-e] : v * powers[e];
  out = negative ? -v : v;
  return true;
}

__extension__ using uint128 = unsigned __int128;

// mant * 2^e2 as a double, for mant in [2^52, 2^53]; false when it is no normal double.
inline bool assemble(std::uint64_t mant, int e2, bool negative, double& out) {
  if (mant == std::uint64_t{1} << 53) {
    mant >>= 1;
    ++e2;
  }
  const int biased = e2 + 52 + 1023;
  if (biased < 1 || biased > 2046) return false;
  const std::uint64_t word = (negative ? std::uint64_t{1} << 63 : 0) |
                             static_cast<std::uint64_t>(biased) << 52 |
                             (mant & ((std::uint64_t{1} << 52) - 1));
  out = std::bit_cast<double>(word);
  return true;
}

// The rounded double of (q + f) * 2^e2 where 0 <= f < 1 and f > 0 exactly when sticky; q > 0
// and, with sticky, above 2^53.
inline bool roundBinary(uint128 q, bool sticky, int e2, bool negative, double& out) {
  const auto high = static_cast<std::uint64_t>(q >> 64);
  const int bits = high != 0 ? 128 - std::countl_zero(high)
                             : 64 - std::countl_zero(static_cast<std::uint64_t>(q));
  if (bits <= 53) {
    if (sticky) return false;
    return assemble(static_cast<std::uint64_t>(q) << (53 - bits), e2 - (53 - bits), negative, out);
  }
  const int sh = bits - 53;
  std::uint64_t mant = static_cast<std::uint64_t>(q >> sh);
  const uint128 rest = q & ((static_cast<uint128>(1) << sh) - 1);
  const uint128 half = static_cast<uint128>(1) << (sh - 1);
  if (rest > half || (rest == half && (sticky || (mant & 1) != 0))) ++mant;
  return assemble(mant, e2 + sh, negative, out);
}

inline constexpr auto powersOfFive = [] {
  struct table {
    std::uint64_t v[28];
    constexpr std::uint64_t operator[](int i) const { return v[i]; }
  } t{};
  t.v[0] = 1;
  for (int i = 1; i < 28; ++i) t.v[i] = t.v[i - 1] * 5;  // 5^27 < 2^63
  return t;
}();

inline constexpr std::uint64_t powersOfTen[20] = {1,
                                                  10,
                                                  100,
                                                  1000,
                                                  10000,
                                                  100000,
                                                  1000000,
                                                  10000000,
                                                  100000000,
                                                  1000000000,
                                                  10000000000,
                                                  100000000000,
                                                  1000000000000,
                                                  10000000000000,
                                                  100000000000000,
                                                  1000000000000000,
                                                  10000000000000000,
                                                  100000000000000000,
                                                  1000000000000000000,
                                                  10000000000000000000u};

inline constexpr int bitLength(std::uint64_t v) { return 64 - std::countl_zero(v); }

// ceil(2^(63 + bitLength(5^q)) / 5^q), in [2^63, 2^64): multiplying by it stands in for a
// division by 5^q, high by less than the other factor.
inline constexpr auto reciprocalsOfFive = [] {
  struct table {
    std::uint64_t v[28];
    constexpr std::uint64_t operator[](int i) const { return v[i]; }
  } t{};
  for (int q = 1; q < 28; ++q) {
    const std::uint64_t d = powersOfFive[q];
    const uint128 n = static_cast<uint128>(1) << (63 + bitLength(d));
    t.v[q] = static_cast<std::uint64_t>(n / d + (n % d != 0));
  }
  return t;
}();

/**
 * Converts the JSON number text [p, end) exactly, as strtod would in round-to-nearest. Returns
 * false, leaving out alone, for what it does not cover: digits beyond 2^64 as an integer, a
 * decimal exponent beyond -27..19 after the digits, or a result outside the normal doubles.
 */
inline bool decimalToDouble(const char* p, const char* end, double& out) {
  const char* const text = p;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int e = 0;
  // Digits are taken while m cannot wrap; 19 always fit.
  constexpr std::uint64_t maxBeforeDigit = (UINT64_MAX - 9) / 10;
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
    if (m > maxBeforeDigit) return false;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p != end && *p == '.') {
    ++p;
    std::uint64_t eight = 0;
    while (end - p >= 8 && m < 100000000000 && eightDigits(p, eight)) {
      m = m * 100000000 + eight;
      p += 8;
      e -= 8;
    }
    // The last few digits at once: the eight bytes that end the text, those already taken
    // turned into '0'. Any exponent makes that fail; the loop below then takes the digits.
    const auto r = end - p;
    if (r > 0 && r < 8 && end - text >= 8 && m < powersOfTen[19 - r]) {
      std::uint64_t v;
      std::memcpy(&v, end - 8, 8);
      const std::uint64_t taken = (std::uint64_t{1} << (8 * (8 - r))) - 1;
      v = (v & ~taken) | (0x3030303030303030 & taken);
      char bytes[8];
      std::memcpy(bytes, &v, 8);
      if (eightDigits(bytes, eight)) {
        m = m * powersOfTen[r] + eight;
        e -= static_cast<int>(r);
        p = end;
      }
    }
    for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      if (m > maxBeforeDigit) return false;
      m = m * 10 + static_cast<unsigned>(*p - '0');
      --e;
    }
  }
  if (!addExponent(p, end, e)) return false;
  if (m == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  if (e < -27 || e > 19) return false;
  const std::uint64_t five = powersOfFive[e < 0 ? -e : e];
  if (e >= 0) return roundBinary(static_cast<uint128>(m) * five, false, e, negative, out);
  // m / 5^q, scaled by powers of two: with m's top bit set, the product with the reciprocal
  // has 127 or 128 bits and exceeds the exact quotient by less than 2^64. The rounding is
  // decided unless that margin reaches across the halfway point or the rounding unit.
  const int q = -e;
  const int lm = bitLength(m);
  const uint128 product = static_cast<uint128>(m << (64 - lm)) * reciprocalsOfFive[q];
  const int sh = 128 - std::countl_zero(static_cast<std::uint64_t>(product >> 64)) - 53;
  const uint128 rest = product & ((static_cast<uint128>(1) << sh) - 1);
  const uint128 half = static_cast<uint128>(1) << (sh - 1);
  const uint128 margin = static_cast<uint128>(1) << 64;
  // Whether to round up is a coin toss per number: no branch on it.
  const bool closeCall = (rest < margin) | (rest - half < margin);
  if (!closeCall) {
    const auto mant = static_cast<std::uint64_t>(product >> sh) + (rest >= half);
    return assemble(mant, sh - (63 + bitLength(five)) - q - (64 - lm), negative, out);
  }
  // Too close to call: divide. m * 2^s / 5^q has 63 or 64 bits, so its high word stays below
  // the divisor.
  const int s = 63 + bitLength(five) - lm;
  const uint128 n = static_cast<uint128>(m) << s;
  return roundBinary(n / five, n % five != 0, e - s, negative, out);
}

}  // namespace roavik::json::detail
