/*
 * Leads each batch through the spool on its way to the sender and tells an outage on the console.
 * enter gives a batch its id, and handedOver puts that id in live_ or leaves the record to the
 * spool's backlog. takenBySender and takeBacklog later hand ids to the caller, who gives them back
 * to sent once the points were written. sync flushes the spool and prints from the counters the
 * other calls keep.
 */
#include "client/main/spool_link.hpp"

#include <fmt/format.h>

#include "client/main/console.hpp"

namespace roavik::collector {

std::size_t dropUnencodable(std::vector<DataPoint>& batch, std::string* firstReason) {
  std::string scratch;
  std::size_t dropped = 0;
  // Encodes each point on trial and throws the text away, since only success or failure matters.
  // firstReason stays untouched when no point goes.
  std::erase_if(batch, [&](const DataPoint& p) {
    scratch.clear();
    Result<void> r = AppendPointJSON(scratch, p);
    if (r) return false;
    if (dropped++ == 0 && firstReason) *firstReason = r.error().what();
    return true;
  });
  return dropped;
}

SpoolLink::SpoolLink(spool& s, Clock now)
    : spool_(s), now_(now ? std::move(now) : Clock(&std::chrono::steady_clock::now)) {
  // Points from before the start wait from the start on.
  if (spool_.waitingPoints() > 0) lastWaitLine_ = *(waitingSince_ = now_());
}

std::uint64_t SpoolLink::enter(std::vector<DataPoint>& pending, std::uint64_t nowMillis) {
  std::uint64_t dropped = 0;
  Result<std::uint64_t> id = spool_.append(pending, nowMillis, &dropped);
  // Printed before the result is checked, so that drops made on the way to a failed append are
  // still told.
  if (dropped > 0) {
    console::line(fmt::format("spool full, dropped the oldest {} points", dropped));
  }
  if (!id) {
    console::line(id.error().what());
    return 0;
  }
  return *id;
}

void SpoolLink::handedOver(std::uint64_t id, bool taken) {
  if (taken) {
    // An id of 0 is queued too, which keeps live_ in step with the sender's queue; sent skips it.
    live_.push_back(id);
    outage_ = false;
    return;
  }
  spool_.backlog(id);
  if (!waitingSince_ && id != 0) lastWaitLine_ = *(waitingSince_ = now_());
  if (outage_) return;
  outage_ = true;
  console::line(fmt::format("send queue full, keeping batches in the spool: {} points wait",
                            spool_.backlogPoints()));
}

void SpoolLink::takenBySender(std::vector<std::uint64_t>& ids) {
  if (live_.empty()) return;
  ids.push_back(live_.front());
  live_.pop_front();
}

void SpoolLink::sent(std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    if (id != 0) delivered_ += spool_.markSent(id);
  }
  ids.clear();
}

// ids must come in empty: with leftovers, an empty backlog would look like unusable records, and
// sent would mark them.
std::optional<std::vector<DataPoint>> SpoolLink::takeBacklog(std::vector<std::uint64_t>& ids,
                                                             std::size_t maxPoints) {
  std::vector<DataPoint> points;
  for (;;) {
    // The limit is checked before a record is added, so records stay whole and may overshoot it:
    // asked for 8, two records of 5 give 10.
    while (points.size() < maxPoints) {
      Result<std::optional<spool::entry>> e = spool_.takeBacklog();
      if (!e) {
        // That record is gone from the backlog, said with its points; the next one may read.
        console::line(e.error().what());
        continue;
      }
      if (!*e) break;
      ids.push_back((*e)->id);
      std::string reason;
      if (const std::size_t n = dropUnencodable((*e)->points, &reason); n > 0) {
        console::line(fmt::format("spool: dropped {} points that cannot be sent: {}", n, reason));
        unsendable_ += n;
      }
      points.insert(points.end(), (*e)->points.begin(), (*e)->points.end());
    }
    if (ids.empty()) return std::nullopt;
    if (!points.empty()) return points;
    // Every point of what was taken was unusable: nothing to send for those records.
    sent(ids);
  }
}

void SpoolLink::sync() {
  std::string notice;
  if (Result<void> r = spool_.sync(&notice); !r) console::line(r.error().what());
  if (!notice.empty()) console::line(notice);
  if (!waitingSince_) return;
  const auto now = now_();
  const std::uint64_t waiting = spool_.waitingPoints();
  const auto seconds = [&](auto d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  if (waiting == 0) {
    // markSent counts whole records, so unencodable points come off: 8 sent with 1 dropped reads
    // 7. The min keeps the unsigned difference from wrapping.
    console::line(fmt::format("delivered {} waiting points after {} s",
                              delivered_ - std::min(delivered_, unsendable_),
                              seconds(now - *waitingSince_)));
    waitingSince_.reset();
    delivered_ = unsendable_ = 0;
    return;
  }
  if (now - lastWaitLine_ >= std::chrono::minutes(1)) {
    lastWaitLine_ = now;
    console::line(fmt::format("spool: {} points wait, {} s into the outage", waiting,
                              seconds(now - *waitingSince_)));
  }
}

}  // namespace roavik::collector
