#include "client/main/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "common/text.hpp"

namespace roavik {
namespace {

namespace fs = std::filesystem;

// A segment opens with this; a file without it is not ours to read.
constexpr std::string_view segmentMagic = "RVSPOOL1";
constexpr std::size_t headerBytes = 8;  // payload length, then CRC-32C, both little-endian
constexpr std::size_t pointBytes = 65;  // flags, Timestamp, then seven doubles
constexpr std::string_view suffix = ".spool";
constexpr std::string_view sentSuffix = ".sent";
constexpr std::size_t sentEntryBytes = 12;  // payload offset, then CRC-32C of those 8 bytes
// No batch larger than a payload can carry is ever written; a longer length is damage, and
// reading it would let one file decide how much memory a start takes.
constexpr std::uint64_t recordLimit = MaxBatchPoints * pointBytes;

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t getLE(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string encodeRecord(const std::vector<DataPoint>& points) {
  std::string payload;
  payload.reserve(points.size() * pointBytes);
  for (const DataPoint& p : points) {
    payload += static_cast<char>(p.Speed ? 1 : 0);
    putU64(payload, p.Timestamp);
    for (double d : {p.Speed.value_or(0), p.Lat, p.LatErr, p.Long, p.LongErr, p.Alt, p.AltErr}) {
      putU64(payload, std::bit_cast<std::uint64_t>(d));
    }
  }
  std::string out;
  out.reserve(headerBytes + payload.size());
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  putU32(out, crc32c(payload));
  out += payload;
  return out;
}

// Whole points with a known flag byte; anything else was not written by us.
bool usablePayload(std::string_view payload) {
  if (payload.size() % pointBytes != 0) return false;
  for (std::size_t at = 0; at < payload.size(); at += pointBytes) {
    if (static_cast<unsigned char>(payload[at]) > 1) return false;
  }
  return true;
}

std::vector<DataPoint> decodePayload(std::string_view payload) {
  std::vector<DataPoint> points(payload.size() / pointBytes);
  const char* at = payload.data();
  for (DataPoint& p : points) {
    const bool hasSpeed = at[0] != 0;
    p.Timestamp = getLE(at + 1, 8);
    double d[7];
    for (int i = 0; i < 7; ++i) d[i] = std::bit_cast<double>(getLE(at + 9 + 8 * i, 8));
    if (hasSpeed) p.Speed = d[0];
    p.Lat = d[1];
    p.LatErr = d[2];
    p.Long = d[3];
    p.LongErr = d[4];
    p.Alt = d[5];
    p.AltErr = d[6];
    at += pointBytes;
  }
  return points;
}

std::string sentEntry(std::uint64_t offset) {
  std::string out;
  putU64(out, offset);
  putU32(out, crc32c(out));
  return out;
}

Error ioError(std::string_view what, const std::string& path, int err) {
  return Error::fromErrno(fmt::format("spool: {} {}", what, path), err);
}

// Exactly n bytes at offset, or an error (a short file reads as EIO).
Result<void> readAt(int fd, char* buf, std::size_t n, std::uint64_t offset,
                    const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ioError("read", path, errno);
    if (got == 0) return ioError("read", path, EIO);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (Result<void> r = text::writeAll(fd, bytes); !r)
    return wrap("spool: write " + path, r.error());
  return {};
}

// A file of the spool must be a plain file of ours: a FIFO would hang the start, a device or a
// link would let someone else decide what is read.
Result<void> checkOwnFile(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(fmt::format("spool: {} is not a regular file owned by this user (uid {})", path,
                             ::geteuid()));
  }
  return {};
}

// Opens name in dirFd without following a link or waiting on a FIFO, and checks what it is.
Result<int> openOwnFile(int dirFd, const std::string& name, int flags, const std::string& path,
                        struct stat& st) {
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ioError("open", path, errno);
  }
  if (auto r = checkOwnFile(st, path); !r) return r.error();
  const int fd =
      ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return ioError("open", path, errno);
  }
  struct stat again {};
  if (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    ::close(fd);
    return Error(fmt::format("spool: {} changed while it was opened", path));
  }
  return fd;
}

