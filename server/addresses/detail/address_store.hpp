// The address index's storage: points ordered by cell, their labels in one arena, and the
// table of cells. Only the index and its loader see it.
#pragma once

#include <cstdint>
#include <vector>

#include "server/addresses/detail/pod_buffer.hpp"

namespace roavik::detail {

// One stored address: its position and where its label sits in the arena. Points are ordered
// by cell row, then cell column, then file order; `word` holds all three.
struct addressEntry {
  double lat;
  double lon;
  std::uint64_t word;  // cell key << 34 | offset of the label in the arena
};

struct addressStore {
  podBuffer<addressEntry> points;
  // Labels, each a varint length then its bytes, in file order.
  podBuffer<char> labels;
  // The distinct cells in order, and the first point of each (one more at the end).
  std::vector<std::uint32_t> cellKeys;
  std::vector<std::uint32_t> cellBegin;
};

}  // namespace roavik::detail
