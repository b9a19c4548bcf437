// Durations as Go writes and reads them ("1m30s", "1.5h", "250ms"): the form of every duration
// option of both programs and of its default in the usage listing.
#pragma once

#include <chrono>
#include <string>

namespace roavik {

/**
 * Go-style duration text: an optional sign, then one or more decimal numbers each with a unit
 * (ns, us, µs, μs, ms, s, m, h), or "0". False, leaving out alone, when it does not parse or
 * lies outside what nanoseconds in 64 bits hold.
 */
bool parseDuration(const std::string& text, std::chrono::nanoseconds* out);

/** Go-style duration form as printed in a usage default ("5s", "1m30s", "1.5s", "0s"). */
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace roavik
