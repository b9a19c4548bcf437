/*
 * Exercises key parsing, record building and the checker's verdicts with fixed times passed in as
 * numbers, so no result depends on a real clock. Records come from MakeAuthRecord and go to
 * AuthChecker::check, some with a byte altered on the way; one test compares the bytes with a tag
 * computed elsewhere. A checker keeps the tags it has accepted, so within a test the order of the
 * calls decides what counts as replayed.
 */
#include "datapoint/ingest_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roavik {
namespace {

// At 32 digits this is the shortest key text accepted.
constexpr std::string_view keyHex = "000102030405060708090a0b0c0d0e0f";
constexpr std::uint64_t t0 = 1700000000123;

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // As a signed char, a byte from 0x80 up would give a negative index into digits.
    const auto u = static_cast<unsigned char>(c);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

// ASSERT macros need a function returning void, so a failed parse is recorded by EXPECT and an
// empty key lets the caller go on.
IngestKey testKey(std::string id = "car-1") {
  Result<IngestKey> k = ParseIngestKey(id + ":" + std::string(keyHex));
  EXPECT_TRUE(k.has_value());
  return k ? *k : IngestKey{};
}

TEST(IngestAuthTest, ParseKeyTable) {
  const std::string hex32(32, 'a');
  const std::string hex128(128, 'F');
  struct row {
    std::string text;
    std::string wantError;  // empty: accepted
  };
  // The rows stand on both sides of the bounds: ids of 32 and 33 characters, and keys of 32 and
  // 128 digits against 30, 33 and 130. In the last row the second colon belongs to the key part
  // and makes it 33 characters long, so the length check refuses it before any digit is read.
  const std::vector<row> rows = {
      {"a:" + hex32, ""},
      {"  car_1-B:" + hex128 + " ", ""},
      {std::string(32, 'i') + ":" + hex32, ""},
      {std::string(33, 'i') + ":" + hex32,
       "key id must be 1 to 32 ASCII letters, digits, '-' or '_'"},
      {":" + hex32, "key id must be 1 to 32 ASCII letters, digits, '-' or '_'"},
      {"c.r:" + hex32, "key id must be 1 to 32 ASCII letters, digits, '-' or '_'"},
      {hex32, "want ID:HEX"},
      {"a:" + std::string(30, 'a'), "key must be an even number of 32 to 128 hexadecimal digits"},
      {"a:" + std::string(33, 'a'), "key must be an even number of 32 to 128 hexadecimal digits"},
      {"a:" + std::string(130, 'a'), "key must be an even number of 32 to 128 hexadecimal digits"},
      {"a:" + std::string(31, 'a') + "g", "key must be hexadecimal digits"},
      {"a:" + hex32 + ":", "key must be an even number of 32 to 128 hexadecimal digits"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    Result<IngestKey> k = ParseIngestKey(r.text);
    if (r.wantError.empty()) {
      EXPECT_TRUE(k.has_value()) << k.error().what();
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().what(), r.wantError);
    }
  }
  Result<IngestKey> k = ParseIngestKey("id:" + hex128);
  ASSERT_TRUE(k.has_value());
  // 128 digits make 64 bytes, and the capital F shows that upper case is read as well.
  EXPECT_EQ(k->secret, std::string(64, '\xFF'));
}

TEST(IngestAuthTest, ParseKeyList) {
  const std::string hex(32, '0');
  // The space after the comma is trimmed when the entry is parsed, so the id is "new" without it.
  Result<std::vector<IngestKey>> keys = ParseIngestKeys("old:" + hex + ", new:" + hex);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].id, "new");
  struct row {
    std::string list;
    std::string wantError;
  };
  // Entries are numbered from 1 in the texts. A trailing comma opens an empty second entry, and
  // the empty list is one empty entry.
  const std::vector<row> rows = {
      {"a:" + hex + ",a:" + hex, "key 2: key id used twice"},
      {"a:" + hex + ",", "key 2: want ID:HEX"},
      {"a:" + hex + ",b:" + hex.substr(2),
       "key 2: key must be an even number of 32 to 128 "
       "hexadecimal digits"},
      {"", "key 1: want ID:HEX"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    Result<std::vector<IngestKey>> got = ParseIngestKeys(r.list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.wantError);
    // An error must not repeat key digits. The search uses 30 digits because the short key in the
    // third row has no more than that.
    EXPECT_EQ(got.error().what().find(hex.substr(2)), std::string::npos);
  }
}

// The record is 4 + 1 + 5 + 8 + 32 = 50 bytes, or 100 digits. A layout change made alike in
// building and checking would still pass a round trip but fails here.
TEST(IngestAuthTest, RecordBytesMatchAnIndependentHMAC) {
  // Computed with Python's hmac module over the layout the collector and the hub share.
  EXPECT_EQ(hexOf(MakeAuthRecord(testKey(), t0, "abc")),
            "52564131056361722d310000018bcfe5687b6ab3c8a394f8c48d2ce713509172f18043e06aa0c896"
            "45233e527d377fa1b269");
}

TEST(IngestAuthTest, NextSendMillisIsStrictlyIncreasing) {
  EXPECT_EQ(NextSendMillis(0, t0), t0);
  // A clock that stands still, or in the next line has gone back by 5 ms, still gives a later time
  // than the previous one.
  EXPECT_EQ(NextSendMillis(t0, t0), t0 + 1);
  EXPECT_EQ(NextSendMillis(t0 + 5, t0), t0 + 6);
  EXPECT_EQ(NextSendMillis(t0, t0 + 7), t0 + 7);
}

