#include "client/main/console.hpp"

#include <string>

#include "common/text.hpp"

std::int64_t LOG_LEVEL = 0;

namespace roavik::console {
namespace {
int out = 1;
}

void write(std::string_view bytes) {
  (void)text::writeAll(out, bytes);  // nowhere to report a broken console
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
