// The sender and the batching loop against a recording receiver on a loopback port: sends by
// size and by tick, joined partial batches, the pause schedule with its restart at retry 100,
// the drop line and an outage after which every queued batch arrives in order; with the ask, a
// scripted hub's answers and broken answers, and the send time following the hub's clock.
#include "client/main/sender.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "client/main/batcher.hpp"
#include "client/main/console.hpp"
#include "client/main/detail/test_support.hpp"
#include "client/main/lookup.hpp"
#include "datapoint/ack.hpp"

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
      const std::string host = i % 3 ? "127.0.0.1" : "localhost";
      // Each name goes to the resolver again, so its worker's answer meets the deadline too.
      forgetHost(host, port);
      asio::co_spawn(ex, oneAttempt(host, port, points(i, 1), errors, limits, state),
                     asio::detached);
      co_await waitUntil([&] { return *state != 0; });
      (*state == 1 ? through : timedOut)++;
    }
  });
  // Both outcomes must have happened, or the edge was never met.
  EXPECT_GT(through, 0);
  EXPECT_GT(timedOut, 0);
}

// What one connection of the scripted hub carried, and when its last frame arrived.
struct Request {
  std::vector<std::string> frames;  // payloads in order
  std::chrono::steady_clock::time_point at;
  std::chrono::steady_clock::time_point answeredAt;
  std::string record() const { return frames.size() == 3 ? frames[1] : std::string(); }
  std::uint64_t sendMillis() const {
    const std::string r = record();
    if (r.size() < 5) return 0;
    const std::size_t from = 5 + static_cast<unsigned char>(r[4]);
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + 8 && i < r.size(); ++i)
      v = (v << 8) | static_cast<unsigned char>(r[i]);
    return v;
  }
};

// How the scripted hub answers one connection.
struct Answer {
  enum Kind { bytes, silence, reset, close } kind = bytes;
  std::string data;  // written as is, then the connection closes
};

using Script = std::function<Answer(std::size_t attempt, const Request&)>;

// Reads frames until the ask (or the end), then answers as the script says.
struct ScriptedHub {
  explicit ScriptedHub(const asio::any_io_executor& ex)
      : acceptor(ex, {asio::ip::address_v4::loopback(), 0}) {}
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> serve(Script script) {
    for (;;) {
      auto [aec, s] = co_await acceptor.async_accept(useTuple);
      if (aec) co_return;
      Request req;
      std::string pending;
      bool asked = false;
      std::array<char, 4096> buf{};
      while (!asked) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
        pending.append(buf.data(), n);
        for (;;) {
          FrameDecoder d;
          if (d.feed(pending) != FrameDecoder::State::done) break;
          req.frames.push_back(d.takePayload());
          pending = d.takeRest();
          asked = req.frames.back() == AckRequest;
        }
        if (ec) break;
      }
      req.at = std::chrono::steady_clock::now();
      trailing.push_back(pending);
      const Answer a = asked ? script(requests.size(), req) : Answer{Answer::close, ""};
      if (a.kind == Answer::bytes) {
        co_await asio::async_write(s, asio::buffer(a.data), useTuple);
      } else if (a.kind == Answer::silence) {
        std::string rest;
        co_await asio::async_read(s, asio::dynamic_buffer(rest), useTuple);
      } else if (a.kind == Answer::reset) {
        error_code ignored;
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        s.close(ignored);  // Asio clears the option when the destructor closes
      }
      req.answeredAt = std::chrono::steady_clock::now();
      requests.push_back(std::move(req));
    }
  }

  tcp::acceptor acceptor;
  std::vector<Request> requests;
  std::vector<std::string> trailing;  // bytes after the last whole frame, per connection
};

const IngestKey carKey{"car-1", std::string(24, '\x5c')};
const IngestKey otherKey{"car-1", std::string(24, '\xa7')};

std::uint64_t wallMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Ack ackOf(AckStatus status, std::string reason = "", std::uint32_t refused = 0) {
  Ack a;
  a.status = status;
  a.hubMillis = wallMillis();
  a.accepted = 3;
  a.refused = refused;
  a.reason = std::move(reason);
  return a;
}

// The framed answer, tagged with key for req's record.
std::string tagged(const Ack& a, const Request& req, const IngestKey& key = carKey) {
  return EncodeBatchFrame(EncodeAck(a, key, *AuthRecordTag(req.record())));
}

