#include "server/history/history.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/log.hpp"

namespace roavik::history {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto batchWindow = std::chrono::milliseconds(100);
constexpr auto pruneEvery = std::chrono::hours(1);
constexpr int pruneStepRows = 1000;
constexpr std::int64_t nanosPerDay = 86400LL * 1000000000LL;
constexpr auto firstBackoff = std::chrono::milliseconds(50);
constexpr auto lastBackoff = std::chrono::seconds(5);
constexpr auto stopGrace = std::chrono::seconds(10);
// Tags older than the ingest window can never be accepted again; the margin covers a hub clock
// that steps back a little.
constexpr std::int64_t tagKeepMillis = 6 * 60 * 1000;
constexpr auto tagPruneEvery = std::chrono::minutes(1);
// A larger file is checked in the background, so the hub starts serving at once.
constexpr std::uintmax_t checkInlineBytes = 64u << 20;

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
    R"sql(
CREATE TABLE accepted_tags (
  tag BLOB PRIMARY KEY,
  send_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX accepted_tags_by_time ON accepted_tags (send_ms);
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

// SQLite says only "unable to open database file"; the system call says why. Creating the file
// here also gives it mode 0600, which SQLite copies to its -wal and -shm files.
Result<void> createFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  const std::string context = "open history " + path;
  if (err == ENOENT) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    return Error(fmt::format("{}: directory {} does not exist", context, dir),
                 std::error_code(err, std::generic_category()));
  }
  return Error::fromErrno(context, err);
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

Result<std::int64_t> pragmaInt(sqlite3* db, const char* sql, std::string_view context) {
  statement s;
  if (sqlite3_prepare_v2(db, sql, -1, s.out(), nullptr) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW) {
    return sqlError(db, context);
  }
  return sqlite3_column_int64(s.get(), 0);
}

Result<int> userVersion(sqlite3* db) {
  Result<std::int64_t> v = pragmaInt(db, "PRAGMA user_version", "read schema version");
  if (!v) return v.error();
  return static_cast<int>(*v);
}

using schemaRows = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;

// SQLite's own tables (sqlite_stat1 after an ANALYZE) say nothing about who made the file.
Result<schemaRows> readSchema(sqlite3* db) {
  statement s;
  if (auto r = prepare(db, s,
                       "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema "
                       "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name");
      !r) {
    return r.error();
  }
  schemaRows rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto text = [&](int i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
      return std::string(t ? t : "");
    };
    rows.emplace_back(text(0), text(1), text(2), text(3));
  }
  if (rc != SQLITE_DONE) return sqlError(db, "read schema");
  return rows;
}

// The schema that migrations 1 to version leave, exactly as SQLite records it.
Result<schemaRows> schemaOf(int version) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  database db(raw);
  if (rc != SQLITE_OK) return sqlError(raw, "build reference schema");
  for (int v = 0; v < version; ++v) {
    if (auto r = exec(raw, migrations[v], "build reference schema"); !r) return r.error();
  }
  return readSchema(raw);
}

// A file that is not ours must not get our tables added to it. Files made before the mark
// existed carry application_id 0 and exactly the schema of their version; those are adopted.
Result<void> checkOwner(sqlite3* db, const std::string& path) {
  const std::string context = "open history " + path;
  Result<std::int64_t> id = pragmaInt(db, "PRAGMA application_id", context);
  if (!id) return id.error();
  const auto app = static_cast<std::uint32_t>(*id);
  if (app == fileApplicationId) return {};
  if (app != 0) {
    return Error(
        fmt::format("{}: not a roavik history file (application_id 0x{:08X})", context, app));
  }
  Result<int> version = userVersion(db);
  if (!version) return wrap(context, version.error());
  Result<schemaRows> have = readSchema(db);
  if (!have) return wrap(context, have.error());
  if (have->empty()) return {};
  if (*version >= 1 && *version <= schemaVersion) {
    Result<schemaRows> want = schemaOf(*version);
    if (!want) return wrap(context, want.error());
    if (*have == *want) return {};
  }
  return Error(context + ": holds tables of another program");
}

Result<void> migrate(sqlite3* db, const std::string& path) {
  if (auto r = checkOwner(db, path); !r) return r.error();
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
  // PRAGMA takes no parameters; the numbers are ours, never outside input.
  const std::string mark = fmt::format("PRAGMA user_version={}; PRAGMA application_id={}",
                                       schemaVersion, static_cast<std::int32_t>(fileApplicationId));
  if (auto r = exec(db, mark.c_str(), context); !r) {
    exec(db, "ROLLBACK", context);
    return r.error();
  }
  if (auto r = exec(db, "COMMIT", context); !r) {
    exec(db, "ROLLBACK", context);
    return r.error();
  }
  return {};
}

