/*
 * Turns one line from gpsd into a Report. A line that does not begin with a brace is kept as raw
 * text; for others a text scan finds the class, which picks the report type and its schema, and
 * one SAX pass then checks the line against that schema. The decoder follows nesting with a stack
 * of frames and ties each value to the key before it through a pending field. Of a JSON record it
 * keeps the TPV's numbers and time and the top-level device and message texts; other known fields
 * are only checked.
 */
#include "client/main/report.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "client/main/detail/gpsd_schema.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace roavik::gpsd {
namespace {

using detail::Field;
using detail::Kind;
using detail::Schema;
using detail::Slot;

// Judges the spelling, not the value: 1.0 and 1e3 are refused although they are whole. The number
// must also fit 64 signed bits, so 9223372036854775808 fails.
bool isInteger(std::string_view number) {
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  return ec == std::errc() && p == number.data() + number.size();
}

// SAX handler that checks every known key against its schema and fills the TPV slots of the
// top-level record.
class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  // The three pointers may be null, which means the record type has no such member. The decoder
  // keeps them and the schema reference, so their targets must outlive it.
  Decoder(const Schema& root, TPVReport* tpv, std::string* device, std::string* message)
      : root_(root), tpv_(tpv), device_(device), message_(message) {
    frames_.reserve(8);
  }

  // Stays empty when the reader itself found the mistake, as with broken JSON.
  const std::string& error() const { return error_; }

