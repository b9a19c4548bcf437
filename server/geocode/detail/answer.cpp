/*
 * Turns the geocoder's JSON answer into a cache entry, or an error saying why it cannot. RapidJSON
 * drives answerHandler event by event: a matching top-level key selects a field, and the next
 * value fills it, leaves it alone or stops the parse. decodeAnswer then converts the collected
 * text to coordinates and checks them, so a missing field shows up only there, as an empty string.
 */
#include "server/geocode/detail/answer.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "server/geo/coordinate.hpp"

namespace roavik::detail {
namespace {

// Floating-point text as written: an optional sign, then decimal or exponent notation.
std::optional<double> parseFloatText(std::string_view s) {
  // from_chars takes no leading plus, so it is dropped here. The second test keeps "+-1.5" from
  // then passing as -1.5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "32.3N" stops at the N and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct answerFields {
  std::string lat, lon, displayName;
};

// SAX handler for the answer: top-level keys matched without regard to case, the rest skipped.
class answerHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, answerHandler> {
 public:
  answerFields fields;
  // Non-empty only when a callback stopped the parse; decodeAnswer prefers it to RapidJSON's own
  // message.
  std::string typeError;

  bool Null() {
    target_ = nullptr;  // leaves the field as it was
    return true;
  }
  // With numbers delivered through RawNumber, this receives the booleans.
  bool Default() { return scalar("a non-string value"); }
  // Without this override the base class would pass number text on to String, and a bare numeric
  // lat would be accepted.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("a number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return fail("the answer is a string, not an object");
    if (target_) target_->assign(s, n);
    // Each key is good for one value. If a key is repeated, the last string wins.
    target_ = nullptr;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    target_ = nullptr;
    // Keys of nested objects are ignored. A top-level array is refused, so depth 1 is the answer
    // object itself.
    if (depth_ != 1) return true;
    std::string_view k(s, n);
    if (json::keyEqualsFold(k, "lat")) {
      target_ = &fields.lat;
      name_ = "lat";
    } else if (json::keyEqualsFold(k, "lon")) {
      target_ = &fields.lon;
      name_ = "lon";
    } else if (json::keyEqualsFold(k, "display_name")) {
      target_ = &fields.displayName;
      name_ = "display_name";
    }
    return true;
  }
  bool StartObject() {
    if (target_) return fail(fmt::format("{} is an object, not a string", name_));
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return fail("the answer is an array, not an object");
    if (target_) return fail(fmt::format("{} is an array, not a string", name_));
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool scalar(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("the answer is {}, not an object", what));
    if (target_) return fail(fmt::format("{} is {}, not a string", name_, what));
    return true;
  }
  // Returning false makes the reader stop at once.
  bool fail(std::string text) {
    typeError = std::move(text);
    return false;
  }

  int depth_ = 0;
  // The field awaiting its value, or null when the next value is to be skipped.
  std::string* target_ = nullptr;
  std::string_view name_;
};

}  // namespace

Result<cachedAddress> decodeAnswer(const std::string& body, double queryLat, double queryLon) {
  answerHandler handler;
  rapidjson::Reader reader;
  rapidjson::StringStream in(body.c_str());
  // Iterative: a deeply nested body cannot exhaust the stack. Numbers stay text: none is used.
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (!reader.Parse<flags>(in, handler)) {
    // Checked first because RapidJSON itself would report only that the parse was terminated.
    if (!handler.typeError.empty()) return Error("decode geocoder answer: " + handler.typeError);
    return Error(fmt::format("decode geocoder answer: {} at offset {}",
                             rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                             reader.GetErrorOffset()));
  }
  // A NUL byte ends RapidJSON's string stream early: whatever follows it is trailing data.
  if (in.Tell() < body.size()) return Error("decode geocoder answer: data after the JSON value");
  auto lat = parseFloatText(handler.fields.lat);
  auto lon = parseFloatText(handler.fields.lon);
  // Absent fields are empty and fail to parse, so a bare null body ends here too. "nan" and "inf"
  // parse as numbers and are refused by validCoordinate.
  if (!lat || !lon || !validCoordinate(*lat, *lon) || text::blank(handler.fields.displayName)) {
    return Error("no usable address");
  }
  cachedAddress a;
  a.queryLat = queryLat;
  a.queryLon = queryLon;
  a.lat = *lat;
  a.lon = *lon;
  a.label = std::move(handler.fields.displayName);
  return a;
}

}  // namespace roavik::detail
