/*
 * Exercises the batch format from single JSON records up to whole ZIP archives, in both
 * directions. Records are compared bit by bit through expectSame, and errors mostly by their exact
 * text, so rewording a message breaks tests here. Archives come from three places: ZipBatch
 * itself, whose bytes are compared with a layout written out independently; ZipBatch output
 * patched at known offsets; and makeZip, which builds variants the writer never produces. Random
 * inputs use fixed seeds, so a failure can be repeated.
 */
#include "datapoint/batch.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "datapoint/detail/zip.hpp"
#include "datapoint/error.hpp"

namespace roavik {
namespace {

// Besides labelling failures, this measures the text length of a zero record for listOfTextSize,
// so its result must stay the exact JSON form.
std::string toString(const DataPoint& p) {
  std::string out;
  if (!AppendPointJSON(out, p)) return "<not finite>";
  return out;
}

void expectSame(const std::vector<DataPoint>& got, const std::vector<DataPoint>& want) {
  // The sizes must agree before the loop indexes both lists. An ASSERT in a helper leaves only the
  // helper, so the calling test carries on after a mismatch.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(sameBits(got[i], want[i]))
        << "point " << i << ": " << toString(got[i]) << " != " << toString(want[i]);
  }
}

// ---- Writing records ---------------------------------------------------------------------

TEST(AppendPointJSON, Forms) {
  // The four records cover the cases where number formatting could lose something: an absent speed
  // against a speed of 0, the switch to exponents at 1e-7 and 1e21, the sign of -0, and a
  // timestamp of 20 digits, which a double could not hold exactly.
  DataPoint zero;
  DataPoint standing;
  standing.Speed = 0.0;
  DataPoint moving;
  moving.Speed = 13.5;
  moving.Timestamp = 1700000000123;
  moving.Lat = 31.4;
  moving.LatErr = 2.5;
  moving.Long = -89.7;
  moving.LongErr = 1e-7;
  moving.Alt = 1e21;
  moving.AltErr = 5;
  DataPoint extremes;
  extremes.Speed = -0.0;
  extremes.Timestamp = std::numeric_limits<std::uint64_t>::max();
  extremes.Lat = -0.0;
  struct Row {
    const char* name;
    DataPoint in;
    const char* want;
  };
  const Row rows[] = {
      {"all zero, no speed", zero,
       R"({"Speed":null,"Timestamp":0,"Lat":0,"LatErr":0,"Long":0,"LongErr":0,"Alt":0,"AltErr":0})"},
      {"speed 0", standing,
       R"({"Speed":0,"Timestamp":0,"Lat":0,"LatErr":0,"Long":0,"LongErr":0,"Alt":0,"AltErr":0})"},
      {"moving", moving,
       R"({"Speed":13.5,"Timestamp":1700000000123,"Lat":31.4,"LatErr":2.5,"Long":-89.7,"LongErr":1e-7,"Alt":1e+21,"AltErr":5})"},
      {"extremes", extremes,
       R"({"Speed":-0,"Timestamp":18446744073709551615,"Lat":-0,"LatErr":0,"Long":0,"LongErr":0,"Alt":0,"AltErr":0})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting from a non-empty string shows that the record is appended and the earlier text is
    // kept.
    std::string out = "[";
    ASSERT_TRUE(AppendPointJSON(out, r.in));
    EXPECT_EQ(out, std::string("[") + r.want);
  }
}

TEST(AppendPointJSON, NonFiniteFailsAndAppendsNothing) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    DataPoint in;
  };
  std::vector<Row> rows;
  // Each row spoils one field of an otherwise zero record, so the error can name that field alone.
  // With AltErr, the last one, nearly the whole object has been appended before the failure and
  // has to be taken back.
  auto add = [&](const char* name, auto set) {
    DataPoint p;
    set(p);
    rows.push_back({name, p});
  };
  add("Speed NaN", [&](DataPoint& p) { p.Speed = nan; });
  add("Lat inf", [&](DataPoint& p) { p.Lat = inf; });
  add("LatErr NaN", [&](DataPoint& p) { p.LatErr = nan; });
  add("Long -inf", [&](DataPoint& p) { p.Long = -inf; });
  add("LongErr NaN", [&](DataPoint& p) { p.LongErr = nan; });
  add("Alt NaN", [&](DataPoint& p) { p.Alt = nan; });
  add("AltErr inf", [&](DataPoint& p) { p.AltErr = inf; });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out = "[1,";
    auto res = AppendPointJSON(out, r.in);
    ASSERT_FALSE(res);
    EXPECT_EQ(out, "[1,");
    // The expected field name is the row's name up to its first space, "LatErr" from "LatErr NaN".
    // A row name without a space would give strchr nothing to find and leave the range without an
    // end.
    std::string field(r.name, std::strchr(r.name, ' '));
    EXPECT_EQ(res.error().what().rfind(field + " is not a finite number", 0), 0u)
        << res.error().what();
  }
}

TEST(EncodePoints, Arrays) {
  EXPECT_EQ(*EncodePoints({}), "[]");
  std::vector<DataPoint> two(2);
  two[1].Lat = 1;
  EXPECT_EQ(
      *EncodePoints(two),
      R"([{"Speed":null,"Timestamp":0,"Lat":0,"LatErr":0,"Long":0,"LongErr":0,"Alt":0,"AltErr":0},)"
      R"({"Speed":null,"Timestamp":0,"Lat":1,"LatErr":0,"Long":0,"LongErr":0,"Alt":0,"AltErr":0}])");
}

