// The gpsd client and the monitor against a scripted gpsd on a loopback port: the watch bytes,
// line limits, report order, the end signal with its closing error and the debug log.
#include "client/main/monitor.hpp"

#include <array>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "client/main/console.hpp"
#include "client/main/detail/test_support.hpp"
#include "common/log.hpp"

namespace roavik::collector {
namespace {

using asio::ip::tcp;
using testing::Capture;
using testing::count;
using testing::waitUntil;

// The acceptor listens from construction on a port the kernel picks, so a client can connect
// before serve() has reached its accept.
struct FakeGpsd {
  explicit FakeGpsd(const asio::any_io_executor& ex)
      : acceptor(ex, {asio::ip::address_v4::loopback(), 0}) {}
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

  // Accepts one client, reads its watch command (watchBytes bytes), sends script, closes.
  asio::awaitable<void> serve(std::size_t watchBytes, std::string script) {
    auto [aec, s] = co_await acceptor.async_accept(useTuple);
    if (aec) co_return;
    received.resize(watchBytes);
    // Completes only when the buffer is full, so watchBytes must be the command's exact length (35
    // for the watch without a device). A larger number would hold back the script.
    co_await asio::async_read(s, asio::buffer(received), useTuple);
    co_await asio::async_write(s, asio::buffer(script), useTuple);
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    done = true;
  }

  tcp::acceptor acceptor;
  std::string received;
  bool done = false;
};

// Picks the longest line whatever its class, the first one on a tie. A recording that cannot be
// opened gives an empty string, which the caller's size check catches.
std::string longestSkyLine() {
  std::ifstream in(std::string(ROAVIK_TESTDATA) + "/gpsd/3.27.5/ublox-zed-f9p-rtk.log.chk");
  std::string line, best;
  while (std::getline(in, line))
    if (line.size() > best.size()) best = line;
  return best;
}

// A TPV padded with blanks to exactly n bytes, its line feed included.
std::string tpvOfLength(std::size_t n, const std::string& lat) {
  std::string s = R"({"class":"TPV","mode":3,"lat":)" + lat + R"(,"lon":7})";
  // The blanks go before the closing brace, where JSON allows them. For lat "2" the record is 40
  // bytes, so n = 65536 adds 65495 blanks and the line feed makes up the last byte. An n below the
  // record's length plus one would wrap around.
  s.insert(s.size() - 1, n - 1 - s.size(), ' ');
  return s + "\n";
}

// Sends console output and the log into captures for each test. Both descriptors and LOG_LEVEL are
// process-wide, so TearDown puts them back before the captures are destroyed.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 1 prints the lifecycle lines but not the per-report ones, which need more than 2.
    LOG_LEVEL = 1;
    console::setFd(out.fd());
    log::setFd(logged.fd());
  }
  void TearDown() override {
    LOG_LEVEL = 0;
    console::setFd(1);
    log::setFd(2);
    ::unsetenv("GPSD_DEBUG");
  }
  Capture out, logged;
};

// The points wanted carry latitudes 1 to 4, so a lost, repeated or reordered report, or a skipped
// line that got through, shows up in the list.
TEST_F(MonitorTest, ReportsInOrderLongLinesAndTheEnd) {
  const std::string sky = longestSkyLine();
  // Ties the test to the recording it was written for: a missing or different file stops here
  // instead of leaving the script without its long SKY line.
  ASSERT_EQ(sky.size() + 1, 5951u);
  std::string script;
  // The script mixes CR LF and bare LF endings, and the client has to take both.
  script += R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})"
            "\r\n";
  script += R"({"class":"TPV","mode":3,"lat":1,"lon":7})"
            "\r\n";
  script += sky + "\n";
  // The limit counts the line feed. Latitude 99 in the longer TPV would appear among the points if
  // that line were taken.
  script += tpvOfLength(65536, "2");                                          // at the limit: taken
  script += R"({"class":"SKY","pad":")" + std::string(70000, 'x') + "\"}\n";  // skipped
  script += tpvOfLength(65537, "99");                                         // one past: skipped
  script += R"({"class":"IMU","msg":"x"})"
            "\n";
  // None of these gives a point: the IMU class is unknown, the raw line is no TPV, and mode 1
  // means no fix.
  script += "$GPGGA,raw\r\n";
  script += R"({"class":"TPV","mode":3,"lat":3,"lon":7})"
            "\n";
  script += R"({"class":"TPV","mode":1})"
            "\n";
  script += R"({"class":"TPV","mode":3,"lat":4,"lon":7})"
            "\n";

  std::vector<double> lats;
  std::string closing;
  std::string watch;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeGpsd gpsd(ex);
    asio::co_spawn(ex, gpsd.serve(35, script), asio::detached);
    auto [points, monitor] = genMonitor(ex);
    Result<void> ok = monitor->StartRunAt("", {gpsd.endpoint()}, "fake");
    EXPECT_TRUE(ok.has_value()) << ok.error().what();
    if (!ok) co_return;
    // Asks for exactly the four points expected; the queue is not closed when gpsd goes away, so a
    // fifth next() would find nothing to return.
    for (int i = 0; i < 4; ++i) {
      PointQueue::Event ev = co_await points->next();
      lats.push_back(ev.value.Lat);
    }
    // The closing error is read only after the end signal, when the reason for the end is settled.
    co_await monitor->C->Ended().async_wait(useTuple);
    closing = monitor->C->ClosingError().what();
    watch = gpsd.received;
    // The reader task prints its last line once the reports queue has ended.
    co_await waitUntil([&] { return count(out.text(), "gpsd reader loop ended") > 0; });
  });
  EXPECT_EQ(watch, R"(?WATCH={"enable":true,"json":true};)");
  EXPECT_EQ(lats, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(closing, "EOF");
  const std::string log = logged.text();
  // Two lines are over the limit: the SKY with 70000 bytes of padding and the TPV of 65537 bytes.
  EXPECT_EQ(count(log, " [gpsd] E skipping a line longer than 65536 bytes\n"), 2u) << log;
  EXPECT_EQ(count(log, R"( [gpsd] E unmarshal error: "unknown class \"IMU\""
)"),
            1u)
      << log;
  EXPECT_EQ(count(log, "[gpsd] D "), 0u);
  // Compared whole, so a per-report line printed at level 1 would fail the test too.
  EXPECT_EQ(out.text(),
            "Starting genMonitor\nEnding genMonitor\n------------------------------------1\n"
            "gpsd reader loop ended\n");
}

