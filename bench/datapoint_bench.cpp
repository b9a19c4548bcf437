// ZipBatch and UnzipBatch against the raw libraries they stand on, side by side in one run:
//   25 points:      ZipBatch + UnzipBatch vs our writer + raw Deflate + raw inflate + raw SAX
//   ~16 MiB of JSON: UnzipBatch vs raw libdeflate inflate + a raw RapidJSON SAX pass (the copying
//                    pass, and the in-place pass that UnzipBatch itself uses)
//                    ZipBatch vs our JSON writer + raw libdeflate level-5 compress
// The ratios (ours / raw) are printed after the table, from the fastest repetition of each; run
// with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true on a busy machine.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datapoint/batch.hpp"

namespace {

using roavik::DataPoint;

// A drive as gpsd reports it: nine decimals of degrees, millimetres, steady timestamps.
std::vector<DataPoint> drive(std::size_t n) {
  // The fixed seed gives each caller the same points for the same n.
  std::mt19937_64 rng(11);
  // One spread serves three quantities: 2e-5 degrees for position, times 1e4 a step of 0.2 for
  // altitude, and times 1e6 a spread of 20 for speed.
  std::normal_distribution<double> step(0, 2e-5);
  std::uniform_real_distribution<double> err(2, 30);
  // Keeps as many decimals as scale has zeros: with 1e3, 12.34567 becomes 12.346.
  auto round = [](double v, double scale) { return std::round(v * scale) / scale; };
  std::vector<DataPoint> out(n);
  double lat = 48.137154, lng = 11.576124, alt = 519.0;
  for (std::size_t i = 0; i < n; ++i) {
    lat += step(rng);
    lng += step(rng);
    alt += step(rng) * 1e4;
    DataPoint& p = out[i];
    // Points 0, 10, 20 and so on get no speed, so the batch also covers points with that field
    // left at its default.
    if (i % 10 != 0) p.Speed = round(std::fabs(step(rng)) * 1e6, 1e3);
    p.Timestamp = 1700000000000 + i * 1000;
    p.Lat = round(lat, 1e9);
    p.LatErr = round(err(rng), 1e3);
    p.Long = round(lng, 1e9);
    p.LongErr = round(err(rng), 1e3);
    p.Alt = round(alt, 1e3);
    p.AltErr = round(err(rng), 1e3);
  }
  return out;
}

// The largest drive whose JSON text stays within the limit.
const std::vector<DataPoint>& nearMax() {
  // Built once, on the first call, and shared from then on. The benchmarks make that call before
  // their timed loops, so building it does not count.
  static const std::vector<DataPoint> points = [] {
    std::vector<DataPoint> p = drive(200000);
    // Starts at 1 for the opening bracket. Each point then adds its text plus one byte, for the
    // comma after it or, for the last, the closing bracket. Three points of 100 bytes make 1 + 3 *
    // 101 = 304.
    std::size_t bytes = 1;
    std::size_t n = 0;
    for (; n < p.size(); ++n) {
      std::string one;
      (void)roavik::AppendPointJSON(one, p[n]);
      // Stopping here leaves n as the number of points that fit, which is what the resize below
      // needs.
      if (bytes + one.size() + 1 > roavik::MaxBatchJSONBytes) break;
      bytes += one.size() + 1;
    }
    p.resize(n);
    return p;
  }();
  return points;
}

// Owns one compressor and one decompressor and frees both. Copying is deleted because two owners
// would free the same pointers twice.
struct Raw {
  Raw()
      : compressor(libdeflate_alloc_compressor(5)), decompressor(libdeflate_alloc_decompressor()) {}
  ~Raw() {
    libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  libdeflate_compressor* compressor;
  libdeflate_decompressor* decompressor;
};

Raw& raw() {
  // One pair serves all raw benchmarks, so allocating it is not timed per iteration. libdeflate
  // allows a compressor or decompressor to be used by one thread at a time, so these benchmarks
  // must not run multithreaded as they stand.
  static Raw r;
  return r;
}

std::string rawCompress(const std::string& text) {
  // The bound covers the worst case, so compression cannot run out of room. The resize then cuts
  // the string down to the bytes really written.
  std::size_t bound = libdeflate_deflate_compress_bound(raw().compressor, text.size());
  std::string out(bound, '\0');
  out.resize(libdeflate_deflate_compress(raw().compressor, text.data(), text.size(), out.data(),
                                         out.size()));
  return out;
}

// The fastest plain pass: RapidJSON's own stream over a NUL-terminated text.
bool rawSAX(char* text, std::size_t size) {
  // Writes one byte past the text, so the caller's buffer must hold at least size + 1 bytes. The
  // callers allocate that extra byte and keep it out of the space they offer to the inflater.
  text[size] = '\0';
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::StringStream stream(text);
  constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  return !reader.Parse<flags>(stream, handler).IsError();
}

void BM_ZipUnzip25(benchmark::State& state) {
  const auto points = drive(25);
  for (auto _ : state) {
    auto zip = roavik::ZipBatch(points);
    auto back = roavik::UnzipBatch(*zip);
    benchmark::DoNotOptimize(back->data());
  }
}

void BM_Raw25(benchmark::State& state) {
  const auto points = drive(25);
  std::string text;
  // Sized for up to 65536 bytes of text and allocated outside the loop, so the raw side reuses its
  // buffers and pays for no allocation here.
  std::string comp(libdeflate_deflate_compress_bound(raw().compressor, 1 << 16), '\0');
  std::string plain((1 << 16) + 1, '\0');
  for (auto _ : state) {
    // Our own writer runs on this side too, so the ratio does not charge ZipBatch for producing
    // the JSON.
    text = *roavik::EncodePoints(points);
    std::size_t c = libdeflate_deflate_compress(raw().compressor, text.data(), text.size(),
                                                comp.data(), comp.size());
    std::size_t u = 0;
    libdeflate_deflate_decompress(raw().decompressor, comp.data(), c, plain.data(),
                                  plain.size() - 1, &u);
    benchmark::DoNotOptimize(rawSAX(plain.data(), u));
  }
}

void BM_UnzipBatchNearMax(benchmark::State& state) {
  const std::string zip = *roavik::ZipBatch(nearMax());
  for (auto _ : state) {
    auto back = roavik::UnzipBatch(zip);
    if (!back) state.SkipWithError(back.error().what().c_str());
    benchmark::DoNotOptimize(back->data());
  }
  // Counts the unzipped JSON, not the compressed input, so the rate can be compared with that of
  // the raw pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(roavik::EncodePoints(nearMax())->size()));
}

void BM_RawInflateSAXNearMax(benchmark::State& state) {
  const std::string text = *roavik::EncodePoints(nearMax());
  const std::string comp = rawCompress(text);
  for (auto _ : state) {
    // Left uninitialized on purpose: zeroing some 16 MiB per iteration would slow the baseline and
    // flatter the ratio. The allocation itself stays in the timed loop.
    auto out = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::size_t u = 0;
    libdeflate_deflate_decompress(raw().decompressor, comp.data(), comp.size(), out.get(),
                                  text.size(), &u);
    benchmark::DoNotOptimize(rawSAX(out.get(), u));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// The same pass in place, as UnzipBatch reads: no copies of numbers and names.
void BM_RawInflateSAXInPlaceNearMax(benchmark::State& state) {
  const std::string text = *roavik::EncodePoints(nearMax());
  const std::string comp = rawCompress(text);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::size_t u = 0;
    libdeflate_deflate_decompress(raw().decompressor, comp.data(), comp.size(), out.get(),
                                  text.size(), &u);
    // The in-place stream finds the end of the text by this terminator.
    out[u] = '\0';
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::InsituStringStream stream(out.get());
    // The in-place flag belongs with InsituStringStream. Such parsing overwrites the text it
    // reads, which is why each iteration inflates a fresh copy.
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;
    benchmark::DoNotOptimize(reader.Parse<flags>(stream, handler).IsError());
  }
}

void BM_ZipBatchNearMax(benchmark::State& state) {
  const auto& points = nearMax();
  for (auto _ : state) {
    auto zip = roavik::ZipBatch(points);
    if (!zip) state.SkipWithError(zip.error().what().c_str());
    benchmark::DoNotOptimize(zip->data());
  }
}

void BM_RawWriteDeflateNearMax(benchmark::State& state) {
  const auto& points = nearMax();
  for (auto _ : state) {
    std::string text = *roavik::EncodePoints(points);
    std::size_t bound = libdeflate_deflate_compress_bound(raw().compressor, text.size());
    // The buffer has the full worst-case size and is never cut down to the compressed length, so
    // no such copy is timed.
    auto out = std::make_unique_for_overwrite<char[]>(bound);
    benchmark::DoNotOptimize(
        libdeflate_deflate_compress(raw().compressor, text.data(), text.size(), out.get(), bound));
  }
}

// main looks results up by these function names as strings. A renamed benchmark still runs, but
// its ratio line disappears without an error until the string is changed too.
BENCHMARK(BM_ZipUnzip25);
BENCHMARK(BM_Raw25);
BENCHMARK(BM_UnzipBatchNearMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflateSAXNearMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflateSAXInPlaceNearMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipBatchNearMax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWriteDeflateNearMax)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also bring aggregate rows such as mean and standard deviation, which are not
      // times of a run. A run with no iterations would divide by zero.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // The fastest repetition stands for each side: a busy machine only ever adds time.
      double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      // The function name carries no suffix, so all repetitions share one entry. Times of 8.2, 7.9
      // and 8.0 ms leave 7.9.
      auto [it, fresh] = times_.try_emplace(r.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
    // The base class still has to print the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  // Stored times are in seconds and shown in milliseconds. A ratio equal to the target counts as
  // met; a target of 0 prints the ratio without a verdict.
  void printRatio(const char* what, const std::string& ours, const std::string& base,
                  double target) {
    // A benchmark filter may have left out either side. Indexing the map without this check would
    // insert a zero and print a meaningless ratio.
    if (!times_.count(ours) || !times_.count(base)) return;
    double ratio = times_[ours] / times_[base];
    std::printf("%-40s %9.3f ms vs %9.3f ms  ratio %.3f", what, times_[ours] * 1e3,
                times_[base] * 1e3, ratio);
    if (target > 0)
      std::printf("  (target <= %.2f: %s)", target, ratio <= target ? "met" : "missed");
    std::printf("\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The ratios need all results, so they are printed only after this returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nnear-max batch: %zu points, %zu bytes of JSON, %zu bytes zipped\n",
              nearMax().size(), roavik::EncodePoints(nearMax())->size(),
              roavik::ZipBatch(nearMax())->size());
  reporter.printRatio("ZipBatch+UnzipBatch, 25 points", "BM_ZipUnzip25", "BM_Raw25", 0);
  reporter.printRatio("UnzipBatch vs raw inflate + SAX", "BM_UnzipBatchNearMax",
                      "BM_RawInflateSAXNearMax", 1.25);
  reporter.printRatio("UnzipBatch vs raw inflate + in-place SAX", "BM_UnzipBatchNearMax",
                      "BM_RawInflateSAXInPlaceNearMax", 1.25);
  reporter.printRatio("ZipBatch vs our writer + raw deflate", "BM_ZipBatchNearMax",
                      "BM_RawWriteDeflateNearMax", 1.15);
  benchmark::Shutdown();
  return 0;
}
