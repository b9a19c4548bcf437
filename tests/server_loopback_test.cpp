// The real roavik-hub on loopback: batches in over TCP, the document and the page out over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/page/page.hpp"
#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;

// One hub is asked for its document before and after the first batch. Until a point is held, the
// answer is still status 200 with the JSON value null, so having no fix is not reported as an
// error. TZ is set to UTC because updated_at follows the hub's local zone, which would otherwise
// depend on the machine.
TEST(HubLoopbackTest, NullBeforeTheFirstPointThenTheDocument) {
  hub h = startHub({}, {"TZ=UTC0"});
  ASSERT_TRUE(h.proc) << "roavik-hub did not start";
  auto before = httpRequest(h.http, "GET", "/api/location");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, "null\n");
  EXPECT_EQ(before->headers["content-type"], "application/json");
  EXPECT_EQ(before->headers["cache-control"], "no-store");

  // The timestamp is in milliseconds: 1766300000 whole seconds give 06:53:20 on 2025-12-21, and
  // the remaining 123 become the fraction in updated_at. The receive time differs on each run, so
  // it can only be matched by its shape.
  ASSERT_TRUE(sendBatch(h.ingest, {point(31.4, -89.7, 1766300000123, 3.5)}));
  const std::string body = locationBody(h.http);
  EXPECT_TRUE(like(body, R"({"point":{"Speed":3.5,"Timestamp":1766300000123,"Lat":31.4,"LatErr":0,)"
                         R"("Long":-89.7,"LongErr":0,"Alt":0,"AltErr":0},)"
                         R"("updated_at":"2025-12-21T06:53:20.123Z",)"
                         R"("received_at":"####-##-##T##:##:##*Z","nearby":{"status":"disabled"}})"
                         "\n"))
      << body;
  EXPECT_EQ(h.proc->stdoutText(), "");
}

TEST(HubLoopbackTest, DeviceTimesInTheLocalZoneReceiveTimesInUTC) {
  // The zone rule puts daylight saving between the second Sunday of March and the first Sunday of
  // November. The December fix therefore falls in standard time, six hours behind UTC: 06:53:20
  // becomes 00:53:20 with the offset -06:00.
  hub h = startHub({}, {"TZ=CST6CDT,M3.2.0,M11.1.0"});
  ASSERT_TRUE(h.proc);
  ASSERT_TRUE(sendBatch(h.ingest, {point(31.4, -89.7, 1766300000123)}));
  std::string body = locationBody(h.http);
  EXPECT_NE(body.find(R"("updated_at":"2025-12-21T00:53:20.123-06:00")"), std::string::npos)
      << body;
  EXPECT_TRUE(like(textField(body, "received_at"), "####-##-##T##:##:##*Z")) << body;

  // An untimestamped point (newer than a 2025 fix) is stamped with the receive time, in UTC.
  ASSERT_TRUE(sendBatch(h.ingest, {point(1, 2, 0, std::nullopt)}));
  // The document keeps the point as sent, with a null speed and Timestamp 0. Only updated_at takes
  // the substitute time, and it ends in Z although the hub's zone is not UTC.
  body = locationBody(h.http);
  EXPECT_NE(body.find(R"("Speed":null,"Timestamp":0,"Lat":1,)"), std::string::npos) << body;
  EXPECT_TRUE(like(textField(body, "updated_at"), "####-##-##T##:##:##*Z")) << body;
}

