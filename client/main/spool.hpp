// The collector's spool (ROAVIK_SPOOL): every batch handed over is appended to a segment file in
// a directory and kept until it was written to the server, so an outage or a restart loses no
// points. Segments are append-only; each record carries its length and a CRC-32C, so a tail torn
// by a power cut is found and cut off at open. Beside a segment, an append-only ".sent" file
// names the records already delivered, so a restart sends only the rest. A segment is deleted
// only once every record in it was sent. A directory deleted under it is made again from the
// segments it still holds open. Not thread-safe: one task on the collector's event loop uses it,
// through SpoolLink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "datapoint/batch.hpp"

namespace roavik {

/** Default of ROAVIK_SPOOL_MAX_MB. */
inline constexpr std::uint64_t defaultSpoolMaxMB = 64;

/**
 * ROAVIK_SPOOL_MAX_MB in bytes: empty gives the default; otherwise a whole number of megabytes
 * (MiB) from 1 to 1048576. The error reads "invalid ROAVIK_SPOOL_MAX_MB "text": ...".
 */
Result<std::uint64_t> parseSpoolMaxMB(std::string_view text);

/** CRC-32C (Castagnoli) of bytes, as each record carries it. */
std::uint32_t crc32c(std::string_view bytes);

class spool {
 public:
  /** What open found in the directory. */
  struct loadReport {
    std::uint64_t records = 0;  // whole records kept, all waiting to be sent
    std::uint64_t points = 0;
    std::uint64_t cutBytes = 0;  // bytes of torn or damaged tails cut off
    std::uint64_t skipped = 0;   // whole records (CRC good) whose body cannot be points
    std::uint64_t sent = 0;      // records already delivered before, not loaded again
  };

  /** One stored batch. */
  struct entry {
    std::uint64_t id = 0;
    std::vector<DataPoint> points;
  };

  /**
   * Opens (creating it when missing, mode 0700) the spool directory and loads its segments,
   * cutting torn tails. New records go to a fresh segment, created here, so an unwritable
   * directory fails now. maxBytes bounds the segment files together. Refuses a directory that
   * others may write to or that is not this user's, and a segment or sent file that is not a
   * regular file of this user (links are not followed).
   */
  static Result<std::unique_ptr<spool>> open(const std::string& dir, std::uint64_t maxBytes,
                                             loadReport* report = nullptr);
  ~spool();
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  /**
   * Appends a batch, stamping untimed points (Timestamp 0) with nowMillis first, and returns its
   * id. The record counts as handed to the live path until backlog(id). When the spool is full
   * the oldest segments are dropped first; *droppedPoints (when given) counts their points that
   * waited in the backlog (the ones in the live path or in flight are still held by the sender).
   */
  Result<std::uint64_t> append(std::vector<DataPoint>& points, std::uint64_t nowMillis,
                               std::uint64_t* droppedPoints = nullptr);

  /** The live path could not take the record: it waits in the backlog instead. */
  void backlog(std::uint64_t id);

  /**
   * The oldest backlog record, now counted as in flight; none when the backlog is empty. A record
   * that cannot be read back (or fails its CRC now) is dropped: the error names it and its
   * points, and the next call goes on with the next record.
   */
  Result<std::optional<entry>> takeBacklog();

  /**
   * The record was written to the server (or cannot ever be); fully sent segments go, and the
   * record is named in its segment's sent file (on disk with the next sync). Returns the points
   * of a record that had waited in the backlog, 0 otherwise.
   */
  std::uint64_t markSent(std::uint64_t id);

  /**
   * A record taken from the backlog that could not be sent goes back to it, in its place.
   * Returns the points lost instead: those of a record whose segment was dropped meanwhile.
   */
  std::uint64_t returnToBacklog(std::uint64_t id);

  /**
   * Writes out what was appended since the last sync (fsync of files and directory). A spool
   * directory found deleted or replaced is made again first, holding every record not yet sent;
   * *notice (when given) then says so.
   */
  Result<void> sync(std::string* notice = nullptr);

  /** Points waiting in the backlog. */
  std::uint64_t backlogPoints() const;

  /** Points that waited in the backlog and are not sent yet: the backlog and those in flight. */
  std::uint64_t waitingPoints() const;

  /** Bytes of all segment files. */
  std::uint64_t bytes() const;

  struct impl;

 private:
  explicit spool(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace roavik
