// loadAddresses of about 1.5 million records against a bare RapidJSON SAX pass over the same
// file (time, and peak memory against label bytes + 16 bytes per record), and view at a dense
// spot against a bare loop of distanceMeters over the same window's points (ns per query,
// p50 and p99). Prints the ratios. Usage: addresses_bench [RECORDS] [DIR]
#include <fcntl.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/addresses/address_index.hpp"
#include "server/geo/cell.hpp"
#include "server/geo/distance.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// The fixed, nonzero seed makes each run draw the same records and the same query points. A zero
// state would stay zero through all three shifts.
std::uint64_t state = 0x2545f4914f6cdd1dULL;
double uniform() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  // Keeping the top 53 bits and dividing by 2^53 gives a value from 0 up to but never equal to 1.
  // Callers that turn it into an index rely on that upper end.
  return static_cast<double>(state >> 11) / 9007199254740992.0;
}
double gaussian() {
  // The floor of 1e-300 keeps a draw of exactly 0 away from the logarithm, which would give minus
  // infinity and an infinite coordinate. The pair of draws then goes through the Box-Muller
  // formula.
  const double u = std::max(uniform(), 1e-300), v = uniform();
  return std::sqrt(-2 * std::log(u)) * std::cos(2 * 3.141592653589793 * v);
}

struct record {
  double lat, lon;
};

constexpr int clusters = 30;
// Spreads the towns without drawing random numbers, so main can ask for the same center again.
// Town 0 lies at 30.5, -91.2; town 1 at 30.5 + 4.2 * 0.37 = 32.054 and -91.2 + 2.8 * 0.61 =
// -89.492.
record clusterCenter(int c) {
  return {30.5 + 4.2 * ((c * 37) % 100) / 100.0, -91.2 + 2.8 * ((c * 61) % 100) / 100.0};
}

// Half the records spread over a state-sized box, half in 30 towns; town 0 is the densest.
std::vector<record> makeRecords(std::size_t n, std::string& file, std::size_t& labelBytes) {
  const char* streets[] = {"Main Street",    "Capitol Street", "Oak Avenue",
                           "Pine Hill Road", "Magnolia Drive", "Old Canton Road"};
  const char* cities[] = {"Jackson", "Gulfport", "Hattiesburg", "Biloxi", "Tupelo"};
  std::vector<record> out;
  out.reserve(n);
  file = "[";
  labelBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    record r;
    if (i % 2 == 0) {
      r = {30.2 + uniform() * 4.7, -91.5 + uniform() * 3.3};
    } else {
      // One odd record in five goes to town 0, about 150000 of 1.5 million records; the other 29
      // towns share the rest, about 20700 each. As uniform() stays below 1, the second branch
      // yields 1 to 29.
      const int c = uniform() < 0.2 ? 0 : 1 + static_cast<int>(uniform() * (clusters - 1));
      const record center = clusterCenter(c);
      r = {center.lat + gaussian() * 0.03, center.lon + gaussian() * 0.03};
    }
    out.push_back(r);
    char label[96];
    // Record 1500, for example, becomes "1501 Main Street, Jackson, 39500".
    std::snprintf(label, sizeof label, "%zu %s, %s, 39%03zu", i % 9000 + 1, streets[i % 6],
                  cities[i % 5], i % 1000);
    labelBytes += std::strlen(label);
    if (i > 0) file += ',';
    file += "{\"lat\":";
    // The coordinate has to read back as the very same double, because main later compares a
    // distance computed from these records with the index's own using !=.
    roavik::json::appendNumber(file, r.lat);
    file += ",\"lon\":";
    roavik::json::appendNumber(file, r.lon);
    file += ",\"label\":";
    roavik::json::appendString(file, label);
    file += '}';
  }
  file += "]\n";
  return out;
}

// Runs f in a child process; returns its own timing (seconds) and the child's peak RSS (KB).
template <class F>
std::pair<double, long> inChild(F f) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // f runs only in the child, so its allocations count towards the child's peak and leave the
    // parent's memory as it was.
    const double seconds = f();
    // _exit skips the stdio buffers inherited from the parent; an ordinary exit could print their
    // pending text a second time.
    if (::write(fds[1], &seconds, sizeof seconds) != sizeof seconds) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = 0;
  // The parent has closed its own write end, so a child that dies before writing shows up here as
  // end of file and not as an endless wait.
  if (::read(fds[0], &seconds, sizeof seconds) != sizeof seconds) std::abort();
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // wait4 has filled usage for this one child, so a peak from an earlier child cannot leak into
  // the figure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {seconds, usage.ru_maxrss};
}