TEST_F(MonitorTest, DebugLinesAndQuotedDevice) {
  ::setenv("GPSD_DEBUG", "true", 1);
  // The reader prints received and skipped reports only above level 2.
  LOG_LEVEL = 3;
  // Tells the fake server how many bytes to read. The expected text is spelled out again below, so
  // a quoting mistake in watchCommand cannot hide behind itself.
  const std::string cmd = watchCommand("/dev/gps\"0");
  std::string watch;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeGpsd gpsd(ex);
    asio::co_spawn(ex, gpsd.serve(cmd.size(), "{\"class\":\"WATCH\",\"enable\":true}\n$GPRMC\r\n"),
                   asio::detached);
    auto [points, monitor] = genMonitor(ex);
    Result<void> ok = monitor->StartRunAt("/dev/gps\"0", {gpsd.endpoint()}, "fake");
    EXPECT_TRUE(ok.has_value());
    if (!ok) co_return;
    co_await monitor->C->Ended().async_wait(useTuple);
    // After the end a send fails with the closing error and writes nothing.
    Result<void> late = monitor->C->Send("?POLL;");
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().what(), "EOF");
    }
    watch = gpsd.received;
    co_await waitUntil([&] { return count(out.text(), "gpsd reader loop ended") > 0; });
  });
  EXPECT_EQ(watch, R"(?WATCH={"enable":true,"json":true,"device":"/dev/gps\"0"};)");
  const std::string log = logged.text();
  EXPECT_EQ(count(log, " [gpsd] D TX " + cmd + "\n"), 1u) << log;
  EXPECT_EQ(count(log, " [gpsd] D RX {\"class\":\"WATCH\",\"enable\":true}\n"), 1u) << log;
  // A line that is not JSON is logged as a marker, without its text.
  EXPECT_EQ(count(log, " [gpsd] D RX [RAW]\n"), 1u) << log;
  const std::string text = out.text();
  // Both reports reach the reader, and both are refused there because neither is a TPV.
  EXPECT_EQ(count(text, "gpsd reader loop: report received\n"), 2u) << text;
  EXPECT_EQ(count(text, "skipping report: not a TPV report: WATCHReport\n"), 1u) << text;
  EXPECT_EQ(count(text, "skipping report: not a TPV report: RawReport\n"), 1u) << text;
}

