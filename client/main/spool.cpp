#include "client/main/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/text.hpp"

namespace roavik {
namespace {

namespace fs = std::filesystem;

// A segment opens with this; a file without it is not ours to read.
constexpr std::string_view segmentMagic = "RVSPOOL1";
constexpr std::size_t headerBytes = 8;  // payload length, then CRC-32C, both little-endian
constexpr std::size_t pointBytes = 65;  // flags, Timestamp, then seven doubles
constexpr std::string_view suffix = ".spool";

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

Error ioError(std::string_view what, const std::string& path, int err) {
  return Error::fromErrno(fmt::format("spool: {} {}", what, path), err);
}

Result<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return ioError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (Result<void> r = text::writeAll(fd, bytes); !r)
    return wrap("spool: write " + path, r.error());
  return {};
}

Result<void> syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ioError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return ioError("sync", dir, err);
  return {};
}

enum class state { live, backlog, inflight, sent };

struct recordInfo {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;  // of the payload
  std::uint32_t length = 0;
  std::uint64_t points = 0;
  state st = state::backlog;
};

struct segmentInfo {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t unsent = 0;  // records not yet sent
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
  std::uint64_t maxBytes = 0;
  std::uint64_t segmentLimit = 0;
  mutable std::mutex mu;
  std::map<std::uint64_t, recordInfo> records;  // by id, which is also age order
  std::map<std::uint64_t, segmentInfo> segments;
  std::uint64_t nextId = 1;
  std::uint64_t nextSegment = 1;
  std::uint64_t activeSegment = 0;  // 0: none open
  int activeFd = -1;
  bool dirty = false;
  bool dirDirty = false;
  std::uint64_t total = 0;
  std::uint64_t waitingPoints = 0;

  std::string segmentPath(std::uint64_t n) const {
    return fmt::format("{}/{:020}{}", dir, n, suffix);
  }
  Result<void> openSegment();
  void closeActive();
  void removeSegment(std::uint64_t n, std::uint64_t* droppedPoints);
  void settle(std::uint64_t segment);
  Result<void> load(loadReport& report);
};

Result<void> spool::impl::openSegment() {
  const std::uint64_t n = nextSegment++;
  const std::string path = segmentPath(n);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ioError("create", path, errno);
  if (auto r = writeAll(fd, segmentMagic, path); !r) {
    ::close(fd);
    ::unlink(path.c_str());
    return r.error();
  }
  activeFd = fd;
  activeSegment = n;
  segments[n] = segmentInfo{path, segmentMagic.size(), 0};
  total += segmentMagic.size();
  dirty = dirDirty = true;
  return {};
}

void spool::impl::closeActive() {
  if (activeFd >= 0) {
    // The segment leaves the write path; what it holds must be on disk before it is forgotten.
    ::fsync(activeFd);
    ::close(activeFd);
  }
  activeFd = -1;
  activeSegment = 0;
}

