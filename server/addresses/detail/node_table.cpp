#include "server/addresses/detail/node_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace roavik::detail {
namespace {

// The seven-decimal fixed-point form of v, when it gives back exactly v (k / 1e7 is correctly
// rounded, so it equals the double read from the decimal text); -0 has no such form.
std::optional<std::int32_t> fixed7(double v) {
  const double scaled = std::nearbyint(v * 1e7);
  if (!(std::fabs(scaled) <= 2147483647.0)) return std::nullopt;
  const auto k = static_cast<std::int32_t>(scaled);
  if (std::bit_cast<std::uint64_t>(k / 1e7) != std::bit_cast<std::uint64_t>(v)) {
    return std::nullopt;
  }
  return k;
}

}  // namespace

void nodeTable::put(std::int64_t id, double lat, double lon) {
  if (!any_ || id > maxId_) {
    const auto la = fixed7(lat);
    const auto lo = fixed7(lon);
    any_ = true;
    maxId_ = id;
    if (la && lo) {
      if (ids_.size() % blockSize == 0) blockFirst_.push_back(id);
      ids_.push_back(id);
      coords_.push_back(std::uint64_t{static_cast<std::uint32_t>(*la)} << 32 |
                        static_cast<std::uint32_t>(*lo));
      return;
    }
  }
  // Later than a sorted entry of the same ID, so it takes precedence over it.
  others_.insert_or_assign(id, std::pair{lat, lon});
}

std::optional<std::pair<double, double>> nodeTable::get(std::int64_t id) const {
  if (!others_.empty()) {
    if (auto it = others_.find(id); it != others_.end()) return it->second;
  }
  if (ids_.empty() || id < ids_[0] || id > ids_.back()) return std::nullopt;
  // The block whose first ID is the last one not above id, then a search inside it.
  const auto* b = std::upper_bound(blockFirst_.begin(), blockFirst_.end(), id);
  const std::size_t block = static_cast<std::size_t>(b - blockFirst_.begin()) - 1;
  const std::int64_t* first = ids_.data() + block * blockSize;
  const std::int64_t* last = ids_.data() + std::min(ids_.size(), (block + 1) * blockSize);
  const std::int64_t* it = std::lower_bound(first, last, id);
  if (it == last || *it != id) return std::nullopt;
  const std::uint64_t c = coords_[static_cast<std::size_t>(it - ids_.data())];
  const auto la = static_cast<std::int32_t>(static_cast<std::uint32_t>(c >> 32));
  const auto lo = static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
  return std::pair{la / 1e7, lo / 1e7};
}

}  // namespace roavik::detail
