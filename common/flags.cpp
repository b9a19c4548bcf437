#include "common/flags.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <variant>

namespace roavik {

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def;  // default as text, the way the listing shows it
  std::variant<std::string*, std::int64_t*, std::chrono::nanoseconds*> target;
};

namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t int64Limit = std::uint64_t{1} << 63;

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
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
  if (s0.empty()) return NumError::syntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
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
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumError::syntax;
    }
    if (d >= base) return NumError::syntax;
    if (n >= cutoff) return NumError::range;
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return NumError::range;
    n = n1;
  }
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
  if (!neg && un >= int64Limit) return NumError::range;
  if (neg && un > int64Limit) return NumError::range;
  // Two's complement wrap gives -2^63 for un == 2^63.
  *out = neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
  return NumError::none;
}

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
std::size_t decodeUtf8(std::string_view s, char32_t* r) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *r = (char32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (char32_t{c} & 0x0F) << 12 | char32_t{b(1) & 0x3Fu} << 6 | (b(2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (char32_t{c} & 0x07) << 18 | char32_t{b(1) & 0x3Fu} << 12 |
                 char32_t{b(2) & 0x3Fu} << 6 | (b(3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

// Non-ASCII code points shown as escapes: controls, separators other than the blank, format
// characters, surrogates, private use and the two BMP noncharacters. Unassigned code points are
// shown as they are.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  static constexpr std::pair<char32_t, char32_t> hidden[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},      {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},      {0x8e2, 0x8e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x13438}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (auto [lo, hi] : hidden) {
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

void writeWhole(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t len = decodeUtf8(s, &r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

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

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of out; returns the integer part.
std::uint64_t prependFraction(std::string* out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out->insert(0, "." + digits);
  return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  auto n = d.count();
  bool neg = n < 0;
  // Magnitude in unsigned arithmetic, so the most negative value works too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(&out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = prependFraction(&out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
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
  auto at = std::lower_bound(flags_.begin(), flags_.end(), f->name,
                             [](const auto& a, const std::string& n) { return a->name < n; });
  flags_.insert(at, std::move(f));
}

FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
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
      if (c == '\n') usage += "    \t";
    }
    std::visit(
        [&](auto* t) {
          using T = std::remove_pointer_t<decltype(t)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += " string\n    \t" + usage;
            if (!f->def.empty()) out += " (default " + quote(f->def) + ")";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += " int\n    \t" + usage;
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

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, int errFd) {
  auto fail = [&](const std::string& message) {
    writeWhole(errFd, message + "\n" + Usage());
    return Outcome::error;
  };
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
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
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        writeWhole(errFd, Usage());
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The value may be the next argument, whatever it looks like.
    if (!hasValue && i + 1 < args.size()) {
      hasValue = true;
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
            if (!parseDuration(value, t)) problem = "parse error";
          }
        },
        f->target);
    if (problem != nullptr) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, problem));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace roavik
