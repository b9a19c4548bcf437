/*
 * Holds the tables that describe gpsd's JSON records, and the two lookups used while walking them.
 * A walker picks the table of a record's class, passes each key it reads to findField, checks the
 * value against the field's kind and stores it where the slot says. A field of kind records points
 * to the table for its array's elements, so nested arrays are handled by the same walk one level
 * down. kindName supplies the wording when a value has the wrong type. The tables are constant,
 * but their vectors are filled during program start, so a static initialiser in another source
 * file must not rely on them.
 */
#include "client/main/detail/gpsd_schema.hpp"

#include "common/json.hpp"

namespace roavik::gpsd::detail {

// An entry that names no slot falls back to Slot::none and a null sub-table: eph and class have a
// known type, but their values have no place to go. POLL's tpv array points at this same table, so
// a change here alters both uses.
const Schema tpvSchema{"TPV",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"status", Kind::number, Slot::status},
                        {"mode", Kind::number, Slot::mode},
                        {"time", Kind::time, Slot::time},
                        {"ept", Kind::number, Slot::ept},
                        {"lat", Kind::number, Slot::lat},
                        {"lon", Kind::number, Slot::lon},
                        {"alt", Kind::number, Slot::alt},
                        {"eph", Kind::number},
                        {"epx", Kind::number, Slot::epx},
                        {"epy", Kind::number, Slot::epy},
                        {"epv", Kind::number, Slot::epv},
                        {"track", Kind::number, Slot::track},
                        {"speed", Kind::number, Slot::speed},
                        {"climb", Kind::number, Slot::climb},
                        {"epd", Kind::number, Slot::epd},
                        {"eps", Kind::number, Slot::eps},
                        {"epc", Kind::number, Slot::epc}}};

// Has no slots, as these entries describe elements of SKY's satellites array.
const Schema satelliteSchema{"SKY.satellites",
                             {{"PRN", Kind::number},
                              {"az", Kind::number},
                              {"el", Kind::number},
                              {"ss", Kind::number},
                              {"used", Kind::boolean},
                              {"gnssid", Kind::number},
                              {"svid", Kind::number},
                              {"sigid", Kind::number},
                              {"freqid", Kind::number},
                              {"health", Kind::number}}};

// Its time has no slot, unlike TPV's, so a sky report cannot supply the time of a position.
// Slot::none is spelled out for satellites because the sub-table pointer comes after it in the
// initialiser.
const Schema skySchema{"SKY",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"time", Kind::time},
                        {"xdop", Kind::number},
                        {"ydop", Kind::number},
                        {"vdop", Kind::number},
                        {"tdop", Kind::number},
                        {"hdop", Kind::number},
                        {"pdop", Kind::number},
                        {"gdop", Kind::number},
                        {"nSat", Kind::number},
                        {"uSat", Kind::number},
                        {"satellites", Kind::records, Slot::none, &satelliteSchema}}};

// The lat, lon and alt here are error estimates, not a position. They must stay without slots, or
// they would share a destination with TPV's coordinates.
const Schema gstSchema{"GST",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"time", Kind::time},
                        {"rms", Kind::number},
                        {"major", Kind::number},
                        {"minor", Kind::number},
                        {"orient", Kind::number},
                        {"lat", Kind::number},
                        {"lon", Kind::number},
                        {"alt", Kind::number}}};

const Schema attSchema{"ATT", {{"class", Kind::string},    {"device", Kind::string, Slot::device},
                               {"time", Kind::time},       {"heading", Kind::number},
                               {"mag_st", Kind::string},   {"pitch", Kind::number},
                               {"pitch_st", Kind::string}, {"yaw", Kind::number},
                               {"yaw_st", Kind::string},   {"roll", Kind::number},
                               {"roll_st", Kind::string},  {"dip", Kind::number},
                               {"mag_len", Kind::number},  {"mag_x", Kind::number},
                               {"mag_y", Kind::number},    {"mag_z", Kind::number},
                               {"acc_len", Kind::number},  {"acc_x", Kind::number},
                               {"acc_y", Kind::number},    {"acc_z", Kind::number},
                               {"gyro_x", Kind::number},   {"gyro_y", Kind::number},
                               {"depth", Kind::number},    {"temp", Kind::number}}};

