#include "common/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "common/text.hpp"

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

void writeLine(const std::string& bytes) {
  // One lock per line, so concurrent lines never interleave. A log that cannot be written has
  // nowhere to report it.
  std::lock_guard lock(mu);
  (void)text::writeAll(fd, bytes);
}

}  // namespace

void print(std::string_view message) { writeLine(line(message)); }

void fatal(std::string_view message) {
  writeLine(line(message));
  _exit(1);
}

void setFd(int newFd) {
  std::lock_guard lock(mu);
  fd = newFd;
}

}  // namespace roavik::log
