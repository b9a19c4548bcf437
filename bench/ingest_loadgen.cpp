// Closed-loop ingest load: SENDERS threads, each connection one valid 25-point ZIP batch
// (write, half-close, wait for the server's close), for SECONDS. Timestamps increase across all
// senders, so the newest point sent is known at the end.
// ingest_loadgen PORT SENDERS SECONDS [-ack] [CA] -> "connections N rate R/s newest TS failed F"
// With CA (a PEM file) each connection is TLS 1.3 to a hub whose certificate names localhost:
// handshake, write, close_notify, wait for the server's close.
// With -ack (plain TCP) each batch is followed by the ask; a connection counts as done only when
// the answer says stored, and the line adds the time from the last byte written to the answer
// read: "ack p50 Xms p99 Yms".
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "datapoint/ack.hpp"
#include "datapoint/batch.hpp"
#include "tests/tools/net_client.hpp"
#include "tests/tools/tls_tools.hpp"

int main(int argc, char** argv) {
  using namespace roavik;
  bool ack = false;
  std::vector<std::string> rest;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "-ack") {
      ack = true;
    } else {
      rest.emplace_back(argv[i]);
    }
  }
  if (argc < 4 || rest.size() > 1 || (ack && !rest.empty())) {
    std::fprintf(stderr, "usage: %s PORT SENDERS SECONDS [-ack | CA]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int senders = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  testing::tlsSendOptions tls;
  if (!rest.empty()) {
    tls.caFile = rest[0];
    tls.waitForClose = true;
  }
  const std::string askFrame = EncodeBatchFrame(AckRequest);
  std::mutex latencyMu;
  std::vector<double> latencies;  // milliseconds
  const std::uint64_t base =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) -
      4ull * 3600 * 1000;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0}, failed{0}, newest{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      testing::tlsClient client(tls);
      std::vector<double> mine;
      std::vector<DataPoint> points(25);
      while (std::chrono::steady_clock::now() < end) {
        const std::uint64_t first = next.fetch_add(25);
        for (std::size_t i = 0; i < points.size(); ++i) {
          DataPoint& p = points[i];
          p.Timestamp = base + first + i;
          p.Lat = 30 + static_cast<double>(i) * 1e-4;
          p.Long = -89 - static_cast<double>(first % 1000) * 1e-5;
          p.Speed = 12.5;
          p.LatErr = 3;
          p.LongErr = 4;
          p.Alt = 80;
          p.AltErr = 6;
        }
        Result<std::string> payload = ZipBatch(points);
        if (!payload) std::abort();
        const std::string frame = EncodeBatchFrame(*payload) + (ack ? askFrame : std::string());
        if (!tls.caFile.empty()) {
          if (!client.send(port, frame).sent) {
            ++failed;
            continue;
          }
          ++done;
          std::uint64_t ts = points.back().Timestamp;
          std::uint64_t seen = newest.load();
          while (ts > seen && !newest.compare_exchange_weak(seen, ts)) {
          }
          continue;
        }
        testing::fd c = testing::connectTCP("127.0.0.1", port);
        bool ok = c && testing::sendAll(c.get(), frame);
        if (ok && ack) {
          const auto written = std::chrono::steady_clock::now();
          ::shutdown(c.get(), SHUT_WR);
          FrameDecoder answer(MaxAckFrameBytes);
          answer.feed(testing::readToEnd(c.get(), std::chrono::seconds(30)));
          const auto read = std::chrono::steady_clock::now();
          Result<Ack> a = answer.state() == FrameDecoder::State::done
                              ? DecodeAck(answer.takePayload())
                              : Result<Ack>(Error("no answer"));
          ok = a && a->status == AckStatus::stored;
          mine.push_back(std::chrono::duration<double, std::milli>(read - written).count());
        } else if (ok) {
          ::shutdown(c.get(), SHUT_WR);
          ok = testing::waitForClose(c.get(), std::chrono::seconds(30));
        }
        if (!ok) {
          ++failed;
          continue;
        }
        ++done;
        std::uint64_t ts = points.back().Timestamp;
        std::uint64_t seen = newest.load();
        while (ts > seen && !newest.compare_exchange_weak(seen, ts)) {
        }
      }
      const std::lock_guard lock(latencyMu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::printf("connections %llu rate %.0f/s newest %llu failed %llu",
              static_cast<unsigned long long>(done.load()),
              static_cast<double>(done.load()) / static_cast<double>(duration.count()),
              static_cast<unsigned long long>(newest.load()),
              static_cast<unsigned long long>(failed.load()));
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    std::printf(" ack p50 %.2fms p99 %.2fms", at(0.50), at(0.99));
  }
  std::printf("\n");
  return 0;
}
