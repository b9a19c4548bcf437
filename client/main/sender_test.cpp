// The sender and the batching loop against a recording receiver on a loopback port: sends by
// size and by tick, joined partial batches, the pause schedule with its restart at retry 100,
// the drop line and an outage after which every queued batch arrives in order.
#include "client/main/sender.hpp"

#include <boost/asio/read.hpp>
#include <random>

#include "client/main/batcher.hpp"
#include "client/main/console.hpp"
#include "client/main/detail/test_support.hpp"

namespace roavik::collector {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Capture;
using testing::count;
using testing::waitUntil;

// Reads one frame per connection, as roavik-hub does, and keeps every batch in arrival order.
struct Receiver {
  Receiver(const asio::any_io_executor& ex, unsigned short port)
      : acceptor(ex, {asio::ip::address_v4::loopback(), port}) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [aec, s] = co_await acceptor.async_accept(useTuple);
      if (aec) co_return;
      std::string bytes;
      co_await asio::async_read(s, asio::dynamic_buffer(bytes), useTuple);
      FrameDecoder d;
      d.feed(bytes);
      if (d.finish() != FrameDecoder::State::done) {
        batches.push_back({});  // an empty or broken connection shows as an empty batch
        continue;
      }
      Result<std::vector<DataPoint>> pts = UnzipBatch(d.takePayload());
      batches.push_back(pts ? *pts : std::vector<DataPoint>{});
    }
  }

  tcp::acceptor acceptor;
  std::vector<std::vector<DataPoint>> batches;
};

Batch points(std::uint64_t first, std::size_t n) {
  Batch b;
  for (std::size_t i = 0; i < n; ++i) {
    DataPoint p;
    p.Timestamp = first + i;
    p.Lat = 52.5;
    p.Long = -1.25;
    p.Speed = 1.0;
    b.push_back(p);
  }
  return b;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<DataPoint>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(BackoffFor, Schedule) {
  const std::pair<int, std::chrono::seconds> rows[] = {{0, 5s},   {1, 10s},  {2, 20s},  {3, 40s},
                                                       {4, 60s},  {5, 60s},  {99, 60s}, {100, 5s},
                                                       {101, 5s}, {5000, 5s}};
  for (auto [retry, want] : rows) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(backoffFor(retry), want);
  }
}

TEST(MaxBatchSize, TheLongestSendStillZips) {
  // One send carries up to 2 x batch - 1 points; with the longest records (full-precision
  // numbers in exponent form, the largest timestamp) it must stay within both payload limits.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> mantissa(1, 10);
  auto longest = [&] { return -mantissa(rng) * 1e-115; };
  Batch b(static_cast<std::size_t>(2 * MaxBatchSize - 1));
  for (DataPoint& p : b) {
    p.Speed = longest();
    p.Timestamp = ~std::uint64_t{0};
    p.Lat = longest(), p.LatErr = longest(), p.Long = longest(), p.LongErr = longest();
    p.Alt = longest(), p.AltErr = longest();
  }
  std::string one;
  ASSERT_TRUE(AppendPointJSON(one, b[0]).has_value());
  EXPECT_GE(one.size(), 255u);
  Result<std::string> z = ZipBatch(b);
  ASSERT_TRUE(z.has_value()) << z.error().what();
  EXPECT_LE(z->size(), MaxBatchBytes);
}

TEST(NormalisePort, Forms) {
  EXPECT_EQ(normalisePort("2948"), ":2948");
  EXPECT_EQ(normalisePort(":2948"), ":2948");
  EXPECT_EQ(normalisePort(""), ":");
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { console::setFd(out.fd()); }
  void TearDown() override { console::setFd(1); }
  Capture out;
};

