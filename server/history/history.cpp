#include "server/history/history.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace roavik::history {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto batchWindow = std::chrono::milliseconds(100);
constexpr auto pruneEvery = std::chrono::hours(1);
constexpr int pruneStepRows = 1000;
constexpr std::int64_t nanosPerDay = 86400LL * 1000000000LL;

// Schema changes by number: migration i brings user_version from i to i + 1. Never edit a
// released entry; add one.
constexpr const char* migrations[] = {
    R"sql(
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
)sql",
};
constexpr int schemaVersion = static_cast<int>(std::size(migrations));

class database {
 public:
  database() = default;
  explicit database(sqlite3* d) : db_(d) {}
  ~database() { sqlite3_close_v2(db_); }
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class statement {
 public:
  statement() = default;
  ~statement() { sqlite3_finalize(s_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  sqlite3_stmt** out() { return &s_; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

Error sqlError(sqlite3* db, std::string_view context) {
  return Error(fmt::format("{}: {}", context, db ? sqlite3_errmsg(db) : "out of memory"));
}

Result<void> exec(sqlite3* db, const char* sql, std::string_view context) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(fmt::format("{}: {}", context, message ? message : sqlite3_errmsg(db)));
    sqlite3_free(message);
    return e;
  }
  return {};
}

Result<void> prepare(sqlite3* db, statement& s, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s.out(), nullptr) != SQLITE_OK) {
    return sqlError(db, "prepare statement");
  }
  return {};
}

Result<std::unique_ptr<database>> openDatabase(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<database>(raw);
  if (rc != SQLITE_OK) return sqlError(raw, "open history " + path);
  sqlite3_extended_result_codes(raw, 1);
  // Readers and the writer meet only at WAL checkpoints; a short wait covers those.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Result<int> userVersion(sqlite3* db) {
  statement s;
  if (auto r = prepare(db, s, "PRAGMA user_version"); !r) return r.error();
  if (sqlite3_step(s.get()) != SQLITE_ROW) return sqlError(db, "read schema version");
  return sqlite3_column_int(s.get(), 0);
}

Result<void> migrate(sqlite3* db, const std::string& path) {
  const std::string context = "migrate history " + path;
  // WAL persists in the file; asking again on every open is harmless and covers new files.
  {
    statement s;
    if (auto r = prepare(db, s, "PRAGMA journal_mode=WAL"); !r) return wrap(context, r.error());
    if (sqlite3_step(s.get()) != SQLITE_ROW) return sqlError(db, context);
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (mode == nullptr || std::strcmp(mode, "wal") != 0) {
      return Error(context + ": cannot switch to WAL mode");
    }
  }
  if (auto r = exec(db, "BEGIN IMMEDIATE", context); !r) return r.error();
  Result<int> version = userVersion(db);
  if (!version) {
    exec(db, "ROLLBACK", context);
    return wrap(context, version.error());
  }
  if (*version > schemaVersion || *version < 0) {
    exec(db, "ROLLBACK", context);
    return Error(fmt::format("{}: schema version {} is newer than this hub's {}", context, *version,
                             schemaVersion));
  }
  for (int v = *version; v < schemaVersion; ++v) {
    if (auto r = exec(db, migrations[v], fmt::format("{}: migration {}", context, v + 1)); !r) {
      exec(db, "ROLLBACK", context);
      return r.error();
    }
  }
  // PRAGMA takes no parameters; the number is ours, never outside input.
  const std::string setVersion = fmt::format("PRAGMA user_version={}", schemaVersion);
  if (auto r = exec(db, setVersion.c_str(), context); !r) {
    exec(db, "ROLLBACK", context);
    return r.error();
  }
  if (auto r = exec(db, "COMMIT", context); !r) {
    exec(db, "ROLLBACK", context);
    return r.error();
  }
  return {};
}

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// NaN cannot be stored (SQLite turns it into NULL), so NULL reads back as NaN.
double columnDouble(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nan("");
  return sqlite3_column_double(s, i);
}

constexpr const char* selectColumns =
    "SELECT fix_ns, lat, lon, timestamp_ms, received_ns, speed, lat_err, long_err, alt, alt_err,"
    " published FROM points ";

// The columns each narrower reader takes, in this order; a wide answer spends most of its time
// taking columns out of rows.
constexpr const char* trackColumns =
    "SELECT fix_ns, lat, lon, timestamp_ms, speed, lat_err, long_err FROM points ";
constexpr const char* gpxColumns = "SELECT fix_ns, lat, lon, alt FROM points ";

const char* columnsOf(fields f) {
  switch (f) {
    case fields::track:
      return trackColumns;
    case fields::gpx:
      return gpxColumns;
    case fields::all:
      break;
  }
  return selectColumns;
}

record readRecord(sqlite3_stmt* s, fields f = fields::all) {
  record r;
  r.fixNanos = sqlite3_column_int64(s, 0);
  r.point.Lat = sqlite3_column_double(s, 1);
  r.point.Long = sqlite3_column_double(s, 2);
  if (f == fields::gpx) {
    r.point.Alt = columnDouble(s, 3);
    return r;
  }
  r.point.Timestamp = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
  if (f == fields::track) {
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) r.point.Speed = sqlite3_column_double(s, 4);
    r.point.LatErr = columnDouble(s, 5);
    r.point.LongErr = columnDouble(s, 6);
    return r;
  }
  r.receivedNanos = sqlite3_column_int64(s, 4);
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) r.point.Speed = sqlite3_column_double(s, 5);
  r.point.LatErr = columnDouble(s, 6);
  r.point.LongErr = columnDouble(s, 7);
  r.point.Alt = columnDouble(s, 8);
  r.point.AltErr = columnDouble(s, 9);
  r.published = sqlite3_column_int(s, 10) != 0;
  return r;
}

}  // namespace

