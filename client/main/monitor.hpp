// The gpsd monitor: asks the local gpsd for JSON reports and turns every TPV report with a
// position fix into a DataPoint on PipeOut (16 places, waiting when full), in report order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/main/detail/asio.hpp"
#include "client/main/gpsd_client.hpp"

namespace roavik::collector {

struct Monitor {
  /** Points for the batching loop; created by genMonitor, never closed. */
  std::shared_ptr<PointQueue> PipeOut;
  /** The gpsd connection; set by StartRun once the watch command is sent. */
  std::shared_ptr<gpsd::Client> C;

  /**
   * Connects to gpsd at ":2947", sends the watch command for device (empty: every device) and
   * starts the reader task. Errors: "dial gpsd at :2947: %w", or enableWatch's error.
   */
  Result<void> StartRun(const std::string& device);
  /** StartRun against other endpoints (a fake gpsd in tests); label names them in the error. */
  Result<void> StartRunAt(const std::string& device,
                          const std::vector<asio::ip::tcp::endpoint>& eps, std::string_view label);

 private:
  Result<void> attach(std::shared_ptr<gpsd::Client> c, const std::string& device);
};

/** The point queue and a Monitor holding it; prints its two lifecycle lines at LOG_LEVEL > 0. */
std::pair<std::shared_ptr<PointQueue>, std::shared_ptr<Monitor>> genMonitor(
    const asio::any_io_executor& ex);

/** ?WATCH={"enable":true,"json":true}; with ,"device":%q before the brace when device is set. */
std::string watchCommand(std::string_view device);

/** Sends watchCommand(device); fails with "send WATCH: %w". */
Result<void> enableWatch(gpsd::Client& c, std::string_view device);

/**
 * A TPV report with a position fix as a DataPoint. Errors: "not a TPV report: %T",
 * "GPS has no position fix" (mode below 2, or lat or lon missing or not finite).
 * Speed is present only when gpsd gave a finite speed of 0 or more.
 */
Result<DataPoint> solidifyData(const gpsd::Report& r);

}  // namespace roavik::collector
