// A file descriptor closed when its scope ends, on every way out.
#pragma once

#include <unistd.h>

namespace roavik {

class fdGuard {
 public:
  /** Takes fd; a negative fd (a failed open) is held and never closed. */
  explicit fdGuard(int fd) : fd_(fd) {}
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace roavik
