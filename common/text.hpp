// Text tools both programs share: UTF-8 decoding, Go-style %q quoting, Unicode white space,
// ASCII case folding, percent-decoding and writing a whole buffer to a descriptor. Plain
// functions on byte strings; nothing allocates except where a new string is returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik::text {

/**
 * Decodes the UTF-8 sequence that starts at s[i] into cp and returns its length (1 to 4), or 0
 * when the byte there starts no valid sequence: a stray continuation byte, a truncated
 * sequence, an overlong form, a surrogate or a value past U+10FFFF.
 *
 * @pre @code i < s.size() @endcode
 */
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

/**
 * Whether cp is graphic: a letter, mark, number, punctuation or symbol (Unicode general
 * categories L, M, N, P, S) or the ASCII blank U+0020. Everything else (controls, format
 * characters, separators, surrogates, private use, unassigned) is not.
 */
bool graphic(char32_t cp) noexcept;

/**
 * Go's %q form: s in double quotes, '"' and '\\' backslash-escaped, \a \b \f \n \r \t \v for
 * those controls, every other code point that is not graphic as \xhh (below U+0080), \uhhhh or
 * \Uhhhhhhhh (lower-case hex), each byte that is not valid UTF-8 as \xhh; graphic code points
 * are kept as their UTF-8 bytes.
 */
std::string quote(std::string_view s);

/** The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
 * U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. */
bool isSpace(char32_t cp) noexcept;

/** s without leading and trailing white space. Bytes that are not valid UTF-8 count as text. */
std::string_view trimSpace(std::string_view s) noexcept;

/** Whether s holds nothing but white space (true for the empty text). */
bool blank(std::string_view s) noexcept;

/** 'A'..'Z' to 'a'..'z'; every other byte unchanged. */
constexpr char lowerASCII(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/** s with 'A'..'Z' lowered. */
std::string lowerASCII(std::string_view s);

/** a and b equal when ASCII letters are compared without case; other bytes must match. */
bool equalsFoldASCII(std::string_view a, std::string_view b) noexcept;

/** The value of a hex digit (0-9, a-f, A-F), or -1 for any other byte. */
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/** What a '+' means to percentDecode: itself (paths) or a blank (query components). */
enum class Plus { keep, blank };

/**
 * s with each "%hh" replaced by the byte it names; none when a '%' is not followed by two hex
 * digits. The decoded bytes may be anything, NUL and invalid UTF-8 included.
 */
std::optional<std::string> percentDecode(std::string_view s, Plus plus = Plus::keep);

/**
 * Writes all of bytes to fd, retrying after EINTR and after partial writes (at most 1 GiB per
 * call, which Linux always accepts). The error is strerror(errno) with errno as its cause, or
 * "short write" when the descriptor takes nothing; callers add what they were writing.
 */
Result<void> writeAll(int fd, std::string_view bytes);

}  // namespace roavik::text
