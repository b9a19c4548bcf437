// The real roavik-hub with a local address file: what it logs at start, and the "nearby" member
// of the location document for positions near and far from the addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "server/geo/distance.hpp"
#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh directory for its address files and removes it afterwards.
class HubAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "hub-addresses-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a hub can be started on it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// Formats the expected distance with the JSON number writer, so that the document can be compared
// as text rather than within a tolerance.
std::string number(double v) {
  std::string s;
  json::appendNumber(s, v);
  return s;
}

const std::string attribution = "\u00a9 OpenStreetMap contributors \u00b7 local address data";

TEST_F(HubAddresses, ReadyNearAnAddressUnavailableElsewhere) {
  const std::string file =
      write("addresses.json",
            "[{\"lat\":32.2988,\"lon\":-90.1848,\"label\":\"101 Capitol Street, Jackson\"},"
            "{\"lat\":32.3,\"lon\":-90.19,\"label\":\"<A & B>\"}]\n");
  // An index makes the geocoder settings irrelevant.
  hub h = startHub({"-addresses", file, "-geocoder", "http://127.0.0.1:9/"},
                   {"ROAVIK_GEOCODER_URL=http://127.0.0.1:9/"});
  ASSERT_TRUE(h.proc) << "roavik-hub did not start";
  EXPECT_TRUE(anyLineLike(h.proc->stderrText(), "####/##/## ##:##:## Loaded 2 local addresses"))
      << h.proc->stderrText();
  // Before a position has arrived the location document is null.
  EXPECT_EQ(locationBody(h.http), "null\n");

  // Starts a minute in the past, so each point can be a millisecond newer than the one before and
  // still not lie in the future.
  std::uint64_t ts = nowMillis() - 60000;
  // 0.0002 degrees off the first address in both directions, roughly 30 metres away; the second
  // address is several hundred metres off, so the first must win.
  const double lat = 32.2990, lon = -90.1850;
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(lat, lon, ++ts)}, "\"status\":\"ready\""));
  std::string body = locationBody(h.http);
  const std::string want =
      "\"nearby\":{\"status\":\"ready\",\"address\":{\"label\":"
      "\"101 Capitol Street, Jackson\",\"distance_meters\":" +
      number(distanceMeters(lat, lon, 32.2988, -90.1848)) + ",\"attribution\":\"" + attribution +
      "\"}}}\n";
  EXPECT_TRUE(body.ends_with(want)) << body << "\nwant the end\n" << want;

  // Labels go out with their markup characters escaped.
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(32.3, -90.19, ++ts)}, "\\u003cA"));
  body = locationBody(h.http);
  // The point lies exactly on the second address, hence a distance of 0.
  EXPECT_NE(body.find("\"label\":\"\\u003cA \\u0026 B\\u003e\",\"distance_meters\":0,"),
            std::string::npos)
      << body;

  // Far from every address: no address key at all.
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(31.0, -89.0, ++ts)}, "unavailable"));
  body = locationBody(h.http);
  EXPECT_TRUE(body.ends_with("\"nearby\":{\"status\":\"unavailable\"}}\n")) << body;
  // Log lines belong on standard error; standard output stays empty throughout.
  EXPECT_EQ(h.proc->stdoutText(), "");
}

TEST_F(HubAddresses, ServesWhatTheImportWrote) {
  // The data directory does not exist yet, so the import has to create it.
  const std::string file = dir_ + "/data/queens.json";
  childOptions o;
  o.args = {ROAVIK_HUB, "-import-osm",
            std::string(ROAVIK_OSM_TESTDATA) + "/queens-village-ny-small.osm", "-addresses", file};
  o.env = cleanEnv({});
  auto import = childProcess::start(o);
  ASSERT_TRUE(import);
  // The hub reads the file at its start, so the import must have finished before the hub is
  // launched.
  ASSERT_EQ(import->waitExit(60s), 0) << import->stderrText();
  EXPECT_TRUE(anyLineLike(import->stderrText(),
                          "####/##/## ##:##:## Saved 1004 local addresses to " + file));

  hub h = startHub({"-addresses", file});
  ASSERT_TRUE(h.proc);
  // The same count as the import reported: no record it wrote is dropped or refused on loading.
  EXPECT_TRUE(anyLineLike(h.proc->stderrText(), "####/##/## ##:##:## Loaded 1004 local addresses"));
  // The centroid of a building way of the extract (as the oracle test reads it).
  ASSERT_TRUE(
      deliver(h.ingest, h.http, {point(40.7170598, -73.74212772, nowMillis() - 1000)}, "ready"));
  EXPECT_TRUE(locationBody(h.http).ends_with(
      "\"nearby\":{\"status\":\"ready\",\"address\":{\"label\":\"214-53 Jamaica Avenue, 11428\","
      "\"distance_meters\":0,\"attribution\":\"" +
      attribution + "\"}}}\n"));
}

// A missing file only turns the lookup off, and the document then says "disabled". A file that
// exists but can't be used stops the hub, as the next test shows.
TEST_F(HubAddresses, MissingFileIsLoggedAndServingGoesOn) {
  hub h = startHub({"-addresses", dir_ + "/none.json"});
  ASSERT_TRUE(h.proc);
  EXPECT_TRUE(anyLineLike(h.proc->stderrText(),
                          "####/##/## ##:##:## Local address data missing: run "
                          "scripts/prepare-addresses, then restart"))
      << h.proc->stderrText();
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(1, 2, nowMillis() - 1000)}, "disabled"));
}

TEST_F(HubAddresses, UnusableFileIsFatal) {
  struct row {
    const char* name;
    std::string content;
    std::string want;  // the fatal line after the time
  };
  // Three different failures: no JSON at all, a latitude beyond 90 degrees, and a valid list with
  // nothing in it.
  const row rows[] = {
      {"empty", "", "read address data: *"},
      {"invalid record", "[{\"lat\":91,\"lon\":0,\"label\":\"a\"}]", "invalid address record"},
      {"no records", "[]", "address data contains no addresses"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    childOptions o;
    // Port 0 lets the system pick free ports, so a port already in use can't be the cause of the
    // exit.
    o.args = {ROAVIK_HUB,
              "-ingest",
              "127.0.0.1:0",
              "-http",
              "127.0.0.1:0",
              "-addresses",
              write(std::string(r.name) + ".json", r.content)};
    o.env = cleanEnv({});
    auto p = childProcess::start(o);
    ASSERT_TRUE(p);
    // The hub must end by itself with status 1; the wait is bounded in case it starts serving
    // instead.
    EXPECT_EQ(p->waitExit(30s), 1);
    EXPECT_TRUE(like(p->stderrText(), "####/##/## ##:##:## " + r.want + "\n")) << p->stderrText();
  }
}

}  // namespace
}  // namespace roavik::testing
