/*
 * Checks the text functions against tables of edge cases and, for decoding and white space,
 * against the whole code point range. The exhaustive tests encode each code point with the local
 * utf8 helper and feed the bytes back, so that helper must stay independent of the decoder it
 * checks. Table rows run under SCOPED_TRACE, which names the failing row. The write tests use a
 * real pipe and an invalid descriptor, so they exercise actual system calls.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace roavik::text {
namespace {

// Encodes without checking its input: a surrogate would come out as three bytes that decodeUtf8
// refuses, so callers skip that range. U+20AC becomes E2 82 AC, from the top 4 bits (2), the
// middle 6 (0x02) and the low 6 (0x2C).
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(DecodeUtf8, Table) {
  struct Row {
    std::string_view name;
    std::string_view in;
    std::size_t len;
    char32_t cp;
  };
  // The valid rows sit at the first and last code point of a length or beside the surrogate gap,
  // and most invalid ones lie just across such a limit. NUL needs an explicit length, because a
  // view made from the bare literal would be empty.
  const Row rows[] = {
      {"ascii", "A", 1, 'A'},
      {"NUL", std::string_view("\0", 1), 1, 0},
      {"two bytes lowest", "\xC2\x80", 2, 0x80},
      {"two bytes highest", "\xDF\xBF", 2, 0x7FF},
      {"three bytes lowest", "\xE0\xA0\x80", 3, 0x800},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"first after surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"four bytes lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"continuation byte alone", "\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"truncated", "\xE2\x82", 0, 0},
      {"second byte no continuation", "\xC3(", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(row.in, 0, cp), row.len);
    // The decoder leaves cp unwritten when it returns 0, so its value means nothing for the
    // invalid rows.
    if (row.len != 0) {
      EXPECT_EQ(cp, row.cp);
    }
  }
  // The index form reads inside a longer text and never past its end.
  char32_t cp = 0;
  EXPECT_EQ(decodeUtf8("a\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  // The view ends after C3 although the literal goes on with A9. A decoder that ignored the view's
  // size would find a valid pair and return 2.
  EXPECT_EQ(decodeUtf8(std::string_view("a\xC3\xA9", 2), 1, cp), 0u);
}

TEST(DecodeUtf8, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    char32_t cp = 0;
    // ASSERT ends the test at the first mismatch; EXPECT could print more than a million failures.
    ASSERT_EQ(decodeUtf8(s, 0, cp), s.size()) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(cp, c);
  }
}

TEST(Graphic, Categories) {
  struct Row {
    char32_t cp;
    bool want;
    std::string_view why;
  };
  // Neighbouring rows such as U+0377 and U+0378, or U+2A6DF and U+2A6E0, catch a range whose end
  // is off by one. The unassigned rows hold only while the table's Unicode version assigns nothing
  // there.
  const Row rows[] = {
      {0x20, true, "ASCII blank"},
      {0x7E, true, "tilde"},
      {0x7F, false, "DEL"},
      {0x1F, false, "control"},
      {0xA0, false, "no-break space (Zs)"},
      {0xAD, false, "soft hyphen (Cf)"},
      {0xE9, true, "letter"},
      {0x300, true, "combining mark"},
      {0x377, true, "last before the unassigned U+0378"},
      {0x378, false, "unassigned"},
      {0x600, false, "Arabic number sign (Cf)"},
      {0x2028, false, "line separator (Zl)"},
      {0x3000, false, "ideographic space (Zs)"},
      {0x20AC, true, "euro sign (Sc)"},
      {0xE000, false, "private use"},
      {0xFFFD, true, "replacement character"},
      {0xFFFE, false, "noncharacter"},
      {0x110BD, false, "Kaithi number sign (Cf)"},
      {0x1F600, true, "emoji (So)"},
      {0x20000, true, "CJK extension B, given as a First/Last range"},
      {0x2A6DF, true, "last of CJK extension B"},
      {0x2A6E0, false, "after CJK extension B"},
      {0xE0001, false, "language tag (Cf)"},
      {0xE0100, true, "variation selector (Mn)"},
      {0x10FFFF, false, "last code point"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(graphic(row.cp), row.want);
  }
}

TEST(Quote, Categories) {
  struct Row {
    std::string_view in;
    std::string_view want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"/dev/ttyUSB0", R"("/dev/ttyUSB0")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"h\u00e9llo \u65e5\u672c \U0001F600", "\"h\u00e9llo \u65e5\u672c \U0001F600\""},
      {"\u0085\u00a0\u00ad\u200b\u2028\ufeff", R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\u0600", R"("\u0600")"},
      {"\U000110BD", R"("\U000110bd")"},
      {"\u0378", R"("\u0378")"},
      {"\U000F0000\U000E0001", R"("\U000f0000\U000e0001")"},
      {"\uE000\U0010FFFF", R"("\ue000\U0010ffff")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(quote(row.in), row.want);
  }
}

TEST(Quote, GoForms) {
  struct Row {
    std::string in;
    const char* want;
  };
  // Malformed sequences are escaped byte by byte: C0 starts nothing and gives \xc0, then 80 stands
  // alone and gives \x80. A truncated E2 82 likewise gives two escapes, not one.
  const Row rows[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\u00e9llo \u00b5s \u65e5\u672c \U0001F600",
       "\"h\u00e9llo \u00b5s \u65e5\u672c \U0001F600\""},
      {"\u0085\u00a0\u00ad\u200b\u2028\ufeff", R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\U000F0000\U000E0001", R"("\U000f0000\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(quote(row.in), row.want);
  }
}

TEST(Space, ExactlyTheWhiteSpaceProperty) {
  // Must stay in ascending order without duplicates, because the loop below compares each code
  // point with just the next entry.
  const std::array<char32_t, 25> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                           0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t next = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool want = next < spaces.size() && spaces[next] == c;
    if (want) ++next;
    ASSERT_EQ(isSpace(c), want) << std::hex << static_cast<unsigned>(c);
    // isSpace takes surrogates as plain numbers, but they have no valid UTF-8 form, so the
    // trimming check leaves them out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Trimming agrees with the property for every character at either end.
    const std::string s = utf8(c);
    // The x in the middle stops both trimming loops, so a space has to vanish from each side
    // separately. Non-ASCII characters put bytes from 0x80 up at both ends and so get past
    // trimSpace's early return.
    ASSERT_EQ(trimSpace(s + "x" + s), want ? std::string("x") : s + "x" + s)
        << static_cast<unsigned>(c);
  }
  // Fails if an entry was never reached, for instance because it is out of order.
  EXPECT_EQ(next, spaces.size());
}

TEST(Space, TrimAndBlank) {
  struct Row {
    std::string_view in;
    std::string_view trimmed;
    bool blank;
  };
  // In the last row E2 is a lead byte without its sequence, yet the C2 A0 after it is a whole
  // no-break space: the suffix is trimmed and E2 stays. The blank column must be true exactly
  // where the trimmed text is empty.
  const Row rows[] = {
      {"", "", true},
      {"Oak", "Oak", false},
      {" \t\n Oak Street \r\v\f", "Oak Street", false},
      {"\u00a0\u3000Oak\u2029\u202f", "Oak", false},
      {" \u2003\u0085 ", "", true},
      {"\u200b", "\u200b", false},  // zero width space is a format character, not space
      {"\xff ", "\xff", false},     // invalid bytes are text
      {"\xE2\x80", "\xE2\x80", false},
      {"\xC0\xA0", "\xC0\xA0", false},  // an overlong blank is no character
      {"\xE2\xC2\xA0", "\xE2", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(trimSpace(row.in), row.trimmed);
    EXPECT_EQ(blank(row.in), row.blank);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct row {
    std::string_view in, want;
  };
  // A lone A0 is only the second byte of U+00A0 and a lone C2 only its first, so neither may be
  // trimmed.
  const row rows[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u3000", "x"},
      {"\u2000\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx", "\u200bx"},      // zero width space is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},  // invalid bytes are text
      {"   ", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trimSpace(r.in), r.want);
  }
}

TEST(FoldASCII, Table) {
  EXPECT_EQ(lowerASCII("Location: HTTP://X.Y/\xC3\x89"), "location: http://x.y/\xC3\x89");
  struct Row {
    std::string_view a, b;
    bool want;
  };
  // "@" and "`", like "[" and "{", differ only in bit 0x20, just as the two cases of a letter do,
  // so folding by that bit alone would fail here. The last row is the Kelvin sign, which full
  // Unicode folding would match with K.
  const Row rows[] = {
      {"UTF-8", "utf-8", true},        {"Lat", "lat", true}, {"lat", "lat", true},
      {"lat", "lats", false},          {"@", "`", false},    {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false}, {"", "", true},       {"K", "\xE2\x84\xAA", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
    EXPECT_EQ(equalsFoldASCII(row.a, row.b), row.want);
  }
}

TEST(PercentDecode, Table) {
  // An int counter can reach 256 and end the loop; an unsigned char would wrap to 0. Where char is
  // signed, bytes from 128 up turn negative and match no digit range.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (ch >= '0' && ch <= '9') want = c - '0';
    if (ch >= 'a' && ch <= 'f') want = c - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hexValue(ch), want) << c;
  }
  struct Row {
    std::string_view in;
    Plus plus;
    std::optional<std::string> want;
  };
  // "a+b%2B" shows that only a literal plus becomes a blank, while an encoded one stays a plus. In
  // "%%41" the first percent sign is followed by another, which is no hex digit, so the whole text
  // is refused.
  const Row rows[] = {
      {"/location", Plus::keep, "/location"},
      {"/a%20b%2Fc", Plus::keep, "/a b/c"},
      {"%e2%82%ac", Plus::keep, "\u20ac"},
      {"a+b", Plus::keep, "a+b"},
      {"a+b%2B", Plus::blank, "a b+"},
      {"%00", Plus::keep, std::string("\0", 1)},
      {"%ff", Plus::keep, "\xff"},
      {"%", Plus::keep, std::nullopt},
      {"%4", Plus::keep, std::nullopt},
      {"a%4", Plus::blank, std::nullopt},
      {"%4g", Plus::keep, std::nullopt},
      {"%g4", Plus::keep, std::nullopt},
      {"%%41", Plus::keep, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(percentDecode(row.in, row.plus), row.want);
  }
}

TEST(WriteAll, WholeBufferThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than a pipe holds at once is fine as long as a reader drains it; this stays below.
  const std::string text(40000, 'x');
  ASSERT_TRUE(writeAll(fds[1], text).has_value());
  // The read loop ends when read returns 0, which happens only once the write end is closed;
  // otherwise it would block after the last byte.
  close(fds[1]);
  std::string got;
  char buf[4096];
  // The buffer is smaller than the text, so 40000 bytes need at least ten reads, and each may
  // return fewer bytes than asked.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(got, text);
  EXPECT_TRUE(writeAll(-1, "").has_value());  // nothing to write touches nothing
}

TEST(WriteAll, ErrorCarriesErrno) {
  const auto r = writeAll(-1, "x");
  ASSERT_FALSE(r.has_value());
  // The wording comes from the C library's strerror, so this line depends on the platform and
  // locale.
  EXPECT_EQ(r.error().what(), "Bad file descriptor");
  // error_code equality compares category as well as value, so the same number in the system
  // category would fail.
  EXPECT_EQ(r.error().cause(), std::error_code(EBADF, std::generic_category()));
}

}  // namespace
}  // namespace roavik::text
