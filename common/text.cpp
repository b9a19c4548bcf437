/*
 * Holds a strict UTF-8 decoder and builds quoting and white-space trimming on it, while ASCII
 * folding, percent-decoding and descriptor writes work on plain bytes. Quoting and trimming step
 * through text by the length decodeUtf8 returns and treat 0 as one or more raw bytes, so malformed
 * input is kept or escaped and never dropped. Code points from U+0080 up are classed by binary
 * search in range tables. The functions share no mutable state, so they may be called in any
 * order.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "common/detail/unicode_tables.hpp"

namespace roavik::text {
namespace {

// Works only while the table is sorted and its ranges don't overlap. With ranges 10-20 and 30-40,
// 25 lands on 30-40 and fails the first <= cp test, and 45 lands on the end.
template <std::size_t N>
bool inRanges(const detail::CodeRange (&ranges)[N], char32_t cp) noexcept {
  // The first range that ends at or after cp is the only one that can hold it.
  const auto* r =
      std::lower_bound(std::begin(ranges), std::end(ranges), cp,
                       [](const detail::CodeRange& a, char32_t c) { return a.last < c; });
  return r != std::end(ranges) && r->first <= cp;
}

// Length of the white-space character that s starts with, or 0.
std::size_t leadingSpace(std::string_view s) noexcept {
  if (s.empty()) return 0;
  char32_t cp = 0;
  const std::size_t n = decodeUtf8(s, 0, cp);
  return n != 0 && isSpace(cp) ? n : 0;
}

// Every space character is one short sequence whose first byte is never a continuation byte,
// so a suffix that decodes whole as a space is the last character.
std::size_t trailingSpace(std::string_view s) noexcept {
  // The length must match exactly: for " x" the two-byte suffix starts with a one-byte blank, and
  // accepting that would cut off the x. Three bytes suffice because the highest space, U+3000,
  // takes three.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
  const std::size_t left = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of s fails
  // without reading past it.
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  // C0 and C1 could only start overlong forms, so they fall through to the final return 0. C3 A9
  // gives 0x03 << 6 | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F));
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c0 == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c0 == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    cp = static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    cp = static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                               (b(3) & 0x3F));
    return 4;
  }
  return 0;
}

bool graphic(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return inRanges(detail::graphicRanges, cp);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = decodeUtf8(s, i, c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // From here i is past the sequence, which is why the graphic branch copies from i - n. Each
    // continue in the switch resumes the for loop; without it a quote or backslash, being graphic,
    // would be appended a second time.
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (graphic(c)) {
      out.append(s.substr(i - n, n));
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

bool isSpace(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return inRanges(detail::whiteSpaceRanges, cp);
}

std::string_view trimSpace(std::string_view s) noexcept {
  // Most text has neither end in white space: plain ASCII letters or digits at both ends.
  if (!s.empty()) {
    // Bytes from 0x80 up must take the slow path, since they may belong to a multi-byte space.
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return s;
  }
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool blank(std::string_view s) noexcept {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  return s.empty();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalsFoldASCII(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::optional<std::string> percentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus == Plus::blank) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // For "%4", i + 2 is 2 and equals the size, so the second digit is missing; "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // The loop's own ++i skips the third byte. Output is not scanned again, so "%2541" yields
    // "%41".
    i += 2;
  }
  return out;
}

Result<void> writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // One write moves at most about 2 GiB on Linux.
    const ssize_t n = ::write(fd, p, std::min<std::size_t>(left, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("", errno);
    // Without this exit a descriptor that accepts nothing would keep the loop running forever. On
    // any error, bytes from earlier rounds are already written.
    if (n == 0) return Error("short write");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace roavik::text
