/*
 * Defines command-line options, parses arguments into the caller's variables and prints the usage
 * listing. The definition methods store the default in the target, then hand a Flag to define,
 * which keeps the list sorted by name. Parse looks each option up in that list and converts its
 * value by the target's type, using the strict integer reader here or parseDuration. Options must
 * therefore be defined before Parse runs, and the targets must still exist when it does.
 */
#include "common/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <variant>

#include "common/duration.hpp"
#include "common/text.hpp"

namespace roavik {

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def;  // default as text, the way the listing shows it
  // The alternative held decides how Parse converts the value and which type word Usage prints.
  // The pointers are borrowed from the caller.
  std::variant<std::string*, std::int64_t*, std::chrono::nanoseconds*> target;
};

namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t int64Limit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (text::lowerASCII(s[1]) == 'b' || text::lowerASCII(s[1]) == 'o' ||
       text::lowerASCII(s[1]) == 'x')) {
    // The prefix counts as a digit, so an underscore may follow it directly: "0x_1" passes, while
    // "1__0" and "1_" do not.
    i = 2;
    saw = '0';
    hex = text::lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && text::lowerASCII(c) >= 'a' && text::lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumError { none, syntax, range };

// Unsigned digits with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal).
// Overflow is reported as soon as it happens, before any later bad character.
NumError parseUnsigned(std::string_view s0, std::uint64_t* out) {
  // parseInt strips one sign first, so a lone "-" arrives here empty and is refused.
  if (s0.empty()) return NumError::syntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && text::lowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::lowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::lowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" reads as 8 and "08" is a syntax error. A plain "0" leaves no digits and yields 0; a
      // bare "0x" also lands here and fails on the x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, whose tenfold is just above 18446744073709551615.
  const std::uint64_t cutoff = maxU64 / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (text::lowerASCII(c) >= 'a' && text::lowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(text::lowerASCII(c) - 'a') + 10;
    } else {
      return NumError::syntax;
    }
    if (d >= base) return NumError::syntax;
    if (n >= cutoff) return NumError::range;
    n *= base;
    // The product fits, but adding the digit may still wrap, which shows as a sum smaller than n:
    // 18446744073709551610 + 6 becomes 0.
    std::uint64_t n1 = n + d;
    if (n1 < n) return NumError::range;
    n = n1;
  }
  // Checked on s0, because s has lost the prefix that makes a leading underscore legal.
  if (underscores && !underscoreOK(s0)) return NumError::syntax;
  *out = n;
  return NumError::none;
}

NumError parseInt(std::string_view s, std::int64_t* out) {
  if (s.empty()) return NumError::syntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  NumError e = parseUnsigned(s, &un);
  if (e != NumError::none) return e;
  // 2^63 itself is out of range when positive but valid with a minus sign.
  if (!neg && un >= int64Limit) return NumError::range;
  if (neg && un > int64Limit) return NumError::range;
  // Two's complement wrap gives -2^63 for un == 2^63.
  *out = neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
  return NumError::none;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
// Defined where Flag is complete, since unique_ptr cannot delete the type the header only
// declares.
FlagSet::~FlagSet() = default;

void FlagSet::define(std::unique_ptr<Flag> f) {
  // A bad name or a second definition is a programming error, found on the first run.
  if (f->name.empty() || f->name[0] == '-' || f->name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s begins with - or contains =\n", f->name.c_str());
    std::abort();
  }
  if (find(f->name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), f->name.c_str());
    std::abort();
  }
  // The sorted position gives Usage its name order; find scans the whole list and does not depend
  // on it.
  auto at = std::lower_bound(flags_.begin(), flags_.end(), f->name,
                             [](const auto& a, const std::string& n) { return a->name < n; });
  flags_.insert(at, std::move(f));
}

// Returns null when no option has that name. The pointer stays owned by flags_.
FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // def is moved from here, so the store into the target has to come first.
  define(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::move(def), target}));
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage) {
  *target = def;
  define(
      std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::to_string(def), target}));
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  define(
      std::make_unique<Flag>(Flag{std::move(name), std::move(usage), formatDuration(def), target}));
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& f : flags_) {
    out += "  -" + f->name;
    std::string usage;
    for (char c : f->usage) {
      usage += c;
      // Continuation lines get the same indent as the first line of the usage text.
      if (c == '\n') usage += "    \t";
    }
    std::visit(
        [&](auto* t) {
          using T = std::remove_pointer_t<decltype(t)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += " string\n    \t" + usage;
            if (!f->def.empty()) out += " (default " + text::quote(f->def) + ")";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += " int\n    \t" + usage;
            // A zero default is left out of the listing. The comparison is on text, so it relies
            // on std::to_string giving "0", as the duration branch relies on formatDuration giving
            // "0s".
            if (f->def != "0") out += " (default " + f->def + ")";
          } else {
            out += " duration\n    \t" + usage;
            if (f->def != "0s") out += " (default " + f->def + ")";
          }
        },
        f->target);
    out += '\n';
  }
  return out;
}

// Targets are written as each option is read: a repeated option keeps its last value, and options
// before a bad one have already taken effect when error is returned.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, int errFd) {
  auto fail = [&](const std::string& message) {
    // A message that cannot be written has nowhere else to go.
    (void)text::writeAll(errFd, message + "\n" + Usage());
    return Outcome::error;
  };
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument or a single "-" counts as the first non-option and ends parsing.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is itself dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // name has at least one character here, as "--" alone was handled above. This refuses "---x"
    // and "-=5".
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c". "-a=" supplies an empty
    // value and does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a program can define its own h or help option.
      if (name == "help" || name == "h") {
        (void)text::writeAll(errFd, Usage());
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The value may be the next argument, whatever it looks like.
    if (!hasValue && i + 1 < args.size()) {
      hasValue = true;
      // Advancing i keeps the loop from reading the value again as an option.
      value = args[++i];
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);

    const char* problem = nullptr;
    std::visit(
        [&](auto* t) {
          using T = std::remove_pointer_t<decltype(t)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *t = value;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            std::int64_t n = 0;
            switch (parseInt(value, &n)) {
              case NumError::none:
                *t = n;
                break;
              case NumError::syntax:
                problem = "parse error";
                break;
              case NumError::range:
                problem = "value out of range";
                break;
            }
          } else {
            // Parses straight into the target, which keeps its earlier value on failure. A
            // duration out of range is reported as a parse error too.
            if (!parseDuration(value, t)) problem = "parse error";
          }
        },
        f->target);
    if (problem != nullptr) {
      return fail(
          fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name, problem));
    }
  }
  // i stands at the first non-option, just past "--", or at the end, which leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace roavik