TEST(HubLoopbackTest, RoutesOverTheWire) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  struct row {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A wrong method on a known path gives 405, while a path that differs only by a trailing slash
  // is unknown and gives 404.
  const std::vector<row> rows = {
      {"POST", "/api/location", 405, "Method Not Allowed\n"},
      {"PUT", "/", 405, "Method Not Allowed\n"},
      {"GET", "/api/location/", 404, "404 page not found\n"},
      {"GET", "/favicon.ico", 404, "404 page not found\n"},
  };
  for (const row& r : rows) {
    // The trace puts the method and target into any failure message, since the checks are shared
    // by all rows.
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto a = httpRequest(h.http, r.method, r.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    EXPECT_EQ(a->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a->headers["x-content-type-options"], "nosniff");
    // Allow is checked for the refused methods only; a 404 has no list of methods to offer.
    if (r.status == 405) {
      EXPECT_EQ(a->headers["allow"], "GET, HEAD");
    }
  }
  // The path is cleaned before it is routed: /x/.. cancels out and the double slash collapses,
  // leaving /api/location. The client is redirected there rather than answered in place, and the
  // query must survive the move unchanged.
  auto moved = httpRequest(h.http, "GET", "/x/..//api/location?a=1&b=2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->headers["location"], "/api/location?a=1&b=2");
}

TEST(HubLoopbackTest, PageAndHead) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  auto pageAnswer = httpRequest(h.http, "GET", "/");
  ASSERT_TRUE(pageAnswer);
  EXPECT_EQ(pageAnswer->status, 200);
  // The page goes out byte for byte as page() returns it, so any rewriting on the way would show
  // here.
  EXPECT_EQ(pageAnswer->body, std::string(page()));
  EXPECT_EQ(pageAnswer->headers["content-type"], "text/html; charset=utf-8");
  // Presence is tested with count, because a lookup with [] cannot tell a missing header from an
  // empty one.
  EXPECT_EQ(pageAnswer->headers.count("cache-control"), 0u);

  // Each target is asked with GET first, and HEAD is held to the same headers. With no point held,
  // the GET body of /api/location is the five bytes of null and a line feed, so HEAD must announce
  // a length of 5 and still send no body.
  for (const char* target : {"/", "/api/location"}) {
    SCOPED_TRACE(target);
    auto get = httpRequest(h.http, "GET", target);
    auto head = httpRequest(h.http, "HEAD", target);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers["content-type"], get->headers["content-type"]);
    EXPECT_EQ(head->headers["cache-control"], get->headers["cache-control"]);
    EXPECT_EQ(head->headers["content-length"], std::to_string(get->body.size()));
    // Nothing after the head.
    EXPECT_EQ(head->raw.substr(head->raw.size() - 4), "\r\n\r\n");
  }
}

