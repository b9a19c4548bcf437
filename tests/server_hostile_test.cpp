// roavik-hub under hostile load: idle and trickling senders, oversized frames, floods of garbage
// and a slow HTTP client. Throughout, /api/location keeps answering, and a valid batch sent
// afterwards is applied. Each test waits for a server deadline, so ctest runs them side by side.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <string>

#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

bool stillOpen(int s) { return !waitForClose(s, 0ms); }

// Sends a fresh batch and waits until the document shows it.
void expectLaterBatchApplied(const hub& h) {
  const std::uint64_t ts = nowMillis();
  EXPECT_TRUE(deliver(h.ingest, h.http, {point(45.5, -122.25, ts)},
                      "\"Timestamp\":" + std::to_string(ts) + ","));
}

TEST(HubHostileTest, ThirtyTwoIdleSendersThenOneTurnedAway) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  const auto start = clock::now();
  std::vector<fd> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(connectTCP("127.0.0.1", h.ingest));
    ASSERT_TRUE(idle.back());
  }
  // The 33rd is closed at once and never read: its batch is not applied.
  fd extra = connectTCP("127.0.0.1", h.ingest);
  ASSERT_TRUE(extra);
  sendAll(extra.get(), batchFrame({point(33, 33, 1000)}));
  EXPECT_TRUE(waitForClose(extra.get(), 30s));
  for (const fd& s : idle) EXPECT_TRUE(stillOpen(s.get()));
  EXPECT_EQ(locationBody(h.http), "null\n");

  // The 32 are cut by their 10-second deadline.
  ASSERT_TRUE(waitForCount(h, ": i/o timeout\n", 32, 60s)) << h.proc->stderrText();
  EXPECT_GE(clock::now() - start, 10s);
  for (const fd& s : idle) EXPECT_TRUE(waitForClose(s.get(), 30s));
  EXPECT_TRUE(anyLineLike(h.proc->stderrText(),
                          "####/##/## ##:##:## decode batch: read tcp 127.0.0.1:*->127.0.0.1:*: "
                          "i/o timeout"))
      << h.proc->stderrText();
  EXPECT_EQ(logged(h, "decode batch: "), 32u);
  expectLaterBatchApplied(h);
}

