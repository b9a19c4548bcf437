#include "server/main/document.hpp"

#include "datapoint/json.hpp"

namespace roavik {

std::string locationDocument(const std::optional<location>& loc) {
  if (!loc) return "null\n";
  std::string out;
  out.reserve(512);
  out += "{\"point\":";
  if (!AppendPointJSON(out, loc->Point)) return {};
  out += ",\"updated_at\":\"";
  appendRFC3339(out, loc->UpdatedAt);
  out += "\",\"received_at\":\"";
  appendRFC3339(out, loc->ReceivedAt);
  out += "\",\"nearby\":{\"status\":";
  json::appendString(out, loc->Nearby.Status);
  if (const auto& a = loc->Nearby.Address) {
    out += ",\"address\":{\"label\":";
    json::appendString(out, a->Label);
    out += ",\"distance_meters\":";
    if (!json::appendNumber(out, a->DistanceMeters)) return {};
    out += ",\"attribution\":";
    json::appendString(out, a->Attribution);
    out += '}';
  }
  out += "}}\n";
  return out;
}

}  // namespace roavik
