/*
 * Exercises the history store through its public calls against real SQLite files, and judges the
 * results by reading back, by opening the same file on separate raw connections and by capturing
 * the log. The fixture supplies a temporary directory and database path; small helpers build
 * points, queue and flush them, and read the table back. The write faults are real ones and share
 * one helper that starts the fault, queues batches, waits for repeated failures, ends it and
 * checks that nothing was lost. Since the writer is its own thread, a test flushes, polls or
 * destroys the store before it judges stored data.
 */
#include "server/history/history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.hpp"

namespace roavik::history {
namespace {

namespace fs = std::filesystem;

// Nanoseconds in one second, the unit of fixNanos and receivedNanos.
constexpr std::int64_t second = 1000000000;
constexpr std::int64_t base = 1766300000LL * second;  // 2025-12-21T06:53:20Z

// Gives a test a directory of its own, so the database, its -wal and -shm files and the captured
// log cannot collide with another test's. No store is opened here, because many tests must prepare
// or damage the file first.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, and dir is
    // copied from it only after the call.
    char tmpl[] = "/tmp/roavik-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "history.db").string();
  }
  void TearDown() override {
    // A fault row that stopped early may leave its file system mounted here.
    umount2((dir / "fs").c_str(), MNT_DETACH);
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The default of 36500 days is the longest retention parseDays accepts. Rows dated from the
  // fixed base would otherwise be pruned once the clock has moved far enough past it. A failed
  // open is recorded as a test failure and gives a null pointer.
  std::unique_ptr<store> openStore(int days = 36500) {
    Result<std::unique_ptr<store>> s = store::open(path, days);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().what());
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir;
  std::string path;
};

// Gives most numeric fields values of their own, so two swapped columns would show when the row is
// read back. The receive time is 7 ns after the fix for the same reason.
record rec(std::int64_t fix, double lat, double lon, bool published = false, std::uint64_t ts = 0) {
  record r;
  r.point.Lat = lat;
  r.point.Long = lon;
  r.point.Timestamp = ts;
  r.point.Speed = 2.5;
  r.point.LatErr = 3;
  r.point.LongErr = 4;
  r.point.Alt = 12.5;
  r.point.AltErr = 6;
  r.fixNanos = fix;
  r.receivedNanos = fix + 7;
  r.published = published;
  return r;
}

// Returns after the commit, so a read that follows sees the batch. The ASSERT leaves only this
// helper, not the calling test.
void put(store& s, std::vector<record> batch) {
  ASSERT_TRUE(s.tryEnqueue(batch));
  s.flush();
}

// The limit is far above what a test here stores, so one page holds the whole table. A failed read
// is recorded as a test failure and gives an empty vector.
std::vector<record> all(const store& s) {
  Result<rangePage> page = s.range({INT64_MIN, INT64_MAX, std::nullopt, 1000000});
  EXPECT_TRUE(page.has_value());
  return page ? page->points : std::vector<record>{};
}

TEST_F(HistoryTest, StoresEveryFieldAndReadsItBack) {
  auto s = openStore();
  record r = rec(base, 31.4, -89.7, true, 1766300000000);
  // An unset optional and a NaN are two different kinds of missing value, and each must come back
  // in its own form.
  r.point.Speed.reset();
  r.point.AltErr = std::nan("");
  put(*s, {r});
  const std::vector<record> got = all(*s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fixNanos, base);
  EXPECT_EQ(got[0].receivedNanos, base + 7);
  EXPECT_TRUE(got[0].published);
  EXPECT_EQ(got[0].point.Timestamp, 1766300000000u);
  EXPECT_FALSE(got[0].point.Speed.has_value());
  EXPECT_EQ(got[0].point.Lat, 31.4);
  EXPECT_EQ(got[0].point.Long, -89.7);
  EXPECT_EQ(got[0].point.LatErr, 3);
  EXPECT_EQ(got[0].point.LongErr, 4);
  EXPECT_EQ(got[0].point.Alt, 12.5);
  EXPECT_TRUE(std::isnan(got[0].point.AltErr));
  // The counter must still be zero after a normal write, which gives the fault tests their
  // starting point.
  EXPECT_EQ(s->failedWrites(), 0u);
}

// The narrower readers give the fields they name exactly as the wide one does, on the first page
// and after a cursor.
TEST_F(HistoryTest, NarrowReadersGiveTheirFields) {
  auto s = openStore();
  record timed = rec(base, 31.4, -89.7, true, 1766300000000);
  record bare = rec(base + second, 31.5, -89.8);
  // The second point lacks speed, horizontal error and altitude, so the narrow readers are also
  // checked on missing values.
  bare.point.Speed.reset();
  bare.point.LatErr = bare.point.Alt = std::nan("");
  put(*s, {timed, bare});
  const std::vector<record> wide = all(*s);
  ASSERT_EQ(wide.size(), 2u);
  // NaN compares unequal to itself, so a plain equality check would fail on two fields that are
  // both correctly NaN.
  auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
  for (std::optional<cursor> after : {std::optional<cursor>(), std::optional<cursor>(cursor{})}) {
    // The cursor lies 1 ns before the first point. Time is the first part of the key, so both
    // points are past it whatever their positions, and the paged read must return the same two
    // rows as the first page.
    if (after) *after = {base - 1, 0, 0};
    SCOPED_TRACE(after ? "after a cursor" : "first page");
    Result<rangePage> track = s->range({INT64_MIN, INT64_MAX, after, 10, history::fields::track});
    Result<rangePage> gpx = s->range({INT64_MIN, INT64_MAX, after, 10, history::fields::gpx});
    ASSERT_TRUE(track && gpx);
    ASSERT_EQ(track->points.size(), 2u);
    ASSERT_EQ(gpx->points.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const record& w = wide[i];
      const record& t = track->points[i];
      const record& g = gpx->points[i];
      for (const record* r : {&t, &g}) {
        EXPECT_EQ(r->fixNanos, w.fixNanos);
        EXPECT_EQ(r->point.Lat, w.point.Lat);
        EXPECT_EQ(r->point.Long, w.point.Long);
      }
      // Only fields the chosen reader names are compared; the others keep their defaults and may
      // differ from the wide row.
      EXPECT_EQ(t.point.Timestamp, w.point.Timestamp);
      EXPECT_EQ(t.point.Speed, w.point.Speed);
      EXPECT_TRUE(same(t.point.LatErr, w.point.LatErr));
      EXPECT_EQ(t.point.LongErr, w.point.LongErr);
      EXPECT_TRUE(same(g.point.Alt, w.point.Alt));
    }
  }
}

TEST_F(HistoryTest, SameTimeAndPlaceStoredOnce) {
  auto s = openStore();
  // The first two records share a key, the third differs in Long and the fourth in time, so this
  // batch leaves three rows. The next put repeats a key across batches and must not add a fourth.
  put(*s, {rec(base, 1, 2), rec(base, 1, 2), rec(base, 1, 3), rec(base + 1, 1, 2)});
  put(*s, {rec(base, 1, 2)});
  EXPECT_EQ(all(*s).size(), 3u);
  // A duplicate that was published the second time marks the stored row published.
  put(*s, {rec(base + 1, 1, 2, true)});
  Result<std::optional<record>> newest = s->newestPublished();
  ASSERT_TRUE(newest.has_value());
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ((*newest)->fixNanos, base + 1);
  // ... and one published once stays published when it comes again unpublished.
  put(*s, {rec(base + 1, 1, 2, false)});
  // The published mark may only be raised by a duplicate, never cleared; otherwise a repeat could
  // make the latest position vanish.
  EXPECT_TRUE(s->newestPublished()->has_value());
}

TEST_F(HistoryTest, NewestPublishedIgnoresLaterUnpublishedAndSurvivesReopen) {
  {
    auto s = openStore();
    EXPECT_FALSE(s->newestPublished()->has_value());
    // The published point with the latest time is in the middle of the batch, so the answer cannot
    // come from insertion order.
    put(*s, {rec(base, 1, 1, true), rec(base + 5 * second, 2, 2, true),
             rec(base + 2 * second, 3, 3, false)});
    // This one shares the newest published instant and has a larger Lat, so it sorts after the
    // published row. The answer must still be the row with Lat 2.
    put(*s, {rec(base + 5 * second, 4, 4, false)});
  }
  // The first store was destroyed at the end of the block above, so this answer has to come from
  // the file.
  auto s = openStore();
  Result<std::optional<record>> newest = s->newestPublished();
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->fixNanos, base + 5 * second);
  EXPECT_EQ((*newest)->point.Lat, 2);
}

