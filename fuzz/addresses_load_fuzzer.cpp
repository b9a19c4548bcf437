// The address file reader on arbitrary bytes (through a memory file, since it reads a path):
// a loaded index answers views anywhere, including at positions taken from the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/addresses/address_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("addresses", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto index = roavik::loadAddresses("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!index) {
    if (index.error().what().empty()) std::abort();
    return 0;
  }
  if (index->count() <= 0) std::abort();
  double probe[2] = {0, 0};
  std::memcpy(probe, data, std::min(size, sizeof probe));
  for (auto [lat, lon] : {std::pair{probe[0], probe[1]}, std::pair{0.0, 0.0},
                          std::pair{89.99, 179.99}, std::pair{-90.0, -180.0}}) {
    const roavik::addressResult r = index->view(lat, lon);
    if (r.Status == "ready") {
      if (!r.Address || !(r.Address->DistanceMeters <= 5000)) std::abort();
    } else if (r.Status != "unavailable" || r.Address) {
      std::abort();
    }
  }
  return 0;
}
