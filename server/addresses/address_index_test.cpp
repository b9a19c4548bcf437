/*
 * Checks how address files are loaded and searched by writing small JSON texts to temporary files,
 * passing them to loadAddresses and querying the result. Rejected input is judged by its error
 * text, and accepted input by what view answers at chosen coordinates. The limits and tie rules of
 * the search are first fixed with hand-picked points, then compared with a plain scan over 2000
 * generated ones. Expected distances are mostly compared exactly, so the search and the tests must
 * compute them with the same doubles.
 */
#include "server/addresses/address_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "common/json.hpp"
#include "server/geo/cell.hpp"
#include "server/geo/distance.hpp"

namespace roavik {
namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// numbers its files from 0.
class LoadAddresses : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; it holds the real directory name only after the call.
    std::string tmpl = testing::TempDir() + "addresses-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
    // problems do not fail a test.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes content to a new file and returns its path. The counter gives a0.json, a1.json and so
  // on, so the rows of one test never overwrite each other.
  std::string file(const std::string& content) {
    const std::string path = dir_ + "/a" + std::to_string(n_++) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  int n_ = 0;
};

// An open failure comes back without the "read address data: " prefix, and its cause stays
// comparable with std::errc, which lets a caller tell a missing file from a broken one.
TEST_F(LoadAddresses, MissingFileKeepsOpenError) {
  const std::string path = dir_ + "/none.json";
  auto r = loadAddresses(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "open " + path + ": No such file or directory");
  EXPECT_EQ(r.error().cause(), std::errc::no_such_file_or_directory);
}

TEST_F(LoadAddresses, Failures) {
  struct row {
    const char* name;
    std::string content;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  // Byte positions in the messages count from 0: in [{"lat":1e309 the number starts at byte 8, and
  // in the row with 0e400 the -1e400 starts at byte 20. The row with latitude 91 followed by a
  // string latitude shows that a reading error later in the file is reported in place of the
  // earlier invalid record.
  const row rows[] = {
      {"empty file", "", "read address data: "},
      {"malformed", "[{\"lat\":1,}]", "read address data: "},
      {"truncated", "[{\"lat\":1,\"lon\":1,\"label\":\"a\"},", "read address data: "},
      {"nan literal", "[{\"lat\":NaN,\"lon\":1,\"label\":\"a\"}]", "read address data: "},
      {"top-level object", "{\"lat\":1,\"lon\":1,\"label\":\"a\"}",
       "read address data: want an array of address records, found an object"},
      {"top-level number", "5",
       "read address data: want an array of address records, found a number"},
      {"number element", "[5]", "read address data: want an address record object, found a number"},
      {"string lat", "[{\"lat\":\"1\",\"lon\":1,\"label\":\"a\"}]",
       "read address data: field lat: want a number, found a string"},
      {"number label", "[{\"lat\":1,\"lon\":1,\"label\":5}]",
       "read address data: field label: want a string, found a number"},
      {"bool lon", "[{\"lat\":1,\"lon\":true,\"label\":\"a\"}]",
       "read address data: field lon: want a number, found a boolean"},
      {"object lat", "[{\"lat\":{},\"lon\":1,\"label\":\"a\"}]",
       "read address data: field lat: want a number, found an object"},
      {"lat beyond a double", "[{\"lat\":1e400,\"lon\":1,\"label\":\"a\"}]", "read address data: "},
      {"lat 1e309", "[{\"lat\":1e309,\"lon\":1,\"label\":\"a\"}]",
       "read address data: Number too big to be stored in double. (at byte 8)"},
      {"lon -1e400 after a shielded zero", "[{\"lat\":0e400,\"lon\":-1e400,\"label\":\"a\"}]",
       "read address data: Number too big to be stored in double. (at byte 20)"},
      {"syntax error after an invalid record",
       "[{\"lat\":91,\"lon\":1,\"label\":\"a\"},{\"lat\":\"x\"}]",
       "read address data: field lat: want a number, found a string"},
      {"empty array", "[]", "address data contains no addresses"},
      {"null", "null", "address data contains no addresses"},
      {"null element", "[null]", "invalid address record"},
      {"empty label", "[{\"lat\":1,\"lon\":1,\"label\":\"\"}]", "invalid address record"},
      {"white label", "[{\"lat\":1,\"lon\":1,\"label\":\" \\t\\u00a0\\u3000\"}]",
       "invalid address record"},
      {"lat 91", "[{\"lat\":1,\"lon\":1,\"label\":\"a\"},{\"lat\":91,\"lon\":1,\"label\":\"b\"}]",
       "invalid address record"},
      {"lon -180.5", "[{\"lat\":1,\"lon\":-180.5,\"label\":\"a\"}]", "invalid address record"},
  };
  // The trace adds the row's name to a failure message. A failed ASSERT leaves the whole test, so
  // the rows after it are not checked in that run.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = loadAddresses(file(r.content));
    ASSERT_FALSE(got.has_value());
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().what().starts_with(r.want)) << got.error().what();
      // Wants some detail after the prefix without fixing the wording, which comes from below the
      // loader.
      EXPECT_GT(got.error().what().size(), r.want.size());
    } else {
      EXPECT_EQ(got.error().what(), r.want);
    }
  }
}

