#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace roavik::log {
namespace {

std::mutex mu;
int fd = 2;

std::string line(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  std::string out =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

void writeAll(const std::string& text) {
  // One lock per line, so concurrent lines never interleave.
  std::lock_guard lock(mu);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void print(std::string_view message) { writeAll(line(message)); }

void fatal(std::string_view message) {
  writeAll(line(message));
  _exit(1);
}

void setFd(int newFd) {
  std::lock_guard lock(mu);
  fd = newFd;
}

}  // namespace roavik::log
