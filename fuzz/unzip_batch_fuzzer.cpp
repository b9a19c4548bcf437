// UnzipBatch on arbitrary payloads; whatever it accepts must survive ZipBatch and come back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "datapoint/batch.hpp"
#include "datapoint/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto points = roavik::UnzipBatch(payload);
  if (!points) return 0;
  auto zip = roavik::ZipBatch(*points);
  if (!zip) {
    // Decoded numbers are finite; only the size limits can refuse: compact records of many
    // tiny input objects may outgrow the JSON limit.
    const std::error_code why = zip.error().cause();
    if (why != roavik::batch_error::json_too_large && why != roavik::batch_error::zip_too_large) {
      std::abort();
    }
    return 0;
  }
  auto back = roavik::UnzipBatch(*zip);
  if (!back || back->size() != points->size()) std::abort();
  for (std::size_t i = 0; i < back->size(); ++i) {
    if (!roavik::sameBits((*back)[i], (*points)[i])) std::abort();
  }
  return 0;
}