// ---- Reading records ---------------------------------------------------------------------

DataPoint point(std::optional<double> speed, std::uint64_t ts, double lat, double latErr,
                double lng, double lngErr, double alt, double altErr) {
  DataPoint p;
  p.Speed = speed;
  p.Timestamp = ts;
  p.Lat = lat;
  p.LatErr = latErr;
  p.Long = lng;
  p.LongErr = lngErr;
  p.Alt = alt;
  p.AltErr = altErr;
  return p;
}

TEST(DecodePoints, Accepts) {
  const DataPoint zero;
  struct Row {
    std::string in;
    std::vector<DataPoint> want;
  };
  // The rows fix several rules at once. Names match without regard to case, but "Lat_Err" is not
  // LatErr. A repeated member overrides the earlier one, except that null leaves a plain number as
  // it was: Lat 5 then null stays 5, while Speed 3 then null becomes absent. Values too small for
  // a double become 0 and keep their sign.
  const Row rows[] = {
      {"null", {}},
      {" \t\r\nnull \n", {}},
      {"[]", {}},
      {"  [ ]  ", {}},
      {"[null]", {zero}},
      {"[{}]", {zero}},
      {"[{},null,{}]", {zero, zero, zero}},
      {R"([{"lat":31.4,"LONG":-89.7,"extra":[1,2]}])", {point({}, 0, 31.4, 0, -89.7, 0, 0, 0)}},
      {R"([{"Speed":0}])", {point(0.0, 0, 0, 0, 0, 0, 0, 0)}},
      {R"([{"Speed":3,"Speed":null}])", {zero}},
      {R"([{"Lat":5,"Lat":null}])", {point({}, 0, 5, 0, 0, 0, 0, 0)}},
      {R"([{"lat":1,"Lat":2,"lat":3}])", {point({}, 0, 3, 0, 0, 0, 0, 0)}},
      {R"([{"Lat":1,"lat":2}])", {point({}, 0, 2, 0, 0, 0, 0, 0)}},
      {R"([{"Lat_Err":7,"Lat-Err":8,"laterr":9}])", {point({}, 0, 0, 9, 0, 0, 0, 0)}},
      {R"([{"timestamp":18446744073709551615}])",
       {point({}, std::numeric_limits<std::uint64_t>::max(), 0, 0, 0, 0, 0, 0)}},
      {R"([{"Timestamp":0,"Alt":-0,"AltErr":1e-400,"Long":-1e-400}])",
       {point({}, 0, 0, 0, -0.0, 0, -0.0, 0)}},
      {R"([{"Alt":1.7976931348623157e308,"Speed":1E2}])",
       {point(100.0, 0, 0, 0, 0, 0, std::numeric_limits<double>::max(), 0)}},
      // Decided by value, whatever the written exponent.
      {R"([{"Alt":0e400,"AltErr":0.0e999,"Lat":-0e999}])", {point({}, 0, -0.0, 0, 0, 0, 0, 0)}},
      {R"([{"Lat":1)" + std::string(400, '0') + R"(e-400,"Long":2)" + std::string(330, '0') +
           R"(e-330}])",
       {point({}, 0, 1, 0, 2, 0, 0, 0)}},
      {R"([{"Alt":1e-400,"x":[0e400,"0e400"],"Lat":5}])", {point({}, 0, 5, 0, 0, 0, 0, 0)}},
      // Unknown members are skipped whatever they hold, however deep.
      {R"([{"x":{"Lat":"no","y":[[{"a":true}],null,-1e300,1e-999999]},"Lat":1,"z":"Lat"}])",
       {point({}, 0, 1, 0, 0, 0, 0, 0)}},
      {R"([{"Timestamp":null,"Speed":12.25,"LatErr":4,"LongErr":5,"AltErr":6,"Alt":7,"Long":8,"Lat":9}])",
       {point(12.25, 0, 9, 4, 8, 5, 7, 6)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = DecodePoints(r.in);
    ASSERT_TRUE(got) << got.error().what();
    expectSame(*got, r.want);
  }
}

TEST(DecodePoints, Refuses) {
  struct Row {
    std::string in;
    const char* want;
  };
  // Two layers report numbers that are too large. The parser itself refuses 1e309 with an offset,
  // while 1000e306, the same value, gets past it and is refused with the field's name. In the row
  // with 0e400 first, offset 22 is the place of 1e400 in the text as given, so handling the
  // harmless number must not shift positions. Rows with a NUL byte pass a length, since the
  // literal would otherwise end there.
  const Row rows[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {"   ", "invalid JSON at offset 3: The document is empty."},
      {"{}", "expected an array or null, not an object"},
      {R"({"Lat":1})", "expected an array or null, not an object"},
      {"1", "expected an array or null, not a number"},
      {R"("x")", "expected an array or null, not a string"},
      {"true", "expected an array or null, not a boolean"},
      {"[1]", "point 1: expected an object or null, not a number"},
      {"[[]]", "point 1: expected an object or null, not an array"},
      {R"([{},"x"])", "point 2: expected an object or null, not a string"},
      {R"([{"Timestamp":1.5}])",
       "point 1: Timestamp: 1.5 is not an integer from 0 to 18446744073709551615"},
      {R"([{"Timestamp":-1}])",
       "point 1: Timestamp: -1 is not an integer from 0 to 18446744073709551615"},
      {R"([{"Timestamp":1e3}])",
       "point 1: Timestamp: 1e3 is not an integer from 0 to 18446744073709551615"},
      {R"([{"Timestamp":18446744073709551616}])",
       "point 1: Timestamp: 18446744073709551616 is not an integer from 0 to "
       "18446744073709551615"},
      {R"([{"Timestamp":"1"}])", "point 1: Timestamp: a string where a number belongs"},
      {R"([{},{"Lat":"31.4"}])", "point 2: Lat: a string where a number belongs"},
      {R"([{"LONG":true}])", "point 1: Long: a boolean where a number belongs"},
      {R"([{"speed":[1]}])", "point 1: Speed: an array where a number belongs"},
      {R"([{"AltErr":{}}])", "point 1: AltErr: an object where a number belongs"},
      {R"([{"Alt":1000e306}])", "point 1: Alt: number 1000e306 is beyond the range of a double"},
      {R"([{"Alt":-1000e306}])", "point 1: Alt: number -1000e306 is beyond the range of a double"},
      {R"([{"Alt":1e400}])", "invalid JSON at offset 8: Number too big to be stored in double."},
      {R"([{"Alt":1e309}])", "invalid JSON at offset 8: Number too big to be stored in double."},
      {R"([{"Alt":-1e400}])", "invalid JSON at offset 8: Number too big to be stored in double."},
      {R"([{"Alt":0e400},{"Alt":1e400}])",
       "invalid JSON at offset 22: Number too big to be stored in double."},
      {R"([{"Timestamp":0e400}])",
       "point 1: Timestamp: 0e400 is not an integer from 0 to 18446744073709551615"},
      {"[] x", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"null null",
       "invalid JSON at offset 5: The document root must not be followed by other values."},
      {"[{]", "invalid JSON at offset 2: Missing a name for object member."},
      {"[", "invalid JSON at offset 1: Invalid value."},
      {"nul", "invalid JSON at offset 3: Invalid value."},
      {std::string("[]\0garbage", 10), "invalid JSON: NUL byte at offset 2"},
      {std::string("[{\"Lat\":1\0}]", 11), "invalid JSON: NUL byte at offset 9"},
      {"[{\"Lat\":NaN}]", "invalid JSON at offset 8: Invalid value."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = DecodePoints(r.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), r.want);
  }
}

TEST(DecodePoints, DepthIsBounded) {
  // The nesting sits inside an unknown member, which shows that skipped values count towards the
  // depth too. 20000 levels exceed the limit of 10000; the 9000 below, with the outer array and
  // object around them, stay under it.
  std::string deep = R"([{"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}]";
  auto got = DecodePoints(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "nesting deeper than 10000");
  std::string fine = R"([{"x":)" + std::string(9000, '[') + std::string(9000, ']') + "}]";
  EXPECT_TRUE(DecodePoints(fine));
}