// A directory can be opened for reading but not read, so the failure arises one step later than
// for a missing file and carries the read prefix.
TEST_F(LoadAddresses, DirectoryIsAReadError) {
  auto got = loadAddresses(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "read address data: read " + dir_ + ": Is a directory");
}

TEST_F(LoadAddresses, DeepNestingIsNoCrash) {
  // With 200000 open brackets, a reader that recursed once per level without a limit could exhaust
  // the stack. The value sits under an unknown key, so skipped values are covered too.
  const std::string deep = "[{\"x\":" + std::string(200000, '[') + "]";
  auto got = loadAddresses(file(deep));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().what().starts_with("read address data: "));
}

// Each row holds one record; the view at the record's own place shows what was read.
TEST_F(LoadAddresses, ReadingRules) {
  struct row {
    const char* name;
    std::string content;
    double lat, lon;
    std::string label;
  };
  // LAT 1 then lat 2 reads as 2, and lat 1 then LAT 3 reads as 3: the later key counts in either
  // spelling. A null changes nothing, so lat 4 then null stays 4. Exponents are applied before
  // range is judged: 1 followed by 400 zeros with e-400 is 1, and 1e-400 becomes 0.
  const row rows[] = {
      {"plain", "[{\"lat\":32.3,\"lon\":-90.2,\"label\":\"12 Main Street\"}]", 32.3, -90.2,
       "12 Main Street"},
      {"label only lies at 0, 0", "[{\"label\":\"x\"}]", 0, 0, "x"},
      {"keys in other case, extra key", "[{\"LAT\":1.5,\"Lon\":2.5,\"Label\":\"x\",\"id\":7}]", 1.5,
       2.5, "x"},
      {"exact key preferred in any order", "[{\"LAT\":1,\"lat\":2,\"lon\":0,\"label\":\"x\"}]", 2,
       0, "x"},
      {"last duplicate wins", "[{\"lat\":1,\"LAT\":3,\"lon\":0,\"label\":\"a\",\"label\":\"b\"}]",
       3, 0, "b"},
      {"null leaves the field", "[{\"lat\":4,\"lat\":null,\"lon\":null,\"label\":\"x\"}]", 4, 0,
       "x"},
      {"skipped values of unknown keys",
       "[{\"x\":{\"lat\":\"s\",\"y\":[1,{\"label\":3}]},\"z\":1e300,\"lat\":1,\"lon\":1,"
       "\"label\":\"a\"}]",
       1, 1, "a"},
      {"spaces kept", "[{\"lat\":1,\"lon\":1,\"label\":\"  12 Main  \"}]", 1, 1, "  12 Main  "},
      {"escapes", "[{\"lat\":1,\"lon\":1,\"label\":\"\\u003c\\u0026\\u00e9\\n\"}]", 1, 1,
       "<&\u00e9\n"},
      {"only the first value counts", "[{\"lat\":1,\"lon\":1,\"label\":\"a\"}] [oops", 1, 1, "a"},
      {"white space around", " \n[ {\"lat\" : 1 , \"lon\":1,\"label\":\"a\"} ]\n", 1, 1, "a"},
      // Decided by value, whatever the written exponent.
      {"zero with a large exponent", "[{\"lat\":0e400,\"lon\":-0.0e999,\"label\":\"a\"}]", 0, 0,
       "a"},
      {"400 zeros cancelled by the exponent",
       "[{\"lat\":1" + std::string(400, '0') + "e-400,\"lon\":2,\"label\":\"a\"}]", 1, 2, "a"},
      {"underflow reads as 0", "[{\"lat\":1e-400,\"lon\":3,\"label\":\"a\"}]", 0, 3, "a"},
      {"the label stays after shielded numbers",
       "[{\"x\":\"0e400\",\"lat\":1,\"y\":0e400,\"lon\":1" + std::string(330, '0') +
           "e-330,\"label\":\"0e999\"}]",
       1, 1, "0e999"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = loadAddresses(file(r.content));
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->count(), 1);
    const addressResult v = got->view(r.lat, r.lon);
    EXPECT_EQ(v.Status, "ready");
    ASSERT_TRUE(v.Address.has_value());
    EXPECT_EQ(v.Address->Label, r.label);
    EXPECT_EQ(v.Address->DistanceMeters, 0);
  }
}

