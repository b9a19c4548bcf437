// The position record shared by roavik and roavik-hub, its batch payload (a one-entry ZIP
// archive of a JSON array) and the frame that carries one payload on a TCP connection.
// Every function here is pure; readers take their bytes from a ByteSource, so no socket is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace roavik {

/** One position report. Speed is absent when no valid speed is known (not the same as 0). */
struct DataPoint {
  std::optional<double> Speed;  // m/s
  std::uint64_t Timestamp = 0;  // Unix milliseconds; 0 when gpsd gave no time
  double Lat = 0;               // degrees north
  double LatErr = 0;            // metres (gpsd epy)
  double Long = 0;              // degrees east
  double LongErr = 0;           // metres (gpsd epx)
  double Alt = 0;               // metres
  double AltErr = 0;            // metres (gpsd epv)
};

/** Field-by-field equality of the bits: -0 differs from 0, NaN equals the same NaN. */
bool sameBits(const DataPoint& a, const DataPoint& b);

inline constexpr std::size_t MaxBatchBytes = 4194304;       // largest payload
inline constexpr std::size_t MaxBatchJSONBytes = 16777216;  // largest JSON text of a batch
inline constexpr std::size_t MaxBatchFrameBytes = 4195328;  // most bytes read from one connection
/** A list longer than this is refused while decoding, before it grows (memory bound). */
inline constexpr std::size_t MaxBatchPoints = 200000;

// ---- JSON form ---------------------------------------------------------------------------

/** Appends one record as a compact JSON object; fails (appending nothing) on NaN or infinity. */
Result<void> AppendPointJSON(std::string& out, const DataPoint& p);

/** The list as a compact JSON array. */
Result<std::string> EncodePoints(std::span<const DataPoint> points);

/** Reads a JSON array of records (or null). Any fault fails the whole read. */
Result<std::vector<DataPoint>> DecodePoints(std::string_view json);

// ---- Batch payload -------------------------------------------------------------------------

Result<std::string> ZipBatch(std::span<const DataPoint> points);
Result<std::vector<DataPoint>> UnzipBatch(std::string_view payload);

// ---- Framing ---------------------------------------------------------------------------------

/** A blocking source of bytes: read returns the count read, 0 at the end of the stream. */
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

/** A blocking sink: write must take all of the bytes or fail. */
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

/** The whole frame of one payload: length prefix, type 5, field delta 0, count, bytes. */
std::string EncodeBatchFrame(std::string_view payload);

/** Writes the frame of payload in a single write. */
Result<void> WriteBatchFrame(ByteSink& sink, std::string_view payload);

/** Reads one framed payload, taking at most MaxBatchFrameBytes from source. */
Result<std::string> ReadBatchFrame(ByteSource& source);

/**
 * Incremental form of ReadBatchFrame for callers that read asynchronously: feed it what arrives
 * and it says whether the payload is complete. ReadBatchFrame is a loop around it.
 */
class FrameDecoder {
 public:
  enum class State { needMore, done, failed };

  /** limit: the most bytes taken from the stream, length prefix included. */
  explicit FrameDecoder(std::size_t limit = MaxBatchFrameBytes) : limit_(limit) {}

  /** How many more bytes may be fed before the byte limit is reached. */
  std::size_t room() const { return limit_ - fed_; }

  /** Feeds the next bytes of the stream (at most room() of them). */
  State feed(std::string_view bytes);
  /** The stream ended (or reached the limit): fails unless the payload is already complete. */
  State finish();

  State state() const { return state_; }
  /** The payload, once state() is done. */
  std::string takePayload() { return std::move(payload_); }
  /** The reason, once state() is failed. */
  const Error& error() const { return error_; }
  /** Bytes fed after the value message, once state() is done (the start of a next frame). */
  std::string takeRest() { return std::move(rest_); }

 private:
  State parse();
  State fail(std::string reason);

  State state_ = State::needMore;
  std::size_t limit_;
  std::size_t fed_ = 0;
  std::string buf_;  // bytes of the current message not yet consumed
  std::string payload_;
  std::string rest_;
  Error error_;
};

}  // namespace roavik