void spool::impl::removeSegment(std::uint64_t n, std::uint64_t* droppedPoints) {
  auto seg = segments.find(n);
  if (seg == segments.end()) return;
  if (n == activeSegment) closeActive();
  for (auto it = records.begin(); it != records.end();) {
    if (it->second.segment != n) {
      ++it;
      continue;
    }
    if (it->second.st != state::sent && droppedPoints) *droppedPoints += it->second.points;
    if (it->second.st == state::backlog) waitingPoints -= it->second.points;
    it = records.erase(it);
  }
  ::unlink(seg->second.path.c_str());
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

Result<void> spool::impl::load(loadReport& report) {
  std::vector<std::uint64_t> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ioError("open", dir, errno);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != 20 + suffix.size() || name.substr(20) != suffix) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + 20, n);
    if (ec == std::errc() && end == name.data() + 20 && n > 0) found.push_back(n);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  for (std::uint64_t n : found) {
    const std::string path = segmentPath(n);
    nextSegment = std::max(nextSegment, n + 1);
    Result<std::string> data = readWhole(path);
    if (!data) return data.error();
    std::size_t good = 0;
    std::vector<recordInfo> kept;
    if (data->size() >= segmentMagic.size() &&
        std::string_view(*data).substr(0, segmentMagic.size()) == segmentMagic) {
      good = segmentMagic.size();
      for (;;) {
        if (data->size() - good < headerBytes) break;
        const auto length = static_cast<std::uint32_t>(getLE(data->data() + good, 4));
        const auto crc = static_cast<std::uint32_t>(getLE(data->data() + good + 4, 4));
        if (length == 0 || length % pointBytes != 0 || data->size() - good - headerBytes < length) {
          break;
        }
        const std::string_view payload(data->data() + good + headerBytes, length);
        if (crc32c(payload) != crc) break;
        kept.push_back(
            recordInfo{n, good + headerBytes, length, length / pointBytes, state::backlog});
        good += headerBytes + length;
      }
    }
    if (kept.empty()) {
      // Nothing whole in it: a segment torn while being created, or one that is not ours.
      report.cutBytes += data->size();
      if (::unlink(path.c_str()) != 0) return ioError("remove", path, errno);
      dirDirty = true;
      continue;
    }
    if (good < data->size()) {
      report.cutBytes += data->size() - good;
      if (::truncate(path.c_str(), static_cast<off_t>(good)) != 0) {
        return ioError("cut torn tail of", path, errno);
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    segments[n] = segmentInfo{path, good, kept.size()};
    total += good;
    for (const recordInfo& r : kept) {
      records[nextId++] = r;
      waitingPoints += r.points;
      ++report.records;
      report.points += r.points;
    }
  }
  return {};
}

spool::spool(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

spool::~spool() {
  std::lock_guard lock(impl_->mu);
  const std::uint64_t active = impl_->activeSegment;
  impl_->closeActive();
  // Everything in the open segment was sent (or it took nothing): nothing to send next time.
  impl_->settle(active);
}

Result<std::unique_ptr<spool>> spool::open(const std::string& dir, std::uint64_t maxBytes,
                                           loadReport* report) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::fromCode("spool: create " + dir, ec);
  auto i = std::make_unique<impl>();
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
  std::lock_guard lock(s.mu);
  if (bytes.size() + segmentMagic.size() > s.maxBytes) {
    return Error(fmt::format("spool: a batch of {} points does not fit in {} bytes", points.size(),
                             s.maxBytes));
  }
  if (s.activeFd >= 0 && s.segments[s.activeSegment].size + bytes.size() > s.segmentLimit &&
      s.segments[s.activeSegment].size > segmentMagic.size()) {
    const std::uint64_t full = s.activeSegment;
    s.closeActive();
    s.settle(full);
  }
  // Oldest first, never the segment about to be written.
  while (s.total + bytes.size() + (s.activeFd < 0 ? segmentMagic.size() : 0) > s.maxBytes) {
    auto oldest = s.segments.begin();
    if (oldest == s.segments.end()) break;
    if (oldest->first == s.activeSegment) {
      if (s.segments.size() == 1) break;
      ++oldest;
    }
    s.removeSegment(oldest->first, droppedPoints);
  }
  if (s.activeFd < 0) {
    if (auto r = s.openSegment(); !r) return r.error();
  }
  segmentInfo& seg = s.segments[s.activeSegment];
  if (auto r = writeAll(s.activeFd, bytes, seg.path); !r) {
    // A partial record would read as a torn tail later; cut it now.
    if (::ftruncate(s.activeFd, static_cast<off_t>(seg.size)) != 0) s.closeActive();
    return r.error();
  }
  const std::uint64_t id = s.nextId++;
  s.records[id] = recordInfo{s.activeSegment, seg.size + headerBytes,
                             static_cast<std::uint32_t>(bytes.size() - headerBytes), points.size(),
                             state::live};
  seg.size += bytes.size();
  ++seg.unsent;
  s.total += bytes.size();
  s.dirty = true;
  return id;
}

void spool::backlog(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end() || it->second.st != state::live) return;
  it->second.st = state::backlog;
  impl_->waitingPoints += it->second.points;
}

Result<std::optional<spool::entry>> spool::takeBacklog() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, r] : impl_->records) {
    if (r.st != state::backlog) continue;
    const std::string& path = impl_->segments[r.segment].path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ioError("open", path, errno);
    std::string payload(r.length, '\0');
    const ssize_t n = ::pread(fd, payload.data(), payload.size(), static_cast<off_t>(r.offset));
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(payload.size())) {
      return ioError("read", path, n < 0 ? err : EIO);
    }
    r.st = state::inflight;
    impl_->waitingPoints -= r.points;
    return std::optional<entry>(entry{id, decodePayload(payload)});
  }
  return std::optional<entry>();
}

void spool::markSent(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end() || it->second.st == state::sent) return;
  if (it->second.st == state::backlog) impl_->waitingPoints -= it->second.points;
  it->second.st = state::sent;
  const std::uint64_t segment = it->second.segment;
  --impl_->segments[segment].unsent;
  impl_->settle(segment);
}

void spool::returnToBacklog(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end() || it->second.st != state::inflight) return;
  it->second.st = state::backlog;
  impl_->waitingPoints += it->second.points;
}

Result<void> spool::sync() {
  std::lock_guard lock(impl_->mu);
  if (impl_->dirty && impl_->activeFd >= 0) {
    if (::fsync(impl_->activeFd) != 0) {
      return ioError("sync", impl_->segments[impl_->activeSegment].path, errno);
    }
  }
  impl_->dirty = false;
  if (impl_->dirDirty) {
    if (auto r = syncDir(impl_->dir); !r) return r.error();
    impl_->dirDirty = false;
  }
  return {};
}

std::uint64_t spool::backlogPoints() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waitingPoints;
}

std::uint64_t spool::bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

}  // namespace roavik
