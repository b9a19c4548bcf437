// The authentication record that a collector with a key sends as a second frame after its batch,
// and the hub's check of it. Record bytes: "RVA1", key id length (1 byte, 1-32), key id (ASCII
// letters, digits, '-', '_'), send time (8 bytes, big-endian Unix milliseconds), HMAC-SHA256 tag
// (32 bytes) over "roavik ingest v1", 0x00, key id length, key id, send time and the payload.
// Peers without a key neither send nor read it: a hub without keys reads only the first frame.
// Nothing here touches a socket or a clock; errors never carry key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace roavik {

/** Most bytes the hub reads for the record's frame, after the payload's frame. */
inline constexpr std::size_t MaxAuthFrameBytes = 256;
/** A record whose send time is further than this from the hub's clock is stale. */
inline constexpr std::uint64_t AuthWindowMillis = 5 * 60 * 1000;

/** One shared key: its id and its secret bytes (16 to 64 of them). */
struct IngestKey {
  std::string id;
  std::string secret;
};

/** "ID:HEX": an id of 1 to 32 of [A-Za-z0-9_-], and 32 to 128 hexadecimal digits (even count). */
Result<IngestKey> ParseIngestKey(std::string_view text);

/** A comma-separated list of "ID:HEX" (spaces around entries allowed), ids unique. */
Result<std::vector<IngestKey>> ParseIngestKeys(std::string_view list);

/** The record's bytes (to be framed like a payload) for payload sent at sendMillis. */
std::string MakeAuthRecord(const IngestKey& key, std::uint64_t sendMillis,
                           std::string_view payload);

/** Send times strictly increasing: now, or previous + 1 ms when the clock has not moved on. */
std::uint64_t NextSendMillis(std::uint64_t previous, std::uint64_t now);

/** Why a batch was refused; the texts name no secret. */
enum class AuthRefusal { missing, malformed, unknownKey, badTag, stale, replayed };

/** "missing authentication record", "unknown key id", "bad tag", ... */
std::string_view AuthRefusalText(AuthRefusal r);

struct AuthVerdict {
  std::optional<AuthRefusal> refusal;  // none: the batch may be applied
  std::int64_t skewMillis = 0;         // send time minus the hub's clock, for stale records
  // Set once the tag verified (stale and replayed records included): the key it verified with
  // (owned by the checker), the record's send time and its tag.
  const IngestKey* key = nullptr;
  std::uint64_t sendMillis = 0;
  std::array<unsigned char, 32> tag{};
};

/**
 * The hub's keys and the tags it accepted within the window. check is safe to call from several
 * threads at once. The tag is compared in constant time and checked before the send time, so
 * only a key holder can make a refusal for skew.
 */
class AuthChecker {
 public:
  /** capacity bounds the remembered tags; past it the oldest go and older send times count as
   * replayed. */
  explicit AuthChecker(std::vector<IngestKey> keys, std::size_t capacity = 16384);

  /** record is the second frame's bytes, none when the stream ended after the payload. */
  AuthVerdict check(std::optional<std::string_view> record, std::string_view payload,
                    std::uint64_t nowMillis);

  std::size_t keyCount() const;

  /**
   * Puts keys in place of the current ones for every later check (an empty list leaves no key
   * valid). The tags seen stay seen, and a verdict's key stays valid.
   */
  void replaceKeys(std::vector<IngestKey> keys);

  /**
   * Counts tag (accepted before, at sendMillis) as seen, so that a record kept across a restart
   * is refused as replayed; a tag already outside the window at nowMillis is left out.
   */
  void remember(const std::array<unsigned char, 32>& tag, std::uint64_t sendMillis,
                std::uint64_t nowMillis);

 private:
  using tag = std::array<unsigned char, 32>;
  struct tagHash {
    std::size_t operator()(const tag& t) const;
  };

  // Every key list ever in force, so that no verdict's key pointer dangles; the last is current.
  std::list<std::vector<IngestKey>> keySets_;
  const std::vector<IngestKey>* keys_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<tag, tagHash> seen_;
  std::set<std::pair<std::uint64_t, tag>> byTime_;
  std::uint64_t floor_ = 0;  // send times at or below this may have been forgotten
};

}  // namespace roavik
