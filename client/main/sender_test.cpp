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
      asio::co_spawn(
          ex,
          sendLoop("127.0.0.1", std::to_string(rx.port()), batches, 1h, 25, errors, {false, {}}),
          asio::detached);
      std::uint64_t next = 1;
      for (const Step& s : row.steps) {
        if (s.kind == Step::batch) {
          batches.tryPut(points(next, s.n));
          next += s.n;
        } else {
          // The tick comes only once the sender has taken every batch before it.
          co_await waitUntil([&] { return batches.size() == 0; });
          batches.tick();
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
    bool paused = false, hubBack = false;
    Sleeper pause = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
      paused = true;
      co_await waitUntil([&] { return hubBack; });
    };
    asio::co_spawn(
        ex, sendLoop("127.0.0.1", std::to_string(port), batches, 1h, 25, errors, {false, pause}),
        asio::detached);
    PointQueue pipe(ex, 16);
    Signal ended(ex);
    Error closing("EOF");
    bool loopDone = false;
    asio::co_spawn(ex, forwardEnd(ended, pipe), asio::detached);
    asio::co_spawn(ex, batchingLoop(pipe, closing, batches, 25),
                   [&](const std::exception_ptr&) { loopDone = true; });

    // The first batch reaches the sender, whose first attempt fails: it pauses.
    for (const DataPoint& p : points(0, 25)) co_await pipe.put(p);
    co_await waitUntil([&] { return paused; });
    // 64 more wait in the queue, the next 5 are dropped; the loop keeps taking points.
    for (const DataPoint& p : points(25, 69 * 25)) co_await pipe.put(p);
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
    PointQueue pipe(ex, 16);
    Error closing("EOF");
    asio::co_spawn(ex, batchingLoop(pipe, closing, batches, 3), asio::detached);
    auto take = [&]() -> asio::awaitable<void> {
      BatchQueue::Event ev = co_await batches.next();
      got.push_back(ev.value.size());
    };
    for (const DataPoint& p : points(0, 4)) co_await pipe.put(p);
    co_await take();  // 3 by size
    co_await waitUntil([&] { return pipe.size() == 0; });
    pipe.tick();
    co_await take();  // 1 on the tick
    pipe.tick();      // nothing pending: nothing handed over
    for (const DataPoint& p : points(4, 2)) co_await pipe.put(p);
    co_await waitUntil([&] { return pipe.size() == 0; });
    pipe.tick();
    co_await take();  // 2 on the next tick
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{3, 1, 2}));
  EXPECT_EQ(count(out.text(), "\rTime: "), 6u);
  EXPECT_EQ(out.text().substr(0, 39), "\rTime: 0,Lat: 52.500000 Long: -1.250000");
}

// The library fault the collector's queues are built around. If an upgrade of Boost makes this
// fail, the channel is sound again after a cancelled receive, and the one-queue design of the
// collector is no longer forced (though still correct).
TEST(ChannelAfterCancelledReceive, RefusesTrySendOnAnEmptyBufferedChannel) {
  bool accepted = true;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::experimental::channel<void(error_code, int)> ch(ex, 64);
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(1));
    // The timer wins, so the parallel group cancels the receive, as a lost branch always is.
    co_await asio::experimental::make_parallel_group(ch.async_receive(asio::deferred),
                                                     t.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    accepted = ch.try_send(error_code{}, 1);
  });
  EXPECT_FALSE(accepted) << "Boost's channel takes a send after a cancelled receive again";
}

