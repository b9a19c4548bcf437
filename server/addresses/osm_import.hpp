// Import of OpenStreetMap XML into the address file.
#pragma once

#include "common/error.hpp"
#include "server/addresses/address_index.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace roavik {

struct osmTag {
  std::string Key;
  std::string Value;
};

/** The address label the tags form, or empty text when they form none. */
std::string addressLabel(std::span<const osmTag> tags);

/** Reads OSM XML from an open file descriptor and returns the addresses in document order. */
Result<std::vector<addressPoint>> importAddresses(int fd);

/** Imports inputPath and replaces outputPath with the address file; returns the count written. */
Result<std::int64_t> buildAddresses(const std::string& inputPath, const std::string& outputPath);

}  // namespace roavik
