/*
 * Defines the rows that describe the collector's environment variables as constant data; nothing
 * here reads or checks a value. Each row gives name, form, accepted values, default, secrecy and
 * help, in that order. The header must stay included: its extern declarations give these const
 * objects external linkage.
 */
#include "client/main/settings.hpp"

namespace roavik::collector::settings {

using enum settingForm;

const setting ingestKey{"ROAVIK_INGEST_KEY",
                        text,
                        "ID:HEX",
                        "",
                        true,
                        "ingest key: every batch then carries an authentication record"};
const setting ingestTLS{
    "ROAVIK_INGEST_TLS",
    flag,
    "0 or 1",
    "0",
    false,
    "1 sends over TLS 1.3, checking the hub's host name and chain against the system's CAs"};
const setting ingestTLSCA{"ROAVIK_INGEST_TLS_CA",
                          path,
                          "PATH",
                          "",
                          false,
                          "PEM file of the CAs to check the hub's chain against instead"};
const setting ingestTLSPin{
    "ROAVIK_INGEST_TLS_PIN",
    text,
    "SHA256",
    "",
    false,
    "the hub certificate's SHA-256 fingerprint, checked instead of the chain"};
const setting ingestAck{
    "ROAVIK_INGEST_ACK",
    flag,
    "0 or 1",
    "0",
    false,
    "1 asks the hub to acknowledge each batch and resends until it does; needs a key or TLS"};
// Inside this namespace the name hides the class roavik::spool.
const setting spool{"ROAVIK_SPOOL", path,
                    "DIR",          "",
                    false,          "directory where batches wait on disk until the hub took them"};
// The range must match the check in parseSpoolMaxMB. The default 64 becomes 64 << 20 = 67108864
// bytes, and spool::open then limits segments to a sixteenth, 4 MiB.
const setting spoolMaxMB{"ROAVIK_SPOOL_MAX_MB",
                         wholeNumber,
                         "1 to 1048576",
                         "64",
                         false,
                         "size of the spool in MiB; the oldest batches go first when full"};
const setting logMode{
    "ROAVIK_LOG", choice, "journal",
    "",           false,  "journal ends position lines with a newline, at most one a minute"};

// A new row needs its address here and a larger size, here and in the header; a size without its
// address leaves a null pointer at the end.
const std::array<const setting*, 8> all = {&ingestKey, &ingestTLS, &ingestTLSCA, &ingestTLSPin,
                                           &ingestAck, &spool,     &spoolMaxMB,  &logMode};

}  // namespace roavik::collector::settings