std::shared_ptr<SendSecurity> askingSecurity(bool keyed) {
  ingestSecurity s;
  if (keyed) s.key = carKey;
  // Without a key the settings demand TLS; the answer's checks are the same over plain TCP.
  s.ack = true;
  auto made = makeSendSecurity(s);
  return *made;
}

struct AckRun {
  std::vector<Request> requests;
  std::vector<std::string> trailing;
  int pauses = 0;
};

// One sendToServer of 3 points against the scripted hub; comes back once the sender did.
AckRun runAsked(const Script& script, const std::shared_ptr<SendSecurity>& sec,
                std::chrono::nanoseconds writeLimit = std::chrono::seconds(3), int sends = 1) {
  AckRun got;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    asio::co_spawn(ex, hub.serve(script), asio::detached);
    ErrorQueue errors(ex, 0);
    bool printed = false;
    asio::co_spawn(ex, manageErrors(errors), [&](const std::exception_ptr&) { printed = true; });
    Sleeper pause = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
      ++got.pauses;
      co_return;
    };
    for (int i = 0; i < sends; ++i) {
      co_await sendToServer("127.0.0.1", hub.port(), points(1, 3), errors, 0, pause,
                            SendLimits{std::chrono::seconds(10), writeLimit}, sec.get());
    }
    // Every line the sender queued is printed before the channel's end reaches the printer.
    errors.close();
    co_await waitUntil([&] { return printed; });
    got.requests = hub.requests;
    got.trailing = hub.trailing;
  });
  return got;
}

