// The real roavik-hub with a geocoder: refused endpoints on the command line, the key warning,
// and /api/location while the fake service answers or stalls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "datapoint/batch.hpp"
#include "tests/geocoder_fake.hpp"
#include "tests/tools/child_process.hpp"
#include "tests/tools/net_client.hpp"

namespace roavik {
namespace {

using namespace std::chrono_literals;
using testing::childOptions;
using testing::childProcess;
using testing::fakeNominatim;
using testing::fakeRequest;
using testing::fakeResponse;

// The tests copy this list into the child's environment settings and append their own NAME=value
// entries behind it, so a key or key file that a test sets comes after the bare name listed here.
const std::vector<std::string> cleanEnv = {"ROAVIK_GEOCODER_URL",
                                           "ROAVIK_GEOCODER_KEY",
                                           "ROAVIK_GEOCODER_KEY_FILE",
                                           "http_proxy",
                                           "HTTP_PROXY",
                                           "https_proxy",
                                           "HTTPS_PROXY",
                                           "all_proxy",
                                           "ALL_PROXY",
                                           "no_proxy",
                                           "NO_PROXY",
                                           "TZ=UTC"};

std::vector<std::string> hubArgs(const std::string& endpoint, std::uint16_t ingest,
                                 std::uint16_t http) {
  return {ROAVIK_HUB,
          "-addresses",
          "",
          "-geocoder",
          endpoint,
          "-ingest",
          "127.0.0.1:" + std::to_string(ingest),
          "-http",
          "127.0.0.1:" + std::to_string(http)};
}

// "YYYY/MM/DD HH:MM:SS " (std::regex trips a GCC 12 warning under the sanitizers).
bool datedPrefix(const std::string& s) {
  // A 'd' stands for one digit and every other character for itself. The form is 20 characters
  // long with its trailing blank, which is why the caller cuts exactly 20 from the line.
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the shape counts, not the calendar: "2024/01/31 23:59:59 " passes, and so would a month
    // 13, while a '-' in place of a '/' fails.
    if (form[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != form[i]) return false;
  }
  return true;
}

TEST(HubCli, RefusedEndpointsEndTheServer) {
  struct row {
    const char* endpoint;
    const char* text;
  };
  // The rows cover a wrong scheme, embedded credentials, an empty host and the public Nominatim
  // server. The last is spelled in mixed case with the default port, so the refusal can't depend
  // on an exact match of the URL text.
  const row rows[] = {
      {"ftp://geo.example.org/reverse",
       "geocoder URL must be an HTTP(S) endpoint without embedded credentials"},
      {"https://user:pw@geo.example.org/reverse",
       "geocoder URL must be an HTTP(S) endpoint without embedded credentials"},
      {"http:///reverse", "geocoder URL must be an HTTP(S) endpoint without embedded credentials"},
      {"https://Nominatim.OpenStreetMap.org:443/reverse",
       "use a tracking-compatible provider or your own Nominatim instance"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.endpoint);
    childOptions o;
    o.args = hubArgs(r.endpoint, 0, 0);  // ports the system picks: nothing connects here
    o.env = cleanEnv;
    // The key is set although the endpoint is refused: the exact comparison of stderr below then
    // also shows that the key is not printed.
    o.env.push_back("ROAVIK_GEOCODER_KEY=never-shown-key");
    auto hub = childProcess::start(o);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->waitExit(60s), 1);
    const std::string err = hub->stderrText();
    // One line: the date and time, then the text alone.
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_TRUE(datedPrefix(err.substr(0, 20))) << err;
    EXPECT_EQ(err.substr(20), std::string(r.text) + "\n");
    EXPECT_EQ(hub->stdoutText(), "");
  }
}

// A key that would cross the network in the clear gets one warning at start, without the key.
TEST(HubCli, PlainHTTPKeyWarning) {
  struct row {
    const char* endpoint;
    const char* key;
    bool warn;
  };
  // A warning needs three things together: plain http, a host other than loopback, and a key. Each
  // later row takes one of them away; the last repeats the first endpoint without a key.
  const row rows[] = {
      {"http://192.0.2.10/reverse", "never-shown-key", true},
      {"http://geo.example.org:8080/reverse", "never-shown-key", true},
      {"https://geo.example.org/reverse", "never-shown-key", false},
      {"http://127.0.0.1:9/reverse", "never-shown-key", false},
      {"http://localhost:9/reverse", "never-shown-key", false},
      {"http://[::1]:9/reverse", "never-shown-key", false},
      {"http://192.0.2.10/reverse", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.endpoint) + " key " + r.key);
    childOptions o;
    o.args = hubArgs(r.endpoint, 0, 0);  // ports the system picks: nothing connects here
    o.env = cleanEnv;
    if (*r.key) o.env.push_back(std::string("ROAVIK_GEOCODER_KEY=") + r.key);
    auto hub = childProcess::start(o);
    ASSERT_TRUE(hub);
    // These endpoints are accepted, so the hub keeps running. Waiting for this startup line before
    // stopping it gives a missing warning its meaning: a hub stopped too early might not have
    // reached the check.
    ASSERT_TRUE(hub->waitForStderr("GPS receiver on", 60s)) << hub->stderrText();
    hub->stop();
    const std::string err = hub->stderrText();
    EXPECT_EQ(err.find("never-shown-key"), std::string::npos) << err;
    const auto warning = err.find("warning: the geocoder key goes to ");
    EXPECT_EQ(warning != std::string::npos, r.warn) << err;
    if (r.warn) {
      // Searching from one past the first hit skips that hit, and the shorter text "warning:" also
      // finds a second warning in other words.
      EXPECT_EQ(err.find("warning:", warning + 1), std::string::npos) << err;
    }
  }
}

