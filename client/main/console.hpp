// The collector's console: plain lines on standard output, each written in one piece, gated by
// the process-wide verbosity LOG_LEVEL (lifecycle lines above 0, per-report lines above 2).
#pragma once

#include <cstdint>
#include <string_view>

/** Written once from -log before any task starts; only read afterwards. Not clamped. */
extern std::int64_t LOG_LEVEL;

namespace roavik::console {

/** Writes text as it is (no line feed added) in one write. */
void write(std::string_view text);
/** Writes text and a line feed in one write. */
void line(std::string_view text);

/** Tests point the console at another descriptor (default 1). */
void setFd(int fd);

}  // namespace roavik::console