// Up to ten findings of PRAGMA quick_check, joined; none when the file is sound.
std::optional<std::string> quickCheck(sqlite3* db) {
  statement s;
  if (!prepare(db, s, "PRAGMA quick_check(10)")) return std::string(sqlite3_errmsg(db));
  std::string found;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    std::string line = t ? t : "";
    if (line == "ok") continue;
    // The first finding opens with a header line; a log line and a health answer are one line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (!found.empty()) found += "; ";
    found += line;
  }
  if (rc != SQLITE_DONE && (rc & 0xff) != SQLITE_INTERRUPT) {
    if (!found.empty()) found += "; ";
    found += sqlite3_errmsg(db);
  }
  if (found.empty()) return std::nullopt;
  return found;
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
  struct item {
    std::vector<record> batch;
    batchOptions options;
    std::function<void()> done;
  };

  std::string path;
  std::int64_t keepNanos = 0;
  std::unique_ptr<database> writerDb;
  std::unique_ptr<database> readerDb;
  static constexpr std::size_t insertRows = 16;
  std::array<statement, insertRows> inserts;  // by row count less one
  statement begin, commit, rollback, pruneFind, pruneDelete, insertTag, pruneTags;
  mutable std::mutex readMu;  // guards readerDb and its statements
  static constexpr std::size_t fieldSets = 3;
  // By fields value: the first page of a range, and a page after a cursor.
  mutable std::array<statement, fieldSets> rangeFirst, rangeAfter;
  mutable statement newest, tagsSince;

  // A large file's quick_check runs here on a connection of its own; stop interrupts it.
  std::unique_ptr<database> checkDb;
  std::thread checker;
  std::atomic<bool> stopCheck{false};

  std::mutex mu;
  std::condition_variable wake;     // the writer: work, or stop
  std::condition_variable settled;  // tryEnqueue callers are not woken; flush waits here
  std::deque<item> queue;
  std::size_t inflight = 0;       // batches taken from the queue, not yet committed
  std::uint64_t queuedSeq = 0;    // batches ever queued
  std::uint64_t doneSeq = 0;      // batches ever committed
  std::uint64_t failed = 0;       // failed write attempts
  std::size_t waitingPoints = 0;  // points queued or in flight
  std::optional<std::string> failure;
  std::optional<std::string> damage;
  std::int64_t lastCommitMillis = 0;
  bool stopping = false;
  bool gaveUp = false;  // the writer stopped with batches it could not store
  std::thread writer;

  Result<void> prepareAll();
  void run();
  bool writeBatch(const std::vector<record>& batch);
  bool writeTag(const batchOptions& o);
  bool pruneStep(std::int64_t cutoff);  // true when rows older than cutoff may remain
  bool step(statement& s);
  void startCheck(std::uintmax_t fileBytes);
  void setDamage(std::optional<std::string> found);
};

