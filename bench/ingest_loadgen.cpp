// Closed-loop ingest load: SENDERS threads, each connection one valid 25-point ZIP batch
// (write, half-close, wait for the server's close), for SECONDS. Timestamps increase across all
// senders, so the newest point sent is known at the end.
// ingest_loadgen PORT SENDERS SECONDS [CA] -> "connections N rate R/s newest TS refused F"
// With CA (a PEM file) each connection is TLS 1.3 to a hub whose certificate names localhost:
// handshake, write, close_notify, wait for the server's close.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "datapoint/batch.hpp"
#include "tests/tools/net_client.hpp"
#include "tests/tools/tls_tools.hpp"

int main(int argc, char** argv) {
  using namespace roavik;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT SENDERS SECONDS [CA]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int senders = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  testing::tlsSendOptions tls;
  if (argc == 5) {
    tls.caFile = argv[4];
    tls.waitForClose = true;
  }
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
        const std::string frame = EncodeBatchFrame(*payload);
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
        if (ok) {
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
    });
  }
  for (auto& t : threads) t.join();
  std::printf("connections %llu rate %.0f/s newest %llu failed %llu\n",
              static_cast<unsigned long long>(done.load()),
              static_cast<double>(done.load()) / static_cast<double>(duration.count()),
              static_cast<unsigned long long>(newest.load()),
              static_cast<unsigned long long>(failed.load()));
  return 0;
}
