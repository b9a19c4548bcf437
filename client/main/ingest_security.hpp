// The collector's side of ingest protection, each part off unless set: ROAVIK_INGEST_KEY (ID:HEX)
// appends the authentication record to every batch; ROAVIK_INGEST_TLS=1 sends over TLS 1.3,
// checking the hub's host name and chain (system CAs, or ROAVIK_INGEST_TLS_CA), or only the
// certificate's SHA-256 fingerprint (ROAVIK_INGEST_TLS_PIN); ROAVIK_INGEST_ACK=1 asks the hub to
// acknowledge each batch and counts it delivered only then. No Asio here.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "datapoint/ingest_auth.hpp"

namespace roavik::collector {

struct ingestSecurity {
  std::optional<IngestKey> key;
  bool tls = false;
  std::string caFile;  // empty: the system's CAs
  std::optional<std::array<unsigned char, 32>> pin;
  bool ack = false;  // needs key or tls: the answer must come from the hub
};

/** Reads the settings (each also as NAME_FILE); errors name the setting, never a secret. */
Result<ingestSecurity> ingestSecurityFromEnv();

/** 64 hexadecimal digits, optionally in colon-separated pairs (openssl x509 -fingerprint). */
Result<std::array<unsigned char, 32>> parsePin(std::string_view text);

}  // namespace roavik::collector