TEST(HubHostileTest, TricklingSenderIsCutAtTheDeadline) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  const auto start = clock::now();
  fd s = connectTCP("127.0.0.1", h.ingest);
  ASSERT_TRUE(s);
  // A frame announcing a large payload, then one byte every 100 ms.
  std::string frame = EncodeBatchFrame(std::string(1 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
      if (!sendAll(s.get(), frame.substr(i, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile the map keeps answering.
  EXPECT_EQ(locationBody(h.http), "null\n");
  EXPECT_TRUE(waitForClose(s.get(), 60s));
  EXPECT_GE(clock::now() - start, 10s);
  stop = true;
  trickler.join();
  EXPECT_TRUE(waitForCount(h, ": i/o timeout\n", 1, 30s)) << h.proc->stderrText();
  expectLaterBatchApplied(h);
}

TEST(HubHostileTest, FrameAtTheLimitAndOneByteOver) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  // The frame of a payload of n bytes has 10 bytes of framing at these sizes.
  const std::string atLimit = EncodeBatchFrame(std::string(MaxBatchFrameBytes - 10, 'x'));
  const std::string over = EncodeBatchFrame(std::string(MaxBatchFrameBytes - 9, 'x'));
  ASSERT_EQ(atLimit.size(), MaxBatchFrameBytes);
  ASSERT_EQ(over.size(), MaxBatchFrameBytes + 1);

  // At the limit the frame is read whole and the payload refused as a batch.
  EXPECT_TRUE(sendRaw(h.ingest, atLimit));
  EXPECT_TRUE(waitForCount(h, "decode points: ", 1, 30s)) << h.proc->stderrText();
  EXPECT_EQ(logged(h, "decode batch: "), 0u);
  // One byte over, the stream counts as ended inside the message.
  sendRaw(h.ingest, over);
  EXPECT_TRUE(waitForCount(h, "decode batch: ", 1, 30s)) << h.proc->stderrText();
  EXPECT_EQ(logged(h, "decode points: "), 1u);
  EXPECT_EQ(locationBody(h.http), "null\n");
  expectLaterBatchApplied(h);
}

TEST(HubHostileTest, TenThousandGarbageConnections) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread prober([&] {
    while (!done) {
      (locationBody(h.http) == "null\n" ? answered : failed)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<int> connected{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) {
        fd s = connectTCP("127.0.0.1", h.ingest);
        if (!s) continue;
        ++connected;
        sendAll(s.get(), i % 2 == 0 ? std::string("GET / HTTP/1.0\r\n\r\n")
                                    : std::string(64, static_cast<char>(0xF0 + t)));
      }
    });
  }
  for (auto& s : senders) s.join();
  done = true;
  prober.join();
  EXPECT_EQ(connected, 10000);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(failed, 0);
  expectLaterBatchApplied(h);
  EXPECT_FALSE(h.proc->waitExit(0ms).has_value());
}

TEST(HubHostileTest, SlowHeaderClientIsCutAfterFiveSeconds) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  const auto start = clock::now();
  fd s = connectTCP("127.0.0.1", h.http);
  ASSERT_TRUE(s);
  ASSERT_TRUE(sendAll(s.get(), "GET /api/location HTTP/1.1\r\nHost: a\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string header = "X-Slow: " + std::string(4000, 'a');
    for (std::size_t i = 0; i < header.size() && !stop; ++i) {
      if (!sendAll(s.get(), header.substr(i, 1))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_EQ(locationBody(h.http), "null\n");
  bool closed = false;
  const std::string answer = readToEnd(s.get(), 60s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(clock::now() - start, 5s);
  EXPECT_EQ(answer, "");
  stop = true;
  trickler.join();
  expectLaterBatchApplied(h);
}

TEST(HubHostileTest, ClientThatNeverReadsIsCutByTheWriteTimeout) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  // A small receive window and many pipelined page requests: the answers back up at once.
  fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const int small = 4096;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(h.http);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto start = clock::now();
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(sendAll(s.get(), requests));
  EXPECT_EQ(locationBody(h.http), "null\n");
  // The server gives up on the blocked answer and closes; the requests it never read make
  // that a reset, which arrives without anything being read here.
  pollfd p{s.get(), 0, 0};
  for (int i = 0; i < 600 && (p.revents & (POLLERR | POLLHUP)) == 0; ++i) ::poll(&p, 1, 100);
  EXPECT_NE(p.revents & (POLLERR | POLLHUP), 0);
  EXPECT_GE(clock::now() - start, 15s);
  expectLaterBatchApplied(h);
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Connections reset at once by their senders: every log line names its peer by the address the
// accept saw, never the "0.0.0.0:0" a reset socket gives when asked afterwards.
TEST(HubHostileTest, ResetFloodNamesEachPeer) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  std::set<std::string> peers;
  for (int i = 0; i < 300; ++i) {
    fd s = connectTCP("127.0.0.1", h.ingest);
    ASSERT_TRUE(s);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    peers.insert("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    sendAll(s.get(), "x");
    const linger hard{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ASSERT_TRUE(waitForCount(h, ": connection reset by peer\n", 1, 30s)) << h.proc->stderrText();
  expectLaterBatchApplied(h);
  const std::string log = h.proc->stderrText();
  EXPECT_EQ(count(log, "0.0.0.0:0"), 0u) << log;
  const std::string local = "decode batch: read tcp 127.0.0.1:" + std::to_string(h.ingest) + "->";
  std::size_t named = 0;
  for (std::size_t at = log.find(local); at != std::string::npos; at = log.find(local, at + 1)) {
    const std::size_t from = at + local.size();
    const std::string peer = log.substr(from, log.find(": ", from) - from);
    EXPECT_EQ(peers.count(peer), 1u) << peer;
    ++named;
  }
  EXPECT_GE(named, 1u);
}

TEST(HubHostileTest, DescriptorExhaustionIsRetriedNotTheEnd) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  // Under UBSan, a type's first virtual-pointer check writes the object into a fresh pipe, which
  // cannot be made with every descriptor taken: let the server meet a system error once first.
  {
    fd reset = connectTCP("127.0.0.1", h.ingest);
    ASSERT_TRUE(reset);
    sendAll(reset.get(), "x");
    std::this_thread::sleep_for(100ms);
    const linger hard{1, 0};
    ::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ASSERT_TRUE(h.proc->waitForStderr(": connection reset by peer\n", 30s)) << h.proc->stderrText();
  // Leave the server room for only a few more descriptors.
  const std::size_t open = openDescriptors(h.proc->pid());
  ASSERT_GT(open, 0u);
  rlimit lim{};
  ASSERT_EQ(::prlimit(h.proc->pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = open + 4;
  ASSERT_EQ(::prlimit(h.proc->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  std::vector<fd> held;
  for (int i = 0; i < 12; ++i) held.push_back(connectTCP("127.0.0.1", h.ingest));
  ASSERT_TRUE(h.proc->waitForStderr("accept: accept tcp 127.0.0.1:" + std::to_string(h.ingest) +
                                        ": too many open files; retrying\n",
                                    30s))
      << h.proc->stderrText();
  // HTTP meets the same exhaustion and retries too; its request waits meanwhile.
  fd pending = connectTCP("127.0.0.1", h.http);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(sendAll(pending.get(), "GET /api/location HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(
      h.proc->waitForStderr("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(h.http) +
                                ": too many open files; retrying\n",
                            30s))
      << h.proc->stderrText();

  held.clear();
  std::string answer;
  for (int i = 0; i < 300 && answer.find("null\n") == std::string::npos; ++i) {
    answer += readToEnd(pending.get(), 100ms);
  }
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  expectLaterBatchApplied(h);
}

}  // namespace
}  // namespace roavik::testing
