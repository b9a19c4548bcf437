// The batching loop: prints each point, gathers points into batches of -batch points (or what
// arrived by the next tick) and hands them to the sender without ever waiting; with 64 batches
// already queued a batch is dropped with a line, as is a point JSON cannot carry (counted).
// Ends when the gpsd connection ends.
#pragma once

#include <cstdint>
#include <string>

#include "client/main/detail/asio.hpp"
#include "client/main/spool_link.hpp"

namespace roavik::collector {

/** The most points -batch may ask for: a send carries up to 2 x batch - 1 points of at most
 *  about 265 bytes of JSON each, which must stay within the 16 MiB JSON limit of a payload. */
inline constexpr std::int64_t MaxBatchSize = 30000;

/** "\rTime: %d,Lat: %f Long: %f" without a line feed. */
std::string positionLine(const DataPoint& p);

/** Posts the end into events once gpsdEnded fires. */
asio::awaitable<void> forwardEnd(Signal& gpsdEnded, PointQueue& events);

/**
 * Runs until the end arrives on events, then prints "gpsd connection closed: %v" with
 * closingError (set before the end was posted) and returns. With a spool, every batch enters it
 * before the hand-over, and one the queue refuses waits in its backlog instead of being dropped.
 */
asio::awaitable<void> batchingLoop(PointQueue& events, const Error& closingError,
                                   BatchQueue& batches, std::int64_t batchSize,
                                   SpoolLink* spool = nullptr);

/** The wall clock in Unix milliseconds (the spool's stamp for untimed points). */
std::uint64_t wallClockMillis();

}  // namespace roavik::collector
