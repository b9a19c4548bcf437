// The local address index: every address of the address file grouped by 0.01-degree cell,
// read-only after loading, searched without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/geo/address_result.hpp"

namespace roavik {

struct addressPoint {
  double Lat = 0;
  double Lon = 0;
  std::string Label;
};

/** The credit that goes with every address of the local index. */
inline constexpr std::string_view localAttribution =
    "\u00a9 OpenStreetMap contributors \u00b7 local address data";

namespace detail {
struct addressStore;
}

class addressIndex {
 public:
  addressIndex();
  ~addressIndex();
  addressIndex(addressIndex&&) noexcept;
  addressIndex& operator=(addressIndex&&) noexcept;
  addressIndex(const addressIndex&) = delete;
  addressIndex& operator=(const addressIndex&) = delete;

  /** Number of records loaded. */
  std::int64_t count() const { return count_; }
  /**
   * Nearest address within 5000 m of (lat, lon), degrees: "ready" with the address, else
   * "unavailable". Of equally near points the one later in the file wins. Takes no lock.
   */
  addressResult view(double lat, double lon) const;

 private:
  friend Result<addressIndex> loadAddresses(const std::string& path);
  friend class addressLoader;

  std::int64_t count_ = 0;
  // The points by cell and their labels, in memory the loader maps (detail/address_store.hpp).
  std::unique_ptr<detail::addressStore> store_;
};

/**
 * Loads the address file. A failure to open the file is returned unchanged (its cause tells a
 * missing file, std::errc::no_such_file_or_directory, from other failures); other failures
 * read "read address data: ...", "invalid address record" or
 * "address data contains no addresses". Logs nothing.
 */
Result<addressIndex> loadAddresses(const std::string& path);

}  // namespace roavik