std::string cursorText(const cursor& c) {
  return fmt::format("{}.{:016x}.{:016x}", c.fixNanos, std::bit_cast<std::uint64_t>(c.lat),
                     std::bit_cast<std::uint64_t>(c.lon));
}

std::optional<cursor> parseCursor(std::string_view text) {
  const std::size_t a = text.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find('.', a + 1);
  if (b == std::string_view::npos || b - a - 1 != 16 || text.size() - b - 1 != 16) {
    return std::nullopt;
  }
  cursor c;
  auto whole = [](std::string_view s, auto& v, int base) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  std::uint64_t lat = 0, lon = 0;
  if (!whole(text.substr(0, a), c.fixNanos, 10) || !whole(text.substr(a + 1, 16), lat, 16) ||
      !whole(text.substr(b + 1), lon, 16)) {
    return std::nullopt;
  }
  c.lat = std::bit_cast<double>(lat);
  c.lon = std::bit_cast<double>(lon);
  if (!std::isfinite(c.lat) || !std::isfinite(c.lon)) return std::nullopt;
  return c;
}

Result<int> parseDays(std::string_view text) {
  if (text.empty()) return defaultDays;
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > 36500) {
    return Error(
        fmt::format("invalid ROAVIK_HISTORY_DAYS \"{}\": want a whole number of days "
                    "from 1 to 36500",
                    text));
  }
  return days;
}

struct store::impl {
  std::string path;
  std::int64_t keepNanos = 0;
  std::unique_ptr<database> writerDb;
  std::unique_ptr<database> readerDb;
  static constexpr std::size_t insertRows = 16;
  std::array<statement, insertRows> inserts;  // by row count less one
  statement begin, commit, rollback, pruneFind, pruneDelete;
  mutable std::mutex readMu;  // guards readerDb and its statements
  static constexpr std::size_t fieldSets = 3;
  // By fields value: the first page of a range, and a page after a cursor.
  mutable std::array<statement, fieldSets> rangeFirst, rangeAfter;
  mutable statement newest;

  std::mutex mu;
  std::condition_variable wake;     // the writer: work, or stop
  std::condition_variable settled;  // tryEnqueue callers are not woken; flush waits here
  std::deque<std::vector<record>> queue;
  std::uint64_t queuedSeq = 0;  // batches ever queued
  std::uint64_t doneSeq = 0;    // batches ever committed or failed
  std::uint64_t failed = 0;
  bool stopping = false;
  std::thread writer;

  Result<void> prepareAll();
  void run();
  bool writeBatch(const std::vector<record>& batch);
  bool pruneStep(std::int64_t cutoff);  // true when rows older than cutoff may remain
};

Result<void> store::impl::prepareAll() {
  sqlite3* w = writerDb->get();
  for (auto [s, sql] : {
           std::pair{&begin, "BEGIN"},
           std::pair{&commit, "COMMIT"},
           std::pair{&rollback, "ROLLBACK"},
           std::pair{&pruneFind,
                     "SELECT fix_ns FROM points WHERE fix_ns < ?1 ORDER BY fix_ns "
                     "LIMIT 1 OFFSET ?2"},
           std::pair{&pruneDelete, "DELETE FROM points WHERE fix_ns < ?1"},
       }) {
    if (auto r = prepare(w, *s, sql); !r) return r.error();
  }
  sqlite3* rd = readerDb->get();
  for (fields f : {fields::all, fields::track, fields::gpx}) {
    const auto at = static_cast<std::size_t>(f);
    const std::string first = std::string(columnsOf(f)) +
                              "WHERE fix_ns >= ?1 AND fix_ns <= ?2 "
                              "ORDER BY fix_ns, lat, lon LIMIT ?3";
    const std::string after = std::string(columnsOf(f)) +
                              "WHERE (fix_ns, lat, lon) > (?4, ?5, ?6) AND fix_ns >= ?1 AND "
                              "fix_ns <= ?2 ORDER BY fix_ns, lat, lon LIMIT ?3";
    if (auto r = prepare(rd, rangeFirst[at], first.c_str()); !r) return r.error();
    if (auto r = prepare(rd, rangeAfter[at], after.c_str()); !r) return r.error();
  }
  const std::string newestSql =
      std::string(selectColumns) + "WHERE published = 1 ORDER BY fix_ns DESC LIMIT 1";
  if (auto r = prepare(rd, newest, newestSql.c_str()); !r) return r.error();
  return {};
}