std::string emptyObjects(std::size_t n) {
  // For n of at least 1 the text is 3n + 1 bytes long: two per object, n - 1 commas and two
  // brackets. The archive test further down relies on this to fill the JSON budget.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

// A tiny compressed payload must not decode into millions of records.
TEST(DecodePoints, PointLimit) {
  EXPECT_EQ(DecodePoints(emptyObjects(MaxBatchPoints))->size(), MaxBatchPoints);
  auto over = DecodePoints(emptyObjects(MaxBatchPoints + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "more than 200000 points");
  // One null and then MaxBatchPoints more make 200001 elements. Null elements become zero records,
  // so they must count towards the limit as well.
  std::string nulls = "[null";
  for (std::size_t i = 0; i < MaxBatchPoints; ++i) nulls += ",null";
  nulls += "]";
  EXPECT_FALSE(DecodePoints(nulls));
}

// ---- Payloads ------------------------------------------------------------------------------

std::uint32_t rd32(const std::string& s, std::size_t at) {
  // Little-endian, as in all ZIP fields: the loop starts at the highest byte, at + 3, and shifts
  // it up as the lower ones follow. The cast to unsigned char keeps bytes from 0x80 up from being
  // sign-extended.
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t rd16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}
// Overwrites four bytes in place, so the archive keeps its length and the other offsets stay
// valid.
void wr32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void wr16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

std::vector<DataPoint> samplePoints(std::size_t n, std::uint64_t seed) {
  // The same seed gives the same list on a given standard library, but the distributions are not
  // specified bit for bit, so expected values must be computed from the list and not written down.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180), err(0, 50);
  std::vector<DataPoint> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    DataPoint& p = out[i];
    // About a quarter of the records keep an absent speed, so both forms turn up in one list.
    if (rng() % 4 != 0) p.Speed = err(rng);
    p.Timestamp = 1700000000000 + i * 1000;
    p.Lat = lat(rng);
    p.LatErr = err(rng);
    p.Long = lng(rng);
    p.LongErr = err(rng);
    p.Alt = err(rng) * 10 - 100;
    p.AltErr = err(rng);
  }
  return out;
}

// Every byte of a batch archive but the compressed data, written out from the layout tables.
std::string fixedParts(std::size_t c, std::uint32_t crc, std::uint32_t u) {
  // Writes the low n bytes of v, lowest first.
  auto le = [](std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const std::string name = "points.json";
  std::string s;
  // The local header takes 30 bytes plus the 11 of the name, 41 in all. Flag 8 says that a data
  // descriptor follows the data, which is why the CRC and both sizes are zero here.
  s += le(0x04034b50, 4) + le(20, 2) + le(8, 2) + le(8, 2) + le(0, 4) + le(0, 4) + le(0, 4) +
       le(0, 4) + le(11, 2) + le(0, 2) + name;
  s += le(0x08074b50, 4) + le(crc, 4) + le(c, 4) + le(u, 4);
  // The central header repeats the CRC and sizes, this time filled in, and takes 46 + 11 = 57
  // bytes.
  s += le(0x02014b50, 4) + le(20, 2) + le(20, 2) + le(8, 2) + le(8, 2) + le(0, 4) + le(crc, 4) +
       le(c, 4) + le(u, 4) + le(11, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
       le(0, 4) + name;
  // The two 57s are different things. The first is the length of the central directory; the second
  // is part of its offset, 41 bytes of local header and 16 of descriptor, to which the compressed
  // length is added.
  s += le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + le(57, 4) + le(57 + c, 4) +
       le(0, 2);
  return s;
}

TEST(ZipBatch, FixedLayout) {
  const std::vector<DataPoint> points = samplePoints(25, 1);
  auto zip = ZipBatch(points);
  ASSERT_TRUE(zip) << zip.error().what();
  const std::string& z = *zip;
  const std::string json = *EncodePoints(points);
  // Everything but the compressed data is 41 + 16 + 57 + 22 = 136 bytes. The check comes first
  // because the subtraction below is unsigned and would wrap on a shorter archive.
  ASSERT_GE(z.size(), 136u);
  const std::size_t c = z.size() - 136;
  const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, json.data(), json.size()));
  const auto u = static_cast<std::uint32_t>(json.size());

  const std::string local(
      "PK\x03\x04\x14\x00\x08\x00\x08\x00\x00\x00\x00\x00"
      "\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x0b\x00\x00\x00points.json",
      41);
  EXPECT_EQ(z.substr(0, 41), local);
  EXPECT_EQ(rd32(z, 41 + c), 0x08074b50u);
  EXPECT_EQ(rd32(z, 45 + c), crc);
  EXPECT_EQ(rd32(z, 49 + c), c);
  EXPECT_EQ(rd32(z, 53 + c), u);
  // The directory starts after the local header, the data and the descriptor. The offsets added to
  // cd are those of the central header's fields: 16 for the CRC, 20 and 24 for the sizes, 28 for
  // the name's length.
  const std::size_t cd = 57 + c;
  EXPECT_EQ(rd32(z, cd), 0x02014b50u);
  EXPECT_EQ(z.substr(cd + 4, 12),
            std::string("\x14\x00\x14\x00\x08\x00\x08\x00\x00\x00\x00\x00", 12));
  EXPECT_EQ(rd32(z, cd + 16), crc);
  EXPECT_EQ(rd32(z, cd + 20), c);
  EXPECT_EQ(rd32(z, cd + 24), u);
  // These 29 bytes are the name's length, 16 zero bytes and the name. The last four zeros are the
  // local header's offset, as the entry starts the archive.
  EXPECT_EQ(z.substr(cd + 28, 29),
            std::string("\x0b\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0points.json", 29));
  const std::size_t end = 114 + c;
  EXPECT_EQ(z.substr(end, 12), std::string("PK\x05\x06\0\0\0\0\x01\x00\x01\x00", 12));
  EXPECT_EQ(rd32(z, end + 12), 57u);
  EXPECT_EQ(rd32(z, end + 16), 57 + c);
  EXPECT_EQ(rd16(z, end + 20), 0u);

  // The compressed data is the text as raw Deflate.
  std::string back(json.size(), '\0');
  std::size_t got = 0;
  // Given somewhere to store the length, libdeflate also reports success for a shorter output. The
  // comparison with json at the end is what shows that the text is complete.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  EXPECT_EQ(libdeflate_deflate_decompress(d, z.data() + 41, c, back.data(), back.size(), &got),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(back, json);
}

// For random lists, unzipping gives back every bit: -0, denormals, absent speeds.
TEST(ZipBatch, RoundTripProperty) {
  std::mt19937_64 rng(7);
  // Half of the draws are 0, -0 or a value with sign and exponent bits cleared, kinds that plain
  // random bits would hardly ever hit. The rest are arbitrary bits, with NaN and infinity replaced
  // by 1.0 because the encoder refuses them.
  auto anyDouble = [&]() {
    switch (rng() % 6) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFFull);  // denormal
      default: {
        double v = std::bit_cast<double>(rng());
        return std::isfinite(v) ? v : 1.0;
      }
    }
  };
  for (int round = 0; round < 60; ++round) {
    // Lists run from 0 to 299 records, so an empty batch may occur and has to survive the round
    // trip as well.
    std::vector<DataPoint> points(rng() % 300);
    for (DataPoint& p : points) {
      if (rng() % 3 != 0) p.Speed = anyDouble();
      p.Timestamp = rng() % 5 == 0 ? 0 : rng();
      p.Lat = anyDouble();
      p.LatErr = anyDouble();
      p.Long = anyDouble();
      p.LongErr = anyDouble();
      p.Alt = anyDouble();
      p.AltErr = anyDouble();
    }
    auto zip = ZipBatch(points);
    ASSERT_TRUE(zip) << zip.error().what();
    const std::string json = *EncodePoints(points);
    // Same bytes apart from the compressed data, which is C = size - 136 bytes long.
    ASSERT_GE(zip->size(), 136u);
    const std::size_t c = zip->size() - 136;
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, json.data(), json.size()));
    // Cutting out the c bytes at offset 41 leaves the headers, descriptor and end record, which
    // must match the layout exactly. The compressed bytes are left out because they depend on the
    // compressor, and they are covered by the unzipping below.
    EXPECT_EQ(zip->substr(0, 41) + zip->substr(41 + c),
              fixedParts(c, crc, static_cast<std::uint32_t>(json.size())));
    auto back = UnzipBatch(*zip);
    ASSERT_TRUE(back) << back.error().what();
    expectSame(*back, points);
    // The bare JSON form reads alike.
    if (json.size() <= MaxBatchBytes) expectSame(*UnzipBatch(json), points);
  }
}

