/*
 * Builds the ingest settings from the environment and stops at the first one that is unreadable,
 * malformed or in conflict with another. The order matters: the key and the TLS flag are stored
 * before the checks on the CA file, pin and acknowledgement that depend on them.
 */
#include "client/main/ingest_security.hpp"

#include "client/main/settings.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"

namespace roavik::collector {

Result<std::array<unsigned char, 32>> parsePin(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Colons are dropped wherever they stand, so only the count of the remaining digits matters.
    if (c != ':') digits += c;
  }
  std::array<unsigned char, 32> pin{};
  if (digits.size() != 64) return Error("want the 64 hexadecimal digits of a SHA-256 fingerprint");
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const int hi = text::hexValue(digits[2 * i]);
    const int lo = text::hexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("want the 64 hexadecimal digits of a SHA-256 fingerprint");
    // The first digit of a pair is the high half: "0F" gives 0 * 16 + 15 = 15.
    pin[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return pin;
}

Result<ingestSecurity> ingestSecurityFromEnv() {
  ingestSecurity s;
  Result<std::optional<std::string>> key = readSetting(settings::ingestKey);
  if (!key) return key.error();
  if (*key) {
    Result<IngestKey> parsed = ParseIngestKey(**key);
    if (!parsed) return wrap("ROAVIK_INGEST_KEY", parsed.error());
    s.key = std::move(*parsed);
  }
  Result<bool> tls = readFlag(settings::ingestTLS);
  if (!tls) return tls.error();
  s.tls = *tls;
  Result<std::optional<std::string>> ca = readSetting(settings::ingestTLSCA);
  if (!ca) return ca.error();
  Result<std::optional<std::string>> pin = readSetting(settings::ingestTLSPin);
  if (!pin) return pin.error();
  // A CA file or pin without TLS would have no effect, so it is refused instead of silently
  // ignored. When both are set, the message names the CA.
  if ((*ca || *pin) && !s.tls) {
    return Error(std::string(*ca ? "ROAVIK_INGEST_TLS_CA" : "ROAVIK_INGEST_TLS_PIN") +
                 " is set but ROAVIK_INGEST_TLS is not 1");
  }
  s.caFile = ca->value_or("");
  if (*pin) {
    Result<std::array<unsigned char, 32>> parsed = parsePin(**pin);
    if (!parsed) return wrap("ROAVIK_INGEST_TLS_PIN", parsed.error());
    s.pin = *parsed;
  }
  Result<bool> ack = readFlag(settings::ingestAck);
  if (!ack) return ack.error();
  if (*ack && !s.key && !s.tls) {
    return Error(
        "ROAVIK_INGEST_ACK=1 needs ROAVIK_INGEST_KEY or ROAVIK_INGEST_TLS: without them nothing "
        "proves who answered");
  }
  s.ack = *ack;
  return s;
}

}  // namespace roavik::collector
