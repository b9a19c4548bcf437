#include "client/main/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

std::int64_t LOG_LEVEL = 0;

namespace roavik::console {
namespace {
int out = 1;
}

void write(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(out, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 1);
  s.append(text);
  s += '\n';
  write(s);
}

void setFd(int fd) { out = fd; }

}  // namespace roavik::console
