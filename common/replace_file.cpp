#include "common/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/fd_guard.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace roavik {
namespace {

// The temporary output file: removed on every way out unless renamed into place.
class tempFile {
 public:
  tempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  /** Closes the descriptor once; returns close's errno or 0. */
  int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  void renamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_;
  bool renamed_ = false;
};

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  const std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and its missing parents with 0755 (before the umask).
Result<void> makeDirectories(const std::string& dir) {
  if (isDirectory(dir)) return {};
  const std::string parent = directoryOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = makeDirectories(parent); !r) return r.error();
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && isDirectory(dir)) return {};
    return Error::fromErrno("mkdir " + dir, err);
  }
  return {};
}

}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view contents,
                         std::string_view tempTemplate) {
  const std::size_t x = tempTemplate.rfind("XXXXXX");
  if (x == std::string_view::npos) {
    return Error::fromErrno("create temporary file for " + path, EINVAL);
  }
  const int suffixLen = static_cast<int>(tempTemplate.size() - x - 6);

  const std::string dir = directoryOf(path);
  if (auto r = makeDirectories(dir); !r) return r.error();

  std::string pattern = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/");
  pattern += tempTemplate;
  const int fd = ::mkostemps(pattern.data(), suffixLen, O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("create temporary file in " + dir, errno);
  tempFile temp(pattern, fd);

  Result<void> written = text::writeAll(temp.fd(), contents);
  if (!written) written = wrap("write " + temp.path(), written.error());
  // The data must be on disk before the rename can be: otherwise a power loss may leave an
  // empty or torn file under the final name, with the old one already gone.
  std::optional<Error> synced;
  if (written && ::fsync(temp.fd()) != 0) synced = Error::fromErrno("sync " + temp.path(), errno);
  const int closeErr = temp.close();
  if (!written) return written.error();
  if (synced) return *synced;
  if (closeErr != 0) return Error::fromErrno("close " + temp.path(), closeErr);

  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return Error::fromErrno("rename temporary file to " + path, errno);
  }
  temp.renamed();

  // The new file is in place either way; flushing the directory makes the rename itself last.
  const fdGuard d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) {
    log::printf("sync directory {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace roavik