TEST_F(SenderTest, RetriesAgainstARefusedPortWithTheSchedule) {
  const unsigned short port = testing::freePort();
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::vector<DataPoint>> got;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ErrorQueue errors(ex, 0);
    asio::co_spawn(ex, manageErrors(errors), asio::detached);
    std::unique_ptr<Receiver> rx;
    // The receiver comes up during the pause after the attempt with counter 101.
    Sleeper pause = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      pauses.push_back(d);
      if (pauses.size() == 102) {
        rx = std::make_unique<Receiver>(ex, port);
        asio::co_spawn(ex, rx->serve(), asio::detached);
      }
      co_return;
    };
    co_await sendToServer("127.0.0.1", std::to_string(port), points(1, 3), errors, 0, pause);
    co_await waitUntil([&] { return rx && rx->batches.size() == 1; });
    got = rx->batches;
  });
  std::vector<std::chrono::nanoseconds> want{5s, 10s, 20s, 40s};
  want.insert(want.end(), 96, 60s);
  want.insert(want.end(), {5s, 5s});
  EXPECT_EQ(pauses, want);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 3u);
  const std::string text = out.text();
  EXPECT_EQ(
      count(text, "dial 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused\n"),
      102u)
      << text.substr(0, 300);
}

TEST_F(SenderTest, RefusedAndIPv6Forms) {
  const unsigned short port = testing::freePort();
  struct Row {
    std::string addr, port, want;
  };
  const Row rows[] = {
      {"127.0.0.1", ":" + std::to_string(port),
       "dial 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused\n"},
      // Without IPv6 on the machine the reason differs; the message form is the same.
      {"::1", std::to_string(port), "dial ::1:" + std::to_string(port) + ": connect: "},
      {"[::1]", "2948", "dial [::1]:2948: lookup [::1]: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    Capture c;
    console::setFd(c.fd());
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ErrorQueue errors(ex, 0);
      asio::co_spawn(ex, manageErrors(errors), asio::detached);
      bool paused = false;
      Sleeper pause = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
        paused = true;
        // Hold the sender here for good; the test ends around it.
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(useTuple);
      };
      asio::co_spawn(ex, sendToServer(row.addr, row.port, points(1, 1), errors, 0, pause),
                     asio::detached);
      co_await waitUntil([&] { return paused; });
    });
    EXPECT_EQ(c.text().rfind(row.want, 0), 0u) << c.text();
  }
}

// One scenario: what the test hands the sender, then the batches that must arrive.
struct Step {
  enum { batch, tick } kind;
  std::size_t n = 0;
};

