/*
 * Checks which combinations of ingest variables are accepted and the exact error text for those
 * refused. Each row starts from a cleared environment, sets its own variables and calls
 * ingestSecurityFromEnv once. The pin's byte values are checked separately at the end through
 * parsePin.
 */
#include "client/main/ingest_security.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace roavik::collector {
namespace {

// Forty digits lie within the accepted 32 to 128, and cutting off ten leaves 30, just too short
// for the row that needs a bad key.
const std::string secretHex(40, 'b');

TEST(IngestSecurityTest, Table) {
  // The last byte differs from the others and mixes a digit with an upper-case letter, so the
  // final checks notice reversed bytes, swapped halves or a missing case rule.
  const std::string pinHex = std::string(62, 'a') + "0F";
  std::string pinColons;
  for (std::size_t i = 0; i < pinHex.size(); i += 2) {
    pinColons += (i ? ":" : "") + pinHex.substr(i, 2);
  }
  struct row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string wantError;  // empty: accepted
    // These three are compared only for accepted rows; a row with wantError can leave them at
    // false.
    bool key = false;
    bool tls = false;
    bool ack = false;
  };
  const std::vector<row> rows = {
      {"nothing", {}, ""},
      {"key", {{"ROAVIK_INGEST_KEY", "car-1:" + secretHex}}, "", true},
      {"TLS", {{"ROAVIK_INGEST_TLS", "1"}}, "", false, true},
      {"TLS off", {{"ROAVIK_INGEST_TLS", "0"}}, ""},
      {"TLS with CA and pin",
       {{"ROAVIK_INGEST_TLS", "1"},
        {"ROAVIK_INGEST_TLS_CA", "/ca.pem"},
        {"ROAVIK_INGEST_TLS_PIN", pinColons}},
       "",
       false,
       true},
      {"key too short",
       {{"ROAVIK_INGEST_KEY", "car-1:" + secretHex.substr(10)}},
       "ROAVIK_INGEST_KEY: key must be an even number of 32 to 128 hexadecimal digits"},
      {"a list is the hub's",
       {{"ROAVIK_INGEST_KEY", "a:" + secretHex + ",b:" + secretHex}},
       "ROAVIK_INGEST_KEY: key must be an even number of 32 to 128 hexadecimal digits"},
      {"TLS yes", {{"ROAVIK_INGEST_TLS", "yes"}}, "ROAVIK_INGEST_TLS: want 1 (on) or 0 (off)"},
      {"pin without TLS",
       {{"ROAVIK_INGEST_TLS_PIN", pinHex}},
       "ROAVIK_INGEST_TLS_PIN is set but ROAVIK_INGEST_TLS is not 1"},
      {"short pin",
       {{"ROAVIK_INGEST_TLS", "1"}, {"ROAVIK_INGEST_TLS_PIN", pinHex.substr(2)}},
       "ROAVIK_INGEST_TLS_PIN: want the 64 hexadecimal digits of a SHA-256 fingerprint"},
      {"ack with a key",
       {{"ROAVIK_INGEST_KEY", "car-1:" + secretHex}, {"ROAVIK_INGEST_ACK", "1"}},
       "",
       true,
       false,
       true},
      {"ack over TLS",
       {{"ROAVIK_INGEST_TLS", "1"}, {"ROAVIK_INGEST_ACK", "1"}},
       "",
       false,
       true,
       true},
      {"ack off", {{"ROAVIK_INGEST_ACK", "0"}}, ""},
      {"ack alone",
       {{"ROAVIK_INGEST_ACK", "1"}},
       "ROAVIK_INGEST_ACK=1 needs ROAVIK_INGEST_KEY or ROAVIK_INGEST_TLS: without them nothing "
       "proves who answered"},
      {"ack with TLS off",
       {{"ROAVIK_INGEST_TLS", "0"}, {"ROAVIK_INGEST_ACK", "1"}},
       "ROAVIK_INGEST_ACK=1 needs ROAVIK_INGEST_KEY or ROAVIK_INGEST_TLS: without them nothing "
       "proves who answered"},
      {"ack yes",
       {{"ROAVIK_INGEST_KEY", "car-1:" + secretHex}, {"ROAVIK_INGEST_ACK", "yes"}},
       "ROAVIK_INGEST_ACK: want 1 (on) or 0 (off)"},
      {"ack with a space",
       {{"ROAVIK_INGEST_KEY", "car-1:" + secretHex}, {"ROAVIK_INGEST_ACK", "1 "}},
       "ROAVIK_INGEST_ACK: want 1 (on) or 0 (off)"},
  };
  // A variable used by a new row belongs in this list too, or its value stays set for the rows
  // after it. The _FILE forms are here because a setting can also be read from a file, and one
  // inherited from the shell could change a result.
  const char* names[] = {"ROAVIK_INGEST_KEY",     "ROAVIK_INGEST_KEY_FILE", "ROAVIK_INGEST_TLS",
                         "ROAVIK_INGEST_TLS_CA",  "ROAVIK_INGEST_TLS_PIN",  "ROAVIK_INGEST_ACK",
                         "ROAVIK_INGEST_ACK_FILE"};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : r.env) ::setenv(n, v.c_str(), 1);
    Result<ingestSecurity> got = ingestSecurityFromEnv();
    if (!r.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.wantError);
      // The error must not repeat the key. The needle is the 30-digit tail, so it matches both the
      // full secret and the shortened one; searching for all 40 digits would miss a leak in the
      // "key too short" row.
      EXPECT_EQ(got.error().what().find(secretHex.substr(10)), std::string::npos);
      continue;
    }
    // ASSERT, not EXPECT: the lines below read the value, which exists only on success.
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->key.has_value(), r.key);
    EXPECT_EQ(got->tls, r.tls);
    EXPECT_EQ(got->ack, r.ack);
  }
  // The environment belongs to the whole process, so the last row's settings would otherwise reach
  // tests that run later.
  for (const char* n : names) ::unsetenv(n);
  Result<std::array<unsigned char, 32>> pin = parsePin(pinColons);
  ASSERT_TRUE(pin.has_value());
  // Index 31 holds the last pair of the text, "0F", and index 0 the first, "aa": the bytes keep
  // the order in which they are written.
  EXPECT_EQ((*pin)[31], 0x0F);
  EXPECT_EQ((*pin)[0], 0xAA);
}

}  // namespace
}  // namespace roavik::collector
