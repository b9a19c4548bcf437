/*
 * Turns an Ack into answer bytes and back, and makes and checks the HMAC tag that ties an answer
 * to one request. The tagged EncodeAck runs the untagged one first and signs its output, so both
 * forms share the same leading bytes. DecodeAck checks form only; a caller that relies on a tagged
 * answer must also pass the same payload to AckTagValid, with the request's key and tag.
 */
#include "datapoint/ack.hpp"

#include <openssl/crypto.h>

#include <array>

#include "datapoint/detail/hmac.hpp"

namespace roavik {

namespace {

constexpr std::string_view magic = "RVK1";
constexpr std::string_view label = "roavik ack v1";
// magic, status, hub time, accepted, refused, reason length
constexpr std::size_t headBytes = 4 + 1 + 8 + 4 + 4 + 1;

void appendBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t readBigEndian(std::string_view in) {
  std::uint64_t v = 0;
  // The cast stops a signed char such as 0xF4 from sign-extending and setting all higher bits.
  for (char c : in) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool printable(char c) { return c >= 0x20 && c <= 0x7E; }

// A new AckStatus value must be added here too, or DecodeAck refuses it.
bool knownStatus(unsigned s) { return s == 0 || s == 2 || s == 3 || s == 4 || s == 5; }

std::array<unsigned char, AckTagBytes> ackTag(const IngestKey& key, std::string_view requestTag,
                                              std::string_view body) {
  std::string head(label);
  // Appends one zero byte; the string literal "\0" would append nothing and change the tag.
  head += '\0';
  return detail::hmacSha256(key.secret, {head, requestTag, body});
}

}  // namespace

std::optional<std::string_view> AuthRecordTag(std::string_view record) {
  if (record.size() < AckTagBytes) return std::nullopt;
  return record.substr(record.size() - AckTagBytes);
}

std::string EncodeAck(const Ack& a) {
  std::string out(magic);
  out += static_cast<char>(a.status);
  appendBigEndian(out, a.hubMillis, 8);
  appendBigEndian(out, a.accepted, 4);
  appendBigEndian(out, a.refused, 4);
  const std::string_view reason =
      std::string_view(a.reason).substr(0, std::min(a.reason.size(), MaxAckReasonBytes));
  out += static_cast<char>(reason.size());
  for (char c : reason) out += printable(c) ? c : '?';
  return out;
}

std::string EncodeAck(const Ack& a, const IngestKey& key, std::string_view requestTag) {
  std::string out = EncodeAck(a);
  const auto tag = ackTag(key, requestTag, out);
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

Result<Ack> DecodeAck(std::string_view p) {
  // The size test comes first because the fixed offsets below, up to 21, rely on it.
  if (p.size() < headBytes || p.substr(0, magic.size()) != magic) {
    return Error("not an acknowledgement");
  }
  const auto status = static_cast<unsigned char>(p[4]);
  if (!knownStatus(status))
    return Error("unknown acknowledgement status " + std::to_string(status));
  Ack a;
  a.status = static_cast<AckStatus>(status);
  a.hubMillis = readBigEndian(p.substr(5, 8));
  a.accepted = static_cast<std::uint32_t>(readBigEndian(p.substr(13, 4)));
  a.refused = static_cast<std::uint32_t>(readBigEndian(p.substr(17, 4)));
  const std::size_t reasonBytes = static_cast<unsigned char>(p[21]);
  if (reasonBytes > MaxAckReasonBytes) return Error("acknowledgement reason too long");
  const std::size_t rest = p.size() - headBytes;
  // A 10-byte reason allows exactly 10 or 42 bytes after the head.
  if (rest != reasonBytes && rest != reasonBytes + AckTagBytes) {
    return Error("acknowledgement of the wrong length");
  }
  const std::string_view reason = p.substr(headBytes, reasonBytes);
  for (char c : reason) {
    if (!printable(c)) return Error("acknowledgement reason not printable");
  }
  a.reason = std::string(reason);
  a.tagged = rest == reasonBytes + AckTagBytes;
  return a;
}

bool AckTagValid(std::string_view payload, const IngestKey& key, std::string_view requestTag) {
  if (payload.size() < headBytes + AckTagBytes) return false;
  const std::string_view body = payload.substr(0, payload.size() - AckTagBytes);
  const std::string_view got = payload.substr(payload.size() - AckTagBytes);
  const auto want = ackTag(key, requestTag, body);
  // CRYPTO_memcmp takes the same time wherever the tags differ, so timing doesn't reveal how many
  // bytes matched.
  return CRYPTO_memcmp(want.data(), got.data(), AckTagBytes) == 0;
}

}  // namespace roavik