TEST_F(LoadAddresses, ViewRules) {
  // The first two latitudes differ in size only in the last digit and fall on either side of the
  // 5000 m limit. East and west lie 1/64 degree from longitude 20, which doubles hold exactly, so
  // their distances tie. East comes first in the file and is still expected to win, so cell order
  // decides before file order.
  const std::string content =
      "[{\"lat\":0.04496608029593653,\"lon\":0,\"label\":\"at 5000 m\"},"
      "{\"lat\":-0.04496608029593654,\"lon\":0,\"label\":\"past 5000 m\"},"
      "{\"lat\":10,\"lon\":10,\"label\":\"first\"},"
      "{\"lat\":10,\"lon\":10,\"label\":\"second\"},"
      "{\"lat\":0.5,\"lon\":20.015625,\"label\":\"east\"},"
      "{\"lat\":0.5,\"lon\":19.984375,\"label\":\"west\"},"
      "{\"lat\":89.9,\"lon\":4.5,\"label\":\"polar inside\"},"
      "{\"lat\":0,\"lon\":-179.99,\"label\":\"across the meridian\"},"
      "{\"lat\":-30,\"lon\":-60,\"label\":\"far\"}]";
  auto index = loadAddresses(file(content));
  ASSERT_TRUE(index.has_value()) << index.error().what();
  EXPECT_EQ(index->count(), 9);
  // Confirms the premise of the first row: one point is at exactly 5000 m and the other just past
  // it. If distanceMeters changes, this fails first and shows that the test coordinates need new
  // values.
  ASSERT_EQ(distanceMeters(0, 0, 0.04496608029593653, 0), 5000);
  ASSERT_GT(distanceMeters(0, 0, -0.04496608029593654, 0), 5000);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    const char* name;
    double lat, lon;
    std::string want;  // empty: unavailable
  };
  // The longitude window near the pole is 1/22 / 0.01, about 4.545 degrees, to each side. From 0.1
  // and 0.01 the point at 4.5 is 4.4 and 4.49 degrees away, so both reach it. Longitudes 179.99
  // and -179.99 are only about 2.2 km apart on the equator, yet the search does not cross the
  // meridian.
  const row rows[] = {
      {"a point exactly 5000 m away qualifies", 0, 0, "at 5000 m"},
      {"the later of two equal points wins", 10, 10, "second"},
      // The two are equally near; the one in the later column is visited last.
      {"equal distance: later cell wins", 0.5, 20, "east"},
      {"polar window still covers 4.5 degrees", 89.9, 0.1, "polar inside"},
      {"polar window is 1/22 / 0.01 degrees wide", 89.9, 0.01, "polar inside"},
      {"no wrap across 180", 0, 179.99, ""},
      {"nothing near", 45, 45, ""},
      {"NaN", nan, 0, ""},
      {"infinite", 0, inf, ""},
      {"latitude beyond 90", 90.5, 0, ""},
      {"longitude beyond 180", 0, 180.5, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const addressResult v = index->view(r.lat, r.lon);
    if (r.want.empty()) {
      EXPECT_EQ(v.Status, "unavailable");
      EXPECT_FALSE(v.Address.has_value());
      continue;
    }
    EXPECT_EQ(v.Status, "ready");
    ASSERT_TRUE(v.Address.has_value());
    EXPECT_EQ(v.Address->Label, r.want);
    EXPECT_EQ(v.Address->Attribution,
              "\u00a9 OpenStreetMap contributors \u00b7 local address data");
  }
  EXPECT_EQ(index->view(0, 0).Address->DistanceMeters, 5000);
}

