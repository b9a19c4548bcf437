#include "client/main/spool_link.hpp"

#include <fmt/format.h>

#include "client/main/console.hpp"

namespace roavik::collector {

std::uint64_t SpoolLink::enter(std::vector<DataPoint>& pending, std::uint64_t nowMillis) {
  std::uint64_t dropped = 0;
  Result<std::uint64_t> id = spool_.append(pending, nowMillis, &dropped);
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
    live_.push_back(id);
    outage_ = false;
    return;
  }
  spool_.backlog(id);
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
    if (id != 0) spool_.markSent(id);
  }
  ids.clear();
}

std::optional<std::vector<DataPoint>> SpoolLink::takeBacklog(std::vector<std::uint64_t>& ids,
                                                             std::size_t maxPoints) {
  std::vector<DataPoint> points;
  while (points.size() < maxPoints) {
    Result<std::optional<spool::entry>> e = spool_.takeBacklog();
    if (!e) {
      console::line(e.error().what());
      break;
    }
    if (!*e) break;
    ids.push_back((*e)->id);
    points.insert(points.end(), (*e)->points.begin(), (*e)->points.end());
  }
  if (ids.empty()) return std::nullopt;
  return points;
}

void SpoolLink::sync() {
  if (Result<void> r = spool_.sync(); !r) console::line(r.error().what());
}

}  // namespace roavik::collector
