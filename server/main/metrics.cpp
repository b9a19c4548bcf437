/*
 * Renders the hub's state in the Prometheus text format and names the first health problem found.
 * Other parts of the hub update the shared counters while it runs, and a scrape reads them through
 * relaxed atomic loads, together with the tracker's position, history and geocoder state. The
 * values of one scrape are therefore no single snapshot: a batch may show in one counter and not
 * yet in the next. Families without a meaningful value are left out instead of being reported as
 * zero.
 */
#include "server/main/metrics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/settings.hpp"
#include "server/main/settings.hpp"
#include "server/main/tracker.hpp"

namespace roavik {
namespace {

// Each name labels the counter at the same index in hubCounters, so the order here must match the
// order in which the counters are used. A swapped pair would still build and mislabel both series.
constexpr const char* batchReasons[] = {"frame", "payload", "points", "auth"};
constexpr const char* pointRules[] = {"coordinate", "future", "stale"};
constexpr const char* connectionOutcomes[] = {"done", "deadline", "slots_full"};
constexpr const char* ingestRefusals[] = {"per_peer_cap", "slots_full", "tls", "idle"};

std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

struct writer {
  std::string out;

  // The HELP and TYPE lines have to come before the samples of their family, so call this once per
  // name and then sample.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void sample(std::string_view name, V value) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  }
  template <class V>
  void sample(std::string_view name, std::string_view label, std::string_view labelValue, V value) {
    // Doubled braces print as one, giving name{reason="frame"} 3. The label value is not escaped,
    // which suits the fixed words passed here; a value with a quote, backslash or line break would
    // spoil the output.
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, labelValue, value);
  }
};

// Resident set size from /proc/self/statm (pages); none when it cannot be read.
std::optional<std::uint64_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  // The first field is the total program size and is read only to reach the second, the resident
  // pages.
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  // Pages become bytes: 2500 resident pages of 4096 bytes give 10240000.
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// Built on first use, with initialization that is safe across threads, and then shared by the
// whole process.
hubCounters& counters() {
  static hubCounters c;
  return c;
}

// The setting is read once, on the first call, and kept, so a change takes a restart. A value that
// does not read counts as off.
bool metricsEnabled() {
  // main refuses a value that does not read before any route can ask.
  static const bool enabled = [] {
    const Result<bool> on = readFlag(settings::metrics);
    return on && *on;
  }();
  return enabled;
}

// An empty result means healthy. Only the first problem is named: a stopped listener hides a
// history error, and a failure hides damage. Running without a history store is no problem.
std::string healthProblem(const tracker& t) {
  const hubCounters& c = counters();
  if (!c.ingestListening.load(std::memory_order_acquire)) return "ingest listener stopped";
  if (!c.httpListening.load(std::memory_order_acquire)) return "http listener stopped";
  if (const history::store* h = t.historyStore()) {
    const history::health s = h->state();
    if (s.failure) return "history: " + *s.failure;
    if (s.damage) return "history: " + *s.damage;
  }
  return {};
}

std::string metricsText(const tracker& t, const timeValue& now) {
  const hubCounters& c = counters();
  writer w;
  w.family("roavik_batches_accepted_total", "counter",
           "Batches of which at least one point was accepted.");
  w.sample("roavik_batches_accepted_total", load(c.batchesAccepted));
  w.family("roavik_batches_refused_total", "counter", "Batches that changed nothing, by reason.");
  for (std::size_t i = 0; i < std::size(batchReasons); ++i) {
    w.sample("roavik_batches_refused_total", "reason", batchReasons[i], load(c.batchesRefused[i]));
  }
  w.family("roavik_points_accepted_total", "counter", "Points that became the latest position.");
  w.sample("roavik_points_accepted_total", load(c.pointsAccepted));
  w.family("roavik_points_refused_total", "counter", "Points dropped, by rule.");
  // The bound is written out here and for the connection outcomes below, so a name added to either
  // array is not printed until its loop is widened too.
  for (int i = 0; i < 3; ++i) {
    w.sample("roavik_points_refused_total", "rule", pointRules[i], load(c.pointsRefused[i]));
  }
  w.family("roavik_ingest_connections_total", "counter", "Ingest connections, by outcome.");
  for (int i = 0; i < 3; ++i) {
    w.sample("roavik_ingest_connections_total", "outcome", connectionOutcomes[i],
             load(c.connections[i]));
  }
  w.family("roavik_ingest_refused_total", "counter",
           "Ingest connections turned away or cut before their batch was read, by reason.");
  for (std::size_t i = 0; i < std::size(ingestRefusals); ++i) {
    w.sample("roavik_ingest_refused_total", "reason", ingestRefusals[i], load(c.ingestRefused[i]));
  }
  w.family("roavik_ingest_slots_in_use", "gauge", "Ingest connection slots taken (of 32).");
  w.sample("roavik_ingest_slots_in_use", c.slotsInUse.load(std::memory_order_relaxed));
  w.family("roavik_ingest_slots", "gauge", "Ingest connection slots.");
  // The limit is written out here and in the help text above; both must follow a change of the
  // slot count.
  w.sample("roavik_ingest_slots", 32);

  w.family("roavik_latest_fix_present", "gauge", "1 when a position is held.");
  const std::optional<location> loc = t.snapshot();
  w.sample("roavik_latest_fix_present", loc ? 1 : 0);
  if (loc) {
    // Whole seconds and nanoseconds are subtracted apart, before any rounding to double: 105.5
    // less 100.25 is 5 plus 0.25, printed as 5.250.
    const double age = static_cast<double>(now.seconds - loc->UpdatedAt.seconds) +
                       static_cast<double>(now.nanoseconds - loc->UpdatedAt.nanoseconds) / 1e9;
    w.family("roavik_latest_fix_age_seconds", "gauge", "Age of the held position's fix.");
    w.sample("roavik_latest_fix_age_seconds", fmt::format("{:.3f}", age));
  }

  if (const history::store* h = t.historyStore()) {
    const history::health s = h->state();
    w.family("roavik_history_failed_writes_total", "counter", "Failed history write attempts.");
    w.sample("roavik_history_failed_writes_total", s.failedWrites);
    w.family("roavik_history_queue_depth", "gauge", "Batches waiting for the history writer.");
    w.sample("roavik_history_queue_depth", s.queueDepth);
    w.family("roavik_history_failing", "gauge", "1 while history writes fail.");
    w.sample("roavik_history_failing", s.failure ? 1 : 0);
    // Zero means no commit time to measure from; an age counted from 1970 would look like a huge
    // delay, so the family is left out.
    if (s.lastCommitMillis > 0) {
      const double age = static_cast<double>(now.seconds) +
                         static_cast<double>(now.nanoseconds) / 1e9 -
                         static_cast<double>(s.lastCommitMillis) / 1e3;
      w.family("roavik_history_last_commit_age_seconds", "gauge",
               "Time since the last history commit.");
      w.sample("roavik_history_last_commit_age_seconds", fmt::format("{:.3f}", age));
    }
  }

  w.family("roavik_addresses", "gauge", "Records of the local address file (0 without one).");
  w.sample("roavik_addresses", t.addressCount());

  const geocoder* g = t.remoteGeocoder();
  geocoder::lookupCounts lookups;
  if (g != nullptr) lookups = g->lookups();
  // The order of the tests matters: no geocoder comes first, then no finished lookup, and only
  // then does the last outcome decide. One failure after a hundred successes reads as failing
  // until a lookup succeeds.
  const char* state = g == nullptr                       ? "disabled"
                      : lookups.ok + lookups.failed == 0 ? "idle"
                      : lookups.lastFailed               ? "failing"
                                                         : "ok";
  w.family("roavik_geocoder_state", "gauge",
           "The remote geocoder's state: disabled, idle (no lookup yet), ok or failing.");
  // All four states are printed, the current one as 1 and the others as 0, so a series drops to 0
  // on a change instead of vanishing.
  for (const char* s : {"disabled", "idle", "ok", "failing"}) {
    w.sample("roavik_geocoder_state", "state", s, std::strcmp(s, state) == 0 ? 1 : 0);
  }
  w.family("roavik_geocoder_requests_total", "counter", "Remote geocoder lookups, by outcome.");
  w.sample("roavik_geocoder_requests_total", "outcome", "ok", lookups.ok);
  w.sample("roavik_geocoder_requests_total", "outcome", "failed", lookups.failed);

  if (const auto rss = residentBytes()) {
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", *rss);
  }
  // A member of a local is not moved on return by itself, so the explicit move saves copying the
  // whole text.
  return std::move(w.out);
}

}  // namespace roavik
