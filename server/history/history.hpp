// The hub's stored history: every point that passed the tracker's value rules, kept in an SQLite
// file. Writes go through one writer thread fed by a bounded queue, so ingest never waits on the
// disk unless that queue is full; reads use a connection of their own and never block the writer
// (WAL). A point is stored once per (effective time, Lat, Long). A failed write is retried with
// back-off and never dropped; batches are committed in the order they were queued.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "datapoint/batch.hpp"

namespace roavik::history {

/** One stored point. Times are nanoseconds since the Unix epoch. */
struct record {
  DataPoint point;            // the fields as sent (NaN error and altitude fields read as NaN)
  std::int64_t fixNanos = 0;  // its own Timestamp, or the receive time for an untimed point
  std::int64_t receivedNanos = 0;
  bool published = false;  // it became the tracker's latest position
};

/** Where a page of a range answer ended: the key of its last point. */
struct cursor {
  std::int64_t fixNanos = 0;
  double lat = 0;
  double lon = 0;
};

/** Text form of a cursor for a query string (URL-safe); none when the text is not one. */
std::string cursorText(const cursor& c);
std::optional<cursor> parseCursor(std::string_view text);

/** What a range reader needs of each point; fields it does not name keep their defaults. */
enum class fields {
  all,
  track,  // effective time, position, Timestamp, speed and the horizontal errors
  gpx,    // effective time, position and altitude
};

struct rangeQuery {
  std::int64_t sinceNanos = 0;  // inclusive
  std::int64_t untilNanos = 0;  // inclusive
  std::optional<cursor> after;  // only points with a key past this one
  std::size_t limit = 100000;
  history::fields fields = history::fields::all;
};

struct rangePage {
  std::vector<record> points;  // in order of effective time, then Lat, then Long
  std::optional<cursor> next;  // set when the range holds more points than limit
};

/** Default of ROAVIK_HISTORY_DAYS. */
inline constexpr int defaultDays = 30;

/**
 * ROAVIK_HISTORY_DAYS: empty gives the default; otherwise a whole number of days, 1 to 36500.
 * The error reads "invalid ROAVIK_HISTORY_DAYS "text": ...".
 */
Result<int> parseDays(std::string_view text);

/** The file's PRAGMA application_id, set on every file this hub opens. */
inline constexpr std::uint32_t fileApplicationId = 0x52564B48;

/** An accepted ingest record's tag. */
using tagBytes = std::array<unsigned char, 32>;

struct batchOptions {
  bool durable = false;          // its commit runs with synchronous=FULL before done is called
  std::optional<tagBytes> tag;   // accepted record's tag, stored in the same commit
  std::uint64_t sendMillis = 0;  // that record's send time
};

/** What the writer is going through; a snapshot. */
struct health {
  std::optional<std::string> failure;  // set while writes fail: the reason
  std::optional<std::string> damage;   // set when the start-up quick_check found damage
  std::uint64_t failedWrites = 0;      // failed write attempts so far
  std::size_t queueDepth = 0;          // batches waiting for the writer
  std::int64_t lastCommitMillis = 0;   // wall-clock time of the last commit, 0 before the first
};

class store {
 public:
  /** Batches that may wait for the writer before tryEnqueue refuses. */
  static constexpr std::size_t queueBatches = 256;

  /**
   * Opens or creates the database at path, applies the migrations it lacks, and starts the
   * writer. Rows whose effective time is more than days days old are pruned hourly in steps.
   */
  static Result<std::unique_ptr<store>> open(const std::string& path, int days);

  /**
   * Writes out what is queued, then stops the writer. While writes fail it keeps retrying for up
   * to 10 s, then logs how many points could not be stored.
   */
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  /**
   * Hands batch to the writer (moving from it) unless the queue already holds queueBatches
   * batches; then it returns false and batch is left as it was. An empty batch is taken at once.
   */
  bool tryEnqueue(std::vector<record>& batch);

  /**
   * Like tryEnqueue(batch); done (may be empty) runs once on the writer thread after the commit
   * that holds the batch (an empty batch with a tag still commits its tag). A failed write is
   * retried, so done may run much later, or never if the store stops first: done must not touch
   * anything it does not own, and must not call flush (it runs on the thread flush waits for).
   */
  bool tryEnqueue(std::vector<record>& batch, batchOptions options, std::function<void()> done);

  /**
   * Returns once every batch queued before the call is committed. While writes fail it waits at
   * most 10 s, then logs how many points could not be stored and returns.
   */
  void flush();

  /** Failed write attempts so far. */
  std::uint64_t failedWrites() const;

  /** Safe from any thread. */
  health state() const;

  /** Tags stored with send times at or after sinceMillis, oldest first. */
  std::vector<std::pair<tagBytes, std::uint64_t>> recentTags(std::uint64_t sinceMillis) const;

  /** Points in [since, until] past the cursor, at most limit of them. */
  Result<rangePage> range(const rangeQuery& q) const;

  /** The newest point that was published, if any. */
  Result<std::optional<record>> newestPublished() const;

  struct impl;

 private:
  explicit store(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace roavik::history