  bool Null() {
    if (skipping()) return true;
    if (frames_.empty()) return fail("null at top level");
    if (frames_.back().type == Frame::records) return true;  // a null element: a zero record
    pending_ = nullptr;                                      // null leaves the field as it was
    return true;
  }
  bool Bool(bool) { return scalar(Kind::boolean, "boolean", {}); }
  // Called for every number, because the reader is told to pass numbers on as text.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::number, "number", std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::string, "string", std::string_view(s, n));
  }
  // An object can be the line's record, an element of a list, or the value of a key. As a key's
  // value it is skipped when the key is unknown and refused when it is known, since no field kind
  // takes a bare object.
  bool StartObject() {
    if (skipping()) return ++frames_.back().depth, true;
    if (frames_.empty()) {
      frames_.push_back({Frame::record, &root_});
      return true;
    }
    Frame& top = frames_.back();
    if (top.type == Frame::records) {
      frames_.push_back({Frame::record, top.schema});
      return true;
    }
    const Field* f = std::exchange(pending_, nullptr);
    if (f == nullptr) {
      // Depth starts at 1 for the object itself. For {"x":{"a":{}}} with x unknown it goes 1, 2,
      // 1, 0, and at 0 the frame is popped.
      frames_.push_back({Frame::skip, nullptr, 1});
      return true;
    }
    return wrongType("object", *f);
  }
  // A null result marks an unknown key, and the value that follows is then ignored whatever its
  // type.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipping()) return true;
    pending_ = findField(*frames_.back().schema, std::string_view(s, n));
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (skipping()) {
      if (--frames_.back().depth == 0) frames_.pop_back();
      return true;
    }
    frames_.pop_back();
    return true;
  }
  // Opens a list only for a field of kind records, whose sub-schema then applies to each element.
  // An unknown key's array is skipped like an unknown object.
  bool StartArray() {
    if (skipping()) return ++frames_.back().depth, true;
    if (frames_.empty()) return fail("array at top level");
    if (frames_.back().type == Frame::records)
      return fail(fmt::format("array inside {}", frames_.back().schema->name));
    const Field* f = std::exchange(pending_, nullptr);
    if (f == nullptr) {
      frames_.push_back({Frame::skip, nullptr, 1});
      return true;
    }
    if (f->kind != Kind::records) return wrongType("array", *f);
    frames_.push_back({Frame::records, f->sub});
    return true;
  }
  // Arrays and objects close alike: one level less inside a skipped value, otherwise one frame
  // popped.
  bool EndArray(rapidjson::SizeType) { return EndObject(0); }

 private:
  // In a record frame the schema describes its own keys, in a records frame the elements of the
  // list; a skip frame has none, so skipping() must be tested before the schema is used.
  struct Frame {
    enum Type { record, records, skip } type;
    const Schema* schema = nullptr;
    int depth = 0;  // nesting inside a skipped value
  };

  bool skipping() const { return !frames_.empty() && frames_.back().type == Frame::skip; }
  // True for the line's own record only, so that a nested record with the same field names cannot
  // overwrite the outer values.
  bool topLevel() const { return frames_.size() == 1; }

  // Returning false makes the reader stop at once; decodeWith then reports this reason.
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }
  // Names the record from the top frame, so it has to be called before a frame for the value is
  // pushed.
  bool wrongType(std::string_view got, const Field& f) {
    return fail(fmt::format("cannot decode {} into {}.{} ({})", got, frames_.back().schema->name,
                            f.name, kindName(f.kind)));
  }

  bool scalar(Kind got, std::string_view gotName, std::string_view text) {
    if (skipping()) return true;
    if (frames_.empty()) return fail(fmt::format("{} at top level", gotName));
    if (frames_.back().type == Frame::records)
      return fail(fmt::format("cannot decode {} into an element of {}", gotName,
                              frames_.back().schema->name));
    // Taking the field clears it, so a key is used for one value only.
    const Field* f = std::exchange(pending_, nullptr);
    if (f == nullptr) return true;
    switch (f->kind) {
      case Kind::number:
      case Kind::integer: {
        if (got != Kind::number) return wrongType(gotName, *f);
        if (f->kind == Kind::integer && !isInteger(text))
          return fail(fmt::format("cannot decode number {} into {}.{} (integer)", text,
                                  frames_.back().schema->name, f->name));
        std::optional<double> v = json::parseDouble(text);
        if (!v)
          return fail(fmt::format("number {} out of range for {}.{}", text,
                                  frames_.back().schema->name, f->name));
        store(*f, *v);
        return true;
      }
      case Kind::string:
        if (got != Kind::string) return wrongType(gotName, *f);
        storeText(*f, text);
        return true;
      // Booleans are checked for type and then dropped.
      case Kind::boolean:
        if (got != Kind::boolean) return wrongType(gotName, *f);
        return true;
      case Kind::stringOrNumber:
        if (got != Kind::string && got != Kind::number) return wrongType(gotName, *f);
        return true;
      case Kind::time: {
        if (got != Kind::string) return wrongType(gotName, *f);
        // Times are parsed at every depth, so a bad one in a nested record fails the whole line,
        // though only the top-level time of a TPV is stored.
        std::optional<Time> t = parseRFC3339(text);
        if (!t)
          return fail(fmt::format("parsing time {} as RFC 3339 for {}.{}", text::quote(text),
                                  frames_.back().schema->name, f->name));
        if (topLevel() && tpv_ != nullptr && f->slot == Slot::time) tpv_->time = *t;
        return true;
      }
      case Kind::records:
        return wrongType(gotName, *f);
    }
    return true;
  }

  // Maps the schema's slot to the TPV member. A number without such a slot has already been
  // checked and is dropped here. When a key is repeated, the last value stays.
  void store(const Field& f, double v) {
    if (!topLevel() || tpv_ == nullptr) return;
    Number* target = nullptr;
    switch (f.slot) {
      case Slot::status:
        target = &tpv_->status;
        break;
      case Slot::mode:
        target = &tpv_->mode;
        break;
      case Slot::ept:
        target = &tpv_->ept;
        break;
      case Slot::lat:
        target = &tpv_->lat;
        break;
      case Slot::lon:
        target = &tpv_->lon;
        break;
      case Slot::alt:
        target = &tpv_->alt;
        break;
      case Slot::epx:
        target = &tpv_->epx;
        break;
      case Slot::epy:
        target = &tpv_->epy;
        break;
      case Slot::epv:
        target = &tpv_->epv;
        break;
      case Slot::track:
        target = &tpv_->track;
        break;
      case Slot::speed:
        target = &tpv_->speed;
        break;
      case Slot::climb:
        target = &tpv_->climb;
        break;
      case Slot::epd:
        target = &tpv_->epd;
        break;
      case Slot::eps:
        target = &tpv_->eps;
        break;
      case Slot::epc:
        target = &tpv_->epc;
        break;
      default:
        return;
    }
    *target = v;
  }

  void storeText(const Field& f, std::string_view text) {
    if (!topLevel()) return;
    // Copies the text, because the view points into the parse buffer that the thread's next line
    // overwrites.
    if (f.slot == Slot::device && device_ != nullptr) device_->assign(text);
    if (f.slot == Slot::message && message_ != nullptr) message_->assign(text);
  }

  const Schema& root_;
  TPVReport* tpv_;
  std::string* device_;
  std::string* message_;
  std::vector<Frame> frames_;
  // The field of the latest key until its value arrives; null after an unknown key and once the
  // value is taken.
  const Field* pending_ = nullptr;
  std::string error_;
};

