/*
 * Pins down the wire form of an acknowledgement and the tag that ties it to one key and one
 * request. Most tests build an Ack, pass it through EncodeAck and hand the bytes to DecodeAck or
 * AckTagValid; the last two turn to the request record, whose own tag AuthChecker reports and
 * later recognises as a replay. The tests share testKey and no other state, and times are passed
 * in as plain numbers, so no clock is involved.
 */
#include "datapoint/ack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roavik {
namespace {

IngestKey testKey() {
  // EXPECT is used because gtest's ASSERT macros need a void function; should parsing fail, the
  // test is marked failed and goes on with an empty key.
  Result<IngestKey> k = ParseIngestKey("car-1:000102030405060708090a0b0c0d0e0f");
  EXPECT_TRUE(k.has_value());
  return k ? *k : IngestKey{};
}

TEST(AckTest, LayoutIsByteExact) {
  Ack a;
  a.status = AckStatus::stale;
  a.hubMillis = 0x0102030405060708;
  a.accepted = 0x0A0B0C0D;
  a.refused = 7;
  a.reason = "ok";
  // The 24 bytes are 4 of magic, 1 of status, 8 of time, 4 accepted, 4 refused, 1 for the reason's
  // length and 2 of reason, with integers big-endian. The length is passed explicitly because the
  // literal holds NUL bytes.
  const std::string want(
      "RVK1\x03\x01\x02\x03\x04\x05\x06\x07\x08\x0A\x0B\x0C\x0D\x00\x00\x00\x07\x02ok", 24);
  EXPECT_EQ(EncodeAck(a), want);
  const std::string tagged = EncodeAck(a, testKey(), std::string(32, 'T'));
  ASSERT_EQ(tagged.size(), want.size() + AckTagBytes);
  EXPECT_EQ(tagged.substr(0, want.size()), want);
}

TEST(AckTest, RoundTripAndTag) {
  const IngestKey key = testKey();
  const std::string requestTag(32, '\x5A');
  for (AckStatus s : {AckStatus::stored, AckStatus::refused, AckStatus::stale, AckStatus::later,
                      AckStatus::credentials}) {
    SCOPED_TRACE(static_cast<int>(s));
    Ack a;
    a.status = s;
    a.hubMillis = 1700000000123;
    a.accepted = 25;
    a.refused = 1;
    a.reason = "history: disk full";
    for (bool tagged : {false, true}) {
      const std::string p = tagged ? EncodeAck(a, key, requestTag) : EncodeAck(a);
      Result<Ack> back = DecodeAck(p);
      ASSERT_TRUE(back.has_value()) << back.error().what();
      EXPECT_EQ(back->status, s);
      EXPECT_EQ(back->hubMillis, a.hubMillis);
      EXPECT_EQ(back->accepted, 25u);
      EXPECT_EQ(back->refused, 1u);
      EXPECT_EQ(back->reason, a.reason);
      EXPECT_EQ(back->tagged, tagged);
      EXPECT_EQ(AckTagValid(p, key, requestTag), tagged);
    }
  }
}

TEST(AckTest, TagBindsKeyRequestAndEveryByte) {
  const IngestKey key = testKey();
  IngestKey other = key;
  other.secret[0] ^= 1;
  const std::string requestTag(32, 'R');
  Ack a;
  a.reason = "x";
  const std::string p = EncodeAck(a, key, requestTag);
  EXPECT_TRUE(AckTagValid(p, key, requestTag));
  EXPECT_FALSE(AckTagValid(p, other, requestTag));
  EXPECT_FALSE(AckTagValid(p, key, std::string(32, 'S')));
  // The loop runs over the tag as well as the body, so a single flipped bit in either must break
  // the match.
  for (std::size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    std::string changed = p;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(AckTagValid(changed, key, requestTag));
  }
}

TEST(AckTest, ReasonIsBoundedAndPrintable) {
  Ack a;
  a.reason = std::string(300, 'r');
  // DecodeAck refuses unprintable reasons, so the encoder has to replace the newline for the
  // message to be readable at all.
  a.reason[0] = '\n';
  Result<Ack> back = DecodeAck(EncodeAck(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->reason.size(), MaxAckReasonBytes);
  EXPECT_EQ(back->reason[0], '?');
}

TEST(AckTest, DecodeRefusesMalformed) {
  const std::string good = EncodeAck(Ack{});
  struct row {
    std::string payload;
    std::string want;
  };
  std::string badStatus = good;
  badStatus[4] = 1;
  std::string longReason = good;
  // Offset 21 is the reason's length, after 4 + 1 + 8 + 4 + 4 bytes. No 201 bytes follow, yet the
  // expected error is the limit and not the length, which fixes the order of the two checks.
  longReason[21] = static_cast<char>(201);
  std::string unprintable = EncodeAck(Ack{AckStatus::stored, 0, 0, 0, "a", false});
  unprintable.back() = '\x7F';
  const std::vector<row> rows = {
      {"", "not an acknowledgement"},
      {good.substr(0, good.size() - 1), "not an acknowledgement"},
      {"RVA1" + good.substr(4), "not an acknowledgement"},
      {badStatus, "unknown acknowledgement status 1"},
      {longReason, "acknowledgement reason too long"},
      {good + "x", "acknowledgement of the wrong length"},
      {good + std::string(31, 't'), "acknowledgement of the wrong length"},
      {unprintable, "acknowledgement reason not printable"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    Result<Ack> got = DecodeAck(r.payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.want);
  }
  // Decoding accepts 32 extra bytes as a tag without verifying them; that takes the key and
  // request tag, through AckTagValid.
  EXPECT_TRUE(DecodeAck(good + std::string(32, 't')).has_value());
}

TEST(AckTest, RecordTagIsTheRecordsLastBytes) {
  const IngestKey key = testKey();
  const std::string record = MakeAuthRecord(key, 1700000000000, "payload");
  ASSERT_TRUE(AuthRecordTag(record).has_value());
  EXPECT_EQ(*AuthRecordTag(record), std::string_view(record).substr(record.size() - 32));
  EXPECT_FALSE(AuthRecordTag("short").has_value());

  AuthChecker checker({key});
  const AuthVerdict v = checker.check(record, "payload", 1700000000000);
  ASSERT_FALSE(v.refusal.has_value());
  ASSERT_NE(v.key, nullptr);
  EXPECT_EQ(v.key->id, "car-1");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(v.tag.data()), 32),
            *AuthRecordTag(record));
}

TEST(AckTest, RememberedTagsAreReplays) {
  const IngestKey key = testKey();
  const std::string record = MakeAuthRecord(key, 1700000000000, "payload");
  AuthChecker first({key});
  const AuthVerdict v = first.check(record, "payload", 1700000000000);
  ASSERT_FALSE(v.refusal.has_value());
  // A restarted hub that loaded the tag refuses the same record.
  AuthChecker second({key});
  second.remember(v.tag, v.sendMillis, 1700000001000);
  const AuthVerdict again = second.check(record, "payload", 1700000001000);
  ASSERT_TRUE(again.refusal.has_value());
  EXPECT_EQ(*again.refusal, AuthRefusal::replayed);
  // One already outside the window is not kept.
  AuthChecker third({key});
  // The time given is one millisecond past the window. Had the tag been kept, the check below,
  // made at an earlier time, would report a replay.
  third.remember(v.tag, v.sendMillis, 1700000000000 + AuthWindowMillis + 1);
  EXPECT_EQ(third.check(record, "payload", 1700000000000 + 1000).refusal, std::nullopt);
}

}  // namespace
}  // namespace roavik