bool store::impl::writeBatch(const std::vector<record>& batch) {
  for (std::size_t at = 0; at < batch.size(); at += insertRows) {
    const std::size_t n = std::min(insertRows, batch.size() - at);
    statement& st = inserts[n - 1];
    if (st.get() == nullptr) {
      // One statement per row count, made when first needed: rows of a statement share its
      // parsing and its trip through the virtual machine.
      std::string sql =
          "INSERT INTO points (fix_ns, lat, lon, timestamp_ms, received_ns, speed, lat_err, "
          "long_err, alt, alt_err, published) VALUES ";
      for (std::size_t i = 0; i < n; ++i)
        sql += i ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
      sql +=
          " ON CONFLICT (fix_ns, lat, lon) DO UPDATE SET published = 1 "
          "WHERE excluded.published = 1 AND published = 0";
      if (!prepare(writerDb->get(), st, sql.c_str())) return false;
    }
    sqlite3_stmt* s = st.get();
    for (std::size_t i = 0; i < n; ++i) {
      const record& r = batch[at + i];
      const DataPoint& p = r.point;
      const int c = static_cast<int>(i) * 11;
      sqlite3_bind_int64(s, c + 1, r.fixNanos);
      sqlite3_bind_double(s, c + 2, p.Lat);
      sqlite3_bind_double(s, c + 3, p.Long);
      // Stored points are at most 60 s ahead of a receive time, far below 2^63 ms.
      sqlite3_bind_int64(s, c + 4, static_cast<std::int64_t>(p.Timestamp));
      sqlite3_bind_int64(s, c + 5, r.receivedNanos);
      if (p.Speed) {
        sqlite3_bind_double(s, c + 6, *p.Speed);
      } else {
        sqlite3_bind_null(s, c + 6);
      }
      sqlite3_bind_double(s, c + 7, p.LatErr);
      sqlite3_bind_double(s, c + 8, p.LongErr);
      sqlite3_bind_double(s, c + 9, p.Alt);
      sqlite3_bind_double(s, c + 10, p.AltErr);
      sqlite3_bind_int(s, c + 11, r.published ? 1 : 0);
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

bool store::impl::pruneStep(std::int64_t cutoff) {
  sqlite3* w = writerDb->get();
  sqlite3_stmt* find = pruneFind.get();
  sqlite3_bind_int64(find, 1, cutoff);
  sqlite3_bind_int(find, 2, pruneStepRows - 1);
  std::int64_t limit = cutoff;
  bool more = false;
  if (sqlite3_step(find) == SQLITE_ROW) {
    // Delete up to and including the step's last row; rows past it wait for the next step.
    limit = sqlite3_column_int64(find, 0) + 1;
    more = limit < cutoff;
  }
  sqlite3_reset(find);
  sqlite3_stmt* del = pruneDelete.get();
  sqlite3_bind_int64(del, 1, limit);
  const int rc = sqlite3_step(del);
  sqlite3_reset(del);
  if (rc != SQLITE_DONE) {
    log::print(fmt::format("history: prune: {}", sqlite3_errmsg(w)));
    return false;
  }
  return more;
}

void store::impl::run() {
  sqlite3* w = writerDb->get();
  auto nextPrune = clock::now();  // once at start, then hourly
  bool pruning = false;
  std::unique_lock lock(mu);
  for (;;) {
    if (queue.empty() && !pruning) {
      if (stopping) return;
      wake.wait_until(lock, nextPrune, [&] { return stopping || !queue.empty(); });
      if (queue.empty() && !stopping && clock::now() >= nextPrune) pruning = true;
      continue;
    }
    if (queue.empty()) {
      if (stopping) return;  // the rest waits for the next start
      // One small step at a time, so a long prune never holds a batch back for long.
      lock.unlock();
      const std::int64_t cutoff = wallNanos() - keepNanos;
      pruning = pruneStep(cutoff);
      if (!pruning) nextPrune = clock::now() + pruneEvery;
      lock.lock();
      continue;
    }
    // One transaction for whatever waits, closed after 100 ms so a steady stream still commits.
    const auto started = clock::now();
    std::size_t taken = 0;
    bool ok = sqlite3_step(begin.get()) == SQLITE_DONE;
    sqlite3_reset(begin.get());
    std::size_t points = 0;
    while (!queue.empty() && clock::now() - started < batchWindow) {
      std::vector<record> batch = std::move(queue.front());
      queue.pop_front();
      ++taken;
      lock.unlock();
      points += batch.size();
      if (ok) ok = writeBatch(batch);
      lock.lock();
      if (!ok) break;
    }
    lock.unlock();
    if (ok) {
      ok = sqlite3_step(commit.get()) == SQLITE_DONE;
      sqlite3_reset(commit.get());
    }
    if (!ok) {
      log::print(fmt::format("history: write {} points: {}", points, sqlite3_errmsg(w)));
      sqlite3_step(rollback.get());
      sqlite3_reset(rollback.get());
    }
    lock.lock();
    if (!ok) failed += taken;
    doneSeq += taken;
    settled.notify_all();
  }
}

store::store(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

Result<std::unique_ptr<store>> store::open(const std::string& path, int days) {
  auto i = std::make_unique<impl>();
  i->path = path;
  i->keepNanos = static_cast<std::int64_t>(days) * nanosPerDay;
  Result<std::unique_ptr<database>> w =
      openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!w) return w.error();
  i->writerDb = std::move(*w);
  if (auto r = migrate(i->writerDb->get(), path); !r) return r.error();
  // A power cut may lose the last commits but never corrupts the file; that is the trade.
  // Fewer, larger checkpoints and a bigger cache keep the writer ahead of a busy ingest.
  if (auto r = exec(i->writerDb->get(),
                    "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=8192; "
                    "PRAGMA cache_size=-32768",
                    "open history " + path);
      !r) {
    return r.error();
  }
  Result<std::unique_ptr<database>> rd = openDatabase(path, SQLITE_OPEN_READONLY);
  if (!rd) return rd.error();
  i->readerDb = std::move(*rd);
  if (auto r = i->prepareAll(); !r) return wrap("open history " + path, r.error());
  impl* raw = i.get();
  i->writer = std::thread([raw] { raw->run(); });
  return std::unique_ptr<store>(new store(std::move(i)));
}

store::~store() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->writer.join();
}

bool store::tryEnqueue(std::vector<record>& batch) {
  if (batch.empty()) return true;
  bool wasEmpty = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= queueBatches) return false;
    wasEmpty = impl_->queue.empty();
    impl_->queue.push_back(std::move(batch));
    ++impl_->queuedSeq;
  }
  // The writer sleeps only on an empty queue; waking it for every batch would cost a system
  // call each.
  if (wasEmpty) impl_->wake.notify_one();
  return true;
}

