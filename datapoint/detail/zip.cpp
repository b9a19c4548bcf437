/*
 * Builds and reads ZIP archives held wholly in memory, using libdeflate for Deflate and CRC-32.
 * WriteZip lays out one compressed entry, its data descriptor, the central directory and the end
 * record. Reading takes three calls on the same archive: OpenZip finds the directory and describes
 * its first entry, OpenEntry turns that entry into the offset of its data, and ReadEntry unpacks
 * the data into the caller's buffer and verifies it. Each call relies on checks made by the one
 * before, so the order matters.
 */
#include "datapoint/detail/zip.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <cstring>
#include <memory>

namespace roavik::detail {

namespace {

constexpr std::uint32_t localHeaderSig = 0x04034b50;
constexpr std::uint32_t dataDescriptorSig = 0x08074b50;
constexpr std::uint32_t centralHeaderSig = 0x02014b50;
constexpr std::uint32_t endRecordSig = 0x06054b50;
constexpr std::size_t localHeaderLen = 30;
constexpr std::size_t centralHeaderLen = 46;
constexpr std::size_t endRecordLen = 22;
constexpr std::string_view entryName = "points.json";

std::uint16_t le16(const char* p) {
  // Plain char may be signed: byte 0xFF would become -1 and flood the higher bits. Joining single
  // bytes also works at unaligned offsets and on hosts of either byte order.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Setting up a compressor costs more than deflating a small batch: keep one per thread.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(5));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  // A decompressor must not be used by two threads at once, hence one per thread, freed when the
  // thread ends.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Result<std::string> WriteZip(std::string_view text) {
  libdeflate_compressor* c = compressor();
  if (c == nullptr) return Error("deflate: cannot allocate the compressor");
  std::size_t bound = libdeflate_deflate_compress_bound(c, text.size());
  // Untouched pages of a large buffer cost nothing; a zero-filled string would.
  auto scratch = std::make_unique_for_overwrite<char[]>(bound);
  std::size_t compressed =
      libdeflate_deflate_compress(c, text.data(), text.size(), scratch.get(), bound);
  // Zero can only mean failure, since even empty text deflates to at least one byte.
  if (compressed == 0) return Error("deflate: output buffer too small");

  auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, text.data(), text.size()));
  auto csize = static_cast<std::uint32_t>(compressed);
  auto usize = static_cast<std::uint32_t>(text.size());

  std::string out;
  // All bytes but the compressed data: local header 30 + 11 for the name, descriptor 16, central
  // header 46 + 11, end record 22, together 136.
  out.reserve(136 + compressed);
  put32(out, localHeaderSig);
  put16(out, 20);      // version needed
  put16(out, 0x0008);  // sizes and CRC in the data descriptor
  put16(out, 8);       // Deflate
  put32(out, 0);       // no time, no date
  put32(out, 0);       // CRC-32
  put32(out, 0);       // compressed size
  put32(out, 0);       // uncompressed size
  put16(out, static_cast<std::uint32_t>(entryName.size()));
  put16(out, 0);
  out += entryName;
  out.append(scratch.get(), compressed);

  put32(out, dataDescriptorSig);
  put32(out, crc);
  put32(out, csize);
  put32(out, usize);

  // Taken before the first central byte is appended, because the end record must point at that
  // header.
  auto centralOffset = static_cast<std::uint32_t>(out.size());
  put32(out, centralHeaderSig);
  put16(out, 20);  // made by: MS-DOS conventions
  put16(out, 20);
  put16(out, 0x0008);
  put16(out, 8);
  put32(out, 0);
  // The real CRC and sizes go here; OpenZip reads them from the central header and not from the
  // zeros in the local one.
  put32(out, crc);
  put32(out, csize);
  put32(out, usize);
  put16(out, static_cast<std::uint32_t>(entryName.size()));
  put16(out, 0);  // extra
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, 0);  // local header offset
  out += entryName;
  auto centralSize = static_cast<std::uint32_t>(out.size()) - centralOffset;

  put32(out, endRecordSig);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in total; OpenZip refuses an archive where the two differ.
  put16(out, 1);
  put16(out, 1);
  put32(out, centralSize);
  put32(out, centralOffset);
  put16(out, 0);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<ZipDirectory> OpenZip(std::string_view archive) {
  if (archive.size() < endRecordLen) {
    return Error("not a ZIP archive: no end of central directory record");
  }
  // The end record sits at the end, followed only by its comment (at most 65535 bytes).
  std::size_t last = archive.size() - endRecordLen;
  // For an archive of 100000 bytes, last is 99978 and lowest is 34443.
  std::size_t lowest = last > 65535 ? last - 65535 : 0;
  std::size_t end = std::string_view::npos;
  // The test comes before the decrement, so the body sees last down to lowest inclusive and the
  // loop also ends properly when lowest is 0. Going backwards picks the match nearest the end.
  for (std::size_t i = last + 1; i-- > lowest;) {
    // The signature bytes may also turn up inside a comment, so a match counts only if the comment
    // length it claims fits in the archive.
    if (le32(archive.data() + i) == endRecordSig &&
        i + endRecordLen + le16(archive.data() + i + 20) <= archive.size()) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) {
    return Error("not a ZIP archive: no end of central directory record");
  }
  const char* e = archive.data() + end;
  std::uint16_t disk = le16(e + 4);
  std::uint16_t centralDisk = le16(e + 6);
  std::uint16_t recordsHere = le16(e + 8);
  std::uint16_t records = le16(e + 10);
  std::uint32_t centralSize = le32(e + 12);
  std::uint32_t centralOffset = le32(e + 16);
  if (disk != 0 || centralDisk != 0 || recordsHere != records) {
    return Error("multi-disk ZIP archives are not supported");
  }
  // All ones in a field means that the real value is kept in a ZIP64 record.
  if (records == 0xFFFF || centralSize == 0xFFFFFFFF || centralOffset == 0xFFFFFFFF) {
    return Error("ZIP64 archives are not supported");
  }
  // Comparing the offset first keeps the subtraction from wrapping. The directory has to end at or
  // before the end record.
  if (centralOffset > end || centralSize > end - centralOffset) {
    return Error("central directory lies outside the archive");
  }

  ZipDirectory dir;
  std::size_t pos = centralOffset;
  std::size_t centralEnd = std::size_t{centralOffset} + centralSize;
  for (std::size_t n = 0; n < records; ++n) {
    // pos never passes centralEnd, so the difference cannot wrap; the length test must precede the
    // signature read.
    if (centralEnd - pos < centralHeaderLen || le32(archive.data() + pos) != centralHeaderSig) {
      return Error(fmt::format("invalid central directory header {}", n + 1));
    }
    const char* h = archive.data() + pos;
    std::size_t nameLen = le16(h + 28);
    // Name, extra field and comment follow the fixed part. A header from WriteZip has 11 + 0 + 0,
    // so the next would start 57 bytes on.
    std::size_t variable = nameLen + le16(h + 30) + le16(h + 32);
    if (centralEnd - pos - centralHeaderLen < variable) {
      return Error(fmt::format("invalid central directory header {}", n + 1));
    }
    // Later headers are walked only to check that the directory is well formed. With no records,
    // first stays as constructed, so look at count before using it.
    if (n == 0) {
      ZipEntry& f = dir.first;
      f.flags = le16(h + 8);
      f.method = le16(h + 10);
      f.crc = le32(h + 16);
      f.compressedSize = le32(h + 20);
      f.uncompressedSize = le32(h + 24);
      f.localHeaderOffset = le32(h + 42);
      f.name = archive.substr(pos + centralHeaderLen, nameLen);
    }
    pos += centralHeaderLen + variable;
  }
  dir.count = records;
  return dir;
}