// Makes dir (mode 0700, parents as needed) and opens it; refuses one another user could write.
Result<int> openDir(const std::string& dir, struct stat& st) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const fs::path parent = fs::path(clean).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error::fromCode("spool: create " + dir, ec);
  }
  if (::mkdir(clean.c_str(), 0700) != 0 && errno != EEXIST) return ioError("create", dir, errno);
  const int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ioError("create", dir, errno);
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ioError("open", dir, err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(fmt::format("spool: {} is owned by uid {}, not by this user (uid {})", dir,
                             st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    ::close(fd);
    return Error(
        fmt::format("spool: {} is writable by others (mode {:04o}): remove their write "
                    "permission (chmod go-w)",
                    dir, st.st_mode & 07777));
  }
  return fd;
}

enum class state { live, backlog, inflight, sent };

struct recordInfo {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;  // of the payload
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
  std::uint64_t points = 0;
  state st = state::backlog;
  bool waited = false;  // has been in the backlog
};

struct segmentInfo {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t unsent = 0;  // records not yet sent
  // Held open so the records stay readable whatever happens to the directory.
  int fd = -1;
};

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

Result<std::uint64_t> parseSpoolMaxMB(std::string_view text) {
  if (text.empty()) return defaultSpoolMaxMB << 20;
  std::uint64_t mb = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  if (ec != std::errc() || end != text.data() + text.size() || mb < 1 || mb > 1048576) {
    return Error(
        fmt::format("invalid ROAVIK_SPOOL_MAX_MB \"{}\": want a whole number of "
                    "megabytes from 1 to 1048576",
                    text));
  }
  return mb << 20;
}

struct spool::impl {
  std::string dir;
  int dirFd = -1;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  std::uint64_t maxBytes = 0;
  std::uint64_t segmentLimit = 0;
  std::map<std::uint64_t, recordInfo> records;  // by id, which is also age order
  std::map<std::uint64_t, segmentInfo> segments;
  // In flight when their segment was dropped: the sender still holds their points.
  std::unordered_map<std::uint64_t, std::uint64_t> orphans;
  std::uint64_t nextId = 1;
  std::uint64_t nextSegment = 1;
  std::uint64_t activeSegment = 0;  // 0: none open for appending
  bool dirty = false;
  bool dirDirty = false;
  // Marks of delivered records, written and synced with the second's sync.
  std::map<std::uint64_t, std::string> pendingMarks;
  std::optional<Error> sentError;  // a mark that did not reach its file, said at the next sync
  std::string remadeNotice;        // a remake during an append, said at the next sync
  bool remakeSaid = false;         // a failed remake is said once, not every second
  std::uint64_t total = 0;
  std::uint64_t waitingPoints = 0;   // in the backlog
  std::uint64_t inflightPoints = 0;  // taken from the backlog, not yet sent

  ~impl() {
    for (auto& [n, seg] : segments) closeSegment(seg);
    if (dirFd >= 0) ::close(dirFd);
  }

  static std::string remadeText(const std::string& dir, std::uint64_t points) {
    return fmt::format("spool: {} was deleted; made it again with the {} points not yet sent", dir,
                       points);
  }
  static std::string segmentName(std::uint64_t n) { return fmt::format("{:020}{}", n, suffix); }
  static std::string sentName(std::uint64_t n) { return fmt::format("{:020}{}", n, sentSuffix); }
  std::string pathOf(const std::string& name) const { return dir + "/" + name; }
  static void closeSegment(segmentInfo& seg) {
    if (seg.fd >= 0) ::close(seg.fd);
    seg.fd = -1;
  }
  Result<void> openSegment();
  void closeActive();
  void removeSegment(std::uint64_t n, std::uint64_t* droppedPoints);

  // The points of id if its record was dropped while out with the sender, which forgets it.
  std::optional<std::uint64_t> takeOrphan(std::uint64_t id) {
    auto o = orphans.find(id);
    if (o == orphans.end()) return std::nullopt;
    const std::uint64_t points = o->second;
    inflightPoints -= points;
    orphans.erase(o);
    return points;
  }
  void settle(std::uint64_t segment);
  Result<void> load(loadReport& report);
  Result<void> loadSegment(std::uint64_t n, loadReport& report, std::string& buf);
  Result<void> writeRecord(std::string_view bytes, std::uint64_t& segment, std::uint64_t& offset);
  bool dirGone() const;
  Result<std::uint64_t> remake();
  void writeMarks();
};

Result<void> spool::impl::openSegment() {
  const std::uint64_t n = nextSegment++;
  const std::string name = segmentName(n);
  const std::string path = pathOf(name);
  const int fd = ::openat(dirFd, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ioError("create", path, errno);
  if (auto r = writeAll(fd, segmentMagic, path); !r) {
    ::close(fd);
    ::unlinkat(dirFd, name.c_str(), 0);
    return r.error();
  }
  activeSegment = n;
  segments[n] = segmentInfo{path, segmentMagic.size(), 0, fd};
  total += segmentMagic.size();
  dirty = dirDirty = true;
  return {};
}

void spool::impl::closeActive() {
  auto seg = segments.find(activeSegment);
  // The segment leaves the write path; what it holds must be on disk before it is forgotten.
  if (seg != segments.end() && seg->second.fd >= 0) ::fsync(seg->second.fd);
  activeSegment = 0;
}

void spool::impl::removeSegment(std::uint64_t n, std::uint64_t* droppedPoints) {
  auto seg = segments.find(n);
  if (seg == segments.end()) return;
  if (n == activeSegment) activeSegment = 0;
  for (auto it = records.begin(); it != records.end();) {
    if (it->second.segment != n) {
      ++it;
      continue;
    }
    if (it->second.st == state::backlog) {
      waitingPoints -= it->second.points;
      if (droppedPoints) *droppedPoints += it->second.points;
    }
    if (it->second.st == state::inflight) orphans[it->first] = it->second.points;
    it = records.erase(it);
  }
  pendingMarks.erase(n);
  closeSegment(seg->second);
  // The segment first: a sent file left alone is cleared at the next open, while a segment left
  // without its sent file would be sent again.
  ::unlinkat(dirFd, segmentName(n).c_str(), 0);
  ::unlinkat(dirFd, sentName(n).c_str(), 0);
  total -= seg->second.size;
  segments.erase(seg);
  dirDirty = true;
}

// A closed segment whose every record was sent goes; the open one waits until it is full.
void spool::impl::settle(std::uint64_t segment) {
  if (segment == activeSegment) return;
  auto seg = segments.find(segment);
  if (seg != segments.end() && seg->second.unsent == 0) removeSegment(segment, nullptr);
}

Result<void> spool::impl::loadSegment(std::uint64_t n, loadReport& report, std::string& buf) {
  const std::string name = segmentName(n);
  const std::string path = pathOf(name);
  struct stat st {};
  Result<int> opened = openOwnFile(dirFd, name, O_RDONLY, path, st);
  if (!opened) return opened.error();
  const int fd = *opened;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t good = 0, skippedBytes = 0;
  std::vector<recordInfo> kept;
  char head[headerBytes];
  if (size >= segmentMagic.size()) {
    // A read that fails says nothing about the file: stop rather than remove it as not ours.
    if (auto r = readAt(fd, head, segmentMagic.size(), 0, path); !r) {
      ::close(fd);
      return r.error();
    }
  }
  if (size >= segmentMagic.size() && std::string_view(head, segmentMagic.size()) == segmentMagic) {
    good = segmentMagic.size();
    while (size - good >= headerBytes) {
      if (auto r = readAt(fd, head, headerBytes, good, path); !r) {
        ::close(fd);
        return r.error();
      }
      const auto length = static_cast<std::uint32_t>(getLE(head, 4));
      const auto crc = static_cast<std::uint32_t>(getLE(head + 4, 4));
      if (length == 0 || length > recordLimit || size - good - headerBytes < length) break;
      buf.resize(length);
      if (auto r = readAt(fd, buf.data(), length, good + headerBytes, path); !r) {
        ::close(fd);
        return r.error();
      }
      if (crc32c(buf) != crc) break;
      // Framing and CRC hold, so the records after it are still found: skip this one alone.
      if (!usablePayload(buf)) {
        ++report.skipped;
        skippedBytes += headerBytes + length;
      } else {
        kept.push_back(recordInfo{n, good + headerBytes, length, crc, length / pointBytes,
                                  state::backlog, true});
      }
      good += headerBytes + length;
    }
  }
  if (good < size) {
    // Torn or damaged from here on: cut, through a descriptor checked to be the same file.
    report.cutBytes += kept.empty() ? size - skippedBytes : size - good;
    struct stat again {};
    Result<int> w = openOwnFile(dirFd, name, O_WRONLY, path, again);
    if (!w) {
      ::close(fd);
      return w.error();
    }
    const bool cut = again.st_ino == st.st_ino && ::ftruncate(*w, static_cast<off_t>(good)) == 0;
    const int err = errno;
    if (cut) ::fsync(*w);
    ::close(*w);
    if (!cut) {
      ::close(fd);
      return ioError("cut torn tail of", path, err);
    }
  }
  // Records named in the sent file were delivered before the restart.
  std::set<std::uint64_t> sent;
  if (!kept.empty()) {
    const std::string sname = sentName(n);
    struct stat sst {};
    if (::fstatat(dirFd, sname.c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0) {
      Result<int> sfd = openOwnFile(dirFd, sname, O_RDONLY, pathOf(sname), sst);
      if (!sfd) {
        ::close(fd);
        return sfd.error();
      }
      // No more entries than the segment can hold records.
      const std::uint64_t bound = sentEntryBytes * (good / (headerBytes + pointBytes) + 1);
      std::string entries(std::min<std::uint64_t>(static_cast<std::uint64_t>(sst.st_size), bound),
                          '\0');
      entries.resize(entries.size() - entries.size() % sentEntryBytes);
      const Result<void> r = readAt(*sfd, entries.data(), entries.size(), 0, pathOf(sname));
      ::close(*sfd);
      if (!r) {
        ::close(fd);
        return r.error();
      }
      for (std::size_t at = 0; at < entries.size(); at += sentEntryBytes) {
        const std::string_view e(entries.data() + at, sentEntryBytes);
        if (crc32c(e.substr(0, 8)) == getLE(e.data() + 8, 4)) sent.insert(getLE(e.data(), 8));
      }
    } else if (errno != ENOENT) {
      ::close(fd);
      return ioError("open", pathOf(sname), errno);
    }
  }
  std::uint64_t unsent = 0;
  for (const recordInfo& r : kept) {
    if (sent.count(r.offset)) {
      ++report.sent;
      continue;
    }
    records[nextId++] = r;
    waitingPoints += r.points;
    ++report.records;
    report.points += r.points;
    ++unsent;
  }
  if (unsent == 0) {
    // Nothing to send in it: torn while being created, not ours, or all delivered.
    ::close(fd);
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) return ioError("remove", path, errno);
    ::unlinkat(dirFd, sentName(n).c_str(), 0);
    dirDirty = true;
    return {};
  }
  segments[n] = segmentInfo{path, good, unsent, fd};
  total += good;
  return {};
}

Result<void> spool::impl::load(loadReport& report) {
  std::set<std::uint64_t> found, sentFiles;
  const int listFd = ::dup(dirFd);
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    if (listFd >= 0) ::close(listFd);
    return ioError("open", dir, err);
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 20) continue;
    std::set<std::uint64_t>* into = nullptr;
    if (name.substr(20) == suffix) into = &found;
    if (name.substr(20) == sentSuffix) into = &sentFiles;
    if (into == nullptr) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + 20, n);
    if (ec == std::errc() && end == name.data() + 20 && n > 0) into->insert(n);
  }
  ::closedir(d);
  std::string buf;
  for (std::uint64_t n : found) {
    nextSegment = std::max(nextSegment, n + 1);
    if (auto r = loadSegment(n, report, buf); !r) return r;
  }
  for (std::uint64_t n : sentFiles) {
    // A number is never used twice, so a stale sent file cannot name a new segment's records.
    nextSegment = std::max(nextSegment, n + 1);
    if (segments.count(n) == 0 && ::unlinkat(dirFd, sentName(n).c_str(), 0) == 0) dirDirty = true;
  }
  return {};
}

