// gpsd's JSON reports as the collector's gpsd client delivers them: one record type per class,
// decoded with the JSON types gpsd publishes for each key, so a value of the wrong type is refused.
// Pure functions only: no socket, no Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/main/gpsd_time.hpp"
#include "common/error.hpp"

namespace roavik::gpsd {

/** A key's number as gpsd sent it; none when the report lacked the key (or sent null). */
using Number = std::optional<double>;

struct TPVReport {
  std::string device;
  Number status, mode;
  std::optional<Time> time;  // none: missing or null
  Number ept, lat, lon, alt, epx, epy, epv, track, speed, climb, epd, eps, epc;
};

// The other classes: their keys are checked for type while decoding, but the collector uses
// none of their values, so the records keep only the device.
struct ATTReport {
  std::string device;
};
struct DEVICEReport {
  std::string device;
};
struct DEVICESReport {};
struct ERRORReport {
  std::string message;
};
struct GSTReport {
  std::string device;
};
struct OSCReport {
  std::string device;
};
struct POLLReport {};
struct PPSReport {
  std::string device;
};
struct SKYReport {
  std::string device;
};
struct TOFFReport {
  std::string device;
};
struct VERSIONReport {};
struct WATCHReport {};
/** A line that does not start with "{" (NMEA passthrough and the like), without its line feed. */
struct RawReport {
  std::string line;
};

using Report = std::variant<TPVReport, ATTReport, DEVICEReport, DEVICESReport, ERRORReport,
                            GSTReport, OSCReport, POLLReport, PPSReport, SKYReport, TOFFReport,
                            VERSIONReport, WATCHReport, RawReport>;

/** The record type's name as "not a TPV report: %T" prints it, e.g. "SKYReport". */
std::string_view typeName(const Report& r);

/**
 * The class of a JSON line: the text after the first "class":" (blanks, tabs, carriage returns
 * and line feeds skipped while looking) up to the next double quote; empty when there is none.
 */
std::string classOf(std::string_view line);

/**
 * Decodes one line (without its line feed). A line starting with "{" is decoded with the record
 * of its class; an unknown class fails with "unknown class %q", bad JSON or a value of the wrong
 * type with the reason. Any other line is a RawReport.
 */
Result<Report> decodeLine(std::string_view line);

}  // namespace roavik::gpsd