TEST_F(SenderTest, AskedAnswersDecideDeliveryAndLines) {
  using A = Answer;
  struct Row {
    const char* name;
    bool keyed;
    std::function<Answer(const Request&)> first;  // later attempts get a tagged status 0
    std::size_t attempts;                         // until sendToServer came back
    int pauses;
    std::string line;  // the whole output; PEER stands for 127.0.0.1:port
  };
  auto ack = [](AckStatus st, std::string reason = "", std::uint32_t refused = 0) {
    return [=](const Request& r) { return A{A::bytes, tagged(ackOf(st, reason, refused), r)}; };
  };
  auto untagged = [](AckStatus st, std::string reason = "") {
    return [=](const Request&) {
      return A{A::bytes, EncodeBatchFrame(EncodeAck(ackOf(st, reason)))};
    };
  };
  auto raw = [](A::Kind kind, std::string data = "") {
    return [=](const Request&) { return A{kind, data}; };
  };
  std::string halfAnswer = EncodeBatchFrame(EncodeAck(ackOf(AckStatus::stored)));
  halfAnswer.resize(halfAnswer.size() / 2);
  const Row rows[] = {
      {"stored", true, ack(AckStatus::stored), 1, 0, ""},
      {"refused for good", true, ack(AckStatus::refused, "zip: not a valid zip file"), 1, 0,
       "hub PEER refused a batch of 3 points for good, dropping it: zip: not a valid zip file\n"},
      {"refused for good without its tag", true, untagged(AckStatus::refused, "zip: x"), 2, 1,
       "no acknowledgement from PEER: missing tag\n"},
      {"stored under another key's tag", true,
       [](const Request& r) {
         return A{A::bytes, tagged(ackOf(AckStatus::stored), r, otherKey)};
       },
       2, 1, "no acknowledgement from PEER: bad tag\n"},
      {"stored, tag for another request", true,
       [](const Request&) {
         return A{A::bytes, EncodeBatchFrame(
                                EncodeAck(ackOf(AckStatus::stored), carKey, std::string(32, 'z')))};
       },
       2, 1, "no acknowledgement from PEER: bad tag\n"},
      {"stale: signed again at once", true, ack(AckStatus::stale, "stale send time"), 2, 0,
       "hub PEER refused the send time, +0 s off its clock: signing with the hub's clock\n"},
      {"stale without a tag", true, untagged(AckStatus::stale, "stale send time"), 2, 1,
       "no acknowledgement from PEER: missing tag\n"},
      {"not stored", true, ack(AckStatus::later, "history: database or disk is full"), 2, 1,
       "hub PEER did not store the batch, sending it again later: history: database or disk is "
       "full\n"},
      {"points in the future", true, ack(AckStatus::later, "points in the future", 2), 2, 1,
       "hub refused 2 points as in the future: check the hub's clock\n"},
      {"credentials", true, untagged(AckStatus::credentials, "unknown key id"), 2, 1,
       "hub refused the credentials: unknown key id\n"},
      {"silence", true, raw(A::silence), 2, 1, "no acknowledgement from PEER: i/o timeout\n"},
      {"reset", true, raw(A::reset), 2, 1,
       "no acknowledgement from PEER: read: Connection reset by peer\n"},
      {"closed without a byte", true, raw(A::close), 2, 1,
       "no acknowledgement from PEER: closed without an answer (hubs before the "
       "acknowledgement never answer)\n"},
      {"closed inside the answer", true, raw(A::bytes, halfAnswer), 2, 1,
       "no acknowledgement from PEER: closed inside the answer\n"},
      {"600 bytes", true, raw(A::bytes, EncodeBatchFrame(std::string(590, 'R'))), 2, 1,
       "no acknowledgement from PEER: answer longer than 512 bytes\n"},
      {"508 bytes, not an answer", true, raw(A::bytes, EncodeBatchFrame(std::string(500, 'R'))), 2,
       1, "no acknowledgement from PEER: bad answer: not an acknowledgement\n"},
      {"not a frame", true, raw(A::bytes, std::string(8, '\x80')), 2, 1,
       "no acknowledgement from PEER: bad answer: invalid unsigned integer in the message "
       "length\n"},
      {"the map port", true,
       raw(A::bytes, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
       2, 1,
       "no acknowledgement from PEER: the answer is an HTTP server's: -port names the hub's "
       "ingest port, not its map port\n"},
      {"unknown status", true,
       [](const Request& r) {
         std::string p = EncodeAck(ackOf(AckStatus::stored), carKey, *AuthRecordTag(r.record()));
         p[4] = 1;
         return A{A::bytes, EncodeBatchFrame(p)};
       },
       2, 1, "no acknowledgement from PEER: bad answer: unknown acknowledgement status 1\n"},
      // Over TLS without a key, nothing is tagged and nothing needs to be.
      {"stored, no key", false, untagged(AckStatus::stored), 1, 0, ""},
      {"refused for good, no key", false, untagged(AckStatus::refused, "zip: x"), 1, 0,
       "hub PEER refused a batch of 3 points for good, dropping it: zip: x\n"},
      {"tagged although unkeyed", false,
       [](const Request&) {
         return A{A::bytes, EncodeBatchFrame(
                                EncodeAck(ackOf(AckStatus::stored), carKey, std::string(32, 'q')))};
       },
       1, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;
    console::setFd(c.fd());
    Script script = [&](std::size_t attempt, const Request& r) {
      if (attempt == 0) return row.first(r);
      return row.keyed ? A{A::bytes, tagged(ackOf(AckStatus::stored), r)}
                       : A{A::bytes, EncodeBatchFrame(EncodeAck(ackOf(AckStatus::stored)))};
    };
    const AckRun got = runAsked(script, askingSecurity(row.keyed));
    EXPECT_EQ(got.requests.size(), row.attempts);
    EXPECT_EQ(got.pauses, row.pauses);
    for (const Request& r : got.requests) {
      ASSERT_EQ(r.frames.size(), row.keyed ? 3u : 2u);
      Result<std::vector<DataPoint>> pts = UnzipBatch(r.frames[0]);
      ASSERT_TRUE(pts.has_value());
      EXPECT_EQ(pts->size(), 3u);
    }
    for (const std::string& t : got.trailing) EXPECT_EQ(t, "");
    std::string want = row.line;
    if (auto at = want.find("PEER"); at != std::string::npos) {
      want.replace(at, 4, "127.0.0.1:" + std::to_string(0));
    }
    // The port differs per row: compare with it masked.
    std::string text = c.text();
    if (auto at = text.find("127.0.0.1:"); at != std::string::npos) {
      const auto end = text.find_first_not_of("0123456789", at + 10);
      text.replace(at + 10, end - at - 10, "0");
    }
    EXPECT_EQ(text, want);
  }
  console::setFd(out.fd());
}

TEST_F(SenderTest, AskedLinesOncePerOutage) {
  using A = Answer;
  // Three failures then stored, twice over: one line per outage, each kind once.
  Script script = [](std::size_t attempt, const Request& r) {
    switch (attempt % 5) {
      case 0:
        return A{A::reset, ""};
      case 1:
        return A{A::bytes, tagged(ackOf(AckStatus::later, "history: queue full"), r)};
      case 2:
        return A{A::close, ""};
      case 3:
        return A{A::bytes, tagged(ackOf(AckStatus::later, "history: queue full"), r)};
      default:
        return A{A::bytes, tagged(ackOf(AckStatus::stored), r)};
    }
  };
  const AckRun got = runAsked(script, askingSecurity(true), std::chrono::seconds(3), 2);
  EXPECT_EQ(got.requests.size(), 10u);
  EXPECT_EQ(got.pauses, 8);
  const std::string text = out.text();
  EXPECT_EQ(count(text, "no acknowledgement from 127.0.0.1:"), 2u) << text;
  EXPECT_EQ(count(text, "did not store the batch"), 2u) << text;
  EXPECT_EQ(count(text, "\n"), 4u) << text;
}

// The hub's clock 6 min off the car's: a tagged stale answer moves the next send time onto the
// hub's clock (floor included); an answer whose tag fails moves nothing.
TEST_F(SenderTest, SendTimesFollowTheHubsTaggedClock) {
  using A = Answer;
  struct Row {
    const char* name;
    std::int64_t hubOffsetMillis;
    bool goodTag;
  };
  const Row rows[] = {
      {"hub 6 min ahead", 6 * 60 * 1000, true},
      {"hub 6 min behind", -6 * 60 * 1000, true},
      {"a bad tag moves nothing", -6 * 60 * 1000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;
    console::setFd(c.fd());
    std::uint64_t told = 0;
    Script script = [&](std::size_t attempt, const Request& r) {
      // Every answer carries the hub's clock; only the first is stale.
      Ack a = ackOf(attempt == 0 ? AckStatus::stale : AckStatus::stored,
                    attempt == 0 ? "stale send time" : "");
      a.hubMillis =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(wallMillis()) + row.hubOffsetMillis);
      if (attempt == 0) told = a.hubMillis;
      return A{A::bytes, tagged(a, r, row.goodTag || attempt > 0 ? carKey : otherKey)};
    };
    auto sec = askingSecurity(true);
    const std::uint64_t before = wallMillis();
    const AckRun got = runAsked(script, sec);
    const std::uint64_t after = wallMillis();
    ASSERT_EQ(got.requests.size(), 2u);
    const Request& second = got.requests[1];
    const std::uint64_t sent = second.sendMillis();
    if (row.goodTag) {
      // The hub's time plus at most what passed between its answer and the next request.
      const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              second.at - got.requests[0].answeredAt)
                              .count();
      EXPECT_GE(sent, told);
      EXPECT_LE(sent, told + static_cast<std::uint64_t>(passed) + 1);
      EXPECT_EQ(got.pauses, 0);
    } else {
      EXPECT_GE(sent, before);
      EXPECT_LE(sent, after + 1);
      EXPECT_EQ(got.pauses, 1);
    }
    // The next send after the stored answer keeps to the hub's clock, strictly later.
    EXPECT_GT(nextSendMillis(*sec), sent);
    EXPECT_LE(nextSendMillis(*sec), row.goodTag ? told + (after - before) + 10 : after + 10);
  }
  console::setFd(out.fd());
}

// Without the ask the bytes are today's: the batch frame, the record when keyed, nothing more,
// and nothing is read back.
TEST_F(SenderTest, WithoutTheAskTheWireIsUnchanged) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    std::string bytes;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      bool done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto [aec, s] = co_await acceptor.async_accept(useTuple);
            co_await asio::async_read(s, asio::dynamic_buffer(bytes), useTuple);
            done = true;
          },
          asio::detached);
      ErrorQueue errors(ex, 0);
      asio::co_spawn(ex, manageErrors(errors), asio::detached);
      ingestSecurity settings;
      if (keyed) settings.key = carKey;
      auto sec = *makeSendSecurity(settings);
      co_await sendToServer("127.0.0.1", std::to_string(acceptor.local_endpoint().port()),
                            points(1, 3), errors, 0, sleepFor, {}, sec.get());
      co_await waitUntil([&] { return done; });
    });
    const std::string zip = *ZipBatch(points(1, 3));
    std::string want = EncodeBatchFrame(zip);
    if (keyed) {
      FrameDecoder d;
      d.feed(bytes);
      ASSERT_EQ(d.state(), FrameDecoder::State::done);
      FrameDecoder r;
      r.feed(d.takeRest());
      ASSERT_EQ(r.state(), FrameDecoder::State::done);
      Request req{{zip, r.takePayload(), ""}, {}, {}};
      want += EncodeBatchFrame(MakeAuthRecord(carKey, req.sendMillis(), zip));
    }
    EXPECT_EQ(bytes, want);
  }
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace roavik::collector
