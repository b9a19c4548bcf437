// The process-wide dated logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole even under concurrency.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace roavik::log {

/** Writes one line; a newline is added when the message lacks one. */
void print(std::string_view message);

/** Writes the line like print, then ends the process at once with status 1 (no clean-up runs). */
[[noreturn]] void fatal(std::string_view message);

template <class... A>
void printf(fmt::format_string<A...> f, A&&... args) {
  print(fmt::format(f, std::forward<A>(args)...));
}

/** Tests point the logger at another descriptor (default 2). */
void setFd(int fd);

}  // namespace roavik::log
