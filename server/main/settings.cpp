/*
 * Defines the rows behind the ROAVIK_* environment variables as constant data, plus an array of
 * their addresses for code that walks the whole table. A row holds, in order, the variable's name,
 * its form, the pattern shown for its value, the default, the secrecy flag and a help line.
 * Nothing is parsed here: defaults and limits, numbers included, are plain strings in the row.
 */
#include "server/main/settings.hpp"

namespace roavik::settings {

using enum settingForm;

// A const at namespace scope has internal linkage unless it was declared extern before, so the
// header must stay included for other files to link to these rows.
const setting geocoderURL{"ROAVIK_GEOCODER_URL",
                          text,
                          "URL",
                          "",
                          false,
                          "default of -geocoder, the reverse geocoding endpoint"};
const setting geocoderKey{
    "ROAVIK_GEOCODER_KEY",
    text,
    "KEY",
    "",
    true,
    "bearer key sent to the geocoder; read only when no address file is loaded"};
const setting metrics{"ROAVIK_METRICS",
                      flag,
                      "0 or 1",
                      "0",
                      false,
                      "1 adds the routes /healthz and /metrics (Prometheus text format)"};
// The choice rows give their one word as the pattern and default to empty, which stands for the
// behaviour without it.
const setting osmInput{
    "ROAVIK_OSM_INPUT",
    choice,
    "auto",
    "",
    false,
    "auto lets -import-osm also read .osm.pbf, .osm.bz2 and .osm.gz; unset reads OSM XML only"};
const setting history{
    "ROAVIK_HISTORY", path, "PATH", "", false, "SQLite file that keeps every position received"};
const setting historyDays{"ROAVIK_HISTORY_DAYS",           wholeNumber, "1 to 36500", "30", false,
                          "days a stored position is kept"};
const setting ingestKey{
    "ROAVIK_INGEST_KEY",
    secretList,
    "ID:HEX,...",
    "",
    true,
    "comma-separated ingest keys; every batch must then carry a valid authentication record"};
const setting ingestTLSCert{
    "ROAVIK_INGEST_TLS_CERT",
    path,
    "PATH",
    "",
    false,
    "PEM certificate chain: the ingest port speaks TLS 1.3 only (with ROAVIK_INGEST_TLS_KEY)"};
// Not marked secret, unlike the ingest keys and view tokens: the value is the path of the key
// file, not the key.
const setting ingestTLSKey{
    "ROAVIK_INGEST_TLS_KEY", path, "PATH", "", false, "PEM private key of ROAVIK_INGEST_TLS_CERT"};
const setting viewToken{
    "ROAVIK_VIEW_TOKEN",
    secretList,
    "TOKEN,...",
    "",
    true,
    "comma-separated view tokens of 16 characters or more; every route then needs one"};
const setting trustedProxy{"ROAVIK_TRUSTED_PROXY",
                           text,
                           "ADDRESS",
                           "",
                           false,
                           "IP address of the reverse proxy whose X-Forwarded-Proto is believed"};
const setting logMode{"ROAVIK_LOG", choice, "journal",
                      "",           false,  "journal writes log lines for the systemd journal"};

// Inside this namespace the name hides the function roavik::page(), which then has to be called
// qualified.
const setting page{
    "ROAVIK_PAGE", choice,
    "extended",    "",
    false,         "extended serves the extended page (as history does): units, dark theme, days"};
// pageSettings in routes.hpp carries the same default, as it does for the largest tile zoom;
// change both places together.
const setting vehicleName{"ROAVIK_VEHICLE_NAME",
                          text,
                          "NAME",
                          "Work car",
                          false,
                          "the vehicle's name on the extended page"};
const setting mapAssets{"ROAVIK_MAP_ASSETS",
                        choice,
                        "embedded",
                        "",
                        false,
                        "embedded serves Leaflet from the hub itself (extended page)"};
const setting tileURL{"ROAVIK_TILE_URL",
                      text,
                      "URL",
                      "",
                      false,
                      "street tile template with {z}, {x} and {y} (extended page)"};
const setting tileAttribution{
    "ROAVIK_TILE_ATTRIBUTION", text, "TEXT", "", false, "credit shown for ROAVIK_TILE_URL's tiles"};
const setting tileMaxZoom{"ROAVIK_TILE_MAX_ZOOM",
                          wholeNumber,
                          "0 to 24",
                          "19",
                          false,
                          "largest zoom of ROAVIK_TILE_URL's tiles"};

// Holds addresses, not copies, so an entry cannot differ from its row. The size is written here
// and in the header: one initialiser too many fails to compile, but one too few leaves a null
// pointer at the end.
const std::array<const setting*, 18> all = {
    &geocoderURL, &geocoderKey,   &metrics,      &osmInput,  &history,         &historyDays,
    &ingestKey,   &ingestTLSCert, &ingestTLSKey, &viewToken, &trustedProxy,    &logMode,
    &page,        &vehicleName,   &mapAssets,    &tileURL,   &tileAttribution, &tileMaxZoom};

}  // namespace roavik::settings