// Each test starts its fake service first, because start() needs its address, then feeds a
// position to the ingest port and reads the outcome from the HTTP port. The fake is a local of the
// test body, so it is gone before TearDown stops the hub.
class HubLoopback : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnvironment(); }

  void start(const std::string& endpoint, const std::vector<std::string>& env = {}) {
    // A port that was free a moment ago may be taken by then: try again with others.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ingest_ = testing::freePort();
      http_ = testing::freePort();
      childOptions o;
      o.args = hubArgs(endpoint, ingest_, http_);
      o.env = cleanEnv;
      o.env.insert(o.env.end(), env.begin(), env.end());
      hub_ = childProcess::start(o);
      ASSERT_TRUE(hub_);
      // HTTP opens just after the "GPS receiver" line.
      for (int i = 0; i < 1200 && !location() && !hub_->waitExit(0ms); ++i) {
        // Polling ends as soon as the location answers or the hub has exited; otherwise 1200
        // rounds of 50 ms give each attempt at least a minute.
        std::this_thread::sleep_for(50ms);
      }
      if (!hub_->waitExit(0ms)) return;
    }
    FAIL() << "roavik-hub did not start: " << hub_->stderrText();
  }

  void TearDown() override {
    // hub_ is still null when a test ended without calling start().
    if (hub_) hub_->stop();
  }

  // One position stamped now, as the collector would send it.
  void sendPosition(double lat, double lon) {
    DataPoint p;
    p.Lat = lat;
    p.Long = lon;
    p.Timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The span views the local p without copying it, so p has to live until ZipBatch returns.
    auto payload = ZipBatch(std::span<const DataPoint>(&p, 1));
    ASSERT_TRUE(payload.has_value());
    testing::fd s = testing::connectTCP("127.0.0.1", ingest_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(testing::sendAll(s.get(), EncodeBatchFrame(*payload)));
    ::shutdown(s.get(), SHUT_WR);
    // Closing the sending side marks the end of the data; waiting for the hub to close in turn
    // keeps the test from going on while the frame is still in transit.
    ASSERT_TRUE(testing::waitForClose(s.get(), 30s));
  }

  // No connection and a status other than 200 both give nullopt, which callers treat as "try
  // again". The body "null" before the first position counts as an answer.
  std::optional<std::string> location() {
    auto r = testing::httpRequest(http_, "GET", "/api/location");
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }

  // Polls until the document's nearby part reads want (a minute at most).
  std::string waitForNearby(const std::string& want) {
    std::string last;
    for (int i = 0; i < 600; ++i) {
      if (auto body = location()) {
        last = *body;
        // want is matched as a prefix, so it may stop inside the object, as it does before a
        // distance that the test does not fix.
        if (last.find("\"nearby\":" + want) != std::string::npos) return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "nearby never became " << want << "; last document: " << last;
    return last;
  }

  std::unique_ptr<childProcess> hub_;
  std::uint16_t ingest_ = 0, http_ = 0;
};

TEST_F(HubLoopback, AddressFromTheGeocoder) {
  fakeNominatim fake([](const fakeRequest&) {
    fakeResponse r;
    r.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
    r.gzip = true;
    return r;
  });
  start(fake.base() + "/reverse");
  EXPECT_EQ(location(), "null\n");
  sendPosition(48.8604, 2.3503);
  const std::string doc = waitForNearby(
      R"({"status":"ready","address":{"label":"Starbucks, Rue Quincampoix, Beaubourg, Quartier )"
      R"(Saint-Merri, Paris 4e Arrondissement, Paris, Île-de-France, France métropolitaine, 75004, )"
      R"(France","distance_meters":)");
  EXPECT_NE(doc.find(R"(,"attribution":"© OpenStreetMap contributors"}})"), std::string::npos)
      << doc;
  // One position must cost one request. ASSERT rather than EXPECT, as the next line indexes the
  // first one.
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].target,
            "/reverse?addressdetails=1&format=jsonv2&lat=48.8604000&lon=2.3503000&zoom=18");
}

