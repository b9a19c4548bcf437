// roavik-hub's streamed track answers over real sockets: the bytes on the wire (chunked for
// HTTP/1.1, to the close for HTTP/1.0) against the whole answer made in this process from the same
// file, the cap on track answers at once, the cut of a reader that stops, and the memory and
// location answers while slow readers hold every track answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/history/history.hpp"
#include "server/main/track.hpp"
#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t t0 = 1766300000000;  // 2025-12-21T06:53:20Z
constexpr std::size_t stored = trackPagePoints + 5;
const std::string fullPage = "since=1766300000000&until=1766303600000";

// A connection whose receive buffer is small, so that an unread answer stays in the hub.
fd connectSmall(std::uint16_t port) {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int size = 4096;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd();
  return s;
}

std::string request(std::string_view target, bool http11 = true, std::string_view method = "GET") {
  std::string r(method);
  r += ' ';
  r += target;
  r += http11 ? " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" : " HTTP/1.0\r\n\r\n";
  return r;
}

// Waits until the answer has started arriving (its track slot is taken by then).
bool answerStarted(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class TrackStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/roavik-track-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = new fs::path(tmpl);
    auto s = history::store::open((*dir / "history.db").string(), 36500);
    ASSERT_TRUE(s.has_value());
    std::vector<history::record> batch;
    for (std::size_t i = 0; i < stored; ++i) {
      history::record r;
      r.point.Lat = 31.4 + static_cast<double>(i) * 1e-6;
      r.point.Long = i % 7 == 0 ? 180.0 : -89.7;
      r.point.Alt = static_cast<double>(i % 100);
      r.point.Speed = i % 3 == 0 ? std::nullopt : std::optional<double>(1.25);
      r.point.LatErr = 3.5;
      r.point.LongErr = 4;
      r.point.Timestamp = i % 2 == 0 ? 0 : t0 + i;
      r.fixNanos = static_cast<std::int64_t>(t0 + i) * 1000000;
      r.receivedNanos = r.fixNanos;
      batch.push_back(r);
    }
    ASSERT_TRUE((*s)->tryEnqueue(batch));
    (*s)->flush();
    store = s->release();
  }
  static void TearDownTestSuite() {
    delete store;
    store = nullptr;
    fs::remove_all(*dir);
    delete dir;
  }

  void SetUp() override {
    h = startHub({}, {"ROAVIK_HISTORY=" + (*dir / "history.db").string(),
                      "ROAVIK_HISTORY_DAYS=36500", "TZ=UTC"});
    ASSERT_TRUE(h.proc) << "hub did not start";
  }

  std::string whole(bool gpx, const std::string& query) {
    return trackAnswer(*store, gpx, query, {1766303600, 0, false}).body;
  }

  static fs::path* dir;
  static history::store* store;
  hub h;
};

fs::path* TrackStreamTest::dir = nullptr;
history::store* TrackStreamTest::store = nullptr;

TEST_F(TrackStreamTest, WireBytesAreTheWholeAnswer) {
  // The second page, from the first page's next link.
  const std::string first = whole(false, fullPage);
  const std::size_t at = first.find("\"next\":\"/api/track?");
  ASSERT_NE(at, std::string::npos);
  std::string next = first.substr(at + 19, first.find('"', at + 19) - at - 19);
  for (std::size_t amp; (amp = next.find("\\u0026")) != std::string::npos;) {
    next.replace(amp, 6, "&");
  }
  struct row {
    const char* name;
    std::string query;
  };
  const std::vector<row> rows = {
      {"none", "since=1766200000000&until=1766200001000"},
      {"one", "since=1766300000000&until=1766300000000"},
      {"three", "since=1766300000000&until=1766300000002"},
      {"a full page", fullPage},
      {"the next page", next},
  };
  for (const row& r : rows) {
    for (const bool gpx : {false, true}) {
      const std::string want = whole(gpx, r.query);
      const std::string target = std::string(gpx ? "/api/track.gpx?" : "/api/track?") + r.query;
      for (const bool http11 : {true, false}) {
        SCOPED_TRACE(std::string(r.name) + (gpx ? " gpx" : " json") + (http11 ? " 1.1" : " 1.0"));
        fd s = connectTCP("127.0.0.1", h.http);
        ASSERT_TRUE(sendAll(s.get(), request(target, http11)));
        bool closed = false;
        std::string raw = readToEnd(s.get(), std::chrono::seconds(60), &closed);
        ASSERT_TRUE(closed);
        const std::size_t headEnd = raw.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        const std::string head = raw.substr(0, headEnd + 4);
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
        EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("X-Accel-Buffering"), std::string::npos) << head;
        std::optional<std::string> body = raw.substr(headEnd + 4);
        if (http11) {
          EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
          body = dechunk(*body);
          ASSERT_TRUE(body);
        } else {
          EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
          EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        }
        EXPECT_TRUE(*body == want) << body->size() << " bytes against " << want.size();
      }
    }
  }
  // HEAD sends the headers alone.
  fd s = connectTCP("127.0.0.1", h.http);
  ASSERT_TRUE(sendAll(s.get(), request("/api/track?" + fullPage, true, "HEAD")));
  bool closed = false;
  const std::string raw = readToEnd(s.get(), std::chrono::seconds(60), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << raw;
}

