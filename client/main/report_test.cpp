// Decoding gpsd's reports: the JSON that real gpsd 3.27.5 and 3.22 emit for their own test logs
// (every line of the check files), the key types, times, quoting and the watch command.
#include "client/main/report.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/main/monitor.hpp"
#include "common/text.hpp"

namespace roavik::collector {
namespace {

namespace fs = std::filesystem;

// Binary mode hands over the bytes as stored, so a carriage return before a line feed reaches the
// decoder. A file that cannot be opened reads as an empty string, which adds no lines to the
// counts.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An independent reading of a TPV line: the DOM of the same text, the time through timegm.
std::optional<DataPoint> expectedPoint(const rapidjson::Document& d) {
  // A key that is missing, null or not a number gives nullopt, so the caller picks the fallback
  // for each field.
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = d.FindMember(k);
    if (it == d.MemberEnd() || !it->value.IsNumber()) return std::nullopt;
    return it->value.GetDouble();
  };
  // A missing mode counts as 0 and so as no fix. The coordinates are tested for presence, not
  // value: a latitude or longitude of 0 is still a position.
  if (num("mode").value_or(0) < 2 || !num("lat") || !num("lon")) return std::nullopt;
  DataPoint p;
  p.Lat = *num("lat");
  p.Long = *num("lon");
  // The names cross over: epy is the north-south error and belongs to the latitude, epx the
  // east-west error and belongs to the longitude.
  p.LatErr = num("epy").value_or(0);
  p.LongErr = num("epx").value_or(0);
  p.Alt = num("alt").value_or(0);
  p.AltErr = num("epv").value_or(0);
  // A missing or negative speed leaves the field as DataPoint initialises it, which keeps it apart
  // from a measured speed of 0.
  if (auto s = num("speed"); s && *s >= 0) p.Speed = *s;
  if (auto it = d.FindMember("time"); it != d.MemberEnd() && it->value.IsString()) {
    tm t{};
    int ms = 0;
    const char* text = it->value.GetString();
    // The width of 3 reads whole milliseconds only when three digits are there: .678 gives 678,
    // but .5 would give 5 rather than 500.
    std::sscanf(text, "%d-%d-%dT%d:%d:%d.%3d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                &t.tm_min, &t.tm_sec, &ms);
    // gpsd writes three digits or none after the point.
    if (std::string_view(text).find('.') == std::string_view::npos) ms = 0;
    // tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0. timegm then reads
    // the fields as UTC, whatever time zone the machine is in.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // The arithmetic is unsigned and wraps for times before 1970: half a second before the epoch
    // is -1 s times 1000 plus 500, stored as the 64-bit pattern of -500.
    p.Timestamp = static_cast<std::uint64_t>(timegm(&t)) * 1000 + static_cast<std::uint64_t>(ms);
  }
  return p;
}

// Takes each line through decodeLine and, when it decodes to a JSON record, on through
// solidifyData. Raw lines, unknown classes, other classes and TPV lines each have their own
// expectation; only TPV results are compared with expectedPoint.
TEST(RealGpsdOutput, EveryLineOfTheCheckFilesDecodes) {
  const fs::path root = fs::path(ROAVIK_TESTDATA) / "gpsd";
  std::vector<fs::path> files;
  for (const char* dir : {"3.27.5", "3.22", "session-3.22"})
    for (const auto& e : fs::directory_iterator(root / dir))
      if (e.path().extension() == ".chk" || e.path().extension() == ".jsonl")
        files.push_back(e.path());
  // A directory is listed in no particular order; sorting makes the first reported failure the
  // same on each run.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 70u);

  // These are the classes that have a record type in gpsd::Report. A class added there must be
  // added here too, or its lines are still expected to fail as unknown.
  const std::set<std::string> known{"ATT", "DEVICE", "DEVICES", "ERROR", "GST",     "OSC",  "POLL",
                                    "PPS", "SKY",    "TOFF",    "TPV",   "VERSION", "WATCH"};
  // Counted so that the floors after the loop fail if the files hold too few lines of a kind,
  // instead of the test passing without having checked them.
  std::size_t tpvs = 0, points = 0, longLines = 0, unknown = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.parent_path().filename().string() + "/" + f.filename().string());
    const std::string text = readFile(f);
    std::size_t lineNo = 0;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t lf = text.find('\n', at);
      // A last line without a line feed ends at the end of the text; at then becomes size + 1,
      // which ends the loop.
      if (lf == std::string::npos) lf = text.size();
      const std::string_view line(text.data() + at, lf - at);
      at = lf + 1;
      ++lineNo;
      SCOPED_TRACE("line " + std::to_string(lineNo));
      Result<gpsd::Report> r = gpsd::decodeLine(line);
      // The empty test must come first, since front() on an empty view is undefined. An empty line
      // is expected as a RawReport holding an empty string.
      if (line.empty() || line.front() != '{') {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::get<gpsd::RawReport>(*r).line, line);
        continue;
      }
      const std::string cls = gpsd::classOf(line);
      if (!known.count(cls)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().what(), "unknown class " + text::quote(cls));
        ++unknown;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().what() << "\n" << line.substr(0, 300);
      // The 1 stands for the line feed cut off above, so this counts lines that take more than
      // 4096 bytes in the file.
      if (line.size() + 1 > 4096) ++longLines;
      if (cls != "TPV") {
        EXPECT_FALSE(solidifyData(*r).has_value());
        continue;
      }
      ++tpvs;
      rapidjson::Document d;
      // The length has to be passed: line is a view into the middle of text, with no terminating
      // zero at its end.
      d.Parse(line.data(), line.size());
      ASSERT_FALSE(d.HasParseError());
      const std::optional<DataPoint> want = expectedPoint(d);
      Result<DataPoint> got = solidifyData(*r);
      if (!want) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().what(), "GPS has no position fix");
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_TRUE(sameBits(*got, *want)) << line;
      ++points;
    }
  }
  // A TPV line without a fix counts here but not in points, hence the lower floor for points.
  EXPECT_GT(tpvs, 4000u);
  EXPECT_GT(points, 2500u);
  EXPECT_GE(longLines, 3u);  // the SKY lines of the multi-constellation receivers
  EXPECT_GT(unknown, 0u);    // IMU, AIS, SUBFRAME and passthrough classes
}