bool store::impl::step(statement& s) {
  const int rc = sqlite3_step(s.get());
  sqlite3_reset(s.get());
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void store::impl::setDamage(std::optional<std::string> found) {
  if (!found) return;
  log::print(fmt::format("history {}: damaged: {}", path, *found));
  std::lock_guard lock(mu);
  damage = std::move(found);
}

void store::impl::startCheck(std::uintmax_t fileBytes) {
  if (fileBytes <= checkInlineBytes) {
    std::lock_guard lock(readMu);
    setDamage(quickCheck(readerDb->get()));
    return;
  }
  Result<std::unique_ptr<database>> c = openDatabase(path, SQLITE_OPEN_READONLY);
  if (!c) {
    setDamage(c.error().what());
    return;
  }
  checkDb = std::move(*c);
  sqlite3_progress_handler(
      checkDb->get(), 1000, [](void* self) { return static_cast<impl*>(self)->stopCheck ? 1 : 0; },
      this);
  checker = std::thread([this] { setDamage(quickCheck(checkDb->get())); });
}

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
           std::pair{&insertTag,
                     "INSERT INTO accepted_tags (tag, send_ms) VALUES (?1, ?2) "
                     "ON CONFLICT (tag) DO NOTHING"},
           std::pair{&pruneTags, "DELETE FROM accepted_tags WHERE send_ms < ?1"},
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
  if (auto r = prepare(rd, tagsSince,
                       "SELECT tag, send_ms FROM accepted_tags WHERE send_ms >= ?1 "
                       "ORDER BY send_ms");
      !r) {
    return r.error();
  }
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

bool store::impl::writeTag(const batchOptions& o) {
  if (!o.tag) return true;
  sqlite3_stmt* s = insertTag.get();
  sqlite3_bind_blob(s, 1, o.tag->data(), static_cast<int>(o.tag->size()), SQLITE_STATIC);
  // Send times are milliseconds of a real clock, far below 2^63.
  sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(o.sendMillis));
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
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
  auto nextTagPrune = clock::now();
  bool pruning = false;
  bool full = false;  // the connection's synchronous level
  // The transaction being attempted: kept whole across failed attempts, so nothing is dropped and
  // batches keep their order.
  std::vector<item> txn;
  auto backoff = std::chrono::duration_cast<clock::duration>(firstBackoff);
  clock::time_point failingSince;
  std::optional<clock::time_point> stopDeadline;
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping && !stopDeadline) stopDeadline = clock::now() + stopGrace;
    if (txn.empty() && queue.empty()) {
      if (stopping) return;  // a prune in progress waits for the next start
      if (!pruning) {
        wake.wait_until(lock, nextPrune, [&] { return stopping || !queue.empty(); });
        if (queue.empty() && !stopping && clock::now() >= nextPrune) pruning = true;
        continue;
      }
      // One small step at a time, so a long prune never holds a batch back for long.
      lock.unlock();
      pruning = pruneStep(wallNanos() - keepNanos);
      if (!pruning) nextPrune = clock::now() + pruneEvery;
      lock.lock();
      continue;
    }
    if (failure && stopDeadline && clock::now() >= *stopDeadline) {
      gaveUp = true;
      const std::size_t lost = waitingPoints;
      settled.notify_all();
      lock.unlock();
      log::print(fmt::format("history: {} points could not be stored", lost));
      return;
    }
    const bool retry = !txn.empty();
    if (!retry) {
      txn.push_back(std::move(queue.front()));
      queue.pop_front();
      ++inflight;
    }
    bool durable = false;
    for (const item& it : txn) durable = durable || it.options.durable;
    lock.unlock();

    std::string reason;
    auto fail = [&] {
      if (reason.empty()) reason = sqlite3_errmsg(w);
      return false;
    };
    auto write = [&](const item& it) {
      return (writeBatch(it.batch) && writeTag(it.options)) || fail();
    };
    bool ok = true;
    // The level cannot change inside a transaction, so it is chosen before BEGIN.
    // SQLite applies this pragma when the statement is compiled, not when it is stepped, so a
    // prepared one kept for reuse would never change the level again: it is compiled each time.
    if (durable != full) {
      ok = sqlite3_exec(w, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                        nullptr, nullptr, nullptr) == SQLITE_OK ||
           fail();
      if (ok) full = durable;
    }
    const auto started = clock::now();
    if (ok) ok = step(begin) || fail();
    for (std::size_t i = 0; ok && i < txn.size(); ++i) ok = write(txn[i]);
    // A fresh transaction takes whatever else waits, closed after 100 ms so a steady stream still
    // commits. A retried one stays as it was, so the queue still bounds what waits.
    if (!retry) {
      lock.lock();
      while (ok && !queue.empty() && clock::now() - started < batchWindow) {
        // A commit without a sync must not answer for a batch that asked for one.
        if (queue.front().options.durable && !durable) break;
        txn.push_back(std::move(queue.front()));
        queue.pop_front();
        ++inflight;
        lock.unlock();
        ok = write(txn.back());
        lock.lock();
      }
      lock.unlock();
    }
    const bool tagPruneDue = clock::now() >= nextTagPrune;
    if (ok && tagPruneDue) {
      sqlite3_bind_int64(pruneTags.get(), 1, wallNanos() / 1000000 - tagKeepMillis);
      ok = step(pruneTags) || fail();
    }
    if (ok) ok = step(commit) || fail();
    if (!ok && !sqlite3_get_autocommit(w)) step(rollback);

    if (ok) {
      if (tagPruneDue) nextTagPrune = clock::now() + tagPruneEvery;
      std::size_t points = 0;
      for (item& it : txn) {
        points += it.batch.size();
        if (it.done) it.done();
      }
      lock.lock();
      const bool recovered = failure.has_value();
      failure.reset();
      lastCommitMillis = wallNanos() / 1000000;
      doneSeq += txn.size();
      inflight -= txn.size();
      waitingPoints -= points;
      txn.clear();
      backoff = firstBackoff;
      settled.notify_all();
      if (recovered) {
        const double secs = std::chrono::duration<double>(clock::now() - failingSince).count();
        lock.unlock();
        log::print(fmt::format("history: writes recovered after {:.1f} s", secs));
        lock.lock();
      }
      continue;
    }
    lock.lock();
    ++failed;
    const bool first = !failure.has_value();
    failure = reason;
    if (first) {
      failingSince = clock::now();
      lock.unlock();
      log::print(fmt::format("history: writes failing: {}; retrying", reason));
      lock.lock();
    }
    auto until = clock::now() + backoff;
    if (stopDeadline) until = std::min(until, *stopDeadline);
    wake.wait_until(lock, until, [&] { return stopping && !stopDeadline; });
    backoff = std::min(backoff * 2, std::chrono::duration_cast<clock::duration>(lastBackoff));
  }
}

