// roavik-hub with ROAVIK_HISTORY over real sockets: the stored track over HTTP, its GPX read back
// by Debian's gpsbabel, a restart that publishes the stored position, and the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

namespace fs = std::filesystem;

class HistoryHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/roavik-history-hub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = (dir / "history.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  hub start(std::vector<std::string> env = {}) {
    env.push_back("ROAVIK_HISTORY=" + db);
    env.push_back("TZ=UTC");
    return startHub({}, env);
  }

  fs::path dir;
  std::string db;
};

// Ends the hub the way a service manager does, and waits for it.
std::optional<int> terminate(hub& h) {
  ::kill(h.proc->pid(), SIGTERM);
  return h.proc->waitExit(std::chrono::seconds(30));
}

std::string gpsbabelTime(std::uint64_t ms) {
  const auto secs = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y/%m/%d,%H:%M:%S", &parts);
  std::string out = text;
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03u", static_cast<unsigned>(ms % 1000));
    out += frac;
  }
  return out;
}

TEST_F(HistoryHubTest, TrackAndGPXHoldEveryPointOnce) {
  hub h = start();
  ASSERT_TRUE(h.proc) << "hub did not start";
  const std::uint64_t t0 = nowMillis() - 120000;
  std::vector<DataPoint> batch;
  for (int i = 0; i < 40; ++i) {
    DataPoint p = point(31.4 + i * 0.0001, -89.7 - i * 0.0001, t0 + i * 250);
    p.Alt = 10 + i;
    batch.push_back(p);
  }
  // Sent twice, and a backlog older than the published point: stored once each.
  const std::vector<DataPoint> first(batch.begin() + 20, batch.end());
  const std::vector<DataPoint> backlog(batch.begin(), batch.begin() + 20);
  ASSERT_TRUE(sendBatch(h.ingest, first));
  ASSERT_TRUE(sendBatch(h.ingest, first));
  ASSERT_TRUE(sendBatch(h.ingest, backlog));
  const std::string since = std::to_string(t0);
  std::string body;
  for (int i = 0; i < 100; ++i) {
    auto r = httpRequest(h.http, "GET", "/api/track?since=" + since);
    ASSERT_TRUE(r && r->status == 200);
    body = r->body;
    if (body.find("\"count\":40,") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(body.find("\"count\":40,"), std::string::npos) << body.substr(0, 300);
  // The published position is the newest, not the backlog.
  EXPECT_NE(locationBody(h.http).find("\"Lat\":31.4039"), std::string::npos);

  auto gpx = httpRequest(h.http, "GET", "/api/track.gpx?since=" + since);
  ASSERT_TRUE(gpx && gpx->status == 200);
  EXPECT_EQ(gpx->headers["content-type"], "application/gpx+xml");
  const std::string gpxPath = (dir / "track.gpx").string();
  const std::string csvPath = (dir / "track.csv").string();
  std::ofstream(gpxPath) << gpx->body;
  const std::string command =
      "gpsbabel -t -i gpx -f '" + gpxPath + "' -o unicsv,utc=0 -F '" + csvPath + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream csv(csvPath);
  std::string line;
  // gpsbabel ends its lines with CR LF.
  auto next = [&csv, &line] {
    if (!std::getline(csv, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  next();
  EXPECT_EQ(line, "No,Latitude,Longitude,Altitude,Date,Time");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(next());
    char want[160];
    std::snprintf(want, sizeof want, "%d,%.6f,%.6f,%d.0,%s", i + 1, batch[i].Lat, batch[i].Long,
                  10 + i, gpsbabelTime(batch[i].Timestamp).c_str());
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(next()) << line;
  EXPECT_EQ(terminate(h), 128 + SIGTERM);
}

// The rows in the database by Debian's sqlite3, apart from the hub ("" when it fails).
std::string sqliteCount(const std::string& db) {
  const std::string command = "sqlite3 -readonly '" + db + "' 'SELECT count(*) FROM points'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[64];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A service manager's stop while every setting that waits for a signal is on: each point the hub
// took before the signal is in the file when the process is gone.
TEST_F(HistoryHubTest, TerminationCommitsEveryPointTaken) {
  const std::string tokens = (dir / "view-tokens").string();
  std::ofstream(tokens) << "view-token-aaaaaaaaaaaaaaaa\n";
  hub h = start({"ROAVIK_VIEW_TOKEN_FILE=" + tokens});
  ASSERT_TRUE(h.proc) << "hub did not start";
  constexpr int batches = 2000;
  constexpr int perBatch = 100;
  const std::uint64_t t0 = nowMillis() - 3600000;
  for (int b = 0; b < batches; ++b) {
    std::vector<DataPoint> batch;
    for (int i = 0; i < perBatch; ++i) {
      const int n = b * perBatch + i;
      batch.push_back(point(31.4 + n * 1e-6, -89.7, t0 + static_cast<std::uint64_t>(n)));
    }
    ASSERT_TRUE(sendBatch(h.ingest, batch)) << b;
  }
  EXPECT_EQ(terminate(h), 128 + SIGTERM);
  EXPECT_EQ(sqliteCount(db), std::to_string(batches * perBatch) + "\n");
}

// Every stored point makes valid GPX 1.1 (checked by xmllint against the published schema), and
// the GeoJSON geometry fits the count: null for none, a Point for one, a LineString for more.
TEST_F(HistoryHubTest, TrackFormatsValidForNoneOneAndMany) {
  hub h = start();
  ASSERT_TRUE(h.proc) << "hub did not start";
  const std::uint64_t t0 = nowMillis() - 600000;
  struct row {
    const char* name;
    std::vector<DataPoint> points;
    const char* geometry;  // the start of the answer's geometry
  };
  DataPoint east = point(90, 180, t0 + 10000);
  east.Alt = -12345.678;
  DataPoint west = point(-90, -180, t0 + 10100);
  west.Alt = 9999999.5;
  const std::vector<row> rows = {
      {"none", {}, R"("geometry":null,)"},
      {"one", {point(31.4, -89.7, t0 + 1000)}, R"("geometry":{"type":"Point","coordinates":[)"},
      {"many", {east, west, point(0, 0, t0 + 10200)}, R"("geometry":{"type":"LineString",)"},
  };
  std::uint64_t at = t0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row reads its own window of the stored time line.
    const std::string range =
        "since=" + std::to_string(at + 1) + "&until=" + std::to_string(at + 100000);
    std::vector<DataPoint> batch = r.points;
    for (DataPoint& p : batch) p.Timestamp += at - t0;
    if (!batch.empty()) {
      ASSERT_TRUE(sendBatch(h.ingest, batch));
    }
    at += 100000;
    std::string body;
    for (int i = 0; i < 100; ++i) {
      auto got = httpRequest(h.http, "GET", "/api/track?" + range);
      ASSERT_TRUE(got && got->status == 200);
      body = got->body;
      if (body.find("\"count\":" + std::to_string(batch.size()) + ",") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(body.find(r.geometry), std::string::npos) << body.substr(0, 300);

    auto gpx = httpRequest(h.http, "GET", "/api/track.gpx?" + range);
    ASSERT_TRUE(gpx && gpx->status == 200);
    const std::string gpxPath = (dir / "track.gpx").string();
    std::ofstream(gpxPath) << gpx->body;
    const std::string command = "xmllint --noout --schema '" + std::string(ROAVIK_TESTDATA) +
                                "/gpx/gpx11.xsd' '" + gpxPath + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << gpx->body;
  }
  EXPECT_EQ(terminate(h), 128 + SIGTERM);
}

TEST_F(HistoryHubTest, RestartPublishesTheStoredPosition) {
  std::string before;
  {
    hub h = start();
    ASSERT_TRUE(h.proc);
    EXPECT_EQ(locationBody(h.http), "null\n");
    const std::uint64_t t = nowMillis() - 5000;
    ASSERT_TRUE(sendBatch(h.ingest, {point(31.5, -89.5, t), point(31.6, -89.6, 0)}));
    for (int i = 0; i < 100 && before.find("31.6") == std::string::npos; ++i) {
      before = locationBody(h.http);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(before.find("\"Lat\":31.6"), std::string::npos) << before;
    // Terminated right after the batch: what was queued is committed first.
    ASSERT_TRUE(sendBatch(h.ingest, {point(31.7, -89.7, t + 1), point(31.8, -89.8, t + 2)}));
    EXPECT_EQ(terminate(h), 128 + SIGTERM);
  }
  hub h = start();
  ASSERT_TRUE(h.proc);
  EXPECT_EQ(locationBody(h.http), before);
  auto r = httpRequest(h.http, "GET", "/api/track");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_NE(r->body.find("\"count\":4,"), std::string::npos) << r->body;
  EXPECT_NE(h.proc->stderrText().find("History in " + db + ", kept 30 days"), std::string::npos);
  EXPECT_EQ(terminate(h), 128 + SIGTERM);
}

TEST_F(HistoryHubTest, StartUpFailuresEndTheHub) {
  struct row {
    const char* name;
    std::vector<std::string> env;
    int status;  // 2 for a setting that does not read, as for a bad option
    std::string want;
  };
  const std::string missing = (dir / "no" / "h.db").string();
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  const std::string foreign = (dir / "foreign.db").string();
  {
    childOptions o;
    o.args = {"/usr/bin/sqlite3", foreign, "CREATE TABLE notes (body TEXT)"};
    auto p = childProcess::start(o);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->waitExit(std::chrono::seconds(30)), 0);
  }
  const std::vector<row> rows = {
      {"directory missing",
       {"ROAVIK_HISTORY=" + missing},
       1,
       "open history " + missing + ": directory " + (dir / "no").string() + " does not exist"},
      {"not a database",
       {"ROAVIK_HISTORY=" + (dir / "junk.db").string()},
       1,
       "file is not a database"},
      {"another program's database",
       {"ROAVIK_HISTORY=" + foreign},
       1,
       "open history " + foreign + ": holds tables of another program"},
      {"bad days",
       {"ROAVIK_HISTORY=" + db, "ROAVIK_HISTORY_DAYS=0"},
       2,
       "invalid ROAVIK_HISTORY_DAYS \"0\": want a whole number of days from 1 to 36500"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    childOptions o;
    o.args = {ROAVIK_HUB, "-addresses", "", "-ingest", "127.0.0.1:0", "-http", "127.0.0.1:0"};
    o.env = cleanEnv(r.env);
    auto p = childProcess::start(o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->waitExit(std::chrono::seconds(30)), r.status);
    EXPECT_NE(p->stderrText().find(r.want), std::string::npos) << p->stderrText();
    EXPECT_EQ(p->stderrText().find("GPS receiver on"), std::string::npos);
  }
}

TEST_F(HistoryHubTest, WithoutHistoryTheTrackRoutesDoNotExist) {
  hub h = startHub({}, {"ROAVIK_HISTORY", "ROAVIK_HISTORY_DAYS=junk"});
  ASSERT_TRUE(h.proc);
  for (const char* path : {"/api/track", "/api/track.gpx"}) {
    SCOPED_TRACE(path);
    auto r = httpRequest(h.http, "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  h.proc->stop();
}

}  // namespace
}  // namespace roavik::testing