TEST(DecodeLine, KeyTypes) {
  // Neither pointer may be null: error is dereferenced to see whether it is empty.
  struct Row {
    const char* line;
    const char* error;  // empty: decodes
  };
  // Offsets are zero-based bytes: in the 1e400 row the opening up to the comma takes 15 bytes and
  // the lat key with its colon 6, so the number starts at 21. Objects nested in DEVICES and POLL
  // are reported under their own class, as DEVICE.bps and TPV.lat, while a satellite's key keeps
  // the SKY path. Keys the record does not know pass with any valid value, and null is accepted
  // even as an array element.
  const Row rows[] = {
      {R"({"class":"TPV","mode":3,"lat":1.5,"lon":2})", ""},
      {R"({"class":"TPV","lat":null,"time":null})", ""},
      {R"({"class":"TPV","extra":[{"x":"y"},[1,2]],"altHAE":"any"})", ""},
      {R"({ "class" : "TPV" , "mode" : 2 })", ""},
      {"{\"class\":\"TPV\",\"mode\":2}\r", ""},
      {R"({"class":"DEVICE","activated":0})", ""},
      {R"({"class":"DEVICE","activated":"2026-12-21T09:19:28.044Z"})", ""},
      {R"({"class":"SKY","satellites":[{"PRN":1,"used":true},null]})", ""},
      {R"({"class":"TPV","lat":"52.5"})", "cannot decode string into TPV.lat (number)"},
      {R"({"class":"TPV","mode":true})", "cannot decode boolean into TPV.mode (number)"},
      {R"({"class":"TPV","device":7})", "cannot decode number into TPV.device (string)"},
      {R"({"class":"TPV","speed":{}})", "cannot decode object into TPV.speed (number)"},
      {R"({"class":"TPV","time":1253593085.47})", "cannot decode number into TPV.time (time)"},
      {R"({"class":"TPV","time":"yesterday"})",
       R"(parsing time "yesterday" as RFC 3339 for TPV.time)"},
      {R"({"class":"TPV","lat":1e400})", "Number too big to be stored in double. at offset 21"},
      {R"({"class":"VERSION","proto_major":3.5})",
       "cannot decode number 3.5 into VERSION.proto_major (integer)"},
      {R"({"class":"SKY","satellites":{}})",
       "cannot decode object into SKY.satellites (array of objects)"},
      {R"({"class":"SKY","satellites":[1]})",
       "cannot decode number into an element of SKY.satellites"},
      {R"({"class":"SKY","satellites":[{"used":1}]})",
       "cannot decode number into SKY.satellites.used (boolean)"},
      {R"({"class":"DEVICES","devices":[{"bps":"fast"}]})",
       "cannot decode string into DEVICE.bps (integer)"},
      {R"({"class":"WATCH","enable":"yes"})", "cannot decode string into WATCH.enable (boolean)"},
      {R"({"class":"POLL","tpv":[{"lat":"x"}]})", "cannot decode string into TPV.lat (number)"},
      {R"({"class":"TPV","mode":2)", "Missing a comma or '}' after an object member. at offset 23"},
      {R"({"class":"TPV"} x)",
       "The document root must not be followed by other values. at offset 16"},
      {R"({"class":"XXX","text":"x"})", R"(unknown class "XXX")"},
      {R"({"lat":1})", R"(unknown class "")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Result<gpsd::Report> r = gpsd::decodeLine(row.line);
    if (*row.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().what();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), row.error);
    }
  }
}

