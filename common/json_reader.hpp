// The one way our readers run RapidJSON's SAX parser: iterative, so deep nesting cannot exhaust
// the stack; numbers handed over as their text; text after the value refused or ignored, as
// each caller's format says. Include only where a reader is implemented: it brings RapidJSON.
//
// A number is accepted whenever its value lies within a double's range, whatever its written
// form. RapidJSON alone refuses some such texts as too big ("0e400", "0.0e999", "1" and 400
// zeros "e-400"); when it does, the text is read once more with those numbers shielded: each
// is replaced by "0" and blanks of the same length, so every offset holds, and its own text is
// handed back to the handler through NumberTexts.
#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roavik::json {

/** What a reader does with text after the JSON value (beyond white space). */
enum class AfterValue { refuse, ignore };

/** Runs reader.Parse on in with our flags; the handler gets numbers through RawNumber. */
template <AfterValue after, unsigned extraFlags = 0, class Stream, class Handler>
rapidjson::ParseResult read(rapidjson::Reader& reader, Stream& in, Handler& handler) {
  constexpr unsigned stop =
      after == AfterValue::ignore ? unsigned{rapidjson::kParseStopWhenDoneFlag} : 0u;
  constexpr unsigned flags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | stop | extraFlags;
  return reader.Parse<flags>(in, handler);
}

/** The texts of the numbers that shieldNumbers replaced, handed back in document order. */
class NumberTexts {
 public:
  /**
   * The number as written, for the RawNumber text (s, n): a handler calls this once for every
   * number it is given, skipped ones too, in the order it is given them.
   */
  std::string_view next(const char* s, std::size_t n) noexcept {
    const std::size_t k = seen_++;
    if (pending_ < originals_.size() && originals_[pending_].first == k) {
      return originals_[pending_++].second;
    }
    return {s, n};
  }

 private:
  friend void shieldNumbers(std::string& text, NumberTexts& numbers);
  std::vector<std::pair<std::size_t, std::string>> originals_;  // (ordinal, text)
  std::size_t seen_ = 0;
  std::size_t pending_ = 0;
};

/**
 * Whether the number RapidJSON refused as too big at offset of text (the start of its token)
 * lies within a double's range after all, so that a shielded reading must decide.
 */
bool refusedNumberInRange(std::string_view text, std::size_t offset);

/**
 * Replaces, in place, every number of text (outside strings) that RapidJSON may refuse as too
 * big but whose value lies within a double's range by "0" and blanks, recording its text in
 * numbers. Numbers beyond the range stay, so they are refused as before.
 */
void shieldNumbers(std::string& text, NumberTexts& numbers);

/** A bounded view as a RapidJSON input stream (RapidJSON's own StringStream needs a NUL). */
struct ViewStream {
  using Ch = char;
  const char* begin;
  const char* cur;
  const char* end;
  explicit ViewStream(std::string_view s)
      : begin(s.data()), cur(s.data()), end(s.data() + s.size()) {}
  Ch Peek() const { return cur == end ? '\0' : *cur; }
  Ch Take() { return cur == end ? '\0' : *cur++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur - begin); }
  // Write side, never used by a reader that does not work in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

}  // namespace roavik::json
