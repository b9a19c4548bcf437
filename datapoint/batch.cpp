#include "datapoint/batch.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "datapoint/detail/number.hpp"
#include "datapoint/detail/zip.hpp"
#include "datapoint/json.hpp"

namespace roavik {

namespace {

bool sameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// ---- Record reader -------------------------------------------------------------------------

enum class Field { speed, timestamp, lat, latErr, lng, lngErr, alt, altErr, none };

constexpr std::string_view fieldNames[] = {"Speed", "Timestamp", "Lat", "LatErr",
                                           "Long",  "LongErr",   "Alt", "AltErr"};

Field fieldOf(std::string_view key) {
  for (std::size_t i = 0; i < std::size(fieldNames); ++i) {
    if (key == fieldNames[i]) return static_cast<Field>(i);
  }
  for (std::size_t i = 0; i < std::size(fieldNames); ++i) {
    if (json::keyEqualsFold(key, fieldNames[i])) return static_cast<Field>(i);
  }
  return Field::none;
}

double* floatField(DataPoint& p, Field f) {
  switch (f) {
    case Field::lat:
      return &p.Lat;
    case Field::latErr:
      return &p.LatErr;
    case Field::lng:
      return &p.Long;
    case Field::lngErr:
      return &p.LongErr;
    case Field::alt:
      return &p.Alt;
    case Field::altErr:
      return &p.AltErr;
    default:
      return nullptr;
  }
}

// Numbers in messages are cut short: the text can be as long as the input.
std::string shown(std::string_view text) {
  if (text.size() <= 40) return std::string(text);
  return fmt::format("{}...", text.substr(0, 40));
}

// Nesting deeper than this inside a skipped member is refused rather than followed.
constexpr int maxDepth = 10000;

// The input stream RapidJSON reads: a bounded view (RapidJSON's own StringStream needs a NUL).
struct ViewStream {
  using Ch = char;
  const char* begin;
  const char* cur;
  const char* end;
  Ch Peek() const { return cur == end ? '\0' : *cur; }
  Ch Take() { return cur == end ? '\0' : *cur++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur - begin); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

class PointsHandler {
 public:
  explicit PointsHandler(std::vector<DataPoint>& out) : out_(out) {}

  const std::string& reason() const { return reason_; }

  bool Null() {
    switch (state_) {
      case State::top:
        state_ = State::done;
        return true;
      case State::list:
        return push(DataPoint{});
      case State::value:
        if (field_ == Field::speed) point_.Speed.reset();
        state_ = State::record;
        return true;
      case State::skip:
        return true;
      default:
        return fail("unexpected null");
    }
  }
  bool Bool(bool) { return scalar("a boolean"); }
  bool String(const char*, rapidjson::SizeType, bool) { return scalar("a string"); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); the typed callbacks never fire.
  bool Int(int) { return fail("unexpected number"); }
  bool Uint(unsigned) { return fail("unexpected number"); }
  bool Int64(std::int64_t) { return fail("unexpected number"); }
  bool Uint64(std::uint64_t) { return fail("unexpected number"); }
  bool Double(double) { return fail("unexpected number"); }

  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (state_ == State::skip) return true;
    if (state_ != State::value) return wrongTop("a number");
    state_ = State::record;
    std::string_view text(str, len);
    if (field_ == Field::none) return true;
    if (field_ == Field::timestamp) return timestamp(text);
    std::optional<double> v = json::detail::parseNumberText(text);
    if (!v)
      return memberFail(fmt::format("number {} is beyond the range of a double", shown(text)));
    if (field_ == Field::speed) {
      point_.Speed = *v;
    } else {
      *floatField(point_, field_) = *v;
    }
    return true;
  }

  bool StartObject() {
    switch (state_) {
      case State::list:
        point_ = DataPoint{};
        state_ = State::record;
        return true;
      case State::value:
        return startSkip("an object");
      case State::skip:
        return nest();
      default:
        return wrongTop("an object");
    }
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (state_ == State::skip) return true;
    key_.assign(str, len);
    field_ = fieldOf(key_);
    state_ = State::value;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (state_ == State::skip) return unnest();
    state_ = State::list;
    return push(point_);
  }
  bool StartArray() {
    switch (state_) {
      case State::top:
        state_ = State::list;
        return true;
      case State::value:
        return startSkip("an array");
      case State::skip:
        return nest();
      default:
        return wrongTop("an array");
    }
  }
  bool EndArray(rapidjson::SizeType) {
    if (state_ == State::skip) return unnest();
    state_ = State::done;
    return true;
  }

