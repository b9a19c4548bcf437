#include "common/flags.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

namespace roavik {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// Runs Parse with its error output going into a pipe and returns what was written there.
std::string parseCapture(FlagSet& fs, const std::vector<std::string>& args, Outcome* outcome) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  *outcome = fs.Parse(args, p[1]);
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  return out;
}

struct Collector {
  std::string addr, device;
  std::int64_t batch = 0, log = 0;
  std::chrono::nanoseconds interval{};
  FlagSet fs{"./roavik"};
  Collector() {
    fs.String("addr", &addr, "localhost", "address of the server to send points to");
    fs.Int("batch", &batch, 25, "flush as soon as this many points are buffered");
    fs.Duration("interval", &interval, 5s, "how often to flush buffered points to the server");
    fs.String("device", &device, "", "gpsd device to watch (empty watches every device)");
    fs.Int("log", &log, 0, "log verbosity (0 quiet, 1 lifecycle, 2+ per-report)");
  }
};

const char* const collectorUsage =
    "Usage of ./roavik:\n"
    "  -addr string\n"
    "    \taddress of the server to send points to (default \"localhost\")\n"
    "  -batch int\n"
    "    \tflush as soon as this many points are buffered (default 25)\n"
    "  -device string\n"
    "    \tgpsd device to watch (empty watches every device)\n"
    "  -interval duration\n"
    "    \thow often to flush buffered points to the server (default 5s)\n"
    "  -log int\n"
    "    \tlog verbosity (0 quiet, 1 lifecycle, 2+ per-report)\n";

TEST(Flags, UsageListsOptionsInNameOrderWithDefaults) {
  Collector c;
  EXPECT_EQ(c.fs.Usage(), collectorUsage);
  EXPECT_EQ(c.addr, "localhost");
  EXPECT_EQ(c.batch, 25);
  EXPECT_EQ(c.interval, 5s);
}

TEST(Flags, UsageDefaultForms) {
  std::string s, empty;
  std::int64_t n = 0, zero = 0;
  std::chrono::nanoseconds d{}, none{};
  FlagSet fs("hub");
  fs.String("s", &s, "a\"b\n", "text");
  fs.String("e", &empty, "", "empty text");
  fs.Int("n", &n, -5, "negative");
  fs.Int("z", &zero, 0, "zero");
  fs.Duration("d", &d, 90s, "line one\nline two");
  fs.Duration("o", &none, 0s, "no time");
  EXPECT_EQ(fs.Usage(),
            "Usage of hub:\n"
            "  -d duration\n    \tline one\n    \tline two (default 1m30s)\n"
            "  -e string\n    \tempty text\n"
            "  -n int\n    \tnegative (default -5)\n"
            "  -o duration\n    \tno time\n"
            "  -s string\n    \ttext (default \"a\\\"b\\n\")\n"
            "  -z int\n    \tzero\n");
}

TEST(Flags, ParseSyntax) {
  struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // written before the listing; the listing follows any outcome but ok
    std::string addr;
    std::vector<std::string> rest;
  };
  const std::string def = "localhost";
  const Row rows[] = {
      {{}, Outcome::ok, "", def, {}},
      {{"-addr", "car.example"}, Outcome::ok, "", "car.example", {}},
      {{"--addr", "x"}, Outcome::ok, "", "x", {}},
      {{"-addr=x"}, Outcome::ok, "", "x", {}},
      {{"--addr=a=b"}, Outcome::ok, "", "a=b", {}},
      {{"-addr="}, Outcome::ok, "", "", {}},
      {{"-addr", "-batch"}, Outcome::ok, "", "-batch", {}},
      {{"-addr", "a", "-addr", "b"}, Outcome::ok, "", "b", {}},
      {{"run", "-addr", "x"}, Outcome::ok, "", def, {"run", "-addr", "x"}},
      {{"-addr", "x", "--", "-addr", "y"}, Outcome::ok, "", "x", {"-addr", "y"}},
      {{"--", "--"}, Outcome::ok, "", def, {"--"}},
      {{"-", "-addr", "x"}, Outcome::ok, "", def, {"-", "-addr", "x"}},
      {{"-h"}, Outcome::help, "", def, {}},
      {{"--help"}, Outcome::help, "", def, {}},
      {{"-help=yes"}, Outcome::help, "", def, {}},
      {{"-addr", "x", "-h", "-nope"}, Outcome::help, "", "x", {}},
      {{"-nope"}, Outcome::error, "flag provided but not defined: -nope\n", def, {}},
      {{"--nope=1"}, Outcome::error, "flag provided but not defined: -nope\n", def, {}},
      {{"-H"}, Outcome::error, "flag provided but not defined: -H\n", def, {}},
      {{"-addr"}, Outcome::error, "flag needs an argument: -addr\n", def, {}},
      {{"-batch", "1", "--log"}, Outcome::error, "flag needs an argument: -log\n", def, {}},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x\n", def, {}},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x\n", def, {}},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x\n", def, {}},
      {{"---"}, Outcome::error, "bad flag syntax: ---\n", def, {}},
      {{"-batch", "x"},
       Outcome::error,
       "invalid value \"x\" for flag -batch: parse error\n",
       def,
       {}},
      {{"-interval=5"},
       Outcome::error,
       "invalid value \"5\" for flag -interval: parse error\n",
       def,
       {}},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Collector c;
    Outcome got;
    std::string err = parseCapture(c.fs, row.args, &got);
    EXPECT_EQ(got, row.outcome);
    EXPECT_EQ(err, row.outcome == Outcome::ok ? "" : row.message + collectorUsage);
    EXPECT_EQ(c.addr, row.addr);
    if (row.outcome == Outcome::ok) {
      EXPECT_EQ(c.fs.rest(), row.rest);
    }
  }
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::ok), 0);
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::help), 0);
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::error), 2);
}