// The real batching loop and the real sender, both with their own real tickers of the same
// period started together (as the collector starts them), fed points at a steady rate: the
// loop's tick hand-overs meet the sender exactly while it wakes for its own tick or sends.
// Every point must arrive once, in order, and nothing may be dropped.
TEST_F(SenderTest, HandOversMeetingTheSendersTicksAndSendsAreNeverDropped) {
  struct Row {
    const char* name;
    bool receiverStartsLate;  // the sender pauses between retries meanwhile
    bool receiverStalls;      // the first connect hangs until the receiver takes over
  };
  const Row rows[] = {
      {"receiver up", false, false},
      {"hand-overs while the sender pauses between retries", true, false},
      {"hand-overs while the sender is in a send", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;
    console::setFd(c.fd());
    std::vector<std::vector<DataPoint>> got;
    std::uint64_t fed = 0;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      const unsigned short port = testing::freePort();
      std::unique_ptr<Receiver> rx;
      auto startReceiver = [&] {
        rx = std::make_unique<Receiver>(ex, port);
        asio::co_spawn(ex, rx->serve(), asio::detached);
      };
      std::unique_ptr<asio::ip::tcp::acceptor> stall;
      std::unique_ptr<asio::ip::tcp::socket> filler;
      if (!row.receiverStartsLate && !row.receiverStalls) startReceiver();
      if (row.receiverStalls) {
        // A listener whose accept queue is full drops the sender's SYN, so its connect hangs
        // (the kernel tries again after 1 s and 3 s) until the receiver takes over the port.
        stall = std::make_unique<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::v4());
        stall->set_option(asio::socket_base::reuse_address(true));
        stall->bind({asio::ip::address_v4::loopback(), port});
        stall->listen(0);
        filler = std::make_unique<asio::ip::tcp::socket>(ex);
        filler->connect(stall->local_endpoint());
      }
      ErrorQueue errors(ex, 0);
      asio::co_spawn(ex, manageErrors(errors), asio::detached);
      constexpr auto period = std::chrono::milliseconds(100);
      BatchQueue batches(ex, 64);
      // A real, shortened pause: a real timer, so the loop's hand-overs land during it.
      Sleeper pause = [](std::chrono::nanoseconds d) { return sleepFor(d / 10); };
      asio::co_spawn(
          ex,
          sendLoop("127.0.0.1", std::to_string(port), batches, period, 25, errors, {true, pause}),
          asio::detached);
      PointQueue pipe(ex, 16);
      asio::co_spawn(ex, runTicker([&pipe] { pipe.tick(); }, period, period), asio::detached);
      Error closing("EOF");
      asio::co_spawn(ex, batchingLoop(pipe, closing, batches, 25), asio::detached);
      asio::steady_timer t(ex);
      // 2 points per period for 4 s: most hand-overs are the loop's ticks.
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 80; ++i) {
        t.expires_at(start + i * period / 2);
        co_await t.async_wait(useTuple);
        for (const DataPoint& p : points(fed, 1)) co_await pipe.put(p);
        ++fed;
        if (i == 20 && !rx) {
          filler.reset();
          stall.reset();
          startReceiver();
        }
      }
      co_await waitUntil([&] {
        std::size_t n = 0;
        if (rx)
          for (const auto& b : rx->batches) n += b.size();
        return n == fed;
      });
      got = rx->batches;
    });
    const std::string text = c.text();
    EXPECT_EQ(count(text, "dropping batch"), 0u) << text.substr(0, 400);
    std::uint64_t next = 0;
    for (const auto& b : got)
      for (const DataPoint& p : b) ASSERT_EQ(p.Timestamp, next++);
    EXPECT_EQ(next, fed);
  }
  console::setFd(out.fd());
}

// One attempt of a send that either gets through (state 1) or stops at its first pause (2).
asio::awaitable<void> oneAttempt(std::string host, std::string port, Batch b, ErrorQueue& errors,
                                 SendLimits limits, std::shared_ptr<int> state) {
  Sleeper holdForGood = [state](std::chrono::nanoseconds) -> asio::awaitable<void> {
    *state = 2;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(useTuple);
  };
  co_await sendToServer(host, port, b, errors, 0, holdForGood, limits);
  *state = 1;
}

// Deadlines that fall due just as the lookup, the connect or the write completes: whichever
// wins, no handler may touch the attempt's socket or timer after it returned (run under ASan).
TEST_F(SenderTest, DeadlinesAtTheEdgeOfLookupConnectAndWrite) {
  int through = 0, timedOut = 0;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Receiver rx(ex, 0);
    asio::co_spawn(ex, rx.serve(), asio::detached);
    ErrorQueue errors(ex, 0);
    asio::co_spawn(ex, manageErrors(errors), asio::detached);
    const std::string port = std::to_string(rx.port());
    for (int i = 0; i < 600; ++i) {
      // Stepping the limit through the time an attempt takes meets the edge many times.
      const auto limit = std::chrono::microseconds(i % 100 * 3);
      const bool onConnect = i % 2 == 0;
      const SendLimits limits{onConnect ? limit : std::chrono::seconds(10),
                              onConnect ? std::chrono::seconds(10) : limit};
      auto state = std::make_shared<int>(0);
      asio::co_spawn(
          ex,
          oneAttempt(i % 3 ? "127.0.0.1" : "localhost", port, points(i, 1), errors, limits, state),
          asio::detached);
      co_await waitUntil([&] { return *state != 0; });
      (*state == 1 ? through : timedOut)++;
    }
  });
  // Both outcomes must have happened, or the edge was never met.
  EXPECT_GT(through, 0);
  EXPECT_GT(timedOut, 0);
}
}  // namespace
}  // namespace roavik::collector