TEST_F(HistoryTest, RangeIsInclusiveAndPagesWithACursor) {
  auto s = openStore();
  std::vector<record> batch;
  // Ten points one second apart, plus the extra one below, make 11 rows.
  for (int i = 0; i < 10; ++i) batch.push_back(rec(base + i * second, 1, 1));
  // Two points of one instant, told apart by position, must both come out across a page edge.
  batch.push_back(rec(base + 4 * second, 1, 2));
  put(*s, batch);

  struct row {
    const char* name;
    std::int64_t since, until;
    std::size_t want;
  };
  for (const row& r :
       std::vector<row>{{"whole", base, base + 9 * second, 11},
                        {"bounds inclusive", base + second, base + 2 * second, 2},
                        {"empty", base - 5 * second, base - 1, 0},
                        {"one instant, two places", base + 4 * second, base + 4 * second, 2}}) {
    SCOPED_TRACE(r.name);
    // The limit of 100 is above the 11 rows, so next must stay unset even when the range covers
    // them all.
    Result<rangePage> page = s->range({r.since, r.until, std::nullopt, 100});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->points.size(), r.want);
    EXPECT_FALSE(page->next.has_value());
  }

  std::vector<record> seen;
  std::optional<cursor> after;
  int pages = 0;
  do {
    // Pages of 5 split 11 rows into 5, 5 and 1. The first page ends with the point at 4 s and Long
    // 1, and the second starts with the one at 4 s and Long 2. A cursor holding only the time
    // would skip or repeat one of them.
    Result<rangePage> page = s->range({base, base + 9 * second, after, 5});
    ASSERT_TRUE(page.has_value());
    seen.insert(seen.end(), page->points.begin(), page->points.end());
    after = page->next;
    if (after) {
      // The cursor survives its text form.
      std::optional<cursor> back = parseCursor(cursorText(*after));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->fixNanos, after->fixNanos);
      after = back;
    }
    // The bound on pages stops the loop if a cursor fails to advance.
    ++pages;
  } while (after && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 11u);
  // The order is checked strictly, so a row returned twice fails here as well as one out of place.
  // Lat is left out because the two points of one instant share it.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(
        seen[i - 1].fixNanos < seen[i].fixNanos ||
        (seen[i - 1].fixNanos == seen[i].fixNanos && seen[i - 1].point.Long < seen[i].point.Long));
  }
}

