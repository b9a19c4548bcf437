// The /api/location document: one compact JSON object (or null) and a newline.
#pragma once

#include <optional>
#include <string>

#include "server/main/tracker.hpp"

namespace roavik {

/**
 * "null\n" for no position, else {"point":...,"updated_at":...,"received_at":...,"nearby":...}
 * and a newline. Empty text when a number cannot be written (NaN or infinity).
 */
std::string locationDocument(const std::optional<location>& loc);

/**
 * The parts of a document that do not change while a record is held, up to and including the
 * comma before "nearby"; false (out unchanged) when a number cannot be written.
 */
bool appendLocationHead(std::string& out, const location& loc);

/** "nearby":{...}} and the newline that end the document; false when a number fails. */
bool appendNearbyTail(std::string& out, const addressResult& nearby);

}  // namespace roavik