double bareSax(const std::string& path) {
  const auto start = clock_type::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  char buf[1 << 16];
  rapidjson::FileReadStream in(f, buf, sizeof buf);
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  // Numbers reach the handler as text, so this pass does not pay for converting them to doubles.
  // Parsing stops after the closing bracket, and the iterative mode uses no recursion.
  constexpr unsigned flags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  if (!reader.Parse<flags>(in, handler)) std::abort();
  std::fclose(f);
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double ourLoad(const std::string& path) {
  const auto start = clock_type::now();
  auto index = roavik::loadAddresses(path);
  if (!index) std::abort();
  // The clock is read while the index is still alive, so freeing it is not part of the load time.
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return seconds;
}

// Sorts its own copy, leaving the caller's samples in order. Seven values give the element at
// index 3; the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // With 300 samples, p50 reads index 150 and p99 index 297. The minimum keeps p = 1 inside the
  // list.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1500000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/addresses-bench-" + std::to_string(::getpid()) + ".json";
  std::string text;
  std::size_t labelBytes = 0;
  const std::vector<record> records = makeRecords(n, text, labelBytes);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Swapping with a temporary gives the buffer back, which clear() need not do. The forked
  // children start with this process's pages mapped, so the text would otherwise raise both peaks.
  std::string().swap(text);

  // loadAddresses against the bare pass: times alternating in this process (median of seven),
  // peak memory in a child process of its own for each.
  std::vector<double> oursT, bareT;
  for (int i = 0; i < 7; ++i) {
    bareT.push_back(bareSax(path));
    oursT.push_back(ourLoad(path));
  }
  const long bareRss = inChild([&] { return bareSax(path); }).second;
  const long oursRss = inChild([&] { return ourLoad(path); }).second;
  // Holds the limit, 1.5 times the base size, in KB; the ratio printed below divides the 1.5 out
  // again. For 1.5 million records the coordinates alone make a base of 23437.5 KB.
  const double budgetKb = 1.5 * static_cast<double>(labelBytes + 16 * n) / 1024;
  std::printf("loadAddresses, %zu records (%zu label bytes):\n", n, labelBytes);
  std::printf("  bare SAX pass   %8.1f ms  %8ld KB peak RSS\n", median(bareT) * 1e3, bareRss);
  std::printf("  loadAddresses   %8.1f ms  %8ld KB peak RSS\n", median(oursT) * 1e3, oursRss);
  std::printf(
      "  time ratio %.2fx (target <= 1.3); memory above the bare pass %ld KB = %.2fx of "
      "(label bytes + 16 per record) (target <= 1.5)\n",
      median(oursT) / median(bareT), oursRss - bareRss,
      static_cast<double>(oursRss - bareRss) / (budgetKb / 1.5));

  // view at the densest spot against a bare loop over the same window's points.
  auto index = roavik::loadAddresses(path);
  // The index is already loaded, so the file can go, even when the load failed. Setting KEEP to
  // anything leaves it in place.
  if (!std::getenv("KEEP")) ::unlink(path.c_str());
  if (!index) std::abort();
  const record center = clusterCenter(0);
  std::vector<double> oursNs, bareNs;
  std::size_t windowPoints = 0;
  double sink = 0;
  const int queries = 300;
  for (int q = 0; q < queries; ++q) {
    const double lat = center.lat + (uniform() - 0.5) * 0.01;
    const double lon = center.lon + (uniform() - 0.5) * 0.01;
    // The window's points in visit order: by cell, then file order.
    const double dlat = 0.045454545454545456;
    // Uses the window edge farther from the equator, where a degree of longitude is shortest, so
    // the window is wide enough throughout. At latitude 30.5 this gives about 0.0528 degrees. The
    // floor of 0.01 bounds the width near the poles.
    const double dlon =
        dlat / std::max(0.01, std::cos((std::fabs(lat) + dlat) * 3.141592653589793 / 180));
    const roavik::addressCell lo = roavik::cellFor(lat - dlat, lon - dlon);
    const roavik::addressCell hi = roavik::cellFor(lat + dlat, lon + dlon);
    std::vector<std::pair<roavik::addressCell, record>> window;
    for (const record& r : records) {
      const roavik::addressCell c = roavik::cellFor(r.lat, r.lon);
      if (c.lat >= lo.lat && c.lat <= hi.lat && c.lon >= lo.lon && c.lon <= hi.lon) {
        window.push_back({c, r});
      }
    }
    // The sort must be stable: it compares cells only, and file order within a cell survives just
    // because equal elements keep their places.
    std::stable_sort(window.begin(), window.end(), [](const auto& a, const auto& b) {
      return a.first.lat != b.first.lat ? a.first.lat < b.first.lat : a.first.lon < b.first.lon;
    });
    // A compact copy made before the clock starts, so the bare loop reads coordinates and nothing
    // else.
    std::vector<record> pts;
    for (const auto& w : window) pts.push_back(w.second);
    windowPoints += pts.size();

    auto t0 = clock_type::now();
    double best = 5000;
    const record* candidate = nullptr;
    for (const record& p : pts) {
      const double d = roavik::distanceMeters(lat, lon, p.lat, p.lon);
      // A point at exactly 5000 still counts, and of several equally near points the last one
      // wins.
      if (d <= best) {
        best = d;
        candidate = &p;
      }
    }
    auto t1 = clock_type::now();
    const roavik::addressResult r = index->view(lat, lon);
    auto t2 = clock_type::now();
    // The distances must match to the last bit. This also stops the run when no point lies within
    // the starting bound, since such a query would compare nothing.
    if (candidate == nullptr || !r.Address || r.Address->DistanceMeters != best) std::abort();
    // The sum feeds the last printf, so the compiler cannot drop the bare loop as unused work.
    sink += best;
    bareNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    oursNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  std::printf("view at a dense spot, %zu points per window on average:\n", windowPoints / queries);
  std::printf("  bare loop  p50 %9.0f ns  p99 %9.0f ns\n", percentile(bareNs, 0.5),
              percentile(bareNs, 0.99));
  std::printf("  view       p50 %9.0f ns  p99 %9.0f ns\n", percentile(oursNs, 0.5),
              percentile(oursNs, 0.99));
  std::printf("  ratio p50 %.2fx, p99 %.2fx (target <= 1.5)%s\n",
              percentile(oursNs, 0.5) / percentile(bareNs, 0.5),
              percentile(oursNs, 0.99) / percentile(bareNs, 0.99), sink > 0 ? "" : " ");
  return 0;
}