// A cursor is a decimal time and two groups of exactly 16 hex digits, joined by dots. The cases
// cover missing groups, 15 and 17 digits, a non-hex digit and trailing text. The group starting
// 7ff0 has the right shape, but as the bits of a double it is infinity, which is no coordinate.
TEST(HistoryCursorTest, MalformedCursorsAreRefused) {
  for (const char* text :
       {"", "1", "1.2", "x.0000000000000000.0000000000000000", "1.000000000000000.0000000000000000",
        "1.0000000000000000.00000000000000000", "1.7ff0000000000000.0000000000000000",
        "1.000000000000000g.0000000000000000", "1.0000000000000000.0000000000000000x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseCursor(text).has_value());
  }
  // A time before the epoch is valid, and so is a last group holding only the sign bit, which is
  // negative zero.
  EXPECT_TRUE(parseCursor("-5.0000000000000000.8000000000000000").has_value());
}

TEST(HistoryDaysTest, Values) {
  struct row {
    const char* text;
    // Zero can stand for refusal because it is itself outside the accepted range.
    int want;  // 0: refused
  };
  // The rows sit on both ends of the range and one step outside them. The last value does not fit
  // a 32-bit int, so it must be refused rather than wrapped.
  for (const row& r : std::vector<row>{{"", 30},
                                       {"1", 1},
                                       {"36500", 36500},
                                       {"0", 0},
                                       {"36501", 0},
                                       {"-1", 0},
                                       {"7d", 0},
                                       {" 7", 0},
                                       {"99999999999", 0}}) {
    SCOPED_TRACE(r.text);
    Result<int> d = parseDays(r.text);
    if (r.want == 0) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().what(), std::string("invalid ROAVIK_HISTORY_DAYS \"") + r.text +
                                      "\": want a whole number of days from 1 to 36500");
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, r.want);
    }
  }
}

TEST_F(HistoryTest, OpenFailures) {
  {
    SCOPED_TRACE("missing directory");
    Result<std::unique_ptr<store>> s = store::open((dir / "no" / "such.db").string(), 30);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), "open history " + (dir / "no" / "such.db").string() +
                                    ": directory " + (dir / "no").string() + " does not exist");
  }
  {
    SCOPED_TRACE("not a database");
    // The temporary stream closes at the end of this statement, so the junk is on disk before the
    // store opens the file.
    std::ofstream(path) << std::string(4096, 'x');
    Result<std::unique_ptr<store>> s = store::open(path, 30);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().what().find("file is not a database"), std::string::npos)
        << s.error().what();
    // Clears the path; otherwise the next case could not create its database there.
    fs::remove(path);
  }
  {
    SCOPED_TRACE("schema from a newer hub");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Setting user_version writes the database header, so the store finds a real database with a
    // version rather than an empty file.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Result<std::unique_ptr<store>> s = store::open(path, 30);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(),
              "migrate history " + path + ": schema version 99 is newer than this hub's 2");
  }
}

TEST_F(HistoryTest, FileIsWALWithTheSchemaVersion) {
  { auto s = openStore(); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row as text, or an empty string when the statement fails
  // or gives no row.
  auto text = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  };
  // SQLite records WAL mode in the file itself, so a fresh connection reports it after the store
  // has closed.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA user_version"), "2");
  EXPECT_EQ(text("PRAGMA application_id"), std::to_string(fileApplicationId));
  sqlite3_close(db);
}