TEST(ZipBatch, EncodeFailure) {
  std::vector<DataPoint> points(3);
  // Index 2 is reported as point 3. The message also shows the order of the added context: the
  // step first, then the point, then the field.
  points[2].Alt = std::nan("");
  auto zip = ZipBatch(points);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().what(), "encode points: point 3: Alt is not a finite number (nan)");
}

// A list whose text is exactly n bytes long: zero records, padded through Timestamp digits.
std::vector<DataPoint> listOfTextSize(std::size_t n) {
  // A list of count records takes count * record + 1 bytes, since the last record has no comma but
  // two brackets are added. A zero record has 87 characters, so record is 88. For 16777216 bytes
  // this gives 190650 records with 15 bytes left over, which also stays under the limit of 200000
  // points.
  const std::size_t record = toString(DataPoint{}).size() + 1;  // with its comma
  std::size_t count = (n - 1) / record;
  std::size_t rest = (n - 1) - count * record;
  std::vector<DataPoint> out(count);
  for (std::size_t i = 0; rest > 0; ++i) {
    // A timestamp of 10^k has k digits more than the 0 it replaces. 19 is the most that fits, as
    // 10^19 is still below the 64-bit maximum and 10^20 is not. With a rest of 15 only the first
    // record changes, to 10^15. A rest of up to 87 needs five records, so n must be large enough
    // to give that many.
    std::size_t add = std::min<std::size_t>(rest, 19);
    std::uint64_t ts = 1;
    for (std::size_t k = 0; k < add; ++k) ts *= 10;
    out[i].Timestamp = ts;
    rest -= add;
  }
  return out;
}