Result<void> decodeWith(std::string_view line, const Schema& schema, TPVReport* tpv,
                        std::string* device, std::string* message) {
  Decoder d(schema, tpv, device, message);
  // Parsed in place in a copy kept per thread, as is the reader's stack: no text is copied again
  // and nothing is allocated per line. The copy ends in a NUL, where the reader stops as it does
  // at the end of the line.
  thread_local std::string text;
  thread_local rapidjson::Reader reader;
  // In-place parsing rewrites its input, so it works on this copy and leaves the caller's line as
  // it was.
  text.assign(line);
  rapidjson::InsituStringStream in(text.data());
  // Numbers as text: each known key converts its own, so unknown keys never fail on range.
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(in, d);
  if (ok) return {};
  // The decoder's reason comes first: when a handler stops the parse, the reader knows only that
  // it was terminated.
  if (!d.error().empty()) return Error(d.error());
  return Error(fmt::format("{} at offset {}", rapidjson::GetParseError_En(ok.Code()), ok.Offset()));
}

// Hands the decoder pointers to just those members that R has, settled at compile time. On an
// error the partly filled record is dropped and only the error is returned.
template <class R>
Result<Report> decodeRecord(std::string_view line, const Schema& schema) {
  R r;
  std::string* device = nullptr;
  std::string* message = nullptr;
  TPVReport* tpv = nullptr;
  if constexpr (std::is_same_v<R, TPVReport>) tpv = &r;
  if constexpr (requires { r.device; }) device = &r.device;
  if constexpr (requires { r.message; }) message = &r.message;
  Result<void> ok = decodeWith(line, schema, tpv, device, message);
  if (!ok) return ok.error();
  return Report(std::move(r));
}

}  // namespace

std::string_view typeName(const Report& r) {
  // Indexed by the variant's position, so the names must follow the order of Report's
  // alternatives. The array takes its size from the variant: a new alternative without a name here
  // would still compile and read as empty.
  static constexpr std::array<std::string_view, std::variant_size_v<Report>> names{
      "TPVReport",  "ATTReport",     "DEVICEReport", "DEVICESReport", "ERRORReport",
      "GSTReport",  "OSCReport",     "POLLReport",   "PPSReport",     "SKYReport",
      "TOFFReport", "VERSIONReport", "WATCHReport",  "RawReport"};
  return names[r.index()];
}

// Finds the class before any parsing, since the schema depends on it. Blanks are passed over, so
// "class" : "TPV" matches as well. The first match in the line counts, at whatever depth it
// stands.
std::string classOf(std::string_view line) {
  static constexpr std::string_view key = "\"class\":\"";
  std::size_t matched = 0;
  std::size_t i = 0;
  for (; i < line.size() && matched < key.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == key[matched]) {
      ++matched;
    } else {
      // The key holds no repeated prefix except its opening quote.
      matched = c == key[0] ? 1 : 0;
    }
  }
  // The line ended before the key was complete; decodeLine then reports an unknown class with an
  // empty name.
  if (matched < key.size()) return {};
  std::string cls;
  for (; i < line.size() && line[i] != '"'; ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    cls += c;
  }
  return cls;
}

Result<Report> decodeLine(std::string_view line) {
  // Only the very first byte is looked at, so JSON with a blank before its brace is also kept as
  // raw text.
  if (line.empty() || line.front() != '{') return Report(RawReport{std::string(line)});
  const std::string cls = classOf(line);
  if (cls == "TPV") return decodeRecord<TPVReport>(line, detail::tpvSchema);
  if (cls == "SKY") return decodeRecord<SKYReport>(line, detail::skySchema);
  if (cls == "ATT") return decodeRecord<ATTReport>(line, detail::attSchema);
  if (cls == "DEVICE") return decodeRecord<DEVICEReport>(line, detail::deviceSchema);
  if (cls == "DEVICES") return decodeRecord<DEVICESReport>(line, detail::devicesSchema);
  if (cls == "ERROR") return decodeRecord<ERRORReport>(line, detail::errorSchema);
  if (cls == "GST") return decodeRecord<GSTReport>(line, detail::gstSchema);
  if (cls == "OSC") return decodeRecord<OSCReport>(line, detail::oscSchema);
  if (cls == "POLL") return decodeRecord<POLLReport>(line, detail::pollSchema);
  if (cls == "PPS") return decodeRecord<PPSReport>(line, detail::ppsSchema);
  if (cls == "TOFF") return decodeRecord<TOFFReport>(line, detail::toffSchema);
  if (cls == "VERSION") return decodeRecord<VERSIONReport>(line, detail::versionSchema);
  if (cls == "WATCH") return decodeRecord<WATCHReport>(line, detail::watchSchema);
  // Class names match by exact case, so "tpv" ends here too. Quoting keeps odd bytes in the name
  // from breaking up the log line.
  return Error(fmt::format("unknown class {}", text::quote(cls)));
}

}  // namespace roavik::gpsd
