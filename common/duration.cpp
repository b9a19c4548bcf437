#include "common/duration.hpp"

#include <cstdint>
#include <string_view>

namespace roavik {
namespace {

constexpr std::uint64_t int64Limit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) so that it ends just before *end, moving *end back; returns the integer part.
std::uint64_t putFraction(char** end, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) *--*end = digit;
    v /= 10;
  }
  if (print) *--*end = '.';
  return v;
}

// Writes v in decimal so that it ends just before *end, moving *end back.
void putInt(char** end, std::uint64_t v) {
  do {
    *--*end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

void putText(char** end, std::string_view s) {
  for (auto c = s.rbegin(); c != s.rend(); ++c) *--*end = *c;
}

}  // namespace

bool parseDuration(const std::string& text, std::chrono::nanoseconds* out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds{0};
    return true;
  }
  if (s.empty()) return false;
  std::uint64_t d = 0;  // magnitude; 2^63 is allowed only when negative
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return false;
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > int64Limit / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > int64Limit) return false;
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction digits past what 63 bits hold only cost precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (int64Limit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > int64Limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return false;

    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return false;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000'000;
    } else if (u == "s") {
      unit = 1000'000'000;
    } else if (u == "m") {
      unit = 60 * 1000'000'000ull;
    } else if (u == "h") {
      unit = 3600 * 1000'000'000ull;
    } else {
      return false;
    }
    if (v > int64Limit / unit) return false;
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > int64Limit) return false;
    }
    d += v;
    if (d > int64Limit) return false;
  }
  if (neg) {
    *out = std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
    return true;
  }
  if (d > int64Limit - 1) return false;
  *out = std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
  return true;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const auto n = d.count();
  const bool neg = n < 0;
  // Magnitude in unsigned arithmetic, so the most negative value works too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  // Written from the right: the longest form, "-2562047h47m16.854775808s", has 25 bytes.
  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  if (u < 1000'000'000) {
    int prec;
    if (u < 1000) {
      prec = 0;
      putText(&p, "ns");
    } else if (u < 1000'000) {
      prec = 3;
      putText(&p, "\u00b5s");
    } else {
      prec = 6;
      putText(&p, "ms");
    }
    u = putFraction(&p, u, prec);
    putInt(&p, u);
  } else {
    *--p = 's';
    u = putFraction(&p, u, 9);
    putInt(&p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      putInt(&p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        putInt(&p, u);
      }
    }
  }
  if (neg) *--p = '-';
  return std::string(p, end);
}

}  // namespace roavik
