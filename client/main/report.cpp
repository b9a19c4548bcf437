#include "client/main/report.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "datapoint/json.hpp"

namespace roavik::gpsd {
namespace {

// ---- Record schemas: gpsd's published JSON type of each key --------------------------------

enum class Kind : std::uint8_t {
  number,          // any JSON number (a 64-bit float)
  integer,         // a JSON number without fraction or exponent, within 64 bits
  string,          //
  boolean,         //
  time,            // RFC 3339 text
  stringOrNumber,  // DEVICE "activated": a time text, but gpsd sends 0 when a device closes
  records,         // an array of objects of a sub-schema
};

// Where a decoded value goes; only the TPV keys the collector uses, and the device, are kept.
enum class Slot : std::uint8_t {
  none,
  device,
  message,
  time,
  status,
  mode,
  ept,
  lat,
  lon,
  alt,
  epx,
  epy,
  epv,
  track,
  speed,
  climb,
  epd,
  eps,
  epc,
};

struct Schema;
struct Field {
  std::string_view name;
  Kind kind;
  Slot slot = Slot::none;
  const Schema* sub = nullptr;
};
struct Schema {
  std::string_view name;
  std::vector<Field> fields;
};

const Schema tpvSchema{"TPV",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"status", Kind::number, Slot::status},
                        {"mode", Kind::number, Slot::mode},
                        {"time", Kind::time, Slot::time},
                        {"ept", Kind::number, Slot::ept},
                        {"lat", Kind::number, Slot::lat},
                        {"lon", Kind::number, Slot::lon},
                        {"alt", Kind::number, Slot::alt},
                        {"eph", Kind::number},
                        {"epx", Kind::number, Slot::epx},
                        {"epy", Kind::number, Slot::epy},
                        {"epv", Kind::number, Slot::epv},
                        {"track", Kind::number, Slot::track},
                        {"speed", Kind::number, Slot::speed},
                        {"climb", Kind::number, Slot::climb},
                        {"epd", Kind::number, Slot::epd},
                        {"eps", Kind::number, Slot::eps},
                        {"epc", Kind::number, Slot::epc}}};

const Schema satelliteSchema{"SKY.satellites",
                             {{"PRN", Kind::number},
                              {"az", Kind::number},
                              {"el", Kind::number},
                              {"ss", Kind::number},
                              {"used", Kind::boolean},
                              {"gnssid", Kind::number},
                              {"svid", Kind::number},
                              {"sigid", Kind::number},
                              {"freqid", Kind::number},
                              {"health", Kind::number}}};

const Schema skySchema{"SKY",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"time", Kind::time},
                        {"xdop", Kind::number},
                        {"ydop", Kind::number},
                        {"vdop", Kind::number},
                        {"tdop", Kind::number},
                        {"hdop", Kind::number},
                        {"pdop", Kind::number},
                        {"gdop", Kind::number},
                        {"nSat", Kind::number},
                        {"uSat", Kind::number},
                        {"satellites", Kind::records, Slot::none, &satelliteSchema}}};

const Schema gstSchema{"GST",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"time", Kind::time},
                        {"rms", Kind::number},
                        {"major", Kind::number},
                        {"minor", Kind::number},
                        {"orient", Kind::number},
                        {"lat", Kind::number},
                        {"lon", Kind::number},
                        {"alt", Kind::number}}};

const Schema attSchema{"ATT", {{"class", Kind::string},    {"device", Kind::string, Slot::device},
                               {"time", Kind::time},       {"heading", Kind::number},
                               {"mag_st", Kind::string},   {"pitch", Kind::number},
                               {"pitch_st", Kind::string}, {"yaw", Kind::number},
                               {"yaw_st", Kind::string},   {"roll", Kind::number},
                               {"roll_st", Kind::string},  {"dip", Kind::number},
                               {"mag_len", Kind::number},  {"mag_x", Kind::number},
                               {"mag_y", Kind::number},    {"mag_z", Kind::number},
                               {"acc_len", Kind::number},  {"acc_x", Kind::number},
                               {"acc_y", Kind::number},    {"acc_z", Kind::number},
                               {"gyro_x", Kind::number},   {"gyro_y", Kind::number},
                               {"depth", Kind::number},    {"temp", Kind::number}}};

const Schema deviceSchema{"DEVICE",
                          {{"class", Kind::string},
                           {"path", Kind::string, Slot::device},
                           {"activated", Kind::stringOrNumber},
                           {"flags", Kind::integer},
                           {"driver", Kind::string},
                           {"subtype", Kind::string},
                           {"subtype1", Kind::string},
                           {"bps", Kind::integer},
                           {"parity", Kind::string},
                           {"stopbits", Kind::integer},
                           {"native", Kind::integer},
                           {"cycle", Kind::number},
                           {"mincycle", Kind::number}}};

