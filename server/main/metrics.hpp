// The hub's operating counters and their Prometheus text exposition. Counting is always on and
// costs one relaxed atomic add per event; the routes that show them exist only with
// ROAVIK_METRICS=1. Reading never takes a lock that ingest waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/main/time_value.hpp"

namespace roavik {

class tracker;

/** Why the tracker dropped a point. */
enum class pointRefusal { coordinate, future, stale };
/**
 * Why a batch changed nothing: unreadable frame, undecodable payload, no point accepted, or (on a
 * hub with ingest keys) no valid authentication record.
 */
enum class batchRefusal { frame, payload, points, auth };
/** How an ingest connection ended: served in a slot, cut by the 10 s deadline, turned away. */
enum class connectionOutcome { done, deadline, slotsFull };
/**
 * Why an ingest connection was turned away or cut before its batch was read: its peer held its
 * share of the slots, no slot was free to it, the TLS handshake failed or timed out, or (with
 * keys) it sent nothing for 2 s. A cut or malformed frame is the batch's refusal ("frame").
 */
enum class ingestRefusal { perPeerCap, slotsFull, tls, idle };

struct hubCounters {
  std::atomic<std::uint64_t> batchesAccepted{0};
  std::atomic<std::uint64_t> batchesRefused[4]{};  // by batchRefusal
  std::atomic<std::uint64_t> pointsAccepted{0};
  std::atomic<std::uint64_t> pointsRefused[3]{};  // by pointRefusal
  std::atomic<std::uint64_t> connections[3]{};    // by connectionOutcome
  std::atomic<std::uint64_t> ingestRefused[4]{};  // by ingestRefusal
  std::atomic<int> slotsInUse{0};
  std::atomic<bool> ingestListening{false};
  std::atomic<bool> httpListening{false};
};

/** The process's counters. */
hubCounters& counters();

inline void countBatchRefused(batchRefusal r) {
  counters().batchesRefused[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed);
}
inline void countPointRefused(pointRefusal r) {
  counters().pointsRefused[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed);
}
inline void countConnection(connectionOutcome o) {
  counters().connections[static_cast<int>(o)].fetch_add(1, std::memory_order_relaxed);
}

inline void countIngestRefused(ingestRefusal r) {
  counters().ingestRefused[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed);
}

/** Whether ROAVIK_METRICS is "1" (read once, at the first call). */
bool metricsEnabled();

/**
 * Empty when both listeners run and t's history (if any) writes and opened undamaged, else why
 * not ("ingest listener stopped", "history: database or disk is full").
 */
std::string healthProblem(const tracker& t);

/** The exposition (text format 0.0.4) of the counters and of t's state at now. */
std::string metricsText(const tracker& t, const timeValue& now);

}  // namespace roavik