TEST_F(HistoryTest, OldRowsArePrunedAtStart) {
  // Retention is measured against the wall clock, so these rows are dated from now and not from
  // base.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t day = 86400 * second;
  {
    auto s = openStore();
    std::vector<record> batch;
    // More than one prune step's worth of old rows.
    for (int i = 0; i < 2500; ++i) batch.push_back(rec(now - 3 * day - i * second, 1, 1));
    // Half a day old, well inside the two days given to the second store, so exactly this row must
    // survive.
    batch.push_back(rec(now - day / 2, 1, 1));
    put(*s, batch);
    EXPECT_EQ(all(*s).size(), 2501u);
  }
  auto s = openStore(2);
  // Pruning runs while the store is already open, so the test polls, for about 5 s at most,
  // instead of expecting one row at once.
  for (int i = 0; i < 100 && all(*s).size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(all(*s).size(), 1u);
}

TEST_F(HistoryTest, FullQueueRefusesUntilTheWriterCatchesUp) {
  auto s = openStore();
  // Another connection holds the write lock, so the writer stalls on its first batch.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock straight away; a plain BEGIN would wait until its first
  // write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::size_t accepted = 0;
  // The bound only has to exceed the queue size; the loop is expected to end at the first refusal.
  for (int i = 0; i < 1000; ++i) {
    std::vector<record> batch{rec(base + i * second, 1, 1)};
    if (!s->tryEnqueue(batch)) {
      EXPECT_EQ(batch.size(), 1u);  // left to the caller
      break;
    }
    ++accepted;
  }
  // The writer may already have taken one batch off the queue when the rest is filled, so 256 or
  // 257 batches can be accepted, depending on timing.
  EXPECT_GE(accepted, store::queueBatches);
  EXPECT_LE(accepted, store::queueBatches + 1);
  // The lock must be released before flush, which waits for the stalled batches.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  s->flush();
  // The batches have different times, so no row merges with another and the row count must equal
  // the accepted batches.
  EXPECT_EQ(all(*s).size(), accepted);
  EXPECT_EQ(s->failedWrites(), 0u);
}

// A tag filled with one byte value, so tags with different arguments are easy to tell apart.
tagBytes tagOf(unsigned char b) {
  tagBytes t{};
  t.fill(b);
  return t;
}

// Each done runs once, after the commit holding its batch, in queue order; durable and plain
// batches mixed, and a tag with no points still commits its tag.
TEST_F(HistoryTest, DoneRunsAfterItsCommitInOrder) {
  auto s = openStore();
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  struct row {
    const char* name;
    int points;
    bool durable;
    std::optional<tagBytes> tag;
  };
  const std::vector<row> rows{
      {"plain", 3, false, std::nullopt},           {"durable", 2, true, tagOf(1)},
      {"plain after durable", 1, false, tagOf(2)}, {"tag without points", 0, true, tagOf(3)},
      {"done only", 0, false, std::nullopt},       {"durable again", 4, true, tagOf(4)}};
  std::mutex mu;
  std::vector<std::size_t> order;
  std::vector<std::size_t> seenStored;
  // Advances by 1 ns per point across all batches, so no two points share a key and the expected
  // row count is a plain sum.
  std::int64_t fix = base;
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<record> batch;
    for (int p = 0; p < rows[i].points; ++p) batch.push_back(rec(fix++, 1, 1));
    total += batch.size();
    // Captured by value: total keeps growing while earlier callbacks run on the writer thread, and
    // this callback needs the sum up to its own batch.
    const std::size_t want = total;
    // The send time is now plus the row index, which gives the tags a known order. The callback
    // refers to locals of this test, so they must outlive the writer's use of them; the flush
    // below sees to that.
    ASSERT_TRUE(s->tryEnqueue(batch, {rows[i].durable, rows[i].tag, now + i}, [&, i, want] {
      std::lock_guard lock(mu);
      order.push_back(i);
      // Read on another connection: the commit is visible.
      seenStored.push_back(all(*s).size() >= want ? 1 : 0);
    }));
  }
  // Must come before the lock is taken: the callbacks lock the same mutex on the writer thread, so
  // holding it while waiting would deadlock. The size check below also needs flush to return after
  // the callbacks, not just after the commits.
  s->flush();
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(seenStored[i], 1u);
  }
  EXPECT_EQ(all(*s).size(), total);
  // Rows 1, 2, 3 and 5 carry a tag, so four come back, with send times now + 1, 2, 3 and 5.
  const auto tags = s->recentTags(now);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].first, tagOf(1));
  EXPECT_EQ(tags[0].second, now + 1);
  EXPECT_EQ(tags[3].first, tagOf(4));
  // The bound is inclusive: now + 3 and now + 5 qualify, so two tags remain.
  EXPECT_EQ(s->recentTags(now + 3).size(), 2u);
  const health h = s->state();
  EXPECT_FALSE(h.failure.has_value());
  EXPECT_FALSE(h.damage.has_value());
  EXPECT_EQ(h.queueDepth, 0u);
  EXPECT_GT(h.lastCommitMillis, 0);
}

