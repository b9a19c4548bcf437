// The record JSON reader on arbitrary text: accepted lists must write and read back bit for bit,
// and reading in place (as UnzipBatch does) must give the same points or the same error.
// The string writer on the same bytes must give one valid JSON string, and a text that
// parseDouble takes must read as strtod reads it.
#include <rapidjson/reader.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "datapoint/batch.hpp"
#include "datapoint/detail/points.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto points = roavik::DecodePoints(text);
  std::string copy(text);
  bool again = false;
  auto inPlace = roavik::detail::decodePointsInPlace(copy.data(), text.size(), &again);
  // A reading in place that asks to be done again must have failed; DecodePoints did that.
  if (again && inPlace) std::abort();
  if (!again && points.has_value() != inPlace.has_value()) std::abort();
  if (!again && !points && points.error().what() != inPlace.error().what()) std::abort();
  if (points && !again) {
    if (points->size() != inPlace->size()) std::abort();
    for (std::size_t i = 0; i < points->size(); ++i) {
      if (!roavik::sameBits((*points)[i], (*inPlace)[i])) std::abort();
    }
  }
  if (points) {
    if (points->size() > roavik::MaxBatchPoints) std::abort();
    auto json = roavik::EncodePoints(*points);
    if (!json) std::abort();
    auto back = roavik::DecodePoints(*json);
    if (!back || back->size() != points->size()) std::abort();
    for (std::size_t i = 0; i < back->size(); ++i) {
      if (!roavik::sameBits((*back)[i], (*points)[i])) std::abort();
    }
  }

  if (std::optional<double> v = roavik::json::parseDouble(text)) {
    double want = std::strtod(std::string(text).c_str(), nullptr);
    if (std::bit_cast<std::uint64_t>(*v) != std::bit_cast<std::uint64_t>(want)) std::abort();
  }

  std::string quoted;
  roavik::json::appendString(quoted, text);
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::StringStream stream(quoted.c_str());
  if (quoted.find('\0') != std::string::npos) std::abort();
  if (!reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler)) std::abort();
  if (stream.Tell() != quoted.size()) std::abort();
  return 0;
}
