/*
 * Tests the JSON number and string code with fixed tables and with random runs judged against
 * to_chars, from_chars and strtod. Numbers are written by appendNumber and read back, and results
 * are mostly compared by their bits, because == would take -0 for 0. The shielding tests rewrite a
 * text and then play the part of the parser's handler, asking NumberTexts for the original of each
 * number in order. The last group checks the fast decimal conversion, which may decline a text but
 * must match strtod when it answers. The generators have fixed seeds, so a failing run can be
 * repeated.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/detail/number.hpp"
#include "common/json_reader.hpp"

namespace roavik::json {
namespace {

// For finite values only: a refusal by appendNumber fails the calling test and yields an empty
// string.
std::string number(double v) {
  std::string out;
  EXPECT_TRUE(appendNumber(out, v));
  return out;
}

TEST(AppendNumber, Forms) {
  struct Row {
    double in;
    const char* want;
  };
  // The rows crowd around the two places where the notation changes, 1e-6 and 1e21. The double
  // just below 1e21 has 16 significant digits and exponent 20, so plain notation needs 21 places
  // and pads with five zeros.
  const Row rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {31.4, "31.4"},
      {-89.7, "-89.7"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.00000015, "1.5e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {123456789012345678.0, "123456789012345680"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.5, "1.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1.25e300, "1.25e+300"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {4294967296.0, "4294967296"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(number(r.in), r.want);
  }
}

TEST(AppendNumber, RefusesNaNAndInfinity) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The initial "x" shows that a refused value leaves earlier output untouched, not merely that
    // nothing visible was added.
    std::string out = "x";
    EXPECT_FALSE(appendNumber(out, v));
    EXPECT_EQ(out, "x");
  }
}

// Short decimals (coordinates, errors, speeds as devices send them) take their own path: their
// text must be the one the general shortest search gives.
TEST(AppendNumber, ShortDecimalsAsTheGeneralForm) {
  // The significant digits of a number's text: no sign, point, exponent or padding zeros.
  auto significant = [](std::string_view t) {
    // Reduces both notations to the same digits: "0.0012" and "1.2e-03" each become "12". The
    // exponent is cut off first, as its digits would otherwise be counted in.
    std::string d;
    for (char c : t.substr(0, t.find('e'))) {
      if (c >= '0' && c <= '9') d += c;
    }
    // With nothing but zeros the search returns npos; min turns that into the length, so the whole
    // string is erased.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300000; ++i) {
    const int places = static_cast<int>(rng() % 12);  // past 9, the general path answers
    // Whole parts run from -1000000 to 999999, which keeps nearly all values inside the short
    // path's limit of 1e6.
    const auto whole = static_cast<std::int64_t>(rng() % 2000000) - 1000000;
    const double frac = static_cast<double>(rng() % 1000000000000ULL) / 1e12;
    // Scaling, rounding and scaling back gives a double at or next to a short decimal: with 2
    // places, 12.3456 becomes 1235 and then 12.35.
    double v = std::round((static_cast<double>(whole) + frac) * std::pow(10.0, places)) /
               std::pow(10.0, places);
    // The short path must notice that such a neighbour is not the short decimal itself. It does so
    // by dividing its rounded integer by 1e9 and comparing with the value.
    if (i % 5 == 0) v = std::nextafter(v, 2e6);  // one step off a short decimal
    // Zero is written by a branch of its own and has no significant digits to compare.
    if (v == 0) continue;
    std::array<char, 40> buf;
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    const std::string general(buf.data(), end);
    const std::string text = number(v);
    SCOPED_TRACE(text + " against " + general);
    // Only digits are compared here, since the notations differ; reading the text back below
    // settles sign and magnitude.
    ASSERT_EQ(significant(text), significant(general));
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v));
  }
}

// Every written number reads back bit for bit, follows the notation rule and has no shorter form.
TEST(AppendNumber, RandomDoublesAreShortestAndExact) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300000; ++i) {
    // Random bits spread over the whole exponent range, so few of them fall between 1e-6 and 1e21,
    // where plain notation applies.
    double v = std::bit_cast<double>(rng());
    // Every third value is therefore a 53-bit integer, which a double holds exactly, times a power
    // of two from 2^-100 to 2^59.
    if (i % 3 == 0)
      v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 160) - 100);
    // Bit patterns with all exponent bits set are NaN or infinity, which appendNumber refuses.
    if (!std::isfinite(v)) continue;
    std::string text;
    ASSERT_TRUE(appendNumber(text, v));
    SCOPED_TRACE(text);
    double back = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc());
    // from_chars succeeds on a mere prefix, so the end pointer must show that the whole text was
    // used.
    ASSERT_EQ(ptr, text.data() + text.size());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v));
    std::optional<double> parsed = parseDouble(text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(v));
    double a = std::fabs(v);
    bool plain = v == 0 || (a >= 1e-6 && a < 1e21);
    ASSERT_EQ(text.find('e') == std::string::npos, plain);
    if (plain) {
      // A fraction must not end in a padding zero; a text without a point may, as in "100".
      ASSERT_TRUE(text.find('.') == std::string::npos || text.back() != '0');
    }
    // The significant digits, and a check that one digit fewer cannot read back as v.
    int digits = 0;
    // Zeros before the first nonzero digit do not count, later ones do: 0.00105 has three
    // significant digits.
    bool leading = true;
    for (char c : text.substr(0, text.find('e'))) {
      if (c < '0' || c > '9') continue;
      if (leading && c == '0') continue;
      leading = false;
      ++digits;
    }
    if (!plain || text.find('.') != std::string::npos) {
      // Trailing zeros of an integral plain value are not significant; only check the rest.
      if (digits > 1) {
        char buf[64];
        // Scientific precision counts the digits after the point, so digits - 2 prints one digit
        // fewer in total: 17 digits give precision 15 and 16 printed digits.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 2);
        // to_chars writes no terminating NUL, hence the string built for strtod.
        double shorter = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
        ASSERT_NE(std::bit_cast<std::uint64_t>(shorter), std::bit_cast<std::uint64_t>(v));
      }
    }
  }
}

TEST(AppendString, Escapes) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The row with a NUL gives its length of 7, or the string would stop at the NUL. The literal
  // after \x9f is split because the following 'e' would be read as part of the hex escape. U+202A
  // sits just past the escaped U+2028 and U+2029 range and is copied as it is, and so is 0x7f.
  const Row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Stra\xc3\x9f"
       "e \xc2\xa9 OpenStreetMap",
       "\"Stra\xc3\x9f"
       "e \xc2\xa9 OpenStreetMap\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"\xf0\x9f\x9a\x97", "\"\xf0\x9f\x9a\x97\""},
      // Invalid UTF-8: a stray continuation, a truncated sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    std::string out = "x";
    appendString(out, r.in);
    EXPECT_EQ(out, "x" + r.want);
  }
}

TEST(ParseDouble, Table) {
  struct Row {
    const char* in;
    std::optional<double> want;
  };
  // The two ends of the range are treated differently: too small a value reads as a signed zero,
  // too large a one is refused. 2.4e-324 lies under half the smallest denormal, about 2.47e-324,
  // and so rounds to 0. The last rows are forms that strtod or from_chars might take at least in
  // part but the JSON grammar does not.
  const Row rows[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"31.4", 31.4},
      {"-89.7", -89.7},
      {"1e21", 1e21},
      {"1E+2", 100.0},
      {"1.5e-7", 1.5e-7},
      {"100000000000000000000", 1e20},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4e-324", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<double> got = parseDouble(r.in);
    // Must be fatal: the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*r.want));
    }
  }
}

// Short decimals take a fast path; it must agree with strtod bit for bit.
TEST(ParseDouble, AgreesWithStrtod) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    int intDigits = static_cast<int>(rng() % 12) + 1;
    // Up to 12 integer and 19 fraction digits make 31, more than a 64-bit integer can hold, so
    // long texts that need the general conversion occur too.
    int fracDigits = static_cast<int>(rng() % 20);
    // The first digit is 1 to 9, because a number such as "012" is not valid JSON.
    text += std::to_string(rng() % 9 + 1);
    for (int k = 1; k < intDigits; ++k) text += static_cast<char>('0' + rng() % 10);
    if (fracDigits > 0) {
      text += '.';
      for (int k = 0; k < fracDigits; ++k) text += static_cast<char>('0' + rng() % 10);
    }
    // With at most 12 integer digits and an exponent of at most 29 the value stays far within
    // range, so parseDouble has to return one.
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    SCOPED_TRACE(text);
    std::optional<double> got = parseDouble(text);
    ASSERT_TRUE(got);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got),
              std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)));
  }
}

TEST(KeyEqualsFold, Table) {
  struct Row {
    const char* key;
    const char* name;
    bool want;
  };
  // '@' and '`', like '[' and '{', differ only in bit 0x20, the bit that separates upper from
  // lower case letters. Folding without a check for letters would make them equal.
  const Row rows[] = {
      {"Lat", "Lat", true},
      {"lat", "Lat", true},
      {"LAT", "Lat", true},
      {"LatErr", "Lat", false},
      {"Lat_Err", "LatErr", false},
      {"lat-err", "LatErr", false},
      {"La", "Lat", false},
      {"L@t", "L`t", false},
      {"[", "{", false},
      {"timestamp", "Timestamp", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " " + r.name);
    EXPECT_EQ(keyEqualsFold(r.key, r.name), r.want);
  }
}

TEST(ShieldNumbers, OnlyNumbersInRangeThatRapidJSONMayRefuse) {
  struct Row {
    std::string in;
    std::string want;
    std::vector<std::string> texts;  // what the handler gets for each number, in order
  };
  // These 401 digits are beyond a double's range alone, yet with "e-400" behind them the value is
  // 1.
  const std::string big = "1" + std::string(400, '0');
  // A shielded number keeps its length: "0e400" becomes "0" and four blanks. Numbers that are
  // really too large stay as written, and so do look-alikes inside strings, even after an escaped
  // quote.
  const Row rows[] = {
      {"[1,2.5e10,-3]", "[1,2.5e10,-3]", {"1", "2.5e10", "-3"}},
      {"[0e400,-0.0e999]", "[0    ,0       ]", {"0e400", "-0.0e999"}},
      {"[" + big + "e-400]", "[0" + std::string(big.size() + 4, ' ') + "]", {big + "e-400"}},
      {"[1e400,1e309," + big + "]", "[1e400,1e309," + big + "]", {"1e400", "1e309", big}},
      {"[1e-400]", "[0     ]", {"1e-400"}},
      {R"({"0e400":"0e400 \"0e400","x":0e400})",
       R"({"0e400":"0e400 \"0e400","x":0    })",
       {"0e400"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::string text = row.in;
    NumberTexts numbers;
    shieldNumbers(text, numbers);
    EXPECT_EQ(text, row.want);
    // The handler sees the shielded text's numbers and gets their own texts back.
    std::vector<std::string> got;
    // next finds originals by counting calls, so this walk must call it for unshielded numbers as
    // well and must pass over strings just as shieldNumbers does.
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        ++i;
      } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
        // The blank belongs to the set because shielding leaves blanks behind the "0".
        std::size_t end = text.find_first_of(",]} ", i);
        got.emplace_back(numbers.next(text.data() + i, end - i));
        i = end;
      } else {
        ++i;
      }
    }
    EXPECT_EQ(got, row.texts);
  }
}

TEST(ShieldNumbers, RefusedNumberInRange) {
  const std::string big = "1" + std::string(400, '0');
  EXPECT_TRUE(refusedNumberInRange("[0e400]", 1));
  EXPECT_TRUE(refusedNumberInRange("[" + big + "e-400,", 1));
  EXPECT_FALSE(refusedNumberInRange("[1e400]", 1));
  EXPECT_FALSE(refusedNumberInRange("[-1e309]", 1));
  EXPECT_FALSE(refusedNumberInRange("[" + big + "]", 1));
  // Offset 7 is the end of the text, where no number can start.
  EXPECT_FALSE(refusedNumberInRange("[0e400]", 7));
}

// The fast conversion must give strtod's double bit for bit whenever it answers.
void expectLikeStrtod(const std::string& text) {
  double got = 0;
  // A declined text passes here without a check, so callers that care about coverage have to test
  // it themselves.
  if (!json::detail::decimalToDouble(text.data(), text.data() + text.size(), got)) return;
  const double want = std::strtod(text.c_str(), nullptr);
  std::uint64_t a, b;
  std::memcpy(&a, &got, 8);
  std::memcpy(&b, &want, 8);
  EXPECT_EQ(a, b) << text;
}

TEST(DecimalToDouble, EdgeCases) {
  struct row {
    const char* text;
    // Whether the conversion should answer at all; expectLikeStrtod then judges the value.
    bool covered;
  };
  // The rows mark the limits: 19 digits are taken and 20 are not, powers of ten reach from -27 to
  // 19. The power that counts is the exponent less the number of fraction digits, so 28 places
  // with e28 give 10^0. Between 2^52 and 2^53 doubles are 1 apart, which makes 4503599627370497.5
  // a tie that goes to the even ...498.
  const row rows[] = {
      {"0", true},
      {"-0", true},
      {"-0.0e5", true},
      {"1", true},
      {"32.123456789012345", true},
      {"-90.98765432109876", true},
      {"0.1", true},
      {"9007199254740993", true},             // 2^53 + 1: a tie, to even (down)
      {"9007199254740995", true},             // 2^53 + 3: a tie, to even (up)
      {"9007199254740993.0000001e0", false},  // 20 significant digits
      {"9223372036854775807", true},          // 19 digits
      {"18446744073709551615", false},
      {"4503599627370496.5", true},  // ties below 2^53, to even
      {"4503599627370497.5", true},
      {"2251799813685248.25", true},
      {"0.30000000000000004", true},
      {"1e-27", true},
      {"1e-28", false},
      {"1234567890123456789e19", true},
      {"1e20", false},
      {"0.00000000000000000000000000000001", false},
      {"0.0000000000000000000000000001e28", true},  // 1: the exponent counts after the digits
      {"4.9406564584124654e-324", false},
      {"1.7976931348623157e308", false},
      {"2.2250738585072014e-308", false},
      {"1.5e1", true},
      {"2.12345", true},  // shorter than eight bytes
      {"-88.5552424", true},
      {"12345678.1234567", true},
      {"0.12345678901234567", true},
      {"32.5393972e-1", true},
      {"1E-7", true},
      {"-2.5e+3", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string text = r.text;
    double got = 0;
    EXPECT_EQ(json::detail::decimalToDouble(text.data(), text.data() + text.size(), got),
              r.covered);
    expectLikeStrtod(text);
  }
  // Starts positive, so a set sign bit can only come from the conversion.
  double z = 1;
  ASSERT_TRUE(json::detail::decimalToDouble("-0", std::strchr("-0", 0), z));
  EXPECT_TRUE(std::signbit(z));
}

TEST(DecimalToDouble, RandomTextsMatchStrtod) {
  std::mt19937_64 gen(20261221);
  // Coordinates that are answered and read back exactly are counted; a miss shows up only in the
  // final comparison with the number of rounds.
  int coordinatesCovered = 0;
  const int rounds = 200000;
  for (int i = 0; i < rounds; ++i) {
    // Any finite double in the file's shortest form, and with 17 and 19 digits.
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, 8);
    if (std::isfinite(d)) {
      std::string text;
      json::appendNumber(text, d);
      expectLikeStrtod(text);
      double back = 0;
      if (json::detail::decimalToDouble(text.data(), text.data() + text.size(), back)) {
        EXPECT_EQ(back, d) << text;
      }
      char buf[64];
      // %.16e prints 17 significant digits, enough to identify a double; %.18e below prints 19,
      // the longest form the conversion takes.
      std::snprintf(buf, sizeof buf, "%.16e", d);
      expectLikeStrtod(buf);
      std::snprintf(buf, sizeof buf, "%.18e", d);
      expectLikeStrtod(buf);
    }
    // A coordinate: always covered, and read back exactly.
    const double c = std::uniform_real_distribution<double>(-180, 180)(gen);
    std::string text;
    json::appendNumber(text, c);
    double back = 0;
    if (json::detail::decimalToDouble(text.data(), text.data() + text.size(), back) && back == c) {
      ++coordinatesCovered;
    }
    // Random digits around the ties and the limits of the covered range.
    std::string digits = std::to_string(gen() % 10000000000000000000ULL);
    // A position equal to the length means no point is inserted.
    const int dot = static_cast<int>(gen() % (digits.size() + 1));
    if (dot < static_cast<int>(digits.size())) digits.insert(static_cast<std::size_t>(dot), ".");
    if (digits.front() == '.') digits.insert(0, "0");
    if (digits.back() == '.') digits += '0';
    // Exponents from -35 to 24 overshoot the covered powers on both sides, so some texts are
    // declined and others answered.
    digits += "e" + std::to_string(static_cast<int>(gen() % 60) - 35);
    expectLikeStrtod(digits);
  }
  EXPECT_EQ(coordinatesCovered, rounds);
}

}  // namespace
}  // namespace roavik::json
