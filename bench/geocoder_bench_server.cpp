// geocoder_bench_server geocoder|none HOST:PORT
// roavik-hub's HTTP service with one held position, with a geocoder whose cache holds 128
// entries (the position matches only the oldest, so every request walks all of them) or with
// no address source at all. bench/geocoder_bench.sh drives it with wrk.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "server/geocode/geocoder.hpp"
#include "server/main/network.hpp"
#include "server/main/tracker.hpp"
#include "tests/geocoder_fake.hpp"

namespace {

// Monotonic time stands still, so the entries filled below stay fresh however long wrk runs.
class frozenClock final : public roavik::geocoderClock {
 public:
  explicit frozenClock(std::chrono::steady_clock::time_point at) : at_(at) {}
  roavik::geocoderInstant now() const override { return {at_, std::chrono::system_clock::now()}; }

 private:
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace roavik;
  if (argc != 3 || (std::strcmp(argv[1], "geocoder") != 0 && std::strcmp(argv[1], "none") != 0)) {
    std::fprintf(stderr, "usage: %s geocoder|none HOST:PORT\n", argv[0]);
    return 2;
  }
  const double lat0 = 31.4, lon = -89.7;
  std::shared_ptr<geocoder> g;
  if (std::strcmp(argv[1], "geocoder") == 0) {
    testing::clearProxyEnvironment();
    testing::fakeNominatim fake([](const testing::fakeRequest&) {
      testing::fakeResponse r;
      r.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
      return r;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto made = newGeocoder(fake.base() + "/reverse", "", std::make_shared<frozenClock>(t0));
    if (!made || !*made) return 1;
    g = *made;
    // Attempts 30 s apart on the monotonic clock; all lie at or after the frozen now.
    for (int i = 0; i < 128; ++i) {
      g->update({}, lat0 + 0.01 * i, lon, t0 + std::chrono::seconds(30) * i);
    }
    if (fake.count() != 128 || viewNow(g.get(), lat0, lon).Status != "ready" ||
        viewNow(g.get(), lat0 + 0.005, lon).Status != "pending") {
      std::fprintf(stderr, "cache not filled\n");
      return 1;
    }
  }
  tracker t(g, std::nullopt);
  DataPoint p;
  p.Lat = lat0;
  p.Long = lon;
  p.Speed = 12.5;
  p.Timestamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  t.accept(std::span<const DataPoint>(&p, 1), wallClockUTC());

  network net;
  if (auto r = net.listenHTTP(argv[2]); !r) {
    std::fprintf(stderr, "%s\n", r.error().what().c_str());
    return 1;
  }
  net.startHTTP(t);
  std::fprintf(stderr, "ready\n");
  net.run(network::defaultThreads());
  return 1;
}
