/*
 * Sends the readiness message first, then starts a repeating watchdog ping on the network's event
 * loop if systemd asks for one.
 */
#include "server/main/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

#include "server/main/network.hpp"

namespace roavik {

// 30000000 gives 10000000; the floor of 1000 keeps a tiny watchdog such as 2 from yielding a zero
// period.
std::chrono::microseconds heartbeatPeriod(std::uint64_t watchdogUsec) {
  return std::chrono::microseconds(std::max<std::uint64_t>(watchdogUsec / 3, 1000));
}

void announceReady(network& net) {
  // libsystemd is asked nothing at all unless a manager is listening.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  sd_notify(0, "READY=1\nSTATUS=Receiving GPS batches and serving the map");
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  net.every(heartbeatPeriod(usec), [] { sd_notify(0, "WATCHDOG=1"); });
}

}  // namespace roavik