// Polls until cond holds; the bound only keeps a broken build from hanging the suite.
bool eventually(const std::function<bool()>& cond) {
  // 12000 sleeps of 10 ms allow about two minutes, plus the time cond itself takes.
  for (int i = 0; i < 12000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, in case cond became true during the final sleep.
  return cond();
}

// Points the logger at a file for the life of the object.
class logCapture {
 public:
  // The descriptor is handed to the logger, which is process-wide, so two captures must not
  // overlap.
  explicit logCapture(fs::path p) : path_(std::move(p)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::setFd(fd_);
  }
  // The logger goes back to standard error before the descriptor is closed, so it is not left
  // writing to a closed or reused one.
  ~logCapture() {
    log::setFd(2);
    ::close(fd_);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;
  // The lines without their date and time.
  std::vector<std::string> lines() const {
    // Reads through a stream of its own, so the lines can be fetched while the logger still holds
    // the file.
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::size_t countPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// Runs a real fault under a live store: batches queued while it lasts are retried, none is lost,
// each done runs once in order after the fault ends, and the log has one line each way.
void faultIsRetried(const std::string& path, const fs::path& logPath,
                    const std::function<void()>& startFault, const std::function<void()>& endFault,
                    const std::string& reason) {
  // Declared before the store, so it is destroyed after it and also catches what the store logs
  // while stopping.
  logCapture cap(logPath);
  Result<std::unique_ptr<store>> opened = store::open(path, 36500);
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  store& s = **opened;
  // A commit before the fault shows that the store works and that the later failures come from the
  // fault alone.
  put(s, {rec(base, 1, 1)});
  startFault();
  std::mutex mu;
  std::vector<int> order;
  // 20 batches are far below the queue's 256, so each tryEnqueue must succeed although nothing is
  // being written. Together they hold 800 points.
  constexpr int batches = 20, perBatch = 40;
  for (int b = 0; b < batches; ++b) {
    std::vector<record> batch;
    for (int i = 0; i < perBatch; ++i)
      batch.push_back(rec(base + (1 + b * perBatch + i) * second, 2, 2));
    // Batches 0, 3, 6 and so on are durable, so both kinds of commit meet the fault.
    ASSERT_TRUE(s.tryEnqueue(batch, {b % 3 == 0, tagOf(static_cast<unsigned char>(b)), 0}, [&, b] {
      std::lock_guard lock(mu);
      order.push_back(b);
    }));
  }
  // Waits for two failures, not one, to show that the writer tries again after the first.
  ASSERT_TRUE(eventually([&] { return s.state().failedWrites >= 2; }));
  const health failing = s.state();
  ASSERT_TRUE(failing.failure.has_value());
  EXPECT_EQ(*failing.failure, reason);
  EXPECT_GT(failing.queueDepth, 0u);
  {
    std::lock_guard lock(mu);
    // No callback may have run yet, since no commit has succeeded since the fault began.
    EXPECT_TRUE(order.empty());
  }
  endFault();
  s.flush();
  const health after = s.state();
  EXPECT_FALSE(after.failure.has_value());
  EXPECT_EQ(after.queueDepth, 0u);
  EXPECT_GE(after.failedWrites, 2u);
  // 1 point from before the fault plus 20 times 40 makes 801; a lost batch would lower the count.
  EXPECT_EQ(all(s).size(), 1u + batches * perBatch);
  EXPECT_EQ(s.recentTags(0).size(), static_cast<std::size_t>(batches));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(batches));
    for (int b = 0; b < batches; ++b) EXPECT_EQ(order[b], b);
  }
  // Stops the store here, so that anything it logs on the way out is in the file before the lines
  // are read.
  opened->reset();
  const std::vector<std::string> lines = cap.lines();
  EXPECT_EQ(countPrefix(lines, "history: writes failing: " + reason + "; retrying"), 1u);
  EXPECT_EQ(countPrefix(lines, "history: writes recovered after "), 1u);
  // One line for the failure and one for the recovery: repeated attempts must not each add a line
  // of their own.
  EXPECT_EQ(countPrefix(lines, "history: "), 2u);
}

// The second connection is opened inside the start callback, after the store has created the file.
// The same connection must end the transaction, as it owns the lock.
TEST_F(HistoryTest, HeldWriteLockIsRetried) {
  sqlite3* other = nullptr;
  faultIsRetried(
      path, dir / "log",
      [&] {
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      },
      [&] {
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
      },
      "database is locked");
}

// A mount namespace of the test's own, so a tiny file system can fill up where root's privilege
// does not help.
std::string privateTmpfs(const fs::path& where) {
  // A mount namespace belongs to the calling thread and is inherited by threads it starts later.
  // The store must therefore be opened after this call, or its writer would not see the mount.
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  // Without this, the mount below could propagate back to the namespace the process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  fs::create_directory(where);
  // 2 MiB is room enough for a small database and quick to fill.
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    return std::string("cannot mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

TEST_F(HistoryTest, FullFileSystemIsRetried) {
  const fs::path mnt = dir / "fs";
  // A non-empty text is the reason the setup failed, mostly missing privilege, and the test is
  // skipped rather than failed.
  if (std::string why = privateTmpfs(mnt); !why.empty()) GTEST_SKIP() << why;
  const fs::path filler = mnt / "filler";
  // The log stays outside the small file system, so it can still be written while that one is
  // full.
  faultIsRetried((mnt / "history.db").string(), dir / "log",
                 [&] {
                   std::ofstream out(filler, std::ios::binary);
                   const std::string block(4096, 'x');
                   // Writes until the stream fails, which is when no space is left for the next
                   // block.
                   while (out.write(block.data(), block.size())) {
                   }
                 },
                 [&] { fs::remove(filler); }, "database or disk is full");
  // Detaches the mount even if something still holds it open, so the directory can be removed
  // afterwards.
  umount2(mnt.c_str(), MNT_DETACH);
}

// An immutable file refuses writes even to root and even through descriptors already open.
bool setImmutable(const std::string& file, bool on) {
  // Read-only is enough for the flag calls and is required to clear the flag, since an immutable
  // file cannot be opened for writing.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first, so that only the immutable bit changes and the file's other
  // attributes are kept.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HistoryTest, ImmutableFileIsRetried) {
  // In WAL mode a commit is appended to this file, while the main file is written at checkpoints,
  // so this is the one to block.
  const std::string wal = path + "-wal";
  {
    // Tries the flag on a throwaway file in the same directory, because support depends on the
    // file system and on privilege.
    std::ofstream(path + ".probe") << "x";
    const bool can = setImmutable(path + ".probe", true);
    // Saved at once, as the calls below may overwrite errno before the skip message uses it.
    const int err = errno;
    // The flag has to go before the file can be removed.
    setImmutable(path + ".probe", false);
    fs::remove(path + ".probe");
    if (!can) GTEST_SKIP() << "cannot mark files immutable here: " << std::strerror(err);
  }
  faultIsRetried(
      path, dir / "log", [&] { ASSERT_TRUE(setImmutable(wal, true)); },
      [&] { ASSERT_TRUE(setImmutable(wal, false)); }, "disk I/O error");
}

// At stop the writer keeps retrying, so a fault shorter than the grace loses nothing.
TEST_F(HistoryTest, StopWaitsOutAShortFault) {
  {
    auto s = openStore();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<record> batch;
    for (int i = 0; i < 50; ++i) batch.push_back(rec(base + i * second, 1, 1));
    ASSERT_TRUE(s->tryEnqueue(batch));
    // Waits until a write has failed, so the stop begins in the middle of the fault and not before
    // it.
    ASSERT_TRUE(eventually([&] { return s->state().failure.has_value(); }));
    // Two seconds is well inside the 10 s the destructor keeps retrying.
    std::thread release([other] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    });
    // Blocks in the destructor until the lock is released and the batch is stored; the thread is
    // joined afterwards.
    s.reset();
    release.join();
  }
  // Counts the rows through a new store, so they must have reached the file.
  EXPECT_EQ(all(*openStore()).size(), 50u);
}

// A fault that outlasts the grace ends the stop with the exact count of points not stored.
TEST_F(HistoryTest, StopNamesWhatCouldNotBeStored) {
  logCapture cap(dir / "log");
  sqlite3* other = nullptr;
  {
    auto s = openStore();
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int b = 0; b < 3; ++b) {
      std::vector<record> batch;
      // The batches start 10 s apart and hold 7 points each, so no keys collide and 3 times 7
      // gives the 21 in the expected log line.
      for (int i = 0; i < 7; ++i) batch.push_back(rec(base + (b * 10 + i) * second, 1, 1));
      ASSERT_TRUE(s->tryEnqueue(batch));
    }
    ASSERT_TRUE(eventually([&] { return s->state().failure.has_value(); }));
  }
  // The lock is given up only after the store has been destroyed at the end of the block above, so
  // it outlasts the whole grace period.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(countPrefix(cap.lines(), "history: 21 points could not be stored"), 1u);
}

// Runs sql on a file through a connection of its own.
void sqlOn(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // sqlite3_exec runs several statements separated by semicolons, which lets callers pass a whole
  // schema. On failure it allocates the message, which must be released with sqlite3_free.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string textOn(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  // Opened read-only, so that looking at a file cannot change what a test is about to compare.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Several rows are joined with commas, so a list of names can be compared as one string.
        if (!out.empty()) out += ",";
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out += t ? t : "";
      }
    }
    sqlite3_finalize(st);
  }
  // Runs even after a failed open, since SQLite usually hands back a handle then too and it has to
  // be released.
  sqlite3_close(db);
  return out;
}