// Requests on one connection must be answered one by one and in order, including a request that
// arrived before the first answer went out. The connection must stay open until the client asks
// for its end.
TEST(HubLoopbackTest, KeepAliveAnswersRequestsInTurn) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  fd s = connectTCP("127.0.0.1", h.http);
  ASSERT_TRUE(s);
  // Two pipelined requests, then a third after the answers.
  ASSERT_TRUE(sendAll(s.get(),
                      "GET /api/location HTTP/1.1\r\nHost: a\r\n\r\n"
                      "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got;
  // Each read gives up after 100 ms, so the pieces are collected until both status lines are
  // there. With 300 rounds the wait is bounded at about 30 s.
  for (int i = 0; i < 300 && count(got, "HTTP/1.1 200 OK") < 2; ++i) {
    got += readToEnd(s.get(), 100ms);
  }
  ASSERT_EQ(count(got, "HTTP/1.1 200 OK"), 2u) << got;
  // Only the GET may carry a body. A second null, or page text after the HEAD answer, would upset
  // the reading of whatever comes next on the connection.
  EXPECT_EQ(count(got, "null\n"), 1u) << got;
  ASSERT_TRUE(
      sendAll(s.get(), "GET /api/location HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // The close is reported separately from the bytes, so a read that merely ran out of time cannot
  // pass for the hub ending the connection.
  bool closed = false;
  std::string last = readToEnd(s.get(), 30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(last.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
}

TEST(HubLoopbackTest, BadBatchesAreLoggedAndChangeNothing) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  ASSERT_TRUE(sendBatch(h.ingest, {point(10, 20, 1000)}));
  // The whole document is kept for comparison, received_at included. A bad batch that only
  // refreshed the receive time would therefore be noticed too.
  const std::string held = locationBody(h.http);
  ASSERT_NE(held.find("\"Lat\":10,"), std::string::npos);

  struct row {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  // The fifth row fails point by point: latitude 91 is out of range, and timestamp 500 is older
  // than the held 1000. Neither it nor the empty batch is expected to log a particular text, so
  // their last column is empty.
  const std::vector<row> rows = {
      {"closed before anything", "", "decode batch: "},
      {"not a frame", "GET / HTTP/1.0\r\n\r\n", "decode batch: "},
      {"a frame cut short", batchFrame({point(11, 21, 2000)}).substr(0, 20), "decode batch: "},
      {"a frame of no ZIP", EncodeBatchFrame("abc"), "decode points: "},
      {"every point dropped", batchFrame({point(91, 0, 3000), point(12, 22, 500)}), ""},
      {"an empty batch", batchFrame({}), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Several rows expect the same text, so the search starts at the current end of stderr.
    // Without this offset, a line logged for an earlier row would satisfy a later one.
    const std::size_t from = h.proc->stderrText().size();
    EXPECT_TRUE(sendRaw(h.ingest, r.bytes));
    if (*r.logged != '\0') {
      EXPECT_TRUE(h.proc->waitForStderr(r.logged, 30s, from)) << h.proc->stderrText();
    }
    EXPECT_EQ(locationBody(h.http), held);
  }

  // Whatever follows the first message on a connection is ignored.
  std::string two = batchFrame({point(13, 23, 4000)}) + batchFrame({point(14, 24, 5000)});
  // The second frame has the newer timestamp, 5000 against 4000, so if it were read, latitude 14
  // would replace 13. Finding 13 shows that reading stopped after one frame.
  ASSERT_TRUE(sendRaw(h.ingest, two));
  EXPECT_NE(locationBody(h.http).find("\"Lat\":13,"), std::string::npos);
  EXPECT_EQ(h.proc->stdoutText(), "");
}

TEST(HubLoopbackTest, StartUpLines) {
  // The directory itself does not exist, so no earlier run can have left an address file at this
  // path.
  const std::string missing = ::testing::TempDir() + "no-such-dir/addresses.json";
  struct row {
    const char* name;
    std::vector<std::string> extra;
    bool missingLine;
  };
  const std::vector<row> rows = {
      {"address file missing", {"-addresses", missing}, true},
      {"no address file asked for", {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hub h = startHub(r.extra);
    ASSERT_TRUE(h.proc);
    // The log is read once the hub has started, so the start-up lines are compared from a single
    // copy.
    const std::string err = h.proc->stderrText();
    EXPECT_EQ(
        count(err, "Local address data missing: run scripts/prepare-addresses, then restart\n"),
        r.missingLine ? 1u : 0u)
        << err;
    // The line must name both addresses exactly as they were given; a second check below looks for
    // the date and time in front of it.
    const std::string line = "GPS receiver on 127.0.0.1:" + std::to_string(h.ingest) +
                             "; map on 127.0.0.1:" + std::to_string(h.http) + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_TRUE(anyLineLike(err, "####/##/## ##:##:## GPS receiver on *")) << err;
    // With neither index nor geocoder, lookups are disabled.
    ASSERT_TRUE(sendBatch(h.ingest, {point(1, 1, 1)}));
    EXPECT_NE(locationBody(h.http).find(R"("nearby":{"status":"disabled"})"), std::string::npos);
  }
}

TEST(HubLoopbackTest, GeocoderEndpointFromTheEnvironmentUnlessTheOptionSaysOtherwise) {
  // Nothing listens at port 1: a geocoder built from it can only be pending or failing.
  const std::string endpoint = "ROAVIK_GEOCODER_URL=http://127.0.0.1:1/reverse";
  struct row {
    const char* name;
    std::vector<std::string> extra;
    bool disabled;
  };
  // Both rows run with the variable set. The second shows that an option given as empty counts as
  // given, and so switches the geocoder off instead of falling back to the variable.
  const std::vector<row> rows = {
      {"the variable gives the default", {}, false},
      {"an explicit empty option wins", {"-geocoder", ""}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hub h = startHub(r.extra, {endpoint});
    ASSERT_TRUE(h.proc);
    ASSERT_TRUE(sendBatch(h.ingest, {point(1, 1, nowMillis())}));
    const std::string body = locationBody(h.http);
    // Comparing the two truth values covers both rows: the disabled text must be present in one
    // and absent in the other.
    EXPECT_EQ(body.find(R"("nearby":{"status":"disabled"})") != std::string::npos, r.disabled)
        << body;
  }
}

// A port held by a test listener, so roavik-hub cannot take it.
struct heldPort {
  fd s;
  std::uint16_t port = 0;
  heldPort() {
    s = fd(::socket(AF_INET, SOCK_STREAM, 0));
    // Zeroing the address leaves the port at 0, which asks the system to pick a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s.get(), 1);
    // getsockname reads the room available from len and overwrites the address, which is how the
    // chosen port becomes known.
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// The same two addresses swap roles between the rows. The ingest port is opened before the
// start-up line and the HTTP port after it, so the presence of that line tells which step failed.
TEST(HubLoopbackTest, PortsInUse) {
  heldPort taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port);
  const std::string freeAddr = "127.0.0.1:" + std::to_string(freePort());
  struct row {
    const char* name;
    std::string ingest, http;
    bool gpsLine;
  };
  const std::vector<row> rows = {
      {"ingest port taken: fatal before the start-up line", busy, freeAddr, false},
      {"HTTP port taken: fatal after it", freeAddr, busy, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    childOptions o;
    o.args = {ROAVIK_HUB, "-ingest", r.ingest, "-http", r.http, "-addresses", ""};
    o.env = cleanEnv({});
    auto p = childProcess::start(o);
    ASSERT_TRUE(p);
    // Both failures must end the process by itself with status 1, and stderr is read only after
    // that exit.
    EXPECT_EQ(p->waitExit(60s), 1);
    const std::string err = p->stderrText();
    EXPECT_EQ(count(err, "GPS receiver on"), r.gpsLine ? 1u : 0u) << err;
    EXPECT_NE(err.find("listen tcp " + busy + ": bind: address already in use\n"),
              std::string::npos)
        << err;
    if (r.gpsLine) {
      EXPECT_LT(err.find("GPS receiver on"), err.find("listen tcp"));
    }
    EXPECT_EQ(p->stdoutText(), "");
  }
}

// The TCP ports a process listens on, from its socket descriptors and /proc/net/tcp{,6}.
std::vector<std::uint16_t> listeningPorts(pid_t pid) {
  // The work takes two steps: collect the inode numbers of the process's sockets, then pick the
  // listening rows of the system-wide tables that carry one of them. The tables do not name the
  // owning process, so the inode is the link between the two.
  std::vector<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  // Only descriptor numbers below 256 are looked at; a socket with a higher number would not be
  // found.
  for (int fdNumber = 0; fdNumber < 256; ++fdNumber) {
    char target[128] = {};
    // readlink adds no terminator and returns -1 for an unused number, so the length decides what
    // is kept and a failure becomes an empty string.
    const ssize_t n =
        ::readlink((dir + std::to_string(fdNumber)).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    // From socket:[12345], 14 characters long, the 8 of the prefix and the closing bracket are
    // dropped, which leaves the 5 digits.
    if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth field. The two queue sizes are joined by a colon, as are the
      // timer's two values, so each pair is read as one word.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      // The local address is written as address:port in hexadecimal, so 0100007F:1F90 gives
      // 0x1F90, port 8080.
      ports.push_back(
          static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

TEST(HubLoopbackTest, EmptyIngestAddressTakesAPortTheSystemChooses) {
  const std::uint16_t http = freePort();
  childOptions o;
  o.args = {ROAVIK_HUB,   "-ingest", "", "-http", "127.0.0.1:" + std::to_string(http),
            "-addresses", ""};
  o.env = cleanEnv({});
  auto p = childProcess::start(o);
  ASSERT_TRUE(p);
  // The log shows the ingest address as it was given, here nothing, so the port has to be learned
  // from the process itself.
  ASSERT_TRUE(
      p->waitForStderr("GPS receiver on ; map on 127.0.0.1:" + std::to_string(http) + "\n", 30s))
      << p->stderrText();
  ASSERT_TRUE(httpReady(http)) << p->stderrText();
  // /proc/net/tcp6 is read in pieces and can skip a row while other tests churn connections,
  // so a read that misses the listener is repeated.
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; attempt < 20 && ports.size() != 1; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    ports = listeningPorts(p->pid());
    // The HTTP port is known and is taken out, so exactly one remaining entry must be the ingest
    // port.
    std::erase(ports, http);
  }
  ASSERT_EQ(ports.size(), 1u);
  // Every interface, the loopback one included.
  ASSERT_TRUE(sendBatch(ports[0], {point(5, 6, 7000)}));
  EXPECT_NE(locationBody(http).find("\"Lat\":5,"), std::string::npos);
}

TEST(HubLoopbackTest, ImportModeOpensNoPort) {
  heldPort taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port);
  childOptions o;
  // Both ports are taken: serving would fail at once, so reaching them would show.
  o.args = {ROAVIK_HUB,
            "-import-osm",
            ::testing::TempDir() + "no-such.osm",
            "-addresses",
            ::testing::TempDir() + "import-out.json",
            "-ingest",
            busy,
            "-http",
            busy};
  // A geocoder is configured as well, to show that import mode ends the same way with serving
  // options and variables present.
  o.env = cleanEnv({"ROAVIK_GEOCODER_URL=http://127.0.0.1:1/"});
  auto p = childProcess::start(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->waitExit(60s), 1);
  const std::string err = p->stderrText();
  EXPECT_EQ(err.find("listen tcp"), std::string::npos) << err;
  EXPECT_EQ(err.find("GPS receiver"), std::string::npos) << err;
  // One line feed means one line: the failed import is reported once, with no start-up text around
  // it.
  EXPECT_EQ(count(err, "\n"), 1u) << err;
}

}  // namespace
}  // namespace roavik::testing
