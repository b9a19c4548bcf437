// The input formats of the import besides plain OSM XML: PBF, and XML compressed with bzip2
// or gzip, told apart by their first bytes. Each keeps the rules of the XML import: the same
// labels, node table and way handling, in the order of the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "server/addresses/address_index.hpp"

namespace roavik {

enum class osmFormat { xml, gzip, bzip2, pbf };

/** The format the first bytes of an input show (up to 16 are looked at); else XML. */
osmFormat detectOsmFormat(std::string_view head);

/**
 * True when the first bytes of the file at path show an input that only the detecting import
 * reads (bzip2, gzip or PBF); false for XML and for a file that cannot be read.
 */
bool needsDetection(const std::string& path);

/** True when the file at path holds OSM input of any kind: XML (its first byte other than white
 * space is "<"), bzip2, gzip or PBF. */
bool isOsmInput(const std::string& path);

/**
 * Imports the input open on fd, named path, in the format its first bytes show. Compressed
 * XML goes through the XML import with all its limits; PBF is decoded by libosmium, a node
 * without a location lying at (0, 0). A compressed or PBF input must be a regular file.
 */
Result<std::vector<addressPoint>> importDetected(int fd, const std::string& path);

/**
 * Imports a PBF file in two passes (ways, then nodes), keeping only the node locations that
 * address ways need. Fails on a read or decode error, a label over 65536 bytes, or when no
 * address is found ("no usable node/way addresses found in OSM PBF").
 */
Result<std::vector<addressPoint>> importPbf(const std::string& path);

}  // namespace roavik
