#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "datapoint/batch.hpp"

namespace roavik {

namespace {

// A message of this length or more is refused before anything of its body is awaited.
constexpr std::uint64_t maxMessageLength = std::uint64_t{1} << 33;

void appendUnsigned(std::string& out, std::uint64_t v) {
  if (v < 128) {
    out += static_cast<char>(v);
    return;
  }
  int bytes = 0;
  for (std::uint64_t t = v; t != 0; t >>= 8) ++bytes;
  out += static_cast<char>(256 - bytes);  // the count, negated
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::size_t unsignedSize(std::uint64_t v) {
  if (v < 128) return 1;
  std::size_t bytes = 0;
  for (; v != 0; v >>= 8) ++bytes;
  return 1 + bytes;
}

enum class Scan { ok, more, invalid };

// Reads an unsigned integer from s at pos; more means s ends inside it.
Scan scanUnsigned(std::string_view s, std::size_t& pos, std::uint64_t& v) {
  if (pos >= s.size()) return Scan::more;
  auto first = static_cast<unsigned char>(s[pos]);
  if (first < 0x80) {
    v = first;
    ++pos;
    return Scan::ok;
  }
  if (first < 0xF8) return Scan::invalid;  // more than eight value bytes
  std::size_t n = 256u - first;
  if (s.size() - pos - 1 < n) return Scan::more;
  v = 0;
  for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  pos += 1 + n;
  return Scan::ok;
}

}  // namespace

std::string EncodeBatchFrame(std::string_view payload) {
  std::size_t body = 2 + unsignedSize(payload.size()) + payload.size();
  std::string out;
  out.reserve(unsignedSize(body) + body);
  appendUnsigned(out, body);
  out += '\x0A';  // type identifier 5: byte string
  out += '\x00';  // field delta 0: a value at the top level
  appendUnsigned(out, payload.size());
  out += payload;
  return out;
}

Result<void> WriteBatchFrame(ByteSink& sink, std::string_view payload) {
  return sink.write(EncodeBatchFrame(payload));
}

FrameDecoder::State FrameDecoder::fail(std::string reason) {
  error_ = Error(std::move(reason));
  buf_.clear();
  buf_.shrink_to_fit();
  state_ = State::failed;
  return state_;
}

FrameDecoder::State FrameDecoder::feed(std::string_view bytes) {
  if (state_ != State::needMore) return state_;
  if (bytes.size() > room()) bytes = bytes.substr(0, room());  // the limit ends the stream
  fed_ += bytes.size();
  buf_ += bytes;
  return parse();
}

FrameDecoder::State FrameDecoder::finish() {
  if (state_ != State::needMore) return state_;
  if (fed_ == 0) return fail("stream ended before any message");
  if (room() == 0) {
    return fail(fmt::format("stream ended inside a message at the limit of {} bytes", limit_));
  }
  return fail("stream ended inside a message");
}

// buf_ always starts at a message's length prefix: skipped type definitions are erased.
FrameDecoder::State FrameDecoder::parse() {
  std::size_t start = 0;  // the current message; erased in one go, not once per definition
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(start);
    std::size_t pos = 0;
    std::uint64_t length = 0;
    switch (scanUnsigned(rest, pos, length)) {
      case Scan::more:
        buf_.erase(0, start);
        return state_;
      case Scan::invalid:
        return fail("invalid unsigned integer in the message length");
      case Scan::ok:
        break;
    }
    if (length >= maxMessageLength) {
      return fail(fmt::format("message length {} is too large", length));
    }
    if (rest.size() - pos < length) {  // body not complete yet
      buf_.erase(0, start);
      return state_;
    }

    std::string_view body = rest.substr(pos, length);
    std::size_t at = 0;
    std::uint64_t type = 0;
    if (scanUnsigned(body, at, type) != Scan::ok) {
      return fail("invalid type identifier");
    }
    if ((type & 1) != 0) {
      // A type definition (negative identifier): nothing we read depends on it.
      start += pos + length;
      continue;
    }
    if (type != 10) {
      return fail(fmt::format("type identifier {} is not the byte string (5)", type / 2));
    }
    std::uint64_t delta = 0;
    if (scanUnsigned(body, at, delta) != Scan::ok) return fail("invalid field delta");
    if (delta != 0) return fail(fmt::format("field delta {} is not 0", delta));
    std::uint64_t count = 0;
    if (scanUnsigned(body, at, count) != Scan::ok) return fail("invalid byte count");
    if (count > body.size() - at) {
      return fail(fmt::format("byte count {} exceeds the {} bytes left in the message", count,
                              body.size() - at));
    }
    // The payload is moved out in place: no second copy of up to 4 MiB.
    rest_.assign(rest.substr(pos + length));
    buf_.resize(start + pos + at + count);
    buf_.erase(0, start + pos + at);
    payload_ = std::move(buf_);
    buf_ = std::string();
    state_ = State::done;
    return state_;
  }
}

Result<std::string> ReadBatchFrame(ByteSource& source) {
  FrameDecoder decoder;
  std::array<char, 65536> chunk;
  while (decoder.state() == FrameDecoder::State::needMore) {
    if (decoder.room() == 0) {
      decoder.finish();
      break;
    }
    std::size_t want = std::min(chunk.size(), decoder.room());
    auto n = source.read(std::span<char>(chunk.data(), want));
    if (!n) return n.error();
    if (*n == 0) {
      decoder.finish();
      break;
    }
    decoder.feed(std::string_view(chunk.data(), *n));
  }
  if (decoder.state() == FrameDecoder::State::failed) return decoder.error();
  return Result<std::string>(boost::system::in_place_value, decoder.takePayload());
}

}  // namespace roavik
