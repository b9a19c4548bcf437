// Background address refresh of the tracker (placeholder until the geocoder lands).
#include <condition_variable>
#include <mutex>

#include "server/main/tracker.hpp"

namespace roavik {

void tracker::runGeocoder(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace roavik
