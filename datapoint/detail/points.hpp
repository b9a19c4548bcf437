// The record list reader of DecodePoints, for callers that own a text they may overwrite.
#pragma once

#include <cstddef>
#include <vector>

#include "common/error.hpp"
#include "datapoint/batch.hpp"

namespace roavik::detail {

/**
 * DecodePoints of text[0, size), reading in place: text[size] must be a NUL; text is spoilt.
 * When it fails only because RapidJSON refused a number that lies within a double's range,
 * *again (if given) is set: the caller restores the text and reads it with DecodePoints.
 */
Result<std::vector<DataPoint>> decodePointsInPlace(char* text, std::size_t size,
                                                   bool* again = nullptr);

}  // namespace roavik::detail