 private:
  enum class State { top, list, record, value, skip, done };

  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  bool memberFail(std::string_view what) {
    return fail(fmt::format("point {}: {}: {}", out_.size() + 1,
                            fieldNames[static_cast<int>(field_)], what));
  }
  bool wrongTop(std::string_view what) {
    if (state_ == State::top) return fail(fmt::format("expected an array or null, not {}", what));
    return fail(fmt::format("point {}: expected an object or null, not {}", out_.size() + 1, what));
  }
  bool scalar(std::string_view what) {
    if (state_ == State::skip) return true;
    if (state_ != State::value) return wrongTop(what);
    state_ = State::record;
    if (field_ == Field::none) return true;
    return memberFail(fmt::format("{} where a number belongs", what));
  }
  bool startSkip(std::string_view what) {
    if (field_ != Field::none) return memberFail(fmt::format("{} where a number belongs", what));
    state_ = State::skip;
    skipDepth_ = 1;
    return true;
  }
  bool nest() {
    if (++skipDepth_ + 2 > maxDepth) return fail(fmt::format("nesting deeper than {}", maxDepth));
    return true;
  }
  bool unnest() {
    if (--skipDepth_ == 0) state_ = State::record;
    return true;
  }
  bool timestamp(std::string_view text) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    bool digitsOnly =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly || ec != std::errc() || ptr != text.data() + text.size()) {
      return memberFail(
          fmt::format("{} is not an integer from 0 to 18446744073709551615", shown(text)));
    }
    point_.Timestamp = v;
    return true;
  }
  bool push(const DataPoint& p) {
    // Counted before the list grows: a small payload must not expand into millions of records.
    if (out_.size() >= MaxBatchPoints) {
      return fail(fmt::format("more than {} points", MaxBatchPoints));
    }
    out_.push_back(p);
    return true;
  }

  std::vector<DataPoint>& out_;
  State state_ = State::top;
  Field field_ = Field::none;
  DataPoint point_;
  int skipDepth_ = 0;
  std::string key_;
  std::string reason_;
};

// Unicode White_Space, as the payload trimming needs it.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid UTF-8 sequence of length n at p, if it is a space.
bool spaceAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + n > s.size()) return false;
  switch (n) {
    case 1:
      return b(0) < 0x80 && isUnicodeSpace(b(0));
    case 2:
      return (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80 &&
             isUnicodeSpace(static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)));
    case 3:
      return (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
             isUnicodeSpace(static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) |
                                                  (b(2) & 0x3F)));
    default:
      return false;
  }
}

// Every Unicode space is one, two or three bytes long in UTF-8.
std::string_view trimUnicodeSpace(std::string_view s) {
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && !spaceAt(s, 0, n)) ++n;
    if (n > 3) break;
    s.remove_prefix(n);
  }
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && !(n <= s.size() && spaceAt(s, s.size() - n, n))) ++n;
    if (n > 3) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool sameBits(const DataPoint& a, const DataPoint& b) {
  if (a.Speed.has_value() != b.Speed.has_value()) return false;
  if (a.Speed && !sameDouble(*a.Speed, *b.Speed)) return false;
  return a.Timestamp == b.Timestamp && sameDouble(a.Lat, b.Lat) && sameDouble(a.LatErr, b.LatErr) &&
         sameDouble(a.Long, b.Long) && sameDouble(a.LongErr, b.LongErr) &&
         sameDouble(a.Alt, b.Alt) && sameDouble(a.AltErr, b.AltErr);
}