const Schema devicesSchema{"DEVICES",
                           {{"class", Kind::string},
                            {"devices", Kind::records, Slot::none, &deviceSchema},
                            {"remote", Kind::string}}};

const Schema errorSchema{"ERROR",
                         {{"class", Kind::string}, {"message", Kind::string, Slot::message}}};

const Schema oscSchema{"OSC",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"running", Kind::boolean},
                        {"reference", Kind::boolean},
                        {"disciplined", Kind::boolean},
                        {"delta", Kind::integer}}};

const Schema pollSchema{"POLL",
                        {{"class", Kind::string},
                         {"time", Kind::time},
                         {"active", Kind::integer},
                         {"tpv", Kind::records, Slot::none, &tpvSchema},
                         {"gst", Kind::records, Slot::none, &gstSchema},
                         {"sky", Kind::records, Slot::none, &skySchema}}};

const Schema ppsSchema{"PPS",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"real_sec", Kind::integer},
                        {"real_nsec", Kind::integer},
                        {"clock_sec", Kind::integer},
                        {"clock_nsec", Kind::integer},
                        {"precision", Kind::integer},
                        {"shm", Kind::string},
                        {"qErr", Kind::integer}}};

const Schema toffSchema{"TOFF",
                        {{"class", Kind::string},
                         {"device", Kind::string, Slot::device},
                         {"real_sec", Kind::integer},
                         {"real_nsec", Kind::integer},
                         {"clock_sec", Kind::integer},
                         {"clock_nsec", Kind::integer},
                         {"precision", Kind::integer},
                         {"shm", Kind::string}}};

const Schema versionSchema{"VERSION",
                           {{"class", Kind::string},
                            {"release", Kind::string},
                            {"rev", Kind::string},
                            {"proto_major", Kind::integer},
                            {"proto_minor", Kind::integer},
                            {"remote", Kind::string}}};

const Schema watchSchema{"WATCH",
                         {{"class", Kind::string},
                          {"enable", Kind::boolean},
                          {"json", Kind::boolean},
                          {"nmea", Kind::boolean},
                          {"raw", Kind::integer},
                          {"scaled", Kind::boolean},
                          {"timing", Kind::boolean},
                          {"split24", Kind::boolean},
                          {"pps", Kind::boolean},
                          {"device", Kind::string},
                          {"remote", Kind::string}}};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::number:
      return "number";
    case Kind::integer:
      return "integer";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "boolean";
    case Kind::time:
      return "time";
    case Kind::stringOrNumber:
      return "string or number";
    case Kind::records:
      return "array of objects";
  }
  return "?";
}

// Matches the way the records take their keys: exactly first, else ignoring ASCII case.
// One pass, and only names of the key's length are compared.
const Field* findField(const Schema& s, std::string_view key) {
  const Field* folded = nullptr;
  for (const Field& f : s.fields) {
    if (f.name.size() != key.size()) continue;
    if (f.name == key) return &f;
    if (folded == nullptr && json::keyEqualsFold(key, f.name)) folded = &f;
  }
  return folded;
}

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
  Decoder(const Schema& root, TPVReport* tpv, std::string* device, std::string* message)
      : root_(root), tpv_(tpv), device_(device), message_(message) {
    frames_.reserve(8);
  }

  const std::string& error() const { return error_; }

  bool Null() {
    if (skipping()) return true;
    if (frames_.empty()) return fail("null at top level");
    if (frames_.back().type == Frame::records) return true;  // a null element: a zero record
    pending_ = nullptr;                                      // null leaves the field as it was
    return true;
  }
  bool Bool(bool) { return scalar(Kind::boolean, "boolean", {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::number, "number", std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::string, "string", std::string_view(s, n));
  }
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
      frames_.push_back({Frame::skip, nullptr, 1});
      return true;
    }
    return wrongType("object", *f);
  }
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
  bool EndArray(rapidjson::SizeType) { return EndObject(0); }

 private:
  struct Frame {
    enum Type { record, records, skip } type;
    const Schema* schema = nullptr;
    int depth = 0;  // nesting inside a skipped value
  };

  bool skipping() const { return !frames_.empty() && frames_.back().type == Frame::skip; }
  bool topLevel() const { return frames_.size() == 1; }

  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }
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
      case Kind::boolean:
        if (got != Kind::boolean) return wrongType(gotName, *f);
        return true;
      case Kind::stringOrNumber:
        if (got != Kind::string && got != Kind::number) return wrongType(gotName, *f);
        return true;
      case Kind::time: {
        if (got != Kind::string) return wrongType(gotName, *f);
        std::optional<Time> t = parseRFC3339(text);
        if (!t)
          return fail(fmt::format("parsing time {} as RFC 3339 for {}.{}", quote(text),
                                  frames_.back().schema->name, f->name));
        if (topLevel() && tpv_ != nullptr && f->slot == Slot::time) tpv_->time = *t;
        return true;
      }
      case Kind::records:
        return wrongType(gotName, *f);
    }
    return true;
  }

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
    if (f.slot == Slot::device && device_ != nullptr) device_->assign(text);
    if (f.slot == Slot::message && message_ != nullptr) message_->assign(text);
  }

  const Schema& root_;
  TPVReport* tpv_;
  std::string* device_;
  std::string* message_;
  std::vector<Frame> frames_;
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
  text.assign(line);
  rapidjson::InsituStringStream in(text.data());
  // Numbers as text: each known key converts its own, so unknown keys never fail on range.
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(in, d);
  if (ok) return {};
  if (!d.error().empty()) return Error(d.error());
  return Error(fmt::format("{} at offset {}", rapidjson::GetParseError_En(ok.Code()), ok.Offset()));
}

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