// The file every hub made before files were marked: schema version 1, application_id 0, in WAL.
constexpr const char* unmarkedSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE points (
  fix_ns INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  received_ns INTEGER NOT NULL,
  speed REAL,
  lat_err REAL,
  long_err REAL,
  alt REAL,
  alt_err REAL,
  published INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (fix_ns, lat, lon)
) WITHOUT ROWID;
PRAGMA user_version=1;
INSERT INTO points VALUES (1766300000000000000, 1.5, 2.5, 1766300000000, 1766300000000000007,
  3.0, 4.0, 5.0, 6.0, 7.0, 1);
)sql";

TEST_F(HistoryTest, UnmarkedFileOfOurSchemaIsAdopted) {
  sqlOn(path, unmarkedSchema);
  {
    auto s = openStore();
    ASSERT_NE(s, nullptr);
    Result<std::optional<record>> newest = s->newestPublished();
    ASSERT_TRUE(newest.has_value() && newest->has_value());
    // The row written under the old schema must survive the upgrade, with its published mark.
    EXPECT_EQ((*newest)->point.Lat, 1.5);
    put(*s, {rec(base + second, 1, 1)});
    EXPECT_EQ(all(*s).size(), 2u);
  }
  EXPECT_EQ(textOn(path, "PRAGMA application_id"), std::to_string(fileApplicationId));
  EXPECT_EQ(textOn(path, "PRAGMA user_version"), "2");
  // Marked now, it opens again as ours.
  EXPECT_NE(openStore(), nullptr);
}