Result<void> spool::impl::writeRecord(std::string_view bytes, std::uint64_t& segment,
                                      std::uint64_t& offset) {
  if (activeSegment != 0 && segments[activeSegment].size + bytes.size() > segmentLimit &&
      segments[activeSegment].size > segmentMagic.size()) {
    const std::uint64_t full = activeSegment;
    closeActive();
    settle(full);
  }
  if (activeSegment == 0) {
    if (auto r = openSegment(); !r) return r;
  }
  segmentInfo& seg = segments[activeSegment];
  if (auto r = writeAll(seg.fd, bytes, seg.path); !r) {
    // A partial record would read as a torn tail later; cut it now.
    if (::ftruncate(seg.fd, static_cast<off_t>(seg.size)) != 0) closeActive();
    return r;
  }
  segment = activeSegment;
  offset = seg.size + headerBytes;
  seg.size += bytes.size();
  total += bytes.size();
  dirty = true;
  return {};
}

bool spool::impl::dirGone() const {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return st.st_dev != dirDev || st.st_ino != dirIno;
}

// The directory is gone (or another took its place): make it again and write every record not
// yet sent into it, read through the descriptors still held. Returns the points carried over.
Result<std::uint64_t> spool::impl::remake() {
  struct stat st {};
  Result<int> fresh = openDir(dir, st);
  if (!fresh) return fresh.error();
  std::map<std::uint64_t, segmentInfo> old;
  old.swap(segments);
  pendingMarks.clear();  // what they name is not carried over
  ::close(dirFd);
  dirFd = *fresh;
  dirDev = st.st_dev;
  dirIno = st.st_ino;
  activeSegment = 0;
  total = 0;
  std::uint64_t carried = 0, lost = 0;
  std::optional<Error> failed;
  std::string bytes;
  for (auto it = records.begin(); it != records.end();) {
    recordInfo& r = it->second;
    auto from = old.find(r.segment);
    if (r.st == state::sent || from == old.end()) {
      if (r.st == state::inflight) orphans[it->first] = r.points;
      if (r.st == state::backlog) waitingPoints -= r.points;
      it = records.erase(it);
      continue;
    }
    bytes.resize(headerBytes + r.length);
    Result<void> got =
        readAt(from->second.fd, bytes.data(), bytes.size(), r.offset - headerBytes, dir);
    std::uint64_t segment = 0, offset = 0;
    Result<void> put = got ? writeRecord(bytes, segment, offset) : got;
    if (!put) {
      // Lost with the directory: what the sender holds still goes out, the rest cannot.
      if (!failed) failed = put.error();
      if (r.st == state::inflight) orphans[it->first] = r.points;
      if (r.st == state::backlog) {
        waitingPoints -= r.points;
        lost += r.points;
      }
      it = records.erase(it);
      continue;
    }
    r.segment = segment;
    r.offset = offset;
    ++segments[segment].unsent;
    carried += r.points;
    ++it;
  }
  for (auto& [n, seg] : old) closeSegment(seg);
  if (activeSegment == 0) {
    if (auto r = openSegment(); !r && !failed) failed = r.error();
  }
  dirty = dirDirty = true;
  if (failed) {
    return wrap(fmt::format("spool: dropped {} waiting points while making {} again", lost, dir),
                *failed);
  }
  return carried;
}

