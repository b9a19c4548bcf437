// Import of OpenStreetMap XML into the address file: address-tagged nodes at their position,
// address-tagged ways at the mean position of their nodes, in document order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "server/addresses/address_index.hpp"

namespace roavik {

struct osmTag {
  std::string Key;
  std::string Value;
};

/**
 * The address label the tags form ("12 Main Street, Jackson, 39201"), or empty text when they
 * form none: a house number and a street (or place) are needed. A repeated key's last value
 * counts; values are trimmed of Unicode white space.
 */
std::string addressLabel(std::span<const osmTag> tags);

/**
 * Reads OSM XML from an open file descriptor, streaming, and returns the addresses in
 * document order. Fails on a read error, malformed XML, a declared encoding other than UTF-8,
 * a version other than 1.0, any entity other than the predefined ones and character
 * references (an entity declaration or an external DTD subset is refused outright), a numeric
 * attribute that does not parse, or when no address is found. Logs nothing.
 */
Result<std::vector<addressPoint>> importAddresses(int fd);

/** The same over a document held in memory (tests and fuzzing). */
Result<std::vector<addressPoint>> importAddresses(std::string_view document);

/**
 * Fills up to len bytes of buf with the next part of a document; returns how many, 0 at its
 * end, or an error that ends the import unchanged.
 */
using osmByteSource = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

/** The same over any byte source (a decompressor, for one). */
Result<std::vector<addressPoint>> importAddresses(const osmByteSource& read);

/** How -import-osm reads its input: XML only, or by what its first bytes show. */
enum class osmInput {
  xml,
  automatic,  // PBF, bzip2 or gzip compressed XML, or plain XML
};

/**
 * Imports inputPath and replaces outputPath with the address file; returns the count written.
 * The new file is written to a temporary file beside outputPath, flushed to disk and renamed
 * over it, so a failure leaves any existing file as it was and no temporary file behind.
 * Missing directories are created (0755); the file is readable by its owner only. With
 * osmInput::automatic the input may also be PBF or bzip2 or gzip compressed XML.
 */
Result<std::int64_t> buildAddresses(const std::string& inputPath, const std::string& outputPath,
                                    osmInput format = osmInput::xml);

}  // namespace roavik
