/*
 * Reads shared keys from text, builds the record that authenticates a batch, and checks such a
 * record against the payload. MakeAuthRecord and AuthChecker::check both get the tag from
 * computeTag, so sender and receiver agree on what it covers. check parses the record, finds the
 * key by id, verifies the tag, then the send time, and last looks for a replay. seen_ and byTime_
 * hold the same tags, one for lookup and one in order of age, so they must change together under
 * mu_; floor_ stands in for tags dropped for lack of room.
 */
#include "datapoint/ingest_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "datapoint/detail/hmac.hpp"

namespace roavik {

namespace {

constexpr std::string_view magic = "RVA1";
// Goes into the tag but not into the record, so both sides must have the same text or every tag
// fails.
constexpr std::string_view label = "roavik ingest v1";
constexpr std::size_t maxIdBytes = 32;
constexpr std::size_t tagBytes = 32;

// The ranges are spelled out so that the locale has no say in which characters pass.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The upper bound also keeps the length within the one byte that the record and the tag input give
// it.
bool validId(std::string_view id) {
  return !id.empty() && id.size() <= maxIdBytes && std::all_of(id.begin(), id.end(), idChar);
}

// High byte first and always eight bytes, so 1 becomes seven zero bytes and 0x01; parseRecord
// shifts them back in the same order.
void appendBigEndian(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The tag over label, 0x00, id length, id, send time and payload.
std::array<unsigned char, tagBytes> computeTag(const IngestKey& key, std::uint64_t sendMillis,
                                               std::string_view payload) {
  std::string head(label);
  head += '\0';
  // With the id's length in front and the time at a fixed width, bytes cannot move from one field
  // to the next and still give the same input.
  head += static_cast<char>(key.id.size());
  head += key.id;
  appendBigEndian(head, sendMillis);
  return detail::hmacSha256(key.secret, {head, payload});
}

// The views point into the record passed to parseRecord and are valid only as long as its bytes
// are.
struct parsedRecord {
  std::string_view id;
  std::uint64_t sendMillis = 0;
  std::string_view tag;
};

std::optional<parsedRecord> parseRecord(std::string_view r) {
  if (r.size() < magic.size() + 1 || r.substr(0, magic.size()) != magic) return std::nullopt;
  // Without the cast a length byte of 0x80 or more could turn negative and become a huge size.
  const std::size_t idLength = static_cast<unsigned char>(r[magic.size()]);
  // The size must match exactly: an id of five bytes needs 4 + 1 + 5 + 8 + 32 = 50. This also
  // keeps the substr calls below in range and makes the tag exactly tagBytes long.
  if (r.size() != magic.size() + 1 + idLength + 8 + tagBytes) return std::nullopt;
  parsedRecord p;
  p.id = r.substr(magic.size() + 1, idLength);
  if (!validId(p.id)) return std::nullopt;
  const std::string_view time = r.substr(magic.size() + 1 + idLength, 8);
  for (char c : time) p.sendMillis = (p.sendMillis << 8) | static_cast<unsigned char>(c);
  p.tag = r.substr(magic.size() + 1 + idLength + 8);
  return p;
}

}  // namespace

Result<IngestKey> ParseIngestKey(std::string_view keyText) {
  keyText = text::trimSpace(keyText);
  // The first colon splits the text; a second one lands in the digits and is refused there.
  const std::size_t colon = keyText.find(':');
  if (colon == std::string_view::npos) return Error("want ID:HEX");
  const std::string_view id = keyText.substr(0, colon);
  const std::string_view hex = keyText.substr(colon + 1);
  if (!validId(id)) {
    return Error("key id must be 1 to 32 ASCII letters, digits, '-' or '_'");
  }
  if (hex.size() < 32 || hex.size() > 128 || hex.size() % 2 != 0) {
    return Error("key must be an even number of 32 to 128 hexadecimal digits");
  }
  IngestKey key;
  key.id = std::string(id);
  key.secret.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::hexValue(hex[i]);
    const int lo = text::hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("key must be hexadecimal digits");
    key.secret += static_cast<char>(hi * 16 + lo);
  }
  return key;
}

Result<std::vector<IngestKey>> ParseIngestKeys(std::string_view list) {
  std::vector<IngestKey> keys;
  std::size_t at = 0;
  // The body runs at least once, and a comma at the end starts one more entry. An empty list and a
  // trailing comma therefore fail with "want ID:HEX", and a successful result holds at least one
  // key.
  for (int n = 1;; ++n) {
    const std::size_t comma = list.find(',', at);
    const std::string_view entry =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    Result<IngestKey> key = ParseIngestKey(entry);
    if (!key) return wrap("key " + std::to_string(n), key.error());
    // check takes the first key whose id matches, so a second key under the same id could never be
    // used.
    for (const IngestKey& k : keys) {
      if (k.id == key->id) return Error("key " + std::to_string(n) + ": key id used twice");
    }
    keys.push_back(std::move(*key));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return keys;
}

std::string MakeAuthRecord(const IngestKey& key, std::uint64_t sendMillis,
                           std::string_view payload) {
  std::string out(magic);
  out += static_cast<char>(key.id.size());
  out += key.id;
  appendBigEndian(out, sendMillis);
  const auto t = computeTag(key, sendMillis, payload);
  out.append(reinterpret_cast<const char*>(t.data()), t.size());
  return out;
}

// The send time is part of the tag. Without the step, the same payload sent twice in one
// millisecond would carry the same tag and be refused as replayed. With previous 1000 and a clock
// set back to 990 the result is 1001.
std::uint64_t NextSendMillis(std::uint64_t previous, std::uint64_t now) {
  return now > previous ? now : previous + 1;
}

std::string_view AuthRefusalText(AuthRefusal r) {
  switch (r) {
    case AuthRefusal::missing:
      return "missing authentication record";
    case AuthRefusal::malformed:
      return "malformed authentication record";
    case AuthRefusal::unknownKey:
      return "unknown key id";
    case AuthRefusal::badTag:
      return "bad tag";
    case AuthRefusal::stale:
      return "stale send time";
    case AuthRefusal::replayed:
      return "replayed batch";
  }
  return "refused";
}

std::size_t AuthChecker::tagHash::operator()(const tag& t) const {
  // The tags are HMAC outputs: any eight of their bytes are already a good hash.
  std::size_t h = 0;
  // memcpy is used because the array need not be aligned for a size_t.
  std::memcpy(&h, t.data(), sizeof h);
  return h;
}

// A capacity of 0 is raised to 1, so the set can hold at least the latest tag.
AuthChecker::AuthChecker(std::vector<IngestKey> keys, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
  keySets_.push_back(std::move(keys));
  keys_ = &keySets_.back();
}

std::size_t AuthChecker::keyCount() const {
  const std::lock_guard lock(mu_);
  return keys_->size();
}

// A check on another thread may still be reading the former list. Appending to a std::list does
// not move its elements, so that list and the key pointers into it stay valid.
void AuthChecker::replaceKeys(std::vector<IngestKey> keys) {
  const std::lock_guard lock(mu_);
  keySets_.push_back(std::move(keys));
  keys_ = &keySets_.back();
}

AuthVerdict AuthChecker::check(std::optional<std::string_view> record, std::string_view payload,
                               std::uint64_t nowMillis) {
  AuthVerdict v;
  if (!record) {
    v.refusal = AuthRefusal::missing;
    return v;
  }
  const std::optional<parsedRecord> r = parseRecord(*record);
  if (!r) {
    v.refusal = AuthRefusal::malformed;
    return v;
  }
  // The lock is held just long enough to copy the pointer; the HMAC over the payload then runs
  // without blocking other checks.
  const std::vector<IngestKey>* keys = nullptr;
  {
    const std::lock_guard lock(mu_);
    keys = keys_;
  }
  const auto key =
      std::find_if(keys->begin(), keys->end(), [&](const IngestKey& k) { return k.id == r->id; });
  if (key == keys->end()) {
    v.refusal = AuthRefusal::unknownKey;
    return v;
  }
  const tag want = computeTag(*key, r->sendMillis, payload);
  if (CRYPTO_memcmp(want.data(), r->tag.data(), tagBytes) != 0) {
    v.refusal = AuthRefusal::badTag;
    return v;
  }
  v.key = &*key;
  v.sendMillis = r->sendMillis;
  v.tag = want;
  // Unsigned difference read as signed: times far apart on either side come out large.
  v.skewMillis = static_cast<std::int64_t>(r->sendMillis - nowMillis);
  // Both bounds are inclusive: a difference of exactly 300000 ms passes. A stale record returns
  // before the replay set is touched, so it is not remembered.
  if (r->sendMillis > nowMillis + AuthWindowMillis ||
      nowMillis > r->sendMillis + AuthWindowMillis) {
    v.refusal = AuthRefusal::stale;
    return v;
  }

  // One lock spans lookup and insert, so two threads with the same record cannot both find it new.
  const std::lock_guard lock(mu_);
  // Tags older than the window can go: their records are refused as stale from now on.
  while (!byTime_.empty() && byTime_.begin()->first + AuthWindowMillis < nowMillis) {
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  // Equality counts as replayed because a dropped tag may have had exactly this send time.
  if (r->sendMillis <= floor_ || seen_.count(want) != 0) {
    v.refusal = AuthRefusal::replayed;
    return v;
  }
  seen_.insert(want);
  // Time comes first in the pair, so begin() is the oldest; the tag keeps records with equal times
  // apart.
  byTime_.emplace(r->sendMillis, want);
  // With capacity 4 and times 1 to 5, the fifth insert drops time 1 and sets floor_ to 1. If the
  // new record is itself the oldest, it is the one dropped, and floor_ then refuses its repeat.
  if (byTime_.size() > capacity_) {
    floor_ = std::max(floor_, byTime_.begin()->first);
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  return v;
}

void AuthChecker::remember(const std::array<unsigned char, 32>& t, std::uint64_t sendMillis,
                           std::uint64_t nowMillis) {
  if (nowMillis > sendMillis + AuthWindowMillis) return;  // refused as stale anyway
  const std::lock_guard lock(mu_);
  // A tag already stored has its entry in byTime_ too, so there is nothing to add.
  if (!seen_.insert(t).second) return;
  byTime_.emplace(sendMillis, t);
  if (byTime_.size() > capacity_) {
    // sendMillis was not compared with floor_ on this path and may lie below it; max keeps the
    // floor from falling.
    floor_ = std::max(floor_, byTime_.begin()->first);
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

}  // namespace roavik