TEST(ZipBatch, JSONLimit) {
  // Exactly at the limit both directions must work, so the writer's and the reader's comparisons
  // have to agree; one byte more is refused.
  auto atLimit = listOfTextSize(MaxBatchJSONBytes);
  ASSERT_EQ(EncodePoints(atLimit)->size(), MaxBatchJSONBytes);
  auto zip = ZipBatch(atLimit);
  ASSERT_TRUE(zip) << zip.error().what();
  auto back = UnzipBatch(*zip);
  ASSERT_TRUE(back) << back.error().what();
  expectSame(*back, atLimit);

  auto over = listOfTextSize(MaxBatchJSONBytes + 1);
  ASSERT_EQ(EncodePoints(over)->size(), MaxBatchJSONBytes + 1);
  auto refused = ZipBatch(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "batch JSON exceeds 16777216 bytes");
  EXPECT_EQ(refused.error().cause(), batch_error::json_too_large);
}

TEST(ZipBatch, ArchiveLimit) {
  // Random doubles hardly compress: about 60000 of them make an archive past 4 MiB.
  std::mt19937_64 rng(3);
  std::vector<DataPoint> points(60000);
  for (DataPoint& p : points) {
    // The shift clears the sign bit and the top exponent bit, so the value is below 2 and can't be
    // NaN or infinite, which would make encoding fail before any size was tested.
    p.Speed = std::bit_cast<double>(rng() >> 2);
    p.Timestamp = rng();
    p.Lat = std::bit_cast<double>(rng() >> 2);
    p.LatErr = std::bit_cast<double>(rng() >> 2);
    p.Long = std::bit_cast<double>(rng() >> 2);
    p.LongErr = std::bit_cast<double>(rng() >> 2);
    p.Alt = std::bit_cast<double>(rng() >> 2);
    p.AltErr = std::bit_cast<double>(rng() >> 2);
  }
  // The text has to pass its own limit, or the test would end at that check and never reach the
  // archive's size.
  ASSERT_LE(EncodePoints(points)->size(), MaxBatchJSONBytes);
  auto zip = ZipBatch(points);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().what(), "ZIP batch exceeds 4194304 bytes");
  EXPECT_EQ(zip.error().cause(), batch_error::zip_too_large);
  EXPECT_NE(zip.error().cause(), batch_error::json_too_large);
}