// The key given by file, as a systemd credential hands it over, goes out as the bearer key.
TEST_F(HubLoopback, KeyFromFile) {
  // mkstemp writes the chosen name over the six X's, so this has to be a writable array.
  char path[] = "/tmp/roavik-geocoder-key-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file ends in a newline but the expected header does not: the hub has to strip it.
  const std::string key = "file-key-0123456789\n";
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  fakeNominatim fake([](const fakeRequest&) {
    fakeResponse r;
    r.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
    return r;
  });
  if (written) start(fake.base() + "/reverse", {std::string("ROAVIK_GEOCODER_KEY_FILE=") + path});
  // The file is removed before written is asserted, so a failed write leaves nothing behind. The
  // hub must have read the key by the time start() returns.
  std::remove(path);
  ASSERT_TRUE(written);
  sendPosition(48.8604, 2.3503);
  fake.waitForRequests(1);
  ASSERT_GE(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].lines("Authorization"), 1);
  EXPECT_EQ(fake.requests()[0].get("authorization"), "Bearer file-key-0123456789");
  EXPECT_EQ(hub_->stderrText().find("file-key"), std::string::npos) << hub_->stderrText();
}

// While a lookup hangs, map requests are answered from memory at once: each answer still says
// "pending", which it could not once the lookup had ended (cut at 8 s it gives "unavailable").
TEST_F(HubLoopback, LocationAnswersWhileLookupStalls) {
  fakeNominatim fake([](const fakeRequest&) {
    fakeResponse r;
    r.body = R"({"lat":"48.86",)";
    r.stall = true;
    return r;
  });
  start(fake.base() + "/reverse");
  sendPosition(48.8604, 2.3503);
  fake.waitForRequests(1);
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 50; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto body = location();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"("nearby":{"status":"pending"})"), std::string::npos) << *body;
  }
  // Zero abandoned connections means that the client was still holding the stalled lookup after
  // all 50 answers, so none of them was served after its end.
  EXPECT_EQ(fake.abandoned(), 0u) << "the lookup ended before the requests were answered";
  std::printf("slowest of 50 /api/location answers during a stalled lookup: %.3f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
  fake.waitForAbandoned(1);
  waitForNearby(R"({"status":"unavailable"})");
  EXPECT_EQ(fake.count(), 1u);
}

}  // namespace
}  // namespace roavik