TEST(IngestAuthTest, CheckTable) {
  const IngestKey key = testKey();
  const std::string payload = "PK payload";
  const std::string good = MakeAuthRecord(key, t0, payload);
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  std::string flippedTime = good;
  // Magic, length byte and the five characters of "car-1" come first, so this is the last byte of
  // the send time. Flipping its low bit moves the time by 1 ms, well within the window, which
  // leaves the tag as the check that must notice.
  flippedTime[4 + 1 + 5 + 7] = static_cast<char>(flippedTime[4 + 1 + 5 + 7] ^ 0x01);
  IngestKey wrongSecret = key;
  // The id stays the same, so the key is found and the refusal comes from the tag.
  wrongSecret.secret[0] = static_cast<char>(wrongSecret.secret[0] ^ 0x01);

  struct row {
    const char* name;
    std::optional<std::string> record;
    std::uint64_t now;
    std::optional<AuthRefusal> want;
  };
  // The rows share one checker and their order matters. "replayed" needs "good" before it, and it
  // has to precede the row whose clock is t0 + 1 + AuthWindowMillis, because that check discards
  // the tag from t0 as expired. Later records use send times of their own, so none is taken for a
  // repeat. The window rows show that exactly 5 minutes passes on either side and one millisecond
  // more does not.
  const std::vector<row> rows = {
      {"good", good, t0, std::nullopt},
      {"replayed", good, t0 + 1000, AuthRefusal::replayed},
      {"5 min early is still in time", MakeAuthRecord(key, t0 + 1, payload),
       t0 + 1 + AuthWindowMillis, std::nullopt},
      {"5 min ahead is still in time", MakeAuthRecord(key, t0 + 2, payload),
       t0 + 2 - AuthWindowMillis, std::nullopt},
      {"one ms past the window", MakeAuthRecord(key, t0 + 3, payload),
       t0 + 3 + AuthWindowMillis + 1, AuthRefusal::stale},
      {"one ms ahead of the window", MakeAuthRecord(key, t0 + 4, payload),
       t0 + 4 - AuthWindowMillis - 1, AuthRefusal::stale},
      {"6 min old", MakeAuthRecord(key, t0 - 360000, payload), t0, AuthRefusal::stale},
      {"missing", std::nullopt, t0, AuthRefusal::missing},
      {"empty", std::string(), t0, AuthRefusal::malformed},
      {"truncated", good.substr(0, good.size() - 1), t0, AuthRefusal::malformed},
      {"one byte more", good + "x", t0, AuthRefusal::malformed},
      {"wrong magic", "RVA2" + good.substr(4), t0, AuthRefusal::malformed},
      {"the payload in place of the record", payload, t0, AuthRefusal::malformed},
      {"unknown key id", MakeAuthRecord(testKey("car-2"), t0 + 5, payload), t0,
       AuthRefusal::unknownKey},
      {"wrong key", MakeAuthRecord(wrongSecret, t0 + 6, payload), t0, AuthRefusal::badTag},
      {"tag differs in one bit", flipped, t0, AuthRefusal::badTag},
      {"send time differs in one bit", flippedTime, t0, AuthRefusal::badTag},
  };
  AuthChecker checker({key});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<std::string_view> record =
        r.record ? std::optional<std::string_view>(*r.record) : std::nullopt;
    const AuthVerdict v = checker.check(record, payload, r.now);
    EXPECT_EQ(v.refusal, r.want);
  }
  // A good record for another payload is a bad tag: the tag covers the payload.
  EXPECT_EQ(checker.check(MakeAuthRecord(key, t0 + 9, payload), "other", t0).refusal,
            AuthRefusal::badTag);
}

TEST(IngestAuthTest, StaleRefusalMeasuresTheSkew) {
  AuthChecker checker({testKey()});
  const AuthVerdict v = checker.check(MakeAuthRecord(testKey(), t0 - 360000, "p"), "p", t0);
  EXPECT_EQ(v.refusal, AuthRefusal::stale);
  // The record is six minutes behind the clock, so the skew is negative although both times are
  // unsigned.
  EXPECT_EQ(v.skewMillis, -360000);
}

TEST(IngestAuthTest, ReplaySetIsBounded) {
  const IngestKey key = testKey();
  // Room for 4 tags and six records: the fifth and the sixth push out t0 and t0 + 1, which leaves
  // floor_ at t0 + 1.
  AuthChecker checker({key}, 4);
  for (std::uint64_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(checker.check(MakeAuthRecord(key, t0 + i, "p"), "p", t0).refusal) << i;
  }
  // The first two were forgotten for room; their send times are refused rather than taken.
  for (std::uint64_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // For i of 0 and 1 the floor refuses the record; for 2 to 5 the tag itself is still
    // remembered.
    EXPECT_EQ(checker.check(MakeAuthRecord(key, t0 + i, "p"), "p", t0).refusal,
              AuthRefusal::replayed);
  }
  // A full set does not block new batches: t0 + 6 is above the floor and unseen, so it is taken
  // and t0 + 2 makes room.
  EXPECT_FALSE(checker.check(MakeAuthRecord(key, t0 + 6, "p"), "p", t0).refusal);
}

TEST(IngestAuthTest, KeysRollOver) {
  const std::string hex(32, '1');
  // Both ids share one secret. The id is part of what the tag covers, so the same time and payload
  // give two different tags, and the second record is not mistaken for a replay of the first.
  Result<std::vector<IngestKey>> keys = ParseIngestKeys("old:" + hex + ",new:" + hex);
  ASSERT_TRUE(keys.has_value());
  AuthChecker checker(*keys);
  EXPECT_FALSE(checker.check(MakeAuthRecord((*keys)[0], t0, "p"), "p", t0).refusal);
  EXPECT_FALSE(checker.check(MakeAuthRecord((*keys)[1], t0, "p"), "p", t0).refusal);
}

}  // namespace
}  // namespace roavik
