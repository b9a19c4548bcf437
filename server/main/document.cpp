/*
 * Builds the location document by appending to a single string, the head first and the tail after
 * it. Each half remembers the length it started from and cuts back to it when a number cannot be
 * written, so the caller never keeps half an object.
 */
#include "server/main/document.hpp"

#include "common/json.hpp"

namespace roavik {

bool appendLocationHead(std::string& out, const location& loc) {
  const std::size_t start = out.size();
  out += "{\"point\":";
  if (!AppendPointJSON(out, loc.Point)) {
    out.resize(start);
    return false;
  }
  out += ",\"updated_at\":\"";
  appendRFC3339(out, loc.UpdatedAt);
  out += "\",\"received_at\":\"";
  appendRFC3339(out, loc.ReceivedAt);
  out += "\",";
  return true;
}

bool appendNearbyTail(std::string& out, const addressResult& nearby) {
  const std::size_t start = out.size();
  out += "\"nearby\":{\"status\":";
  json::appendString(out, nearby.Status);
  if (const auto& a = nearby.Address) {
    out += ",\"address\":{\"label\":";
    json::appendString(out, a->Label);
    out += ",\"distance_meters\":";
    if (!json::appendNumber(out, a->DistanceMeters)) {
      out.resize(start);
      return false;
    }
    out += ",\"attribution\":";
    json::appendString(out, a->Attribution);
    out += '}';
  }
  // The first brace closes "nearby", the second the document that appendLocationHead opened.
  out += "}}\n";
  return true;
}

std::string locationDocument(const std::optional<location>& loc) {
  if (!loc) return "null\n";
  std::string out;
  out.reserve(512);
  // The order matters: the head ends in the comma that "nearby" follows.
  if (!appendLocationHead(out, *loc) || !appendNearbyTail(out, loc->Nearby)) return {};
  return out;
}

}  // namespace roavik
