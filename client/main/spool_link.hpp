// Where the spool meets the live path: every batch handed over enters the spool first; a batch
// the sender's queue cannot take waits in the spool's backlog instead of being dropped; a send
// marks what it carried as sent. One task at a time uses it (the collector's single event loop).
// While points wait it says so: when the queue first refuses, once a minute after, and once
// the last waiting point was delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "client/main/spool.hpp"

namespace roavik::collector {

class SpoolLink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /** now (empty: the steady clock) times the outage lines. */
  explicit SpoolLink(spool& s, Clock now = {});

  /**
   * Appends pending to the spool (stamping its untimed points with nowMillis) and returns its id,
   * 0 when it could not be stored (the line is printed). Points of full-spool drops are
   * announced.
   */
  std::uint64_t enter(std::vector<DataPoint>& pending, std::uint64_t nowMillis);

  /**
   * After the hand-over of record id: taken by the sender's queue, or not, when it stays in the
   * backlog and the first refusal of an outage prints how many points wait in the spool.
   */
  void handedOver(std::uint64_t id, bool taken);

  /** The sender took the oldest live batch from its queue; its id joins ids. */
  void takenBySender(std::vector<std::uint64_t>& ids);

  /** Every record in ids was written to the server; ids is emptied. */
  void sent(std::vector<std::uint64_t>& ids);

  /**
   * The oldest backlog records, whole, up to about maxPoints points together, their ids in ids;
   * none when the backlog is empty. A point JSON cannot carry is dropped alone, with a line.
   */
  std::optional<std::vector<DataPoint>> takeBacklog(std::vector<std::uint64_t>& ids,
                                                    std::size_t maxPoints);

  /**
   * The spool's fsync of the second; a failure is printed. Also where the outage lines come
   * from: "N points wait" once a minute while points wait, and the delivery once none is left.
   */
  void sync();

 private:
  spool& spool_;
  Clock now_;
  std::deque<std::uint64_t> live_;  // ids of the batches in the sender's queue, in order
  bool outage_ = false;
  // Since when points wait in the backlog, and how many of them have been delivered since.
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  std::chrono::steady_clock::time_point lastWaitLine_{};
  std::uint64_t delivered_ = 0;
  std::uint64_t unsendable_ = 0;  // of those, dropped as impossible to encode
};

/**
 * Removes the points of batch that cannot be encoded for the hub (a NaN or an infinity), in
 * place, and returns how many went; *firstReason (when given) is set to the first one's fault.
 */
std::size_t dropUnencodable(std::vector<DataPoint>& batch, std::string* firstReason = nullptr);

}  // namespace roavik::collector
