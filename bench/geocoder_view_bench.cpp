// The CPU work of one /api/location answer without the HTTP layer: snapshot, nearby address
// and document, with a geocoder whose cache holds 128 entries (the position matches only the
// oldest, so every answer walks them all) against no address source. Prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "server/geocode/geocoder.hpp"
#include "server/main/document.hpp"
#include "server/main/tracker.hpp"
#include "tests/geocoder_fake.hpp"

namespace {

using namespace roavik;

constexpr double lat0 = 31.4, lon0 = -89.7;

// Monotonic time stays at the given instant while wall time runs on, so cached entries do not age
// by the steady clock however long the benchmark repeats.
class frozenClock final : public geocoderClock {
 public:
  explicit frozenClock(std::chrono::steady_clock::time_point at) : at_(at) {}
  geocoderInstant now() const override { return {at_, std::chrono::system_clock::now()}; }

 private:
  std::chrono::steady_clock::time_point at_;
};

std::shared_ptr<geocoder> filledGeocoder() {
  testing::clearProxyEnvironment();
  testing::fakeNominatim fake([](const testing::fakeRequest&) {
    testing::fakeResponse r;
    r.body = testing::nominatimAnswer("reverse-jsonv2-paris-2023.json");
    return r;
  });
  // The same instant freezes the clock and dates the first update.
  const auto t0 = std::chrono::steady_clock::now();
  auto g = *newGeocoder(fake.base() + "/reverse", "", std::make_shared<frozenClock>(t0));
  // Entries lie 0.01 degrees apart, from 31.4 to 32.67, so only the first sits at the queried
  // position. The updates are dated 30 s apart, the last 3810 s after the frozen time. The fake
  // server goes away when this function returns, so later answers have to come from the cache.
  for (int i = 0; i < 128; ++i)
    g->update({}, lat0 + 0.01 * i, lon0, t0 + std::chrono::seconds(30) * i);
  return g;
}

// Passing a null geocoder sets up the baseline; the held point is the same in both cases.
std::unique_ptr<tracker> withPoint(std::shared_ptr<geocoder> g) {
  auto t = std::make_unique<tracker>(std::move(g), std::nullopt);
  DataPoint p;
  p.Lat = lat0;
  p.Long = lon0;
  p.Speed = 12.5;
  p.Timestamp = 1700000000123;
  t->accept(std::span<const DataPoint>(&p, 1), timeValue{1700000000, 500, false});
  return t;
}

void answer(benchmark::State& state, tracker& t) {
  for (auto _ : state) {
    std::string doc = locationDocument(t.withNearby());
    // Keeps the finished document observable, so the compiler cannot discard the work.
    benchmark::DoNotOptimize(doc);
  }
}

void BM_LocationNoGeocoder(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count; static
  // makes the setup happen once.
  static auto t = withPoint(nullptr);
  answer(state, *t);
}
BENCHMARK(BM_LocationNoGeocoder);

void BM_LocationGeocoder128(benchmark::State& state) {
  static auto t = withPoint(filledGeocoder());
  // Without a ready address the loop would time a different, probably shorter path.
  if (t->withNearby()->Nearby.Status != "ready") state.SkipWithError("cache not filled");
  answer(state, *t);
}
BENCHMARK(BM_LocationGeocoder128);

class keepTimes : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  keepTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double none = reporter.ns["BM_LocationNoGeocoder"];
  const double geo = reporter.ns["BM_LocationGeocoder128"];
  // Looking up a benchmark that was filtered out yields 0, and then no ratio is printed.
  if (none > 0 && geo > 0) {
    // Dividing the times this way round gives a ratio of rates: 2000 ns without and 2500 ns with
    // the geocoder print 0.800x.
    std::printf("location answers/s, geocoder with 128 entries / no geocoder: %.3fx\n", none / geo);
  }
  benchmark::Shutdown();
  return 0;
}