TEST(UnzipBatch, PayloadLimit) {
  // Brackets and spaces make a valid empty list of exactly 4194304 bytes. It goes the bare JSON
  // way, so the payload limit is shown to hold for both forms.
  std::string atLimit = "[" + std::string(MaxBatchBytes - 2, ' ') + "]";
  auto ok = UnzipBatch(atLimit);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_TRUE(ok->empty());
  auto over = UnzipBatch(atLimit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "batch exceeds 4194304 bytes");
  EXPECT_EQ(over.error().cause(), batch_error::payload_too_large);
  // Refused before anything else is looked at.
  EXPECT_EQ(UnzipBatch(std::string(MaxBatchBytes + 1, 'x')).error().what(),
            "batch exceeds 4194304 bytes");
}

TEST(UnzipBatch, BareJSON) {
  struct Row {
    std::string in;
    std::size_t points;  // or a failure text
    const char* error;
  };
  // Choosing the format and parsing differ in what they call space. A vertical tab, a no-break
  // space or an ideographic space is trimmed when the format is chosen, so those rows are read as
  // JSON, but the parser doesn't accept them and fails at offset 0. The "decode points" prefix
  // shows which way was taken.
  const Row rows[] = {
      {"null", 0, nullptr},
      {" \n\tnull\r\n ", 0, nullptr},
      {"\v\fnull\xc2\xa0", 0, "decode points: invalid JSON at offset 0: Invalid value."},
      {"[]", 0, nullptr},
      {"   [ {}, null ]", 2, nullptr},
      {"\xe3\x80\x80[]", 0, "decode points: invalid JSON at offset 0: Invalid value."},
      {"[{\"Lat\":\"x\"}]", 0, "decode points: point 1: Lat: a string where a number belongs"},
      {"[] [", 0,
       "decode points: invalid JSON at offset 3: The document root must not be followed by other "
       "values."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = UnzipBatch(r.in);
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), r.error);
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->size(), r.points);
    }
  }
}

// A minimal ZIP writer for hand-made archives: stored or deflated entries, with knobs.
struct Entry {
  // The defaults describe a valid deflated entry. The deltas alter what is recorded and leave the
  // data alone, so each row of the tests can make one field disagree with the content.
  std::string name = "points.json";
  std::string content;
  std::uint16_t method = 8;
  bool descriptor = false;
  bool descriptorSignature = true;
  std::uint32_t crcDelta = 0;            // added to the recorded CRC-32
  std::uint32_t descriptorCrcDelta = 0;  // added to the descriptor's CRC-32
  std::int64_t sizeDelta = 0;            // added to the recorded uncompressed size
  bool truncateData = false;
};