// Appends the pending marks to each segment's sent file and syncs them; a file is open only
// here, so no more descriptors are held than segments.
void spool::impl::writeMarks() {
  for (auto& [n, marks] : pendingMarks) {
    const std::string name = sentName(n);
    const std::string path = pathOf(name);
    const int fd =
        ::openat(dirFd, name.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (!sentError) sentError = ioError("open", path, errno);
      continue;
    }
    struct stat st {};
    Result<void> r = ::fstat(fd, &st) == 0 ? checkOwnFile(st, path) : ioError("open", path, errno);
    if (r) r = writeAll(fd, marks, path);
    if (r && ::fsync(fd) != 0) r = ioError("sync", path, errno);
    if (r && st.st_size == 0) dirDirty = true;
    ::close(fd);
    if (!r && !sentError) sentError = r.error();
  }
  pendingMarks.clear();
}

spool::spool(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

spool::~spool() {
  const std::uint64_t active = impl_->activeSegment;
  impl_->closeActive();
  // Everything in the open segment was sent (or it took nothing): nothing to send next time.
  impl_->settle(active);
  impl_->writeMarks();
  if (impl_->dirDirty) ::fsync(impl_->dirFd);
}

Result<std::unique_ptr<spool>> spool::open(const std::string& dir, std::uint64_t maxBytes,
                                           loadReport* report) {
  auto i = std::make_unique<impl>();
  struct stat st {};
  Result<int> dirFd = openDir(dir, st);
  if (!dirFd) return dirFd.error();
  i->dirFd = *dirFd;
  i->dirDev = st.st_dev;
  i->dirIno = st.st_ino;
  i->dir = dir;
  i->maxBytes = maxBytes;
  // Dropping when full goes by whole segments: keep them a small part of the bound.
  i->segmentLimit = std::clamp<std::uint64_t>(maxBytes / 16, 64 << 10, 4 << 20);
  loadReport ignored;
  if (auto r = i->load(report ? *report : ignored); !r) return r.error();
  if (auto r = i->openSegment(); !r) return r.error();
  return std::unique_ptr<spool>(new spool(std::move(i)));
}

Result<std::uint64_t> spool::append(std::vector<DataPoint>& points, std::uint64_t nowMillis,
                                    std::uint64_t* droppedPoints) {
  for (DataPoint& p : points) {
    if (p.Timestamp == 0) p.Timestamp = nowMillis;
  }
  const std::string bytes = encodeRecord(points);
  impl& s = *impl_;
  if (bytes.size() + segmentMagic.size() > s.maxBytes || bytes.size() - headerBytes > recordLimit) {
    return Error(fmt::format("spool: a batch of {} points does not fit in {} bytes", points.size(),
                             s.maxBytes));
  }
  const bool rollsOver = s.activeSegment != 0 &&
                         s.segments[s.activeSegment].size + bytes.size() > s.segmentLimit &&
                         s.segments[s.activeSegment].size > segmentMagic.size();
  // Oldest first, never the segment about to be written.
  while (s.total + bytes.size() + (s.activeSegment == 0 || rollsOver ? segmentMagic.size() : 0) >
         s.maxBytes) {
    auto oldest = s.segments.begin();
    if (oldest == s.segments.end()) break;
    if (oldest->first == s.activeSegment && !rollsOver) {
      if (s.segments.size() == 1) break;
      ++oldest;
    }
    s.removeSegment(oldest->first, droppedPoints);
  }
  std::uint64_t segment = 0, offset = 0;
  Result<void> written = s.writeRecord(bytes, segment, offset);
  if (!written && s.dirGone()) {
    Result<std::uint64_t> r = s.remake();
    if (!r) return r.error();
    s.remadeNotice = impl::remadeText(s.dir, *r);
    written = s.writeRecord(bytes, segment, offset);
  }
  if (!written) return written.error();
  const std::uint64_t id = s.nextId++;
  s.records[id] = recordInfo{segment,
                             offset,
                             static_cast<std::uint32_t>(bytes.size() - headerBytes),
                             static_cast<std::uint32_t>(getLE(bytes.data() + 4, 4)),
                             points.size(),
                             state::live,
                             false};
  ++s.segments[segment].unsent;
  return id;
}

void spool::backlog(std::uint64_t id) {
  auto it = impl_->records.find(id);
  if (it == impl_->records.end() || it->second.st != state::live) return;
  it->second.st = state::backlog;
  it->second.waited = true;
  impl_->waitingPoints += it->second.points;
}

Result<std::optional<spool::entry>> spool::takeBacklog() {
  impl& s = *impl_;
  for (auto& [id, r] : s.records) {
    if (r.st != state::backlog) continue;
    const segmentInfo& seg = s.segments[r.segment];
    std::string payload(r.length, '\0');
    Result<void> got = readAt(seg.fd, payload.data(), payload.size(), r.offset, seg.path);
    if (got && crc32c(payload) != r.crc)
      got = Error("spool: record changed on disk in " + seg.path);
    if (!got) {
      // Read again it would fail again: drop it, said with its points, and go on with the next.
      const std::uint64_t points = r.points;
      const std::uint64_t recordId = id;
      markSent(recordId);
      return Error(fmt::format("spool: dropped {} points that cannot be read back: {}", points,
                               got.error().what()));
    }
    r.st = state::inflight;
    s.waitingPoints -= r.points;
    s.inflightPoints += r.points;
    return std::optional<entry>(entry{id, decodePayload(payload)});
  }
  return std::optional<entry>();
}

std::uint64_t spool::markSent(std::uint64_t id) {
  impl& s = *impl_;
  if (auto points = s.takeOrphan(id)) return *points;
  auto it = s.records.find(id);
  if (it == s.records.end() || it->second.st == state::sent) return 0;
  recordInfo& r = it->second;
  std::uint64_t waited = 0;
  if (r.st == state::backlog) s.waitingPoints -= r.points;
  if (r.st == state::inflight) s.inflightPoints -= r.points;
  if (r.waited) waited = r.points;
  r.st = state::sent;
  const std::uint64_t segment = r.segment;
  segmentInfo& seg = s.segments[segment];
  --seg.unsent;
  if (seg.unsent == 0 && segment != s.activeSegment) {
    s.removeSegment(segment, nullptr);
  } else {
    s.pendingMarks[segment] += sentEntry(r.offset);
  }
  return waited;
}

std::uint64_t spool::returnToBacklog(std::uint64_t id) {
  impl& s = *impl_;
  if (auto points = s.takeOrphan(id)) return *points;
  auto it = s.records.find(id);
  if (it == s.records.end() || it->second.st != state::inflight) return 0;
  it->second.st = state::backlog;
  s.inflightPoints -= it->second.points;
  s.waitingPoints += it->second.points;
  return 0;
}

Result<void> spool::sync(std::string* notice) {
  impl& s = *impl_;
  if (!s.remadeNotice.empty()) {
    if (notice) *notice = s.remadeNotice;
    s.remadeNotice.clear();
  }
  if (s.dirGone()) {
    Result<std::uint64_t> carried = s.remake();
    if (!carried) {
      if (s.remakeSaid) return {};
      s.remakeSaid = true;
      return wrap("spool: " + s.dir + " was deleted and cannot be made again", carried.error());
    }
    s.remakeSaid = false;
    if (notice) *notice = impl::remadeText(s.dir, *carried);
  }
  if (s.dirty && s.activeSegment != 0) {
    const segmentInfo& seg = s.segments[s.activeSegment];
    if (::fsync(seg.fd) != 0) return ioError("sync", seg.path, errno);
  }
  s.dirty = false;
  s.writeMarks();
  if (s.dirDirty) {
    if (::fsync(s.dirFd) != 0) return ioError("sync", s.dir, errno);
    s.dirDirty = false;
  }
  if (s.sentError) {
    Error e = *s.sentError;
    s.sentError.reset();
    return wrap("spool: delivered records may be sent again after a restart", e);
  }
  return {};
}

std::uint64_t spool::backlogPoints() const { return impl_->waitingPoints; }

std::uint64_t spool::waitingPoints() const { return impl_->waitingPoints + impl_->inflightPoints; }

std::uint64_t spool::bytes() const { return impl_->total; }

}  // namespace roavik
