// The record list reader of DecodePoints, for callers that own a text they may overwrite.
#pragma once

#include <cstddef>
#include <vector>

#include "common/error.hpp"
#include "datapoint/batch.hpp"

namespace roavik::detail {

/** DecodePoints of text[0, size), reading in place: text[size] must be a NUL; text is spoilt. */
Result<std::vector<DataPoint>> decodePointsInPlace(char* text, std::size_t size);

}  // namespace roavik::detail