store::store(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

Result<std::unique_ptr<store>> store::open(const std::string& path, int days) {
  auto i = std::make_unique<impl>();
  i->path = path;
  i->keepNanos = static_cast<std::int64_t>(days) * nanosPerDay;
  if (auto r = createFile(path); !r) return r.error();
  Result<std::unique_ptr<database>> w =
      openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!w) return w.error();
  i->writerDb = std::move(*w);
  if (auto r = migrate(i->writerDb->get(), path); !r) {
    // The file opened, so what SQLite could not open is a file beside it (-wal, -shm, -journal).
    const int code = sqlite3_extended_errcode(i->writerDb->get()) & 0xff;
    if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY) {
      std::string dir = std::filesystem::path(path).parent_path().string();
      if (dir.empty()) dir = ".";
      if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return Error::fromErrno(
            fmt::format("open history {}: cannot create its -wal and -shm files in {}", path, dir),
            errno);
      }
    }
    return r.error();
  }
  // A failed attempt is retried with back-off; a short wait makes a held lock show soon.
  sqlite3_busy_timeout(i->writerDb->get(), 1000);
  // A power cut may lose the last commits but never corrupts the file; that is the trade.
  // Commits that answer for a batch switch to FULL for themselves.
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
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  i->startCheck(ec ? 0 : bytes);
  impl* raw = i.get();
  i->writer = std::thread([raw] { raw->run(); });
  return std::unique_ptr<store>(new store(std::move(i)));
}

store::~store() {
  impl_->stopCheck = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->writer.join();
  if (impl_->checker.joinable()) impl_->checker.join();
}

bool store::tryEnqueue(std::vector<record>& batch) { return tryEnqueue(batch, {}, {}); }

bool store::tryEnqueue(std::vector<record>& batch, batchOptions options,
                       std::function<void()> done) {
  if (batch.empty() && !options.tag && !done) return true;
  bool wasEmpty = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= queueBatches) return false;
    wasEmpty = impl_->queue.empty();
    impl_->waitingPoints += batch.size();
    impl_->queue.push_back({std::move(batch), std::move(options), std::move(done)});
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
  const auto giveUp = clock::now() + stopGrace;
  while (impl_->doneSeq < target && !impl_->gaveUp) {
    if (impl_->failure && clock::now() >= giveUp) {
      const std::size_t lost = impl_->waitingPoints;
      lock.unlock();
      log::print(fmt::format("history: {} points could not be stored", lost));
      return;
    }
    // Past the deadline with writes merely slow, look again now and then.
    impl_->settled.wait_until(lock,
                              std::max(giveUp, clock::now() + std::chrono::milliseconds(100)));
  }
}

std::uint64_t store::failedWrites() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed;
}

health store::state() const {
  std::lock_guard lock(impl_->mu);
  health h;
  h.failure = impl_->failure;
  h.damage = impl_->damage;
  h.failedWrites = impl_->failed;
  h.queueDepth = impl_->queue.size() + impl_->inflight;
  h.lastCommitMillis = impl_->lastCommitMillis;
  return h;
}

std::vector<std::pair<tagBytes, std::uint64_t>> store::recentTags(std::uint64_t sinceMillis) const {
  std::lock_guard lock(impl_->readMu);
  sqlite3_stmt* s = impl_->tagsSince.get();
  sqlite3_bind_int64(s, 1,
                     static_cast<std::int64_t>(std::min<std::uint64_t>(sinceMillis, INT64_MAX)));
  std::vector<std::pair<tagBytes, std::uint64_t>> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (sqlite3_column_bytes(s, 0) != static_cast<int>(tagBytes().size())) continue;
    std::pair<tagBytes, std::uint64_t> row;
    std::memcpy(row.first.data(), sqlite3_column_blob(s, 0), row.first.size());
    row.second = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    out.push_back(row);
  }
  sqlite3_reset(s);
  return out;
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