TEST(WatchCommand, DeviceNameInGoQuotes) {
  // Code points that are not graphic are escaped, format characters and unassigned ones too.
  struct Row {
    std::string_view device;
    std::string_view want;
  };
  // A graphic letter stays as it is, a code point above four hex digits takes the eight-digit
  // form, and a byte that is not UTF-8 becomes a hex escape. The raw strings keep those escapes as
  // plain text.
  const Row rows[] = {
      {"/dev/gps\u00e9", "?WATCH={\"enable\":true,\"json\":true,\"device\":\"/dev/gps\u00e9\"};"},
      {"/dev/\u0600", R"(?WATCH={"enable":true,"json":true,"device":"/dev/\u0600"};)"},
      {"/dev/\U000110BD", R"(?WATCH={"enable":true,"json":true,"device":"/dev/\U000110bd"};)"},
      {"/dev/\u0378", R"(?WATCH={"enable":true,"json":true,"device":"/dev/\u0378"};)"},
      {"/dev/\xff\n", R"(?WATCH={"enable":true,"json":true,"device":"/dev/\xff\n"};)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(watchCommand(row.device), row.want);
  }
}

TEST_F(MonitorTest, DebugOnlyForTrueWords) {
  // Only Go's true words switch debugging on; the client reads the variable when created.
  const std::pair<const char*, bool> rows[] = {
      {"1", true},    {"t", true},   {"T", true},  {"TRUE", true},  {"true", true}, {"True", true},
      {"yes", false}, {"on", false}, {"2", false}, {"tRUE", false}, {"", false}};
  for (auto [v, on] : rows) {
    SCOPED_TRACE(v);
    ::setenv("GPSD_DEBUG", v, 1);
    // A capture for each row, so lines logged for an earlier word cannot be counted.
    Capture l;
    log::setFd(l.fd());
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeGpsd gpsd(ex);
      // The empty script ends the connection right after the watch command, whose TX line is all
      // the test needs.
      asio::co_spawn(ex, gpsd.serve(35, ""), asio::detached);
      auto [points, monitor] = genMonitor(ex);
      if (!monitor->StartRunAt("", {gpsd.endpoint()}, "fake")) co_return;
      co_await monitor->C->Ended().async_wait(useTuple);
    });
    EXPECT_EQ(count(l.text(), "[gpsd] D TX"), on ? 1u : 0u);
  }
}

TEST_F(MonitorTest, NothingListening) {
  const unsigned short port = testing::freePort();
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [points, monitor] = genMonitor(ex);
    Result<void> ok =
        monitor->StartRunAt("", {tcp::endpoint(asio::ip::address_v4::loopback(), port)}, ":x");
    EXPECT_FALSE(ok.has_value());
    if (!ok) {
      EXPECT_EQ(ok.error().what(), "dial gpsd at :x: connect: Connection refused");
    }
    // A failed dial returns before attach, so C stays null.
    EXPECT_EQ(monitor->C, nullptr);
    co_return;
  });
}

// Send on other threads racing a Close on the client's executor: each write either goes out
// whole or fails with the closing error, never with the closed socket's own error, and after
// the close every Send fails the same way. The race is one moment per client, so many rounds.
TEST_F(MonitorTest, SendRacingCloseSeesOnlyTheClosingError) {
  const std::string poll = "?POLL;\n";
  std::vector<std::string> failures;
  for (int round = 0; round < 200; ++round) {
    asio::io_context serverContext;
    tcp::acceptor acceptor(serverContext, {asio::ip::address_v4::loopback(), 0});
    // Needs no atomic: the server thread alone writes it, and it is read after that thread is
    // joined.
    std::size_t received = 0;
    // Counts bytes until the client's close ends the stream; a failing read_some returns 0 and so
    // adds nothing.
    std::thread server([&] {
      tcp::socket s(serverContext);
      error_code ec;
      acceptor.accept(s, ec);
      std::array<char, 4096> buf;
      while (!ec) received += s.read_some(asio::buffer(buf), ec);
    });

    // Hint 1 means a single thread runs the context but keeps its locks, which the post from the
    // test's thread needs.
    asio::io_context ioc(1);
    auto dialed = gpsd::Client::DialAt(ioc.get_executor(), {acceptor.local_endpoint()});
    ASSERT_TRUE(dialed.has_value()) << dialed.error().what();
    std::shared_ptr<gpsd::Client> c = *dialed;
    std::thread io([&] { ioc.run(); });

    std::atomic<int> sent{0};
    std::mutex mu;
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
      senders.emplace_back([&] {
        // Until the first failure: each sender meets the close once.
        for (;;) {
          Result<void> r = c->Send(poll);
          if (r) {
            ++sent;
            continue;
          }
          // Three senders append to the same vector, possibly at the same moment.
          std::lock_guard lock(mu);
          failures.push_back(r.error().what());
          return;
        }
      });
    }
    while (sent.load() < 20) std::this_thread::yield();
    // Posted so that Close runs on the client's own executor, and only after 20 sends have
    // succeeded, so it falls among writes still going on.
    asio::post(ioc, [c] { c->Close(); });
    for (std::thread& t : senders) t.join();
    server.join();
    ioc.stop();
    io.join();

    // Each successful Send is 7 bytes, so 20 of them must arrive as 140. A write cut short by the
    // close, or one reported as failed after going out, would break the equality.
    EXPECT_EQ(received, static_cast<std::size_t>(sent.load()) * poll.size());
    EXPECT_EQ(c->ClosingError().what(), "closed");
  }
  // Each of the three senders stops at its first failure, which makes 600 over 200 rounds.
  EXPECT_EQ(failures.size(), 200u * 3u);
  for (const std::string& f : failures) EXPECT_EQ(f, "closed");
}

}  // namespace
}  // namespace roavik::collector
