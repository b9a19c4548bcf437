// Readiness and watchdog messages to the service manager (systemd's Type=notify). Everything
// here does nothing unless the manager set NOTIFY_SOCKET: without systemd nothing changes.
#pragma once

#include <chrono>
#include <cstdint>

namespace roavik {

class network;

/** The heartbeat period for a watchdog of usec microseconds: a third, so two may be late. */
std::chrono::microseconds heartbeatPeriod(std::uint64_t watchdogUsec);

/**
 * Tells the manager the hub is ready (both ports listen, the address file is loaded) and, when
 * the manager watches it (WATCHDOG_USEC), starts heartbeats from net's event loop, so a loop
 * that stops turning misses them and the manager restarts the hub. Call once, before net.run.
 */
void announceReady(network& net);

}  // namespace roavik