TEST_F(HistoryTest, ForeignFilesAreRefusedUntouched) {
  struct row {
    const char* name;
    std::string sql;
    std::string want;  // after "open history PATH: "
  };
  // The two id cases show the signed header field printed as 32 unsigned bits: 1234 is 0x000004D2
  // and -1 is 0xFFFFFFFF. The others leave the id at 0, so they must be told apart by their
  // schema; even one extra table or index on top of the known schema is enough for refusal.
  const std::vector<row> rows{
      {"another application id", "PRAGMA application_id=1234; CREATE TABLE t (a);",
       "not a roavik history file (application_id 0x000004D2)"},
      {"marked but empty", "PRAGMA application_id=-1;",
       "not a roavik history file (application_id 0xFFFFFFFF)"},
      {"tables of its own", "CREATE TABLE notes (body TEXT);", "holds tables of another program"},
      {"our table and one more", std::string(unmarkedSchema) + "CREATE TABLE notes (body TEXT);",
       "holds tables of another program"},
      {"our table name, other columns",
       "CREATE TABLE points (fix_ns INTEGER PRIMARY KEY); PRAGMA user_version=1;",
       "holds tables of another program"},
      {"an index added", std::string(unmarkedSchema) + "CREATE INDEX by_lat ON points (lat);",
       "holds tables of another program"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The -wal and -shm files go too, so that nothing of the previous case is applied to the new
    // database.
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    sqlOn(path, r.sql);
    const std::string before = textOn(path, "SELECT name FROM sqlite_schema ORDER BY name");
    // The journal mode is stored in the file, so a refusal that came after switching to WAL would
    // show up as a change here.
    const std::string mode = textOn(path, "PRAGMA journal_mode");
    Result<std::unique_ptr<store>> s = store::open(path, 30);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), "open history " + path + ": " + r.want);
    EXPECT_EQ(textOn(path, "SELECT name FROM sqlite_schema ORDER BY name"), before);
    EXPECT_EQ(textOn(path, "PRAGMA journal_mode"), mode);
  }
}

TEST_F(HistoryTest, NewFilesAreOwnerOnly) {
  // Under this umask, files created with common default modes would be readable by others, so 0600
  // has to come from the store itself.
  const mode_t old = umask(022);
  {
    auto s = openStore();
    // Checked while the store is open and after a write, because SQLite normally removes the -wal
    // and -shm files when the last connection closes.
    put(*s, {rec(base, 1, 1)});
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      SCOPED_TRACE(file);
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The umask belongs to the whole process, so later tests would inherit the change.
  umask(old);
}

// Opening as another user, in a child, so the answer holds when the suite runs as root.
std::string openAsNobody(const std::string& file) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not change user";
    // The group is changed first: once the user id is no longer root's, the process may not change
    // its group.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      Result<std::unique_ptr<store>> s = store::open(file, 30);
      out = s ? "opened" : s.error().what();
    }
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stream buffers copied from the parent, which must run
    // there only.
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // Reaps the child, so it does not stay behind as a zombie.
  waitpid(pid, &status, 0);
  return got;
}

TEST_F(HistoryTest, OpenFailuresSayWhy) {
  fs::create_directory(dir / "adir");
  std::ofstream(dir / "plain") << "x";
  std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  struct row {
    const char* name;
    std::string file;
    std::string want;  // after "open history FILE: "
  };
  const std::vector<row> rows{
      {"missing directory", (dir / "gone" / "h.db").string(),
       "directory " + (dir / "gone").string() + " does not exist"},
      {"parent is a file", (dir / "plain" / "h.db").string(), "Not a directory"},
      {"a directory", (dir / "adir").string(), "Is a directory"},
      {"not a database", (dir / "junk.db").string(), "file is not a database"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<std::unique_ptr<store>> s = store::open(r.file, 30);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), "open history " + r.file + ": " + r.want);
  }
  {
    SCOPED_TRACE("permission denied");
    // The temporary directory is 0700 root's, as a state directory would be.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    // The file does not exist and the directory admits only its owner. This case must run before
    // the permissions are widened below.
    const std::string file = (dir / "h.db").string();
    EXPECT_EQ(openAsNobody(file), "open history " + file + ": Permission denied");
  }
  {
    SCOPED_TRACE("its own file, in a directory it cannot write");
    const fs::path shut = dir / "shut";
    fs::create_directory(shut);
    // Execute permission for others lets the user pass through to the file but not create anything
    // beside it, which the -wal and -shm files would need.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(shut, fs::perms::owner_all | fs::perms::others_exec);
    const std::string file = (shut / "h.db").string();
    std::ofstream{file};
    // The user owns the database file itself, so the directory is the only obstacle left and the
    // error has to name it.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(openAsNobody(file), "open history " + file +
                                      ": cannot create its -wal and -shm files in " +
                                      shut.string() + ": Permission denied");
  }
}