TEST_F(LoadAddresses, PolarWindowIsClipped) {
  // About 800 m away, but 4.6 degrees of longitude lies beyond the window's 1/22 / 0.01.
  auto index = loadAddresses(file("[{\"lat\":89.9,\"lon\":-4.6,\"label\":\"a\"}]"));
  ASSERT_TRUE(index.has_value());
  ASSERT_LT(distanceMeters(89.9, 0, 89.9, -4.6), 5000);
  // From longitude 0 the window ends near -4.545, short of the point at -4.6. Moving to -0.1
  // shifts the end to about -4.645, which takes the point in.
  EXPECT_EQ(index->view(89.9, 0).Status, "unavailable");
  EXPECT_EQ(index->view(89.9, -0.1).Status, "ready");
}

TEST_F(LoadAddresses, NearestOfManyMatchesAFullScan) {
  // A deterministic cloud over a few cells: the view must agree with a plain scan of
  // every point in file order using the same tie rule.
  std::string content = "[";
  std::vector<std::pair<double, double>> pts;
  std::uint64_t s = 12345;
  // A linear congruential generator whose unsigned product wraps modulo 2^64, so each run and
  // platform gets the same sequence. The shift keeps the top 53 bits, which a double holds
  // exactly, and dividing by 2^53 gives a value from 0 up to but not including 1.
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < 2000; ++i) {
    // Rounding puts the points on a grid of 0.0001 degree: a draw of 0.343 gives 137.2, then 137,
    // then latitude 32.2937. The cloud spans 0.04 degree each way, so it covers several cells and
    // has points on cell edges.
    const double lat = 32.28 + std::round(next() * 400) / 10000;
    const double lon = -90.22 + std::round(next() * 400) / 10000;
    pts.emplace_back(lat, lon);
    if (i > 0) content += ',';
    content += "{\"lat\":" + std::to_string(lat) + ",\"lon\":" + std::to_string(lon) +
               ",\"label\":\"p" + std::to_string(i) + "\"}";
  }
  content += "]";
  // to_string rounds to six decimals: read the values back the way the file holds them.
  for (auto& p : pts) {
    p.first = std::strtod(std::to_string(p.first).c_str(), nullptr);
    p.second = std::strtod(std::to_string(p.second).c_str(), nullptr);
  }
  auto index = loadAddresses(file(content));
  ASSERT_TRUE(index.has_value()) << index.error().what();
  for (int q = 0; q < 200; ++q) {
    // Queries reach 0.01 degree, roughly 1.1 km, beyond the cloud on each side. That also tests
    // searches from outside it while staying well within 5000 m, so an address is expected every
    // time.
    const double lat = 32.27 + next() * 0.06, lon = -90.23 + next() * 0.06;
    // Visit order: by cell, then file order.
    double best = 5000;
    int want = -1;
    std::vector<int> order(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) order[i] = static_cast<int>(i);
    // The sort must be stable: points of one cell compare as equal and have to keep their file
    // order, or the expected winner of a tie would be arbitrary.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const auto ca = cellFor(pts[a].first, pts[a].second);
      const auto cb = cellFor(pts[b].first, pts[b].second);
      return ca.lat != cb.lat ? ca.lat < cb.lat : ca.lon < cb.lon;
    });
    for (int i : order) {
      const double d = distanceMeters(lat, lon, pts[i].first, pts[i].second);
      // Using <= lets a point at exactly 5000 m qualify and lets a later point replace an equally
      // near earlier one. With < the first of two equal points would win.
      if (d <= best) {
        best = d;
        want = i;
      }
    }
    const addressResult v = index->view(lat, lon);
    ASSERT_TRUE(v.Address.has_value());
    EXPECT_EQ(v.Address->Label, "p" + std::to_string(want));
    EXPECT_EQ(v.Address->DistanceMeters, best);
  }
}

TEST_F(LoadAddresses, IndexIsMovable) {
  auto index = loadAddresses(file("[{\"lat\":1,\"lon\":1,\"label\":\"a\"}]"));
  ASSERT_TRUE(index.has_value());
  // Copying is deleted, so this moves the index out of the Result. Both the count and the stored
  // points must arrive; the moved-from index is not used again.
  addressIndex moved = std::move(*index);
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(moved.view(1, 1).Address->Label, "a");
}

}  // namespace
}  // namespace roavik