// ---- Time --------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// ---- Quoting -------------------------------------------------------------------------------

// Go's unicode.IsPrint, approximated without Unicode tables: every assigned-looking code point
// above U+00A0 counts as printable except the space, format and private-use ranges below.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0)) return false;
  if (c < 0x7f) return true;
  if (c == 0xad || c == 0x061c || c == 0x1680 || c == 0x180e || c == 0x3000 || c == 0xfeff)
    return false;
  if ((c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x206f))
    return false;
  if ((c >= 0xd800 && c <= 0xf8ff) || (c >= 0xfff9 && c <= 0xfffb) || c >= 0xfffe) {
    // Supplementary planes: assume assigned, except tags and private use (not variation selectors).
    return (c >= 0x10000 && c < 0xe0000) || (c >= 0xe0100 && c <= 0xe01ef);
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t utf8(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *out = c;
  return n;
}

}  // namespace

std::optional<Time> parseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second))
    return std::nullopt;
  static constexpr std::array<int, 12> monthDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > monthDays[static_cast<std::size_t>(month - 1)])
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Time t;
  t.sec = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
          hour * 3600 + minute * 60 + second - offset;
  t.nsec = static_cast<std::int32_t>(nsec);
  return t;
}

std::string_view typeName(const Report& r) {
  static constexpr std::array<std::string_view, std::variant_size_v<Report>> names{
      "TPVReport",  "ATTReport",     "DEVICEReport", "DEVICESReport", "ERRORReport",
      "GSTReport",  "OSCReport",     "POLLReport",   "PPSReport",     "SKYReport",
      "TOFFReport", "VERSIONReport", "WATCHReport",  "RawReport"};
  return names[r.index()];
}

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
  if (line.empty() || line.front() != '{') return Report(RawReport{std::string(line)});
  const std::string cls = classOf(line);
  if (cls == "TPV") return decodeRecord<TPVReport>(line, tpvSchema);
  if (cls == "SKY") return decodeRecord<SKYReport>(line, skySchema);
  if (cls == "ATT") return decodeRecord<ATTReport>(line, attSchema);
  if (cls == "DEVICE") return decodeRecord<DEVICEReport>(line, deviceSchema);
  if (cls == "DEVICES") return decodeRecord<DEVICESReport>(line, devicesSchema);
  if (cls == "ERROR") return decodeRecord<ERRORReport>(line, errorSchema);
  if (cls == "GST") return decodeRecord<GSTReport>(line, gstSchema);
  if (cls == "OSC") return decodeRecord<OSCReport>(line, oscSchema);
  if (cls == "POLL") return decodeRecord<POLLReport>(line, pollSchema);
  if (cls == "PPS") return decodeRecord<PPSReport>(line, ppsSchema);
  if (cls == "TOFF") return decodeRecord<TOFFReport>(line, toffSchema);
  if (cls == "VERSION") return decodeRecord<VERSIONReport>(line, versionSchema);
  if (cls == "WATCH") return decodeRecord<WATCHReport>(line, watchSchema);
  return Error(fmt::format("unknown class {}", quote(cls)));
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = utf8(s, i, &c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 7:
        out += "\\a";
        continue;
      case 8:
        out += "\\b";
        continue;
      case 9:
        out += "\\t";
        continue;
      case 10:
        out += "\\n";
        continue;
      case 11:
        out += "\\v";
        continue;
      case 12:
        out += "\\f";
        continue;
      case 13:
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (printable(c)) {
      out.append(s.substr(i - n, n));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace roavik::gpsd