TEST(Flags, DefinedHelpIsAnOrdinaryOption) {
  std::string h;
  FlagSet fs("p");
  fs.String("h", &h, "", "host");
  Outcome got;
  EXPECT_EQ(parseCapture(fs, {"-h", "x"}, &got), "");
  EXPECT_EQ(got, Outcome::ok);
  EXPECT_EQ(h, "x");
  EXPECT_EQ(parseCapture(fs, {"-help"}, &got), "Usage of p:\n  -h string\n    \thost\n");
  EXPECT_EQ(got, Outcome::help);
}

TEST(Flags, IntValues) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> want;  // none: refused with `error`
    const char* error;
  };
  const Row rows[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"-017", -15, ""},
      {"0b101", 5, ""},
      {"00", 0, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"-1_0", -10, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"0x8000000000000000", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"99999999999999999999x", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"+-1", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0b", std::nullopt, "parse error"},
      {"0b2", std::nullopt, "parse error"},
      {"0xg", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1 ", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {"1.0", std::nullopt, "parse error"},
      {"٣", std::nullopt, "parse error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::int64_t n = 0;
    FlagSet fs("p");
    fs.Int("n", &n, 3, "number");
    Outcome got;
    std::string err = parseCapture(fs, {"-n", row.text}, &got);
    if (row.want) {
      EXPECT_EQ(got, Outcome::ok);
      EXPECT_EQ(err, "");
      EXPECT_EQ(n, *row.want);
    } else {
      EXPECT_EQ(got, Outcome::error);
      EXPECT_EQ(err, "invalid value " + quote(row.text) + " for flag -n: " + row.error + "\n" +
                         fs.Usage());
      EXPECT_EQ(n, 3);
    }
  }
}

TEST(Flags, ParseDuration) {
  struct Row {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Row rows[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"+2h45m", 165min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"1.5ms", 1500us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.0000000001s", 0ns},
      {"1.00000000000000000000001s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds{INT64_MAX}},
      {"-9223372036854775808ns", std::chrono::nanoseconds{INT64_MIN}},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds{INT64_MAX}},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"00", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {"1s ", std::nullopt},
      {" 1s", std::nullopt},
      {"1.5.5s", std::nullopt},
      {"1d", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::chrono::nanoseconds d{-7};
    bool ok = parseDuration(row.text, &d);
    EXPECT_EQ(ok, row.want.has_value());
    if (row.want) {
      EXPECT_EQ(d, *row.want);
    }
  }
}

TEST(Flags, FormatDuration) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500us, "1.5ms"},
      {-1500us, "-1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {5s, "5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds{INT64_MAX}, "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(formatDuration(row.d), row.want);
    std::chrono::nanoseconds back{};
    EXPECT_TRUE(parseDuration(row.want, &back));
    EXPECT_EQ(back, row.d);
  }
}

TEST(Flags, Quote) {
  struct Row {
    std::string in;
    const char* want;
  };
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

}  // namespace
}  // namespace roavik