void store::flush() {
  std::unique_lock lock(impl_->mu);
  const std::uint64_t target = impl_->queuedSeq;
  impl_->settled.wait(lock, [&] { return impl_->doneSeq >= target; });
}

std::uint64_t store::failedWrites() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed;
}

Result<rangePage> store::range(const rangeQuery& q) const {
  std::lock_guard lock(impl_->readMu);
  const auto at = static_cast<std::size_t>(q.fields);
  sqlite3_stmt* s = q.after ? impl_->rangeAfter[at].get() : impl_->rangeFirst[at].get();
  sqlite3_bind_int64(s, 1, q.sinceNanos);
  sqlite3_bind_int64(s, 2, q.untilNanos);
  // One more than asked tells whether a next page exists.
  sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(q.limit) + 1);
  if (q.after) {
    sqlite3_bind_int64(s, 4, q.after->fixNanos);
    sqlite3_bind_double(s, 5, q.after->lat);
    sqlite3_bind_double(s, 6, q.after->lon);
  }
  rangePage page;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (page.points.size() == q.limit) {
      const record& last = page.points.back();
      page.next = cursor{last.fixNanos, last.point.Lat, last.point.Long};
      break;
    }
    page.points.push_back(readRecord(s, q.fields));
  }
  Result<rangePage> out = std::move(page);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = sqlError(impl_->readerDb->get(), "read history");
  sqlite3_reset(s);
  return out;
}

Result<std::optional<record>> store::newestPublished() const {
  std::lock_guard lock(impl_->readMu);
  sqlite3_stmt* s = impl_->newest.get();
  const int rc = sqlite3_step(s);
  Result<std::optional<record>> out = std::optional<record>();
  if (rc == SQLITE_ROW) {
    out = std::optional<record>(readRecord(s));
  } else if (rc != SQLITE_DONE) {
    out = sqlError(impl_->readerDb->get(), "read history");
  }
  sqlite3_reset(s);
  return out;
}

}  // namespace roavik::history
