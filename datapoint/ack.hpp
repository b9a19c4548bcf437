// The acknowledgement a hub sends back on the same connection when, and only when, the
// collector's last frame is the ask ("RVQ1"). Answer payload, framed like a batch: "RVK1",
// status (1 byte), hub time (8 bytes big-endian Unix milliseconds), points accepted (4 bytes BE),
// points refused by the value or time rules (4 bytes BE), reason length (1 byte, at most 200),
// reason (printable ASCII), then a 32-byte HMAC-SHA256 tag or nothing: the length tells which.
// The tag is made with the request's key over "roavik ack v1", 0x00, the request record's tag
// and every answer byte before the tag. Old peers never send the ask and never get a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "datapoint/ingest_auth.hpp"

namespace roavik {

/** The ask frame's payload, sent last on a connection that wants an answer. */
inline constexpr std::string_view AckRequest = "RVQ1";
/** Most bytes a collector reads of an answer, frame included; more is a bad answer. */
inline constexpr std::size_t MaxAckFrameBytes = 512;
/** Longest reason text an answer carries. */
inline constexpr std::size_t MaxAckReasonBytes = 200;
/** Bytes of the request record's tag, and of the answer's. */
inline constexpr std::size_t AckTagBytes = 32;

enum class AckStatus : std::uint8_t {
  stored = 0,       // every point is stored (or was already, under the dedupe key)
  refused = 2,      // the payload is refused for good
  stale = 3,        // the send time is outside the window; hubMillis is the hub's clock
  later = 4,        // not stored now: send again later
  credentials = 5,  // missing record, unknown key id or bad tag; never tagged
};

struct Ack {
  AckStatus status = AckStatus::stored;
  std::uint64_t hubMillis = 0;
  std::uint32_t accepted = 0;
  std::uint32_t refused = 0;
  std::string reason;   // cut to MaxAckReasonBytes; bytes outside printable ASCII become '?'
  bool tagged = false;  // set by DecodeAck: the answer carried a tag (not yet checked)
};

/** The request record's tag (its last 32 bytes); none when record is too short to hold one. */
std::optional<std::string_view> AuthRecordTag(std::string_view record);

/** The answer's payload, untagged. */
std::string EncodeAck(const Ack& a);

/** The answer's payload, tagged with key for the request whose record tag is requestTag. */
std::string EncodeAck(const Ack& a, const IngestKey& key, std::string_view requestTag);

/**
 * Reads an answer payload: "RVK1", a known status, a reason within bounds of printable ASCII, and
 * either no tag or exactly one. The tag is not checked here (see AckTagValid).
 */
Result<Ack> DecodeAck(std::string_view payload);

/** Whether payload ends in the tag that key makes for the request tag requestTag. */
bool AckTagValid(std::string_view payload, const IngestKey& key, std::string_view requestTag);

}  // namespace roavik