Result<void> AppendPointJSON(std::string& out, const DataPoint& p) {
  std::size_t start = out.size();
  auto number = [&](std::string_view key, double v) {
    out += key;
    if (json::appendNumber(out, v)) return true;
    out.resize(start);
    return false;
  };
  auto notFinite = [](std::string_view name, double v) {
    return Error(fmt::format("{} is not a finite number ({})", name, v));
  };
  out += "{\"Speed\":";
  if (p.Speed) {
    if (!json::appendNumber(out, *p.Speed)) {
      out.resize(start);
      return notFinite("Speed", *p.Speed);
    }
  } else {
    out += "null";
  }
  out += ",\"Timestamp\":";
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p.Timestamp);
  (void)ec;
  out.append(buf, end);
  if (!number(",\"Lat\":", p.Lat)) return notFinite("Lat", p.Lat);
  if (!number(",\"LatErr\":", p.LatErr)) return notFinite("LatErr", p.LatErr);
  if (!number(",\"Long\":", p.Long)) return notFinite("Long", p.Long);
  if (!number(",\"LongErr\":", p.LongErr)) return notFinite("LongErr", p.LongErr);
  if (!number(",\"Alt\":", p.Alt)) return notFinite("Alt", p.Alt);
  if (!number(",\"AltErr\":", p.AltErr)) return notFinite("AltErr", p.AltErr);
  out += '}';
  return {};
}

Result<std::string> EncodePoints(std::span<const DataPoint> points) {
  std::string out;
  // A typical record takes 130 to 170 bytes; one reservation spares the regrowth.
  out.reserve(2 + points.size() * 168);
  out += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i != 0) out += ',';
    auto r = AppendPointJSON(out, points[i]);
    if (!r) return wrap(fmt::format("point {}", i + 1), r.error());
  }
  out += ']';
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::vector<DataPoint>> DecodePoints(std::string_view json) {
  // RapidJSON takes a NUL for the end of the text, which would hide whatever follows it.
  if (const void* nul = std::memchr(json.data(), 0, json.size())) {
    return Error(fmt::format("invalid JSON: NUL byte at offset {}",
                             static_cast<const char*>(nul) - json.data()));
  }
  std::vector<DataPoint> points;
  // Sized for typical records; a text of tiny records grows it, but never past the point limit.
  points.reserve(std::min(json.size() / 128, MaxBatchPoints));
  PointsHandler handler(points);
  ViewStream stream{json.data(), json.data(), json.data() + json.size()};
  rapidjson::Reader reader;
  constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult ok = reader.Parse<flags>(stream, handler);
  if (!ok) {
    if (ok.Code() == rapidjson::kParseErrorTermination) return Error(handler.reason());
    return Error(fmt::format("invalid JSON at offset {}: {}", ok.Offset(),
                             rapidjson::GetParseError_En(ok.Code())));
  }
  return points;
}

Result<std::string> ZipBatch(std::span<const DataPoint> points) {
  auto text = EncodePoints(points);
  if (!text) return wrap("encode points", text.error());
  if (text->size() > MaxBatchJSONBytes) {
    return Error(fmt::format("batch JSON exceeds {} bytes", MaxBatchJSONBytes));
  }
  auto archive = detail::WriteZip(*text);
  if (!archive) return archive.error();
  if (archive->size() > MaxBatchBytes) {
    return Error(fmt::format("ZIP batch exceeds {} bytes", MaxBatchBytes));
  }
  return archive;
}

Result<std::vector<DataPoint>> UnzipBatch(std::string_view payload) {
  if (payload.size() > MaxBatchBytes) {
    return Error(fmt::format("batch exceeds {} bytes", MaxBatchBytes));
  }
  std::string_view trimmed = trimUnicodeSpace(payload);
  if (trimmed.starts_with('[') || trimmed == "null") {
    auto points = DecodePoints(payload);
    if (!points) return wrap("decode points", points.error());
    return points;
  }

  auto dir = detail::OpenZip(payload);
  if (!dir) return wrap("open ZIP batch", dir.error());
  if (dir->count != 1 || dir->first.name != "points.json") {
    return Error("ZIP batch must contain only points.json");
  }
  const detail::ZipEntry& entry = dir->first;
  if (entry.uncompressedSize > MaxBatchJSONBytes) {
    return Error(fmt::format("expanded batch exceeds {} bytes", MaxBatchJSONBytes));
  }
  auto data = detail::OpenEntry(payload, entry);
  if (!data) return wrap("open points.json", data.error());
  // The recorded size caps the expansion: at most MaxBatchJSONBytes, checked above.
  auto text =
      std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(entry.uncompressedSize, 1));
  auto read = detail::ReadEntry(payload, entry, *data, text.get());
  if (!read) return wrap("read points.json", read.error());
  auto points = DecodePoints(std::string_view(text.get(), entry.uncompressedSize));
  if (!points) return wrap("decode points", points.error());
  return points;
}

}  // namespace roavik