std::string deflate(const std::string& s) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The buffer is sized for the worst case, then cut to the length the compressor returns.
  std::string out(libdeflate_deflate_compress_bound(c, s.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, s.data(), s.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

void put16(std::string& o, std::uint32_t v) {
  // Only the low 16 bits of v are written, which lets put32 and the callers pass wider values.
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

std::string makeZip(const std::vector<Entry>& entries, const std::string& comment = "") {
  std::string out, central;
  for (const Entry& e : entries) {
    // Any method other than 8 stores the content as it is.
    std::string data = e.method == 8 ? deflate(e.content) : e.content;
    auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, e.content.data(), e.content.size()));
    auto offset = static_cast<std::uint32_t>(out.size());
    std::uint16_t flags = e.descriptor ? 8 : 0;
    auto csize = static_cast<std::uint32_t>(data.size());
    // The sum is made in signed 64 bits so that a negative delta works: 32 bytes with a delta of
    // -1 are recorded as 31.
    auto usize =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(e.content.size()) + e.sizeDelta);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, e.method);
    put32(out, 0);
    // With a descriptor the local header holds zeros, and the real values follow the data. The
    // central header further down has them in either case.
    put32(out, e.descriptor ? 0 : crc + e.crcDelta);
    put32(out, e.descriptor ? 0 : csize);
    put32(out, e.descriptor ? 0 : usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    // Half the data is dropped, but csize was taken from the full data, so the headers still claim
    // the whole length.
    out += e.truncateData ? data.substr(0, data.size() / 2) : data;
    if (e.descriptor) {
      if (e.descriptorSignature) put32(out, 0x08074b50);
      put32(out, crc + e.descriptorCrcDelta);
      put32(out, csize);
      put32(out, usize);
    }
    // Central headers are gathered in a separate string because they must follow the last entry's
    // data, while their offsets are known only as the entries are written.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc + e.crcDelta);
    put32(central, csize);
    put32(central, usize);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  // Must be taken before the directory is appended, since it is the directory's starting offset.
  auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

TEST(UnzipBatch, Archives) {
  // The text is 32 bytes long, a number the size rows depend on: they expect 31 recorded bytes
  // with a delta of -1 and "32 of 33 bytes" with +1. Both this list and ours hold two points,
  // which the loop checks on success.
  const std::string json = R"([{"Lat":31.4,"Long":-89.7},null])";
  const std::string ours = *ZipBatch(std::vector<DataPoint>(2));
  // Each change works on a fresh copy of the valid archive, so the rows don't affect one another.
  auto patched = [&](auto change) {
    std::string z = ours;
    change(z);
    return z;
  };
  // Patched offsets build on this compressed length: 57 + c is the central header and 114 + c the
  // end record. So 57 + c + 24 is the recorded expanded size, 57 + c + 42 the offset of the local
  // header, and 114 + c + 16 the offset of the directory.
  const std::size_t c = ours.size() - 136;
  struct Row {
    const char* name;
    std::string payload;
    const char* error;  // null: two points expected
  };
  auto entry = [&](auto change) {
    Entry e;
    e.content = json;
    change(e);
    return e;
  };
  auto none = [](Entry&) {};
  // Rows follow the order in which reading proceeds, and the prefix tells the stage: "open ZIP
  // batch" for the directory, "open points.json" for the entry's headers, "read points.json" for
  // its data. The comment row carries an end record signature inside the comment, which must not
  // be taken for the real one. The 0xff put at the start of the data selects Deflate's reserved
  // block type.
  const Row rows[] = {
      {"deflated", makeZip({entry(none)}), nullptr},
      {"stored", makeZip({entry([](Entry& e) { e.method = 0; })}), nullptr},
      {"descriptor with signature", makeZip({entry([](Entry& e) { e.descriptor = true; })}),
       nullptr},
      {"descriptor without signature",
       makeZip({entry([](Entry& e) { e.descriptor = true, e.descriptorSignature = false; })}),
       nullptr},
      {"archive comment", makeZip({entry(none)}, "a comment PK\x05\x06"), nullptr},
      {"ours", ours, nullptr},
      {"empty payload", "",
       "open ZIP batch: not a ZIP archive: no end of central directory record"},
      {"the letters nul", "nul",
       "open ZIP batch: not a ZIP archive: no end of central directory record"},
      {"nulls", " nulls ", "open ZIP batch: not a ZIP archive: no end of central directory record"},
      {"an object", "{\"Lat\":1}",
       "open ZIP batch: not a ZIP archive: no end of central directory record"},
      {"truncated end record", ours.substr(0, ours.size() - 1),
       "open ZIP batch: not a ZIP archive: no end of central directory record"},
      {"central directory outside",
       patched([&](std::string& z) { wr32(z, 114 + c + 16, 9999999); }),
       "open ZIP batch: central directory lies outside the archive"},
      {"bad central signature", patched([&](std::string& z) { z[57 + c] = 'X'; }),
       "open ZIP batch: invalid central directory header 1"},
      {"two records claimed",
       patched([&](std::string& z) { wr16(z, 114 + c + 8, 2), wr16(z, 114 + c + 10, 2); }),
       "open ZIP batch: invalid central directory header 2"},
      {"multi-disk", patched([&](std::string& z) { wr16(z, 114 + c + 4, 1); }),
       "open ZIP batch: multi-disk ZIP archives are not supported"},
      {"no entries", makeZip({}), "ZIP batch must contain only points.json"},
      {"wrong case", makeZip({entry([](Entry& e) { e.name = "Points.json"; })}),
       "ZIP batch must contain only points.json"},
      {"wrong name", makeZip({entry([](Entry& e) { e.name = "points.jso"; })}),
       "ZIP batch must contain only points.json"},
      {"two entries", makeZip({entry(none), entry([](Entry& e) { e.name = "other"; })}),
       "ZIP batch must contain only points.json"},
      {"directory entry too", makeZip({entry(none), entry([](Entry& e) {
                                         // An entry for a directory has no content but still
                                         // counts as an entry, so the archive no longer holds
                                         // points.json alone.
                                         e.name = "dir/", e.content = "", e.method = 0;
                                       })}),
       "ZIP batch must contain only points.json"},
      {"recorded size past the limit",
       patched([&](std::string& z) { wr32(z, 57 + c + 24, 16777217); }),
       "expanded batch exceeds 16777216 bytes"},
      {"method 12", patched([&](std::string& z) { wr16(z, 57 + c + 10, 12); }),
       "open points.json: unsupported compression method 12"},
      {"encrypted", patched([&](std::string& z) { wr16(z, 57 + c + 8, 9); }),
       "open points.json: encrypted entries are not supported"},
      {"local header signature", patched([&](std::string& z) { z[2] = 'X'; }),
       "open points.json: invalid local file header"},
      {"local header offset", patched([&](std::string& z) { wr32(z, 57 + c + 42, 100000); }),
       "open points.json: invalid local file header"},
      {"bad CRC", makeZip({entry([](Entry& e) { e.crcDelta = 1; })}), "read points.json: CRC-32 "},
      {"bad CRC stored", makeZip({entry([](Entry& e) { e.crcDelta = 1, e.method = 0; })}),
       "read points.json: CRC-32 "},
      {"bad descriptor CRC",
       makeZip({entry([](Entry& e) { e.descriptor = true, e.descriptorCrcDelta = 1; })}),
       "read points.json: data descriptor CRC-32 differs from the content"},
      {"bad descriptor CRC without signature", makeZip({entry([](Entry& e) {
         // Without its signature the descriptor starts directly with the CRC. The altered value
         // must still be noticed there, and not be passed over as an unknown layout.
         e.descriptor = true, e.descriptorSignature = false, e.descriptorCrcDelta = 1;
       })}),
       "read points.json: data descriptor CRC-32 differs from the content"},
      {"more than recorded", makeZip({entry([](Entry& e) { e.sizeDelta = -1; })}),
       "read points.json: more than the recorded 31 bytes"},
      {"more than recorded stored",
       makeZip({entry([](Entry& e) { e.sizeDelta = -1, e.method = 0; })}),
       "read points.json: more than the recorded 31 bytes"},
      {"early end", makeZip({entry([](Entry& e) { e.sizeDelta = 1; })}),
       "read points.json: unexpected end of data: 32 of 33 bytes"},
      {"bad deflate data", patched([&](std::string& z) { z[41] = '\xff'; }),
       "read points.json: invalid Deflate data"},
      {"stored content null", makeZip({entry([](Entry& e) { e.content = "null", e.method = 0; })}),
       "no points"},
      {"content not JSON", makeZip({entry([](Entry& e) { e.content = "{}"; })}),
       "decode points: expected an array or null, not an object"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = UnzipBatch(r.payload);
    if (r.error == nullptr) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->size(), 2u);
      continue;
    }
    // This marker is not an error text: the stored entry holds null, which is valid and gives an
    // empty list, unlike the two points of the other successful rows.
    if (std::string_view(r.error) == "no points") {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got);
    // Only the beginning is compared, so a row may leave out the part that varies, such as the
    // values after "CRC-32 ".
    EXPECT_EQ(got.error().what().substr(0, std::strlen(r.error)), r.error) << got.error().what();
  }
}

TEST(UnzipBatch, NumbersDecidedByValueInPlace) {
  // The archive's text is read in place; a number RapidJSON refuses sends it round again.
  const std::string json =
      R"([{"Alt":0e400,"Lat":1)" + std::string(400, '0') + R"(e-400,"Long":0.0e999}])";
  // WriteZip is called directly because ZipBatch formats its own numbers and would never write
  // such exponents.
  auto zip = detail::WriteZip(json);
  ASSERT_TRUE(zip);
  auto got = UnzipBatch(*zip);
  ASSERT_TRUE(got) << got.error().what();
  // The 1 with 400 zeros and e-400 is exactly 1, and the zeros stay 0. Parsing in place alters the
  // buffer, so a retry that reused it without expanding the data again would not give this result.
  expectSame(*got, {point({}, 0, 1, 0, 0, 0, 0, 0)});

  auto over = detail::WriteZip(R"([{"Alt":0e400},{"Alt":1e400}])");
  ASSERT_TRUE(over);
  auto bad = UnzipBatch(*over);
  ASSERT_FALSE(bad);
  // Here one number truly is out of range, so the second pass must still fail, with the offset in
  // the original text.
  EXPECT_EQ(bad.error().what(),
            "decode points: invalid JSON at offset 22: Number too big to be stored in double.");
}

TEST(UnzipBatch, TruncatedData) {
  // Cut inside the compressed data, with sizes and directory still in place.
  Entry e;
  // Fifty varied records give enough compressed data for the cut to fall well inside it.
  e.content = *EncodePoints(samplePoints(50, 9));
  e.truncateData = true;
  auto got = UnzipBatch(makeZip({e}));
  ASSERT_FALSE(got);
  // Only the stage is checked. The recorded length now reaches into the bytes of the directory,
  // and what the decompressor makes of those is not worth fixing in a test.
  EXPECT_EQ(got.error().what().rfind("read points.json: ", 0), 0u) << got.error().what();
}

TEST(UnzipBatch, PointLimitThroughArchive) {
  // The archive is built from ready-made text, which lets it hold records of two bytes where
  // ZipBatch would write 87 or more.
  auto ok = detail::WriteZip(emptyObjects(MaxBatchPoints));
  EXPECT_EQ(UnzipBatch(*ok)->size(), MaxBatchPoints);
  auto over = detail::WriteZip(emptyObjects(MaxBatchPoints + 1));
  auto got = UnzipBatch(*over);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "decode points: more than 200000 points");
  // The cause survives the context added on the way out.
  EXPECT_EQ(got.error().cause(), batch_error::too_many_points);
  // The whole JSON budget of empty objects: a few kilobytes that would be millions of records.
  auto bomb = detail::WriteZip(emptyObjects(MaxBatchJSONBytes / 3 - 1));
  // With 16777216 / 3 - 1 = 5592404 objects the text is 16777213 bytes, three below the JSON
  // limit. The size checks therefore pass, and the limit on points is what stops the list from
  // growing to millions of records.
  ASSERT_LT(bomb->size(), 40000u);
  EXPECT_EQ(UnzipBatch(*bomb).error().what(), "decode points: more than 200000 points");
}

TEST(BatchError, Category) {
  // The enum converts to std::error_code by itself, which is what lets the other tests compare
  // cause() with a batch_error directly.
  const std::error_code ec = batch_error::expanded_too_large;
  EXPECT_STREQ(ec.category().name(), "roavik.batch");
  EXPECT_EQ(ec.message(), "expanded batch too large");
  EXPECT_EQ(ec, batch_error::expanded_too_large);
  // The same number in another category must not compare equal, since error codes are told apart
  // by category as well as value.
  EXPECT_NE(ec, std::error_code(static_cast<int>(batch_error::expanded_too_large),
                                std::generic_category()));
  // The Boost form of the code must lead to the same category, because Result is built on Boost's
  // types while callers may compare with the standard ones.
  EXPECT_EQ(boost::system::error_code(batch_error::zip_too_large).category(), batchCategory());
}

}  // namespace
}  // namespace roavik