Result<std::size_t> OpenEntry(std::string_view archive, const ZipEntry& entry) {
  if (entry.method != 0 && entry.method != 8) {
    return Error(fmt::format("unsupported compression method {}", entry.method));
  }
  if ((entry.flags & 0x0001) != 0) return Error("encrypted entries are not supported");
  std::size_t at = entry.localHeaderOffset;
  if (at > archive.size() || archive.size() - at < localHeaderLen ||
      le32(archive.data() + at) != localHeaderSig) {
    return Error("invalid local file header");
  }
  const char* h = archive.data() + at;
  // The lengths come from the local header because its extra field may differ from the central
  // one. For an archive from WriteZip the data starts at 30 + 11 + 0 = 41.
  std::size_t data = at + localHeaderLen + le16(h + 26) + le16(h + 28);
  if (data > archive.size()) return Error("local file header runs past the archive");
  return data;
}

Result<void> ReadEntry(std::string_view archive, const ZipEntry& entry, std::size_t dataOffset,
                       char* out) {
  std::size_t want = entry.uncompressedSize;
  std::size_t csize = entry.compressedSize;
  // dataOffset must come from OpenEntry, which keeps it within the archive; a larger one would
  // wrap here. out needs room for uncompressedSize bytes, and may already be written to when an
  // error is returned.
  std::size_t avail = archive.size() - dataOffset;
  const char* in = archive.data() + dataOffset;
  if (entry.method == 0) {
    if (csize > want) return Error(fmt::format("more than the recorded {} bytes", want));
    // Stored data has equal sizes, so past this test csize is want and the copy stays inside the
    // archive.
    if (csize < want || avail < csize) {
      return Error(
          fmt::format("unexpected end of data: {} of {} bytes", std::min(csize, avail), want));
    }
    std::memcpy(out, in, want);
  } else {
    if (avail < csize) return Error("compressed data runs past the end of the archive");
    libdeflate_decompressor* d = decompressor();
    if (d == nullptr) return Error("inflate: cannot allocate the decompressor");
    char none = 0;
    std::size_t used = 0;
    // An empty entry gets a local byte as its target, so out need not point at storage. Passing
    // used makes libdeflate report a short output as success with its length, which the switch
    // then compares with want.
    auto r = libdeflate_deflate_decompress_ex(d, in, csize, want == 0 ? &none : out, want, nullptr,
                                              &used);
    switch (r) {
      case LIBDEFLATE_SUCCESS:
        if (used < want) {
          return Error(fmt::format("unexpected end of data: {} of {} bytes", used, want));
        }
        break;
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Error(fmt::format("more than the recorded {} bytes", want));
      default:
        return Error("invalid Deflate data");
    }
  }
  auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, out, want));
  if (crc != entry.crc) {
    return Error(fmt::format("CRC-32 {:08x} differs from the recorded {:08x}", crc, entry.crc));
  }
  if ((entry.flags & 0x0008) != 0) {
    // The descriptor may come with or without its signature.
    const char* p = in + csize;
    std::size_t left = avail - csize;
    // With the signature the descriptor takes 16 bytes, without it 12. Only its CRC is compared.
    // The bare form is tried even when the first four bytes equal the signature, since a CRC may
    // have that value.
    bool match = (left >= 16 && le32(p) == dataDescriptorSig && le32(p + 4) == crc) ||
                 (left >= 12 && le32(p) == crc);
    if (!match) {
      return Error(left < 12 ? "missing data descriptor"
                             : "data descriptor CRC-32 differs from the content");
    }
  }
  return {};
}

}  // namespace roavik::detail
