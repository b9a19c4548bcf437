/*
 * Pins down the command-line option parser by its visible results: the usage listing, the outcome
 * of a parse, the text written on refusal and the values stored. A test registers options on a
 * FlagSet bound to its own variables, then compares either Usage() or what parseCapture collected
 * from Parse through a pipe. Registration already stores the default in the bound variable, so an
 * option that a parse does not reach still holds it. The table tests build a new set for each row,
 * which keeps one row's values out of the next.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "common/text.hpp"

namespace roavik {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// Runs Parse with its error output going into a pipe and returns what was written there.
std::string parseCapture(FlagSet& fs, const std::vector<std::string>& args, Outcome* outcome) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  *outcome = fs.Parse(args, p[1]);
  // The write end must be closed before the loop below: read reports the end of the data only once
  // no writer is left, and would otherwise block. Nothing drains the pipe while Parse runs, so its
  // output has to fit in the pipe's buffer.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  return out;
}

// The set writes through the addresses of this object's own members. It is declared after them, so
// they are initialised before it registers them and outlive it.
struct Collector {
  std::string addr, device;
  std::int64_t batch = 0, log = 0;
  std::chrono::nanoseconds interval{};
  FlagSet fs{"./roavik"};
  // "interval" is registered before "device" on purpose of the listing test: the usage text has
  // them the other way round, which shows sorting by name rather than registration order.
  Collector() {
    fs.String("addr", &addr, "localhost", "address of the server to send points to");
    fs.Int("batch", &batch, 25, "flush as soon as this many points are buffered");
    fs.Duration("interval", &interval, 5s, "how often to flush buffered points to the server");
    fs.String("device", &device, "", "gpsd device to watch (empty watches every device)");
    fs.Int("log", &log, 0, "log verbosity (0 quiet, 1 lifecycle, 2+ per-report)");
  }
};

// Has to stay in step with the names, defaults and help texts registered in Collector. The empty
// device and the zero log level carry no "(default ...)" note.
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
  // No Parse has run here, so these values can come only from registration.
  EXPECT_EQ(c.addr, "localhost");
  EXPECT_EQ(c.batch, 25);
  EXPECT_EQ(c.interval, 5s);
}

// An empty string, 0 and 0s leave out the default note; other defaults are shown, strings quoted
// with escapes and 90s as 1m30s. A line break in the help text continues at the same indent.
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

// Options end at the first plain argument or a lone "-", both kept in the rest, or at "--", which
// is dropped: "-addr x -- -addr y" stores x and leaves {"-addr", "y"}.
TEST(Flags, ParseSyntax) {
  struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // written before the listing; the listing follows any outcome but ok
    // Checked for failed parses too: in "-addr x -h -nope" x is already stored when -h ends the
    // parse, and -nope is never reported.
    std::string addr;
    std::vector<std::string> rest;
  };
  const std::string def = "localhost";
  // A value starts after the first '=', so "--addr=a=b" gives "a=b", and a separate value may
  // itself look like an option. Messages about a known or unknown name show it with one dash,
  // while syntax errors repeat the argument as typed.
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
    // The brackets keep argument borders visible in a failure: [-addr][x] differs from [-addr=x].
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Collector c;
    Outcome got;
    std::string err = parseCapture(c.fs, row.args, &got);
    EXPECT_EQ(got, row.outcome);
    // Help rows have an empty message, so the listing alone is expected for them.
    EXPECT_EQ(err, row.outcome == Outcome::ok ? "" : row.message + collectorUsage);
    EXPECT_EQ(c.addr, row.addr);
    if (row.outcome == Outcome::ok) {
      EXPECT_EQ(c.fs.rest(), row.rest);
    }
  }
  // Asking for help counts as success for the exit status; only the error outcome gives 2.
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::ok), 0);
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::help), 0);
  EXPECT_EQ(FlagSet::ExitStatus(Outcome::error), 2);
}

// Registered names win over the built-in help: "-h" takes a value here, while the unregistered
// "-help" still prints the listing.
TEST(Flags, DefinedHelpIsAnOrdinaryOption) {
  std::string h;
  FlagSet fs("p");
  fs.String("h", &h, "", "host");
  Outcome got;
  EXPECT_EQ(parseCapture(fs, {"-h", "x"}, &got), "");
  EXPECT_EQ(got, Outcome::ok);
  EXPECT_EQ(h, "x");
  // h holds "x" by now, yet the listing shows no default, because it reports the registered one
  // and not the current value.
  EXPECT_EQ(parseCapture(fs, {"-help"}, &got), "Usage of p:\n  -h string\n    \thost\n");
  EXPECT_EQ(got, Outcome::help);
}

TEST(Flags, IntValues) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> want;  // none: refused with `error`
    const char* error;
  };
  // A leading 0 means octal, so "017" is 1*8+7 = 15 and "08" is refused. An underscore may stand
  // between digits or after a base prefix. Twenty nines followed by x count as out of range, since
  // the overflow is met before the bad character.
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
    // No row wants 3, so finding it after a refusal proves that the variable was left alone.
    fs.Int("n", &n, 3, "number");
    Outcome got;
    std::string err = parseCapture(fs, {"-n", row.text}, &got);
    if (row.want) {
      EXPECT_EQ(got, Outcome::ok);
      EXPECT_EQ(err, "");
      EXPECT_EQ(n, *row.want);
    } else {
      EXPECT_EQ(got, Outcome::error);
      EXPECT_EQ(err, "invalid value " + text::quote(row.text) + " for flag -n: " + row.error +
                         "\n" + fs.Usage());
      EXPECT_EQ(n, 3);
    }
  }
}

// The same text goes through two outputs, the refusal message and the default in the listing, and
// both must quote it alike.
TEST(Flags, MessagesEscapeWhatIsNotGraphic) {
  // Format characters and unassigned code points in a value are shown as escapes, so the
  // message shows what was typed even where a terminal would show nothing.
  struct Row {
    std::string value;
    std::string_view shown;
  };
  // The raw strings hold the escape as typed characters, whereas the values hold the code point
  // itself. Code points above U+FFFF take the eight-digit \U form.
  const Row rows[] = {
      {"\u0600", R"("\u0600")"},   {"\U000110BD", R"("\U000110bd")"}, {"\u0378", R"("\u0378")"},
      {"1\u00a0", R"("1\u00a0")"}, {"\u0663", "\"\u0663\""},  // a digit, though not an ASCII one,
                                                              // is kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    std::int64_t n = 0;
    FlagSet fs("p");
    fs.Int("n", &n, 3, "number");
    Outcome got;
    std::string err = parseCapture(fs, {"-n", row.value}, &got);
    EXPECT_EQ(got, Outcome::error);
    EXPECT_EQ(err, "invalid value " + std::string(row.shown) + " for flag -n: parse error\n" +
                       fs.Usage());

    // As a string default the value needs no parsing, so it reaches the listing whatever it
    // contains.
    std::string s;
    FlagSet listing("p");
    listing.String("s", &s, row.value, "text");
    EXPECT_EQ(listing.Usage(),
              "Usage of p:\n  -s string\n    \ttext (default " + std::string(row.shown) + ")\n");
  }
}

}  // namespace
}  // namespace roavik
