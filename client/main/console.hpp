// The collector's console: plain lines on standard output, each written in one piece, gated by
// the process-wide verbosity LOG_LEVEL (lifecycle lines above 0, per-report lines above 2).
// Position lines are status lines: on a terminal each overwrites the last, and the next other
// line starts on a line of its own; for a journal they are whole lines, at most one a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

/** Written once from -log before any task starts; only read afterwards. Not clamped. */
extern std::int64_t LOG_LEVEL;

namespace roavik::console {

enum class mode {
  terminal,  // status lines as given ("\r..." and no line feed)
  journal,   // ROAVIK_LOG=journal
};

/** Set once before any task writes. */
void setMode(mode m);

/** Writes text as it is (no line feed added) in one write. */
void write(std::string_view text);
/** Writes text and a line feed in one write. */
void line(std::string_view text);
/**
 * A status line (text starts with "\r"). In journal mode it is written without the "\r" and with
 * a line feed, and dropped when the last one written is less than a minute older than now.
 */
void status(std::string_view text,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/** Tests point the console at another descriptor (default 1) and start it afresh. */
void setFd(int fd);

}  // namespace roavik::console