TEST_F(HistoryTest, DamageFoundAtStartIsReported) {
  {
    auto s = openStore();
    std::vector<record> batch;
    // Enough rows to spread the table over many pages, so the spoiled place falls inside the
    // stored data.
    for (int i = 0; i < 3000; ++i) batch.push_back(rec(base + i * second, 1, 1));
    put(*s, batch);
  }
  // Fold the WAL in, then spoil pages in the middle of the points table.
  sqlOn(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages this is 100 bytes into the sixth page, and 3000 bytes of junk end at
    // offset 3100, still within it. The first page, with the header and the schema, stays intact,
    // so the file still opens.
    f.seekp(4096 * 5 + 100);
    const std::string junk(3000, '\x5a');
    f.write(junk.data(), junk.size());
  }
  logCapture cap(dir / "log");
  auto s = openStore();
  ASSERT_NE(s, nullptr);
  // Read without polling: a file this small must have been checked by the time open returns.
  const health h = s->state();
  ASSERT_TRUE(h.damage.has_value());
  EXPECT_FALSE(h.damage->empty());
  const std::vector<std::string> lines = cap.lines();
  EXPECT_EQ(countPrefix(lines, "history " + path + ": damaged: " + *h.damage), 1u);
  // A sound file says nothing.
  s.reset();
  // Removes the damaged database with its side files, so the next open creates a new one.
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  EXPECT_FALSE(openStore()->state().damage.has_value());
}

// A large file is checked behind the writer's back: the store opens at once and the damage shows
// when the check ends. Room past the pages SQLite counts makes the file large without writing it.
TEST_F(HistoryTest, LargeFileIsCheckedInTheBackground) {
  {
    auto s = openStore();
    std::vector<record> batch;
    for (int i = 0; i < 3000; ++i) batch.push_back(rec(base + i * second, 1, 1));
    put(*s, batch);
  }
  sqlOn(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 5 + 100);
    const std::string junk(3000, '\x5a');
    f.write(junk.data(), junk.size());
  }
  // Extends the file to 80 MiB; the added part reads as zeros and normally takes up no disk space.
  fs::resize_file(path, 80u << 20);
  logCapture cap(dir / "log");
  auto s = openStore();
  ASSERT_NE(s, nullptr);
  // Shows that writes are accepted whether or not the check has finished. The point is earlier
  // than the stored ones, so it goes to the start of the table, away from the spoiled middle.
  put(*s, {rec(base - second, 5, 5)});
  ASSERT_TRUE(eventually([&] { return s->state().damage.has_value(); }));
  EXPECT_EQ(countPrefix(cap.lines(), "history " + path + ": damaged: " + *s->state().damage), 1u);
}

TEST_F(HistoryTest, OldTagsArePruned) {
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  struct row {
    const char* name;
    std::uint64_t sendMillis;
    bool kept;
  };
  // The kept and the dropped ages lie on either side of the age limit with room to spare, so a
  // slow run does not change the outcome. A tag with a send time ahead of the clock must be kept.
  const std::vector<row> rows{{"seven minutes old", now - 7 * 60000, false},
                              {"four minutes old", now - 4 * 60000, true},
                              {"now", now, true},
                              {"four minutes ahead", now + 4 * 60000, true}};
  {
    auto s = openStore();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // No points are needed: a tag alone still makes the writer commit.
      std::vector<record> none;
      ASSERT_TRUE(s->tryEnqueue(
          none, {false, tagOf(static_cast<unsigned char>(i)), rows[i].sendMillis}, {}));
    }
    s->flush();
  }
  auto s = openStore();
  std::vector<record> none;
  // Gives the reopened store's writer something to do without adding a tag. The check relies on
  // old tags being gone once the flush below returns.
  ASSERT_TRUE(s->tryEnqueue(none, {}, [] {}));
  s->flush();
  const auto tags = s->recentTags(0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Both tag and send time must match, so a tag stored with the wrong time counts as missing.
    bool found = false;
    for (const auto& [tag, ms] : tags)
      found = found || (tag == tagOf(static_cast<unsigned char>(i)) && ms == rows[i].sendMillis);
    EXPECT_EQ(found, rows[i].kept);
  }
}

}  // namespace
}  // namespace roavik::history