// The device name arrives under path here, yet goes to the same slot as the device key of other
// classes. By the rule for integers, a bps of 9600 fits while 9600.5 does not; cycle and mincycle
// are numbers, so 0.25 fits there.
const Schema deviceSchema{"DEVICE",
                          {{"class", Kind::string},
                           {"path", Kind::string, Slot::device},
                           {"activated", Kind::stringOrNumber},
                           {"flags", Kind::integer},
                           {"driver", Kind::string},
                           {"subtype", Kind::string},
                           {"subtype1", Kind::string},
                           {"bps", Kind::integer},
                           {"parity", Kind::string},
                           {"stopbits", Kind::integer},
                           {"native", Kind::integer},
                           {"cycle", Kind::number},
                           {"mincycle", Kind::number}}};

const Schema devicesSchema{"DEVICES",
                           {{"class", Kind::string},
                            {"devices", Kind::records, Slot::none, &deviceSchema},
                            {"remote", Kind::string}}};

// The one table that fills Slot::message.
const Schema errorSchema{"ERROR",
                         {{"class", Kind::string}, {"message", Kind::string, Slot::message}}};

const Schema oscSchema{"OSC",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"running", Kind::boolean},
                        {"reference", Kind::boolean},
                        {"disciplined", Kind::boolean},
                        {"delta", Kind::integer}}};

// The deepest nesting: a sky element has its own satellites array, so a walk goes from POLL to SKY
// to satellites. POLL's own time has no slot, but the time inside a tpv element does.
const Schema pollSchema{"POLL",
                        {{"class", Kind::string},
                         {"time", Kind::time},
                         {"active", Kind::integer},
                         {"tpv", Kind::records, Slot::none, &tpvSchema},
                         {"gst", Kind::records, Slot::none, &gstSchema},
                         {"sky", Kind::records, Slot::none, &skySchema}}};

const Schema ppsSchema{"PPS",
                       {{"class", Kind::string},
                        {"device", Kind::string, Slot::device},
                        {"real_sec", Kind::integer},
                        {"real_nsec", Kind::integer},
                        {"clock_sec", Kind::integer},
                        {"clock_nsec", Kind::integer},
                        {"precision", Kind::integer},
                        {"shm", Kind::string},
                        {"qErr", Kind::integer}}};

// Has the same keys and kinds as PPS except for qErr, so a change to a shared key probably belongs
// in both.
const Schema toffSchema{"TOFF",
                        {{"class", Kind::string},
                         {"device", Kind::string, Slot::device},
                         {"real_sec", Kind::integer},
                         {"real_nsec", Kind::integer},
                         {"clock_sec", Kind::integer},
                         {"clock_nsec", Kind::integer},
                         {"precision", Kind::integer},
                         {"shm", Kind::string}}};

const Schema versionSchema{"VERSION",
                           {{"class", Kind::string},
                            {"release", Kind::string},
                            {"rev", Kind::string},
                            {"proto_major", Kind::integer},
                            {"proto_minor", Kind::integer},
                            {"remote", Kind::string}}};

// The device key has no slot here, unlike in TPV or SKY, so a WATCH record does not set the
// device. Note that raw is an integer among boolean switches.
const Schema watchSchema{"WATCH",
                         {{"class", Kind::string},
                          {"enable", Kind::boolean},
                          {"json", Kind::boolean},
                          {"nmea", Kind::boolean},
                          {"raw", Kind::integer},
                          {"scaled", Kind::boolean},
                          {"timing", Kind::boolean},
                          {"split24", Kind::boolean},
                          {"pps", Kind::boolean},
                          {"device", Kind::string},
                          {"remote", Kind::string}}};

// Without a default case, compilers can warn when a new Kind has no name here.
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::number:
      return "number";
    case Kind::integer:
      return "integer";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "boolean";
    case Kind::time:
      return "time";
    case Kind::stringOrNumber:
      return "string or number";
    case Kind::records:
      return "array of objects";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Matches the way the records take their keys: exactly first, else ignoring ASCII case.
// One pass, and only names of the key's length are compared.
const Field* findField(const Schema& s, std::string_view key) {
  // Remembers the first match that differs in case, for use if no exact one turns up. The result
  // points into the table's vector, so it stays valid as long as that vector is unchanged.
  const Field* folded = nullptr;
  for (const Field& f : s.fields) {
    // Folding ASCII case never changes a length, so this skips no possible match.
    if (f.name.size() != key.size()) continue;
    if (f.name == key) return &f;
    // The scan goes on after a folded match because an exact one may follow. For key "Lat" in TPV,
    // lat is remembered, lon and alt do not match, and lat is returned at the end.
    if (folded == nullptr && json::keyEqualsFold(key, f.name)) folded = &f;
  }
  return folded;
}

}  // namespace roavik::gpsd::detail