// Four answers that their readers do not take hold every track slot: each further track request
// gets the 503 at once, the location still answers, and the slots come back when they close.
TEST_F(TrackStreamTest, BeyondTheCapA503WithRetryAfter) {
  std::vector<fd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connectSmall(h.http));
    ASSERT_TRUE(sendAll(held.back().get(), request("/api/track?" + fullPage)));
    ASSERT_TRUE(answerStarted(held.back().get()));
  }
  // Asked for side by side, as a page full of viewers would.
  std::vector<std::optional<httpResponse>> extra(8);
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    askers.emplace_back([&, i] {
      extra[i] = httpRequest(h.http, "GET", (i % 2 ? "/api/track.gpx?" : "/api/track?") + fullPage);
    });
  }
  for (std::thread& t : askers) t.join();
  int refused = 0;
  for (const auto& r : extra) {
    ASSERT_TRUE(r);
    if (r->status != 503) continue;
    ++refused;
    EXPECT_EQ(r->headers.at("retry-after"), "1");
    EXPECT_EQ(r->headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << r->body;
  }
  EXPECT_EQ(refused, 8);
  auto location = httpRequest(h.http, "GET", "/api/location");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->status, 200);

  held.clear();
  std::optional<httpResponse> after;
  for (int i = 0; i < 200; ++i) {
    after = httpRequest(h.http, "GET", "/api/track?since=1766300000000&until=1766300000002");
    if (after && after->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, whole(false, "since=1766300000000&until=1766300000002"));
}

// A reader that takes nothing for longer than the progress deadline is cut, and its slot freed.
TEST_F(TrackStreamTest, AReaderThatStopsIsCut) {
  fd s = connectSmall(h.http);
  ASSERT_TRUE(sendAll(s.get(), request("/api/track.gpx?" + fullPage)));
  ASSERT_TRUE(answerStarted(s.get()));
  // Well past the 15 s deadline, so that a busy machine still sees the cut before reading.
  std::this_thread::sleep_for(std::chrono::seconds(25));
  bool closed = false;
  const std::string raw = readToEnd(s.get(), std::chrono::seconds(30), &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(raw.size(), 0u);
  EXPECT_EQ(raw.find("</gpx>"), std::string::npos) << "the whole answer was written";
  for (int i = 0; i < 4; ++i) {
    auto r = httpRequest(h.http, "GET", "/api/track?since=1766300000000&until=1766300000000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "slot " << i;
  }
}

// Readers that take a few hundred bytes a second hold every slot while eight more try (within the
// hub's connections per address): the hub stays within a bound, and every location request
// meanwhile is answered.
TEST_F(TrackStreamTest, SlowReadersHoldLittleAndLocationAnswers) {
  ASSERT_TRUE(httpRequest(h.http, "GET", "/api/track?" + fullPage));
  const long before = rssKiB(h.proc->pid());
  ASSERT_GT(before, 0);
  std::vector<fd> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(connectSmall(h.http));
    ASSERT_TRUE(sendAll(slow.back().get(),
                        request((i % 2 ? "/api/track.gpx?" : "/api/track?") + fullPage)));
  }
  int located = 0, refused = 0, streaming = 0;
  std::vector<bool> seen(slow.size());
  std::vector<std::string> heads(slow.size());
  for (int second = 0; second < 6; ++second) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      char buf[300];
      const ssize_t n = ::recv(slow[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && heads[i].size() < 20) heads[i].append(buf, static_cast<std::size_t>(n));
    }
    auto r = httpRequest(h.http, "GET", "/api/location");
    if (r && r->status == 200) ++located;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const long during = rssKiB(h.proc->pid());
  for (const std::string& head : heads) {
    if (head.rfind("HTTP/1.1 200", 0) == 0) ++streaming;
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  EXPECT_EQ(located, 6);
  EXPECT_EQ(streaming, 4);
  EXPECT_EQ(refused, 8);
  std::printf("hub RSS %ld KiB before, %ld KiB with the slow readers\n", before, during);
  // Four pages of points held (about 10 MB each) with a piece or two each, where whole answers
  // took over 20 MB for every reader. The margin is for the sanitizer's keeping of freed memory.
  EXPECT_LT(during - before, 200 * 1024) << before << " KiB before, " << during << " KiB during";
}

}  // namespace
}  // namespace roavik::testing