TEST_F(SenderTest, SendsBySizeAndByTick) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::size_t> want;
  };
  const Row rows[] = {
      {"full batch at once", {{Step::batch, 25}}, {25}},
      {"partial batch on the tick", {{Step::batch, 10}, {Step::tick}}, {10}},
      {"two partial batches joined by the tick",
       {{Step::batch, 10}, {Step::batch, 10}, {Step::tick}},
       {20}},
      {"a partial then a full batch as one", {{Step::batch, 10}, {Step::batch, 25}}, {35}},
      {"an empty tick sends nothing", {{Step::tick}, {Step::batch, 25}}, {25}},
      {"over the size: three fulls",
       {{Step::batch, 25}, {Step::batch, 25}, {Step::batch, 30}},
       {25, 25, 30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<DataPoint>> got;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Receiver rx(ex, 0);
      asio::co_spawn(ex, rx.serve(), asio::detached);
      ErrorQueue errors(ex, 0);
      asio::co_spawn(ex, manageErrors(errors), asio::detached);
      BatchQueue batches(ex, 64);
      TickQueue ticks(ex, 1);
      asio::co_spawn(
          ex,
          sendLoop("127.0.0.1", std::to_string(rx.port()), batches, 1h, 25, errors, {&ticks, {}}),
          asio::detached);
      std::uint64_t next = 1;
      for (const Step& s : row.steps) {
        if (s.kind == Step::batch) {
          batches.try_send(error_code{}, points(next, s.n));
          next += s.n;
        } else {
          // The tick comes only once the sender has taken every batch before it.
          co_await waitUntil([&] { return !batches.ready(); });
          ticks.try_send(error_code{});
        }
      }
      co_await waitUntil([&] { return rx.batches.size() >= row.want.size(); });
      got = rx.batches;
    });
    EXPECT_EQ(sizes(got), row.want);
    std::uint64_t next = 1;
    for (const auto& b : got)
      for (const DataPoint& p : b) EXPECT_EQ(p.Timestamp, next++);
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(SenderTest, OutageKeepsQueuedBatchesInOrderAndAnnouncesDrops) {
  const unsigned short port = testing::freePort();
  std::vector<std::vector<DataPoint>> got;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ErrorQueue errors(ex, 0);
    asio::co_spawn(ex, manageErrors(errors), asio::detached);
    BatchQueue batches(ex, 64);
    TickQueue senderTicks(ex, 1), loopTicks(ex, 1);
    bool paused = false, hubBack = false;
    Sleeper pause = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
      paused = true;
      co_await waitUntil([&] { return hubBack; });
    };
    asio::co_spawn(
        ex,
        sendLoop("127.0.0.1", std::to_string(port), batches, 1h, 25, errors, {&senderTicks, pause}),
        asio::detached);
    PointQueue pipe(ex, 16);
    Signal ended(ex);
    Error closing("EOF");
    bool loopDone = false;
    asio::co_spawn(ex, batchingLoop(pipe, ended, closing, batches, loopTicks, 25),
                   [&](const std::exception_ptr&) { loopDone = true; });

    // The first batch reaches the sender, whose first attempt fails: it pauses.
    for (const DataPoint& p : points(0, 25)) co_await pipe.async_send(error_code{}, p, useTuple);
    co_await waitUntil([&] { return paused; });
    // 64 more wait in the queue, the next 5 are dropped; the loop keeps taking points.
    for (const DataPoint& p : points(25, 69 * 25))
      co_await pipe.async_send(error_code{}, p, useTuple);
    co_await waitUntil([&] { return count(out.text(), "dropping batch") == 5; });

    Receiver rx(ex, port);
    asio::co_spawn(ex, rx.serve(), asio::detached);
    hubBack = true;
    co_await waitUntil([&] { return rx.batches.size() == 65; });
    got = rx.batches;
    ended.fire();
    co_await waitUntil([&] { return loopDone; });
  });
  ASSERT_EQ(got.size(), 65u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), 25u);
    EXPECT_EQ(got[i].front().Timestamp, i * 25);
    EXPECT_EQ(got[i].back().Timestamp, i * 25 + 24);
  }
  const std::string text = out.text();
  EXPECT_EQ(count(text, "send queue full, dropping batch of 25\n"), 5u);
  EXPECT_EQ(count(text, "\rTime: "), 70u * 25);
  EXPECT_EQ(count(text, "dial 127.0.0.1:" + std::to_string(port) + ": connect: "), 1u);
  EXPECT_EQ(text.substr(text.size() - 28), "gpsd connection closed: EOF\n");
}

TEST_F(SenderTest, BatchingLoopHandsOverBySizeAndTick) {
  std::vector<std::size_t> got;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    BatchQueue batches(ex, 64);
    TickQueue ticks(ex, 1);
    PointQueue pipe(ex, 16);
    Signal ended(ex);
    Error closing("EOF");
    asio::co_spawn(ex, batchingLoop(pipe, ended, closing, batches, ticks, 3), asio::detached);
    auto take = [&]() -> asio::awaitable<void> {
      auto [ec, b] = co_await batches.async_receive(useTuple);
      got.push_back(b.size());
    };
    for (const DataPoint& p : points(0, 4)) co_await pipe.async_send(error_code{}, p, useTuple);
    co_await take();  // 3 by size
    co_await waitUntil([&] { return !pipe.ready(); });
    ticks.try_send(error_code{});
    co_await take();               // 1 on the tick
    ticks.try_send(error_code{});  // nothing pending: nothing handed over
    for (const DataPoint& p : points(4, 2)) co_await pipe.async_send(error_code{}, p, useTuple);
    co_await waitUntil([&] { return !pipe.ready(); });
    ticks.try_send(error_code{});
    co_await take();  // 2 on the next tick
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{3, 1, 2}));
  EXPECT_EQ(count(out.text(), "\rTime: "), 6u);
  EXPECT_EQ(out.text().substr(0, 39), "\rTime: 0,Lat: 52.500000 Long: -1.250000");
}

}  // namespace
}  // namespace roavik::collector
