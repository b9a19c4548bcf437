// The gpsd record schemas: the JSON type gpsd publishes for each key of each class, and where
// the collector keeps the few values it uses. Tables only; the decoder walks them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace roavik::gpsd::detail {

enum class Kind : std::uint8_t {
  number,          // any JSON number (a 64-bit float)
  integer,         // a JSON number without fraction or exponent, within 64 bits
  string,          //
  boolean,         //
  time,            // RFC 3339 text
  stringOrNumber,  // DEVICE "activated": a time text, but gpsd sends 0 when a device closes
  records,         // an array of objects of a sub-schema
};

// Where a decoded value goes; only the TPV keys the collector uses, and the device, are kept.
enum class Slot : std::uint8_t {
  none,
  device,
  message,
  time,
  status,
  mode,
  ept,
  lat,
  lon,
  alt,
  epx,
  epy,
  epv,
  track,
  speed,
  climb,
  epd,
  eps,
  epc,
};

struct Schema;
struct Field {
  std::string_view name;
  Kind kind;
  Slot slot = Slot::none;
  const Schema* sub = nullptr;
};
struct Schema {
  std::string_view name;
  std::vector<Field> fields;
};

extern const Schema tpvSchema;
extern const Schema satelliteSchema;
extern const Schema skySchema;
extern const Schema gstSchema;
extern const Schema attSchema;
extern const Schema deviceSchema;
extern const Schema devicesSchema;
extern const Schema errorSchema;
extern const Schema oscSchema;
extern const Schema pollSchema;
extern const Schema ppsSchema;
extern const Schema toffSchema;
extern const Schema versionSchema;
extern const Schema watchSchema;

/** The type's name as a wrong-type error names it ("number", "array of objects", ...). */
std::string_view kindName(Kind k);

/** The field of a key: an exact match first, else one ignoring ASCII case; null when unknown. */
const Field* findField(const Schema& s, std::string_view key);

}  // namespace roavik::gpsd::detail
