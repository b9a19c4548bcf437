// The record JSON reader: RapidJSON's SAX reader with numbers as text, checked here.
#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/detail/number.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "datapoint/batch.hpp"
#include "datapoint/detail/points.hpp"
#include "datapoint/error.hpp"

namespace roavik {

namespace {

// ---- Record reader -------------------------------------------------------------------------

enum class Field { speed, timestamp, lat, latErr, lng, lngErr, alt, altErr, none };

constexpr std::string_view fieldNames[] = {"Speed", "Timestamp", "Lat", "LatErr",
                                           "Long",  "LongErr",   "Alt", "AltErr"};

Field exactField(std::string_view k) {
  switch (k.size()) {
    case 3:
      return k == "Lat" ? Field::lat : k == "Alt" ? Field::alt : Field::none;
    case 4:
      return k == "Long" ? Field::lng : Field::none;
    case 5:
      return k == "Speed" ? Field::speed : Field::none;
    case 6:
      return k == "LatErr" ? Field::latErr : k == "AltErr" ? Field::altErr : Field::none;
    case 7:
      return k == "LongErr" ? Field::lngErr : Field::none;
    case 9:
      return k == "Timestamp" ? Field::timestamp : Field::none;
    default:
      return Field::none;
  }
}

Field fieldOf(std::string_view key) {
  Field f = exactField(key);
  if (f != Field::none) return f;
  for (std::size_t i = 0; i < std::size(fieldNames); ++i) {
    if (json::keyEqualsFold(key, fieldNames[i])) return static_cast<Field>(i);
  }
  return Field::none;
}

// The float fields by Field value (Speed and Timestamp are handled apart).
constexpr double DataPoint::*floatFields[] = {nullptr,          nullptr,
                                              &DataPoint::Lat,  &DataPoint::LatErr,
                                              &DataPoint::Long, &DataPoint::LongErr,
                                              &DataPoint::Alt,  &DataPoint::AltErr};

// Numbers in messages are cut short: the text can be as long as the input.
std::string shown(std::string_view text) {
  if (text.size() <= 40) return std::string(text);
  return fmt::format("{}...", text.substr(0, 40));
}

// Nesting deeper than this inside a skipped member is refused rather than followed.
constexpr int maxDepth = 10000;

class PointsHandler {
 public:
  PointsHandler(std::vector<DataPoint>& out, json::NumberTexts& numbers)
      : out_(out), numbers_(numbers) {}

  Error error() const { return Error(reason_, cause_); }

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
    const std::string_view text = numbers_.next(str, len);
    if (state_ == State::skip) return true;
    if (state_ != State::value) return wrongTop("a number");
    state_ = State::record;
    if (field_ == Field::none) return true;
    if (field_ == Field::timestamp) return timestamp(text);
    double v = 0;
    if (!json::detail::exactDecimal(text.data(), text.data() + text.size(), v)) {
      std::optional<double> slow = json::detail::parseNumberText(text);
      if (!slow) {
        return memberFail(fmt::format("number {} is beyond the range of a double", shown(text)));
      }
      v = *slow;
    }
    if (field_ == Field::speed) {
      point_.Speed = v;
    } else {
      point_.*floatFields[static_cast<int>(field_)] = v;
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
    field_ = fieldOf(std::string_view(str, len));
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

  bool fail(std::string reason, std::error_code cause = {}) {
    reason_ = std::move(reason);
    cause_ = cause;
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
    // Digits only: no sign, fraction or exponent, and no more than fits 64 bits.
    std::uint64_t v = 0;
    bool ok = !text.empty();
    for (char c : text) {
      auto d = static_cast<unsigned>(c - '0');
      if (d > 9 || v > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + d;
    }
    if (!ok) {
      return memberFail(
          fmt::format("{} is not an integer from 0 to 18446744073709551615", shown(text)));
    }
    point_.Timestamp = v;
    return true;
  }
  bool push(const DataPoint& p) {
    // Counted before the list grows: a small payload must not expand into millions of records.
    if (out_.size() >= MaxBatchPoints) {
      return fail(fmt::format("more than {} points", MaxBatchPoints), batch_error::too_many_points);
    }
    out_.push_back(p);
    return true;
  }

  std::vector<DataPoint>& out_;
  json::NumberTexts& numbers_;
  State state_ = State::top;
  Field field_ = Field::none;
  DataPoint point_;
  int skipDepth_ = 0;
  std::string reason_;
  std::error_code cause_;
};

// Whether a failed reading was refused by RapidJSON for a number that lies within range.
struct Outcome {
  Result<std::vector<DataPoint>> points;
  bool numberInRange = false;
};

// The NUL check and the reservation are common to both reading modes.
template <unsigned extraFlags, class Stream>
Outcome decodeFrom(std::string_view json, Stream& stream, json::NumberTexts& numbers) {
  // RapidJSON takes a NUL for the end of the text, which would hide whatever follows it.
  if (const void* nul = std::memchr(json.data(), 0, json.size())) {
    return {Error(fmt::format("invalid JSON: NUL byte at offset {}",
                              static_cast<const char*>(nul) - json.data()))};
  }
  std::vector<DataPoint> points;
  // Sized for typical records; a text of tiny records grows it, but never past the point limit.
  points.reserve(std::min(json.size() / 128, MaxBatchPoints));
  PointsHandler handler(points, numbers);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok =
      json::read<json::AfterValue::refuse, extraFlags>(reader, stream, handler);
  if (!ok) {
    if (ok.Code() == rapidjson::kParseErrorTermination) return {handler.error()};
    // The refused number is still as it was written, even in place: nothing is written at or
    // after the reading position.
    const bool inRange = ok.Code() == rapidjson::kParseErrorNumberTooBig &&
                         json::refusedNumberInRange(json, ok.Offset());
    return {Error(fmt::format("invalid JSON at offset {}: {}", ok.Offset(),
                              rapidjson::GetParseError_En(ok.Code()))),
            inRange};
  }
  return {std::move(points)};
}

}  // namespace

Result<std::vector<DataPoint>> detail::decodePointsInPlace(char* text, std::size_t size,
                                                           bool* again) {
  // In place, RapidJSON hands out numbers and names as pointers into the text: no copies.
  rapidjson::InsituStringStream stream(text);
  json::NumberTexts numbers;
  Outcome r =
      decodeFrom<rapidjson::kParseInsituFlag>(std::string_view(text, size), stream, numbers);
  if (again != nullptr) *again = r.numberInRange;
  return std::move(r.points);
}

Result<std::vector<DataPoint>> DecodePoints(std::string_view json) {
  json::ViewStream stream(json);
  json::NumberTexts none;
  Outcome r = decodeFrom<0>(json, stream, none);
  if (!r.numberInRange) return std::move(r.points);
  // Rare: read again with the numbers RapidJSON refuses shielded from it.
  std::string shielded(json);
  json::NumberTexts numbers;
  json::shieldNumbers(shielded, numbers);
  json::ViewStream again(shielded);
  return std::move(decodeFrom<0>(shielded, again, numbers).points);
}

}  // namespace roavik
