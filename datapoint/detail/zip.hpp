// The one-entry ZIP container of a batch: the writer's fixed layout and a reader that opens an
// archive by its end record and central directory. Reasons come back bare; batch.cpp adds the
// context that names the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace roavik::detail {

/** One central directory record, as recorded there. */
struct ZipEntry {
  std::string_view name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint32_t localHeaderOffset = 0;
};

/** What the central directory lists: how many entries, and the first of them. */
struct ZipDirectory {
  std::size_t count = 0;
  ZipEntry first;
};

/** The archive "points.json" holding text, Deflate level 5, sizes in a data descriptor. */
Result<std::string> WriteZip(std::string_view text);

/** Reads the end record and every central directory record. */
Result<ZipDirectory> OpenZip(std::string_view archive);

/** Checks the entry's method and local header; gives the offset of its data. */
Result<std::size_t> OpenEntry(std::string_view archive, const ZipEntry& entry);

/**
 * Expands the entry's data at dataOffset into out, which has room for exactly
 * entry.uncompressedSize bytes, and checks the content against its records (size, CRC-32, data
 * descriptor).
 */
Result<void> ReadEntry(std::string_view archive, const ZipEntry& entry, std::size_t dataOffset,
                       char* out);

}  // namespace roavik::detail
