/*
 * Chooses an importer for OSM input by its first bytes and feeds it. detectOsmFormat classifies
 * the bytes, which needsDetection and isOsmInput take from a path and importDetected from an open
 * descriptor. Plain XML then streams on with those bytes put back in front, gzip and bzip2 pass
 * through a libosmium decompressor into the same XML importer, and PBF is handed over by path.
 * Every format but XML needs a rewind first.
 */
#include "server/addresses/osm_input.hpp"

#include <bzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <osmium/io/bzip2_compression.hpp>
#include <osmium/io/gzip_compression.hpp>

#include "server/addresses/osm_import.hpp"

namespace roavik {

osmFormat detectOsmFormat(std::string_view head) {
  if (head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b') return osmFormat::gzip;
  if (head.starts_with("BZh")) return osmFormat::bzip2;
  // A PBF file opens with the length of its first blob header (4 bytes, big-endian), whose
  // first field is the type "OSMHeader".
  constexpr std::string_view pbfHead("\x0a\x09OSMHeader", 11);
  // This needs 15 bytes, 4 of length and 11 of pbfHead, so a 16-byte head is enough. Two leading
  // zero bytes keep the length below 65536.
  if (head.size() >= 4 + pbfHead.size() && head[0] == 0 && head[1] == 0 &&
      head.substr(4, pbfHead.size()) == pbfHead) {
    return osmFormat::pbf;
  }
  return osmFormat::xml;
}

namespace {

// libosmium gives bzlib's codes as numbers.
std::string bzip2Text(const osmium::bzip2_error& e) {
  switch (e.bzip2_error_code) {
    case BZ_UNEXPECTED_EOF:
      return "bzip2: unexpected end of file";
    case BZ_DATA_ERROR:
      return "bzip2: data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "bzip2: not bzip2 data";
    case BZ_MEM_ERROR:
      return "bzip2: out of memory";
    default:
      return e.what();
  }
}

// Streams what a libosmium decompressor gives into the XML import. Its errors arrive as
// exceptions; they stop here.
Result<std::vector<addressPoint>> importCompressed(osmium::io::Decompressor& d,
                                                   const std::string& path) {
  std::string pending;
  std::size_t used = 0;
  bool ended = false;
  return importAddresses([&](char* buf, std::size_t len) -> Result<std::size_t> {
    // An empty read sets ended, so n becomes 0 to report the end and later calls leave the
    // decompressor alone. With 10 bytes pending and len 4, three calls give 4, 4 and 2 before the
    // next read.
    while (used == pending.size() && !ended) {
      try {
        pending = d.read();
      } catch (const osmium::bzip2_error& e) {
        return Error("read " + path + ": " + bzip2Text(e));
      } catch (const std::exception& e) {
        return Error("read " + path + ": " + e.what());
      }
      used = 0;
      ended = pending.empty();
    }
    const std::size_t n = std::min(len, pending.size() - used);
    std::memcpy(buf, pending.data() + used, n);
    used += n;
    return n;
  });
}

}  // namespace

bool needsDetection(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16];
  in.read(head, sizeof head);
  // A short file fails the read, yet gcount still tells how many bytes arrived; a file that did
  // not open gives 0 and so counts as XML.
  const auto have = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  return detectOsmFormat(std::string_view(head, have)) != osmFormat::xml;
}

bool isOsmInput(const std::string& path) {
  if (needsDetection(path)) return true;
  std::ifstream in(path, std::ios::binary);
  char c = 0;
  while (in.get(c)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c == '<';
  }
  return false;
}

Result<std::vector<addressPoint>> importDetected(int fd, const std::string& path) {
  char head[16];
  std::size_t have = 0;
  // A pipe may give fewer bytes than asked for, so reading goes on until the head is full or the
  // input ends.
  while (have < sizeof head) {
    const ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  const osmFormat format = detectOsmFormat(std::string_view(head, have));
  if (format == osmFormat::xml) {
    // The bytes looked at come first, then the rest as it is read: a pipe works too.
    std::size_t given = 0;
    return importAddresses([&](char* buf, std::size_t len) -> Result<std::size_t> {
      if (given < have) {
        const std::size_t n = std::min(len, have - given);
        std::memcpy(buf, head + given, n);
        given += n;
        return n;
      }
      ssize_t n;
      do {
        n = ::read(fd, buf, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Error::fromErrno("read " + path, errno);
      return static_cast<std::size_t>(n);
    });
  }
  // Filling head moved the offset, and a dup shares its offset with fd: without this the
  // decompressor would start 16 bytes in. importPbf opens the path itself, so for PBF the call
  // only refuses input that cannot seek.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return Error::fromErrno("rewind " + path + " (compressed and PBF input must be a file)", errno);
  }
  if (format == osmFormat::pbf) return importPbf(path);

  // The decompressor closes the descriptor it is given.
  const int own = ::dup(fd);
  if (own < 0) return Error::fromErrno("dup " + path, errno);
  std::unique_ptr<osmium::io::Decompressor> d;
  try {
    if (format == osmFormat::gzip) {
      d = std::make_unique<osmium::io::GzipDecompressor>(own);
    } else {
      d = std::make_unique<osmium::io::Bzip2Decompressor>(own);
    }
  } catch (const std::exception& e) {
    return Error("open " + path + ": " + e.what());
  }
  auto points = importCompressed(*d, path);
  try {
    d->close();
  } catch (const std::exception& e) {
    // A failed import keeps its own, earlier error.
    if (points) return Error("close " + path + ": " + e.what());
  }
  return points;
}

}  // namespace roavik