TEST(DecodeLine, RawLinesAndClassLookup) {
  // Only the line feed is the caller's to remove; the carriage return stays part of the raw line.
  Result<gpsd::Report> raw = gpsd::decodeLine("$GPRMC,1*00\r");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(gpsd::typeName(*raw), "RawReport");
  EXPECT_EQ(std::get<gpsd::RawReport>(*raw).line, "$GPRMC,1*00\r");

  // The class is found wherever it stands in the object, past white space on both sides of the
  // colon. In the doubled key the first "class" has no colon after it, so the search goes on to
  // the second. A class that is not a string reads as empty, just like a missing one.
  EXPECT_EQ(gpsd::classOf(R"({"device":"x","class":"SKY"})"), "SKY");
  EXPECT_EQ(gpsd::classOf("{\t\"class\"\r\n:\n \"TPV\"}"), "TPV");
  EXPECT_EQ(gpsd::classOf(R"({"class""class":"TPV"})"), "TPV");
  EXPECT_EQ(gpsd::classOf(R"({"class":7})"), "");
}

TEST(SolidifyData, Cases) {
  // want is compared only when error is empty; the failing rows leave it default.
  struct Row {
    const char* name;
    const char* line;
    const char* error;
    DataPoint want;
  };
  DataPoint base;
  base.Lat = 52.5;
  base.Long = -1.25;
  // Builds a row's expected point from a copy of base, so a row states only the fields that differ
  // and the rest must keep their defaults.
  auto with = [&](auto f) {
    DataPoint p = base;
    f(p);
    return p;
  };
  // 1704164645678 is 2024-01-02T03:04:05.678 UTC: 04:04:05.678 at +01:00 is the same instant, and
  // .6789 is cut to 678 ms, not rounded to 679. The year 1 time counts as no time, so the
  // timestamp stays at its default.
  const Row rows[] = {
      {"2D without alt or epv", R"({"class":"TPV","mode":2,"lat":52.5,"lon":-1.25,"speed":0})", "",
       with([](DataPoint& p) { p.Speed = 0.0; })},
      {"all keys",
       R"({"class":"TPV","mode":3,"time":"2024-01-02T03:04:05.678Z","lat":52.5,"lon":-1.25,"alt":31.4,"epx":3,"epy":4,"epv":5,"speed":12.5})",
       "", with([](DataPoint& p) {
         p.Speed = 12.5, p.Timestamp = 1704164645678, p.Alt = 31.4, p.LongErr = 3, p.LatErr = 4,
         p.AltErr = 5;
       })},
      {"time truncated",
       R"({"class":"TPV","mode":3,"time":"2024-01-02T03:04:05.6789Z","lat":52.5,"lon":-1.25})", "",
       with([](DataPoint& p) { p.Timestamp = 1704164645678; })},
      {"time with offset",
       R"({"class":"TPV","mode":3,"time":"2024-01-02T04:04:05.678+01:00","lat":52.5,"lon":-1.25})",
       "", with([](DataPoint& p) { p.Timestamp = 1704164645678; })},
      {"before 1970",
       R"({"class":"TPV","mode":3,"time":"1969-12-31T23:59:59.5Z","lat":52.5,"lon":-1.25})", "",
       with([](DataPoint& p) { p.Timestamp = static_cast<std::uint64_t>(-500); })},
      {"Go's zero time",
       R"({"class":"TPV","mode":3,"time":"0001-01-01T00:00:00Z","lat":52.5,"lon":-1.25})", "",
       base},
      {"no time, no speed", R"({"class":"TPV","mode":3,"lat":52.5,"lon":-1.25})", "", base},
      {"negative speed", R"({"class":"TPV","mode":3,"lat":52.5,"lon":-1.25,"speed":-0.5})", "",
       base},
      {"mode 1",
       R"({"class":"TPV","mode":1,"lat":52.5,"lon":-1.25})",
       "GPS has no position fix",
       {}},
      {"no mode", R"({"class":"TPV","lat":52.5,"lon":-1.25})", "GPS has no position fix", {}},
      {"mode without lat",
       R"({"class":"TPV","mode":3,"lon":-1.25})",
       "GPS has no position fix",
       {}},
      {"mode with null lon",
       R"({"class":"TPV","mode":2,"lat":52.5,"lon":null})",
       "GPS has no position fix",
       {}},
      {"SKY", R"({"class":"SKY","satellites":[]})", "not a TPV report: SKYReport", {}},
      {"VERSION", R"({"class":"VERSION","release":"3.22"})", "not a TPV report: VERSIONReport", {}},
      {"DEVICES", R"({"class":"DEVICES","devices":[]})", "not a TPV report: DEVICESReport", {}},
      {"WATCH", R"({"class":"WATCH","enable":true})", "not a TPV report: WATCHReport", {}},
      {"raw", "$GPGGA,", "not a TPV report: RawReport", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<gpsd::Report> r = gpsd::decodeLine(row.line);
    // Even the rows that end in an error must decode: the refusal has to come from solidifyData,
    // not from the decoder.
    ASSERT_TRUE(r.has_value()) << r.error().what();
    Result<DataPoint> p = solidifyData(*r);
    if (*row.error != 0) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().what(), row.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().what();
    EXPECT_TRUE(sameBits(*p, row.want));
  }
}

TEST(ParseRFC3339, Limits) {
  struct Row {
    const char* text;
    bool ok;
  };
  // 2024 is a leap year and 2023 is not, which decides the two 29 February rows. A leap second
  // (:60) is refused, a point needs at least one digit after it, and the zone is required, as Z or
  // as an offset with a colon.
  const Row rows[] = {
      {"2024-02-29T23:59:59Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"2024-12-31T23:59:59.999999999999Z", true},
      {"2024-12-31T24:00:00Z", false},
      {"2024-12-31T23:60:00Z", false},
      {"2024-12-31T23:59:60Z", false},
      {"2024-01-02 03:04:05Z", false},
      {"2024-01-02T03:04:05", false},
      {"2024-01-02T03:04:05.Z", false},
      {"2024-01-02T03:04:05+0100", false},
      {"2024-01-02T03:04:05-23:59", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Only acceptance is checked here; the resulting values are covered through the timestamps in
    // the SolidifyData rows.
    EXPECT_EQ(gpsd::parseRFC3339(row.text).has_value(), row.ok);
  }
}

TEST(WatchCommand, BytesAndDeviceQuoting) {
  struct Row {
    std::string device;
    std::string want;
  };
  const std::string head = R"(?WATCH={"enable":true,"json":true)";
  const Row rows[] = {
      {"", head + "};"},
      {"/dev/ttyUSB0", head + R"(,"device":"/dev/ttyUSB0"};)"},
      {"a\"b\\c", head + R"(,"device":"a\"b\\c"};)"},
      {"\a\b\t\n\v\f\r", head + R"(,"device":"\a\b\t\n\v\f\r"};)"},
      {std::string("\x01\x1f\x7f", 3), head + R"(,"device":"\x01\x1f\x7f"};)"},
      {"gps\xff", head + R"(,"device":"gps\xff"};)"},
      {"Zürich·1", head + R"(,"device":"Zürich·1"};)"},
      {"a\u200bb\u00a0", head + R"(,"device":"a\u200bb\u00a0"};)"},
      {"\U000F0000", head + R"(,"device":"\U000f0000"};)"},
  };
  // Pins the length of the expected text itself: 33 bytes of head plus the closing brace and
  // semicolon, with no line feed after them.
  EXPECT_EQ(rows[0].want.size(), 35u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    EXPECT_EQ(watchCommand(row.device), row.want);
  }
}

}  // namespace
}  // namespace roavik::collector
