/*
 * Loads a JSON array of address records into a compact in-memory index and finds the address
 * nearest to a position, up to 5000 metres away. The file is streamed through a SAX handler that
 * appends each label to one shared byte arena and each point to an array. A point's 64-bit word
 * packs its grid cell above the arena offset of its label, so sorting by that one word groups
 * points by cell. The loader then builds a directory of occupied cells, and lookups binary-search
 * it row by row. Lookups rely on the sort and on the directory's closing entry, so both must be
 * finished before an index is handed out.
 */
#include "server/addresses/address_index.hpp"

#include <fcntl.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "common/detail/number.hpp"
#include "common/fd_guard.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "server/addresses/detail/address_store.hpp"
#include "server/addresses/detail/limits.hpp"
#include "server/geo/cell.hpp"
#include "server/geo/coordinate.hpp"
#include "server/geo/distance.hpp"

namespace roavik {

namespace {

// Cells of valid coordinates: rows -9000..9000, columns -18000..18000. One 30-bit key orders
// them by row, then column.
constexpr std::int64_t minRow = -9000, maxRow = 9000, minCol = -18000, maxCol = 18000;
// There are 18001 rows of 36001 columns, so the largest key is 648054000, which is below 2^30.
constexpr std::int64_t colSpan = maxCol - minCol + 1;
// The low 34 bits of a word hold the arena offset and the upper 30 the cell key, filling 64 bits
// exactly. Widening either part means narrowing the other.
constexpr int labelBits = 34;
constexpr std::uint64_t maxLabelArena = std::uint64_t{1} << labelBits;

// Row and column must lie within the limits above, or the key would alias another cell.
// Neighbouring columns of a row get consecutive keys, which lets a lookup scan a row as one key
// range. Cell (0, 0) gives 9000 * 36001 + 18000 = 324027000.
std::uint32_t cellKey(std::int64_t row, std::int64_t col) {
  return static_cast<std::uint32_t>((row - minRow) * colSpan + (col - minCol));
}

// Writes seven bits a byte, lowest first, with the high bit set on each byte but the last, and
// returns the length. 300 becomes AC 02. A 64-bit value can take ten bytes, so the buffer must
// have room for that; labelOf reads the same form back.
std::size_t putVarint(char* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// Reads a file descriptor in blocks for RapidJSON; a read error ends the input and is kept.
// Like RapidJSON's FileReadStream, the current byte is always readable (a NUL past the end),
// which keeps Peek and Take to one load and one compare.
class fdStream {
 public:
  using Ch = char;
  // The first block is read here because Peek dereferences cur_ without any check.
  explicit fdStream(int fd) : fd_(fd) { fill(); }
  fdStream(const fdStream&) = delete;
  fdStream& operator=(const fdStream&) = delete;

  Ch Peek() const { return *cur_; }
  Ch Take() {
    const Ch c = *cur_;
    // last_ points at the final byte of the block, not past it, so the refill happens as that byte
    // is taken. At the end of input neither branch runs: the NUL is returned again and again and
    // Tell stands still.
    if (cur_ < last_) {
      ++cur_;
    } else if (!eof_) {
      // Must come before fill(), which overwrites last_. It adds the whole block, so Tell stays
      // right once cur_ is back at the start of the buffer.
      consumed_ += static_cast<std::size_t>(last_ - buf_) + 1;
      fill();
    }
    return c;
  }
  // Offset from the start of the file. loadAddresses uses the parser's error offset to find a
  // refused number in its second copy of the file, so this must count exact bytes.
  std::size_t Tell() const { return consumed_ + static_cast<std::size_t>(cur_ - buf_); }
  // Write side, never used by the reader.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  int readErrno() const { return errno_; }

 private:
  void fill() {
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // The parser sees a read error as a plain end of input; only this saved errno tells the two
    // apart.
    if (n < 0) errno_ = errno;
    cur_ = buf_;
    if (n <= 0) {
      buf_[0] = '\0';
      last_ = buf_;
      eof_ = true;
      return;
    }
    last_ = buf_ + n - 1;
  }

  int fd_;
  char buf_[1 << 16];
  char* cur_ = buf_;
  char* last_ = buf_;
  std::size_t consumed_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

const char* typeName(rapidjson::Type t) {
  switch (t) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "a boolean";
    case rapidjson::kObjectType:
      return "an object";
    case rapidjson::kArrayType:
      return "an array";
    case rapidjson::kStringType:
      return "a string";
    case rapidjson::kNumberType:
      return "a number";
  }
  return "a value";
}

// Sorts by word: an in-place radix sort, most significant digit first, eight bits a level,
// from the highest bit in which the words differ. Words are unique, so no stability is needed
// to keep file order; small groups go to std::sort.
void sortByWord(detail::addressEntry* p, std::size_t n, int shift) {
  if (n <= 64) {
    std::sort(p, p + n, [](const detail::addressEntry& a, const detail::addressEntry& b) {
      return a.word < b.word;
    });
    return;
  }
  // Counts are stored one slot up, so after the running sum start[b] is where group b begins and
  // start[b + 1] where it ends.
  std::size_t start[257] = {};
  for (std::size_t i = 0; i < n; ++i) ++start[((p[i].word >> shift) & 0xff) + 1];
  for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
  std::size_t next[256];
  std::copy(start, start + 256, next);
  for (int b = 0; b < 256; ++b) {
    // Each swap puts one entry into its final group and brings another into this slot, which is
    // then examined in turn. Groups before b are already complete, so nothing is ever sent back to
    // them.
    while (next[b] < start[b + 1]) {
      detail::addressEntry& e = p[next[b]];
      const auto to = static_cast<std::size_t>((e.word >> shift) & 0xff);
      if (to == static_cast<std::size_t>(b)) {
        ++next[b];
      } else {
        std::swap(e, p[next[to]++]);
      }
    }
  }
  if (shift == 0) return;
  // Near the bottom the next digit may overlap bits already sorted, as when shift 3 is followed by
  // 0. Those bits are equal within a group, so the overlap does no harm.
  const int lower = std::max(shift - 8, 0);
  for (int b = 0; b < 256; ++b) {
    const std::size_t size = start[b + 1] - start[b];
    if (size > 1) sortByWord(p + start[b], size, lower);
  }
}

// Collects the bits in which any word differs from the first; bits above the highest of them are
// the same everywhere and need no pass.
void sortByWord(detail::addressEntry* p, std::size_t n) {
  std::uint64_t diff = 0;
  for (std::size_t i = 1; i < n; ++i) diff |= p[i].word ^ p[0].word;
  if (diff == 0) return;
  // Places the eight-bit digit so that its top bit is the highest differing one: if that is bit
  // 40, the shift is 33 and the digit covers bits 33 to 40.
  sortByWord(p, n, std::max(63 - std::countl_zero(diff) - 7, 0));
}

// The whole file from its start, whatever has been read of it.
Result<void> readWhole(int fd, std::string& out) {
  // pread takes its own offset, so the position the stream has left on the descriptor does not
  // matter. The error carries no path; the caller adds it.
  out.clear();
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("", errno);
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

// SAX handler for the address file: an array of {lat, lon, label} objects, or null.
class addressLoader {
 public:
  addressLoader(addressIndex& index, json::NumberTexts& numbers)
      : index_(index), numbers_(numbers) {}

  bool Null() {
    if (skip_ > 0) return skipped();
    switch (state_) {
      case state::top:
        state_ = state::done;
        return true;
      case state::array:
        // A null record is a record with nothing set: its empty label makes endRecord mark the
        // data invalid.
        beginRecord();
        return endRecord();
      case state::value:
        // null leaves the field as it is.
        state_ = state::object;
        return true;
      default:
        return fail("unexpected null");
    }
  }
  bool Bool(bool) { return scalar(rapidjson::kTrueType); }
  bool Int(int) { return scalar(rapidjson::kNumberType); }
  bool Uint(unsigned) { return scalar(rapidjson::kNumberType); }
  bool Int64(std::int64_t) { return scalar(rapidjson::kNumberType); }
  bool Uint64(std::uint64_t) { return scalar(rapidjson::kNumberType); }
  bool Double(double) { return scalar(rapidjson::kNumberType); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // Called for every number, even one that is skipped or misplaced, before anything is decided
    // from its text.
    const std::string_view text = numbers_.next(s, n);
    if (skip_ > 0 || state_ != state::value || (field_ != field::lat && field_ != field::lon)) {
      return scalar(rapidjson::kNumberType);
    }
    // The reader has checked the syntax already.
    double& to = field_ == field::lat ? lat_ : lon_;
    // The state moves on before the conversion, since both the quick and the slow path end the
    // value. A repeated key simply overwrites the earlier number.
    state_ = state::object;
    if (json::detail::decimalToDouble(text.data(), text.data() + text.size(), to)) return true;
    return slowNumber(text, to);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0 || state_ != state::value || field_ != field::label) {
      return scalar(rapidjson::kStringType);
    }
    state_ = state::object;
    // One huge label would make every answer that names it huge.
    if (n > detail::maxLabelBytes) {
      // count_ is raised only when a record ends, so the record being read is count_ + 1, counting
      // from 1.
      return fail("record " + std::to_string(index_.count_ + 1) +
                  ": label longer than 65536 bytes");
    }
    // Straight into the arena; a repeated label key rewrites the record's slot there.
    if (invalid_) return true;
    auto& arena = index_.store_->labels;
    // The 10 leaves room for the longest varint. The check also keeps every stored offset below
    // 2^34; a larger one would spill into the cell key bits of the word.
    if (recordStart_ + n + 10 > maxLabelArena) return fail("address data too large");
    arena.truncate(recordStart_);
    char head[10];
    // The length goes in front of the text. A 5-byte label in a record starting at 100 puts its
    // length at 100 and its text at 101 to 105, and labelBegin_ becomes 101.
    arena.append(head, putVarint(head, n));
    arena.append(s, n);
    labelBegin_ = arena.size() - n;
    return true;
  }
  bool StartObject() {
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case state::array:
        beginRecord();
        state_ = state::object;
        return true;
      case state::value:
        if (field_ != field::none) return wrongType(rapidjson::kObjectType);
        state_ = state::object;
        skip_ = 1;
        return true;
      default:
        return wrongType(rapidjson::kObjectType);
    }
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    std::string_view key(s, n);
    // Exact spellings are tried before the folding comparison. A key that matches neither way
    // keeps none, and its value is dropped whatever its type.
    field_ = field::none;
    if (key == "lat") {
      field_ = field::lat;
    } else if (key == "lon") {
      field_ = field::lon;
    } else if (key == "label") {
      field_ = field::label;
    } else if (json::keyEqualsFold(key, "lat")) {
      field_ = field::lat;
    } else if (json::keyEqualsFold(key, "lon")) {
      field_ = field::lon;
    } else if (json::keyEqualsFold(key, "label")) {
      field_ = field::label;
    }
    state_ = state::value;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (skip_ > 0) return skipped();
    return endRecord();
  }
  bool StartArray() {
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case state::top:
        state_ = state::array;
        return true;
      case state::value:
        if (field_ != field::none) return wrongType(rapidjson::kArrayType);
        state_ = state::object;
        skip_ = 1;
        return true;
      default:
        return wrongType(rapidjson::kArrayType);
    }
  }
  bool EndArray(rapidjson::SizeType) {
    if (skip_ > 0) return skipped();
    state_ = state::done;
    return true;
  }

  const std::string& message() const { return message_; }
  bool invalid() const { return invalid_; }

 private:
  // A record runs from array to object, then between object and value for each member, and back to
  // array at its end.
  enum class state { top, array, object, value, done };
  enum class field { none, lat, lon, label };

  // from_chars rounds correctly; what it refuses (values beyond or below a double's range)
  // gets the shared range rule.
  bool slowNumber(std::string_view text, double& to) {
    double parsed = 0;
    // On an out-of-range result from_chars leaves parsed unchanged, so the error code has to be
    // tested before the value is used.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    std::optional<double> v = parsed;
    if (ec != std::errc() || end != text.data() + text.size()) {
      v = json::detail::parseNumberText(text);
    }
    if (!v) return fail("number " + std::string(text) + " is out of range");
    to = *v;
    return true;
  }
  // The end of a skipped value of an unknown key.
  bool skipped() {
    if (--skip_ == 0) state_ = state::object;
    return true;
  }
  bool scalar(rapidjson::Type t) {
    if (skip_ > 0) return true;
    // A scalar under an unknown key is dropped; anywhere else a scalar that reaches this point is
    // a type error.
    if (state_ == state::value && field_ == field::none) {
      state_ = state::object;
      return true;
    }
    return wrongType(t);
  }
  bool wrongType(rapidjson::Type t) {
    switch (state_) {
      case state::top:
        return fail(std::string("want an array of address records, found ") + typeName(t));
      case state::array:
        return fail(std::string("want an address record object, found ") + typeName(t));
      default: {
        // "label" is reached by elimination: callers deal with values of unknown keys before they
        // come here.
        const char* name = field_ == field::lat ? "lat" : field_ == field::lon ? "lon" : "label";
        const char* want = field_ == field::label ? "a string" : "a number";
        return fail(std::string("field ") + name + ": want " + want + ", found " + typeName(t));
      }
    }
  }
  // Returning false makes RapidJSON stop with kParseErrorTermination, on which loadAddresses
  // reports this message instead of the parser's own.
  bool fail(std::string m) {
    message_ = std::move(m);
    return false;
  }
  // Clears what the previous record left. A missing coordinate therefore counts as 0, while a
  // missing label makes the record invalid.
  void beginRecord() {
    lat_ = 0;
    lon_ = 0;
    recordStart_ = index_.store_->labels.size();
    labelBegin_ = 0;
  }
  bool endRecord() {
    state_ = state::array;
    // Invalid and null records count too, which keeps record numbers in messages in step with the
    // file.
    ++index_.count_;
    // The load fails on any invalid record, but only after the whole file has been read,
    // so a later syntax error still wins: nothing more needs to be kept.
    if (invalid_) return true;
    auto& arena = index_.store_->labels;
    // This record's label is the last thing in the arena, so its text runs to the arena's end.
    const std::string_view label =
        labelBegin_ == 0 ? std::string_view()
                         : std::string_view(arena.data() + labelBegin_, arena.size() - labelBegin_);
    if (!validCoordinate(lat_, lon_) || text::trimSpace(label).empty()) {
      invalid_ = true;
      arena.truncate(recordStart_);
      return true;
    }
    const addressCell c = cellFor(lat_, lon_);
    const std::uint64_t key = cellKey(c.lat, c.lon);
    // The offset points at the varint, not at the text. Each kept record has a label that is not
    // empty, so offsets rise from record to record and no two words are equal.
    index_.store_->points.push_back({lat_, lon_, key << labelBits | recordStart_});
    return true;
  }

  addressIndex& index_;
  json::NumberTexts& numbers_;
  state state_ = state::top;
  field field_ = field::none;
  int skip_ = 0;
  double lat_ = 0;
  double lon_ = 0;
  std::uint64_t recordStart_ = 0;  // where this record's label goes in the arena
  std::uint64_t labelBegin_ = 0;   // its text, once read (0: none; a varint always comes first)
  bool invalid_ = false;
  std::string message_;
};

namespace {

// Masks off the cell key and decodes the length: AC 02 gives 0x2c + (2 << 7) = 300. The result
// points into the arena and is valid only as long as the store is.
std::string_view labelOf(const detail::addressStore& s, const detail::addressEntry& e) {
  const char* p = s.labels.data() + (e.word & (maxLabelArena - 1));
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= std::uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) break;
  }
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace

Result<addressIndex> loadAddresses(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  // Keeps the descriptor open through the possible second reading and closes it on every return.
  const fdGuard closer(fd);

  addressIndex index;
  json::NumberTexts none;
  addressLoader first(index, none);
  fdStream in(fd);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = json::read<json::AfterValue::ignore>(reader, in, first);
  // Tested before the parse result, because a failed read looks like the end of the file and would
  // otherwise be reported as a syntax error.
  if (in.readErrno() != 0) {
    return wrap("read address data", Error::fromErrno("read " + path, in.readErrno()));
  }
  addressLoader* loader = &first;
  // Rare: RapidJSON refused a number as too big. If its value lies within range after all, the
  // file is read again from memory with such numbers shielded.
  std::optional<addressLoader> second;
  json::NumberTexts numbers;
  std::string whole;
  if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
    Result<void> read = readWhole(fd, whole);
    if (!read) return wrap("read address data", wrap("read " + path, read.error()));
    if (json::refusedNumberInRange(whole, ok.Offset())) {
      json::shieldNumbers(whole, numbers);
      // The first pass has left records in the index, so the second starts from an empty one. It
      // also needs a new handler, since the old one still holds its place in the middle of the
      // file.
      index = addressIndex();
      loader = &second.emplace(index, numbers);
      json::ViewStream view(whole);
      ok = json::read<json::AfterValue::ignore>(reader, view, *loader);
    }
  }
  if (!ok) {
    if (ok.Code() == rapidjson::kParseErrorTermination) {
      return Error("read address data: " + loader->message());
    }
    return Error("read address data: " + std::string(rapidjson::GetParseError_En(ok.Code())) +
                 " (at byte " + std::to_string(ok.Offset()) + ")");
  }
  // Comes after the parse errors, so a syntax error anywhere in the text read takes precedence
  // over an invalid record.
  if (loader->invalid()) return Error("invalid address record");
  // Both an empty array and a top-level null end up here.
  if (index.count_ == 0) return Error("address data contains no addresses");
  // cellBegin holds 32-bit positions, including the total count as its last entry.
  if (index.store_->points.size() > UINT32_MAX) return Error("read address data: too many records");

  // File order within a cell is kept: the label offset in each word grows with file order.
  auto& pts = index.store_->points;
  auto byWord = [](const detail::addressEntry& a, const detail::addressEntry& b) {
    return a.word < b.word;
  };
  // A file already in cell order needs no sorting.
  if (!std::is_sorted(pts.begin(), pts.end(), byWord)) sortByWord(pts.data(), pts.size());
  pts.shrinkToFit();
  index.store_->labels.shrinkToFit();
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto key = static_cast<std::uint32_t>(pts[i].word >> labelBits);
    // After the sort each cell is one unbroken run, so a change of key starts a new directory
    // entry. Points with keys 7, 7, 9 give cellKeys 7, 9 and cellBegin 0, 2, 3.
    if (i == 0 || key != index.store_->cellKeys.back()) {
      index.store_->cellKeys.push_back(key);
      index.store_->cellBegin.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The closing entry gives the last cell an end, so a lookup can read cellBegin[i + 1] for every
  // cell.
  index.store_->cellBegin.push_back(static_cast<std::uint32_t>(pts.size()));
  return index;
}

addressIndex::addressIndex() : store_(std::make_unique<detail::addressStore>()) {}
addressIndex::~addressIndex() = default;
addressIndex::addressIndex(addressIndex&&) noexcept = default;
addressIndex& addressIndex::operator=(addressIndex&&) noexcept = default;

// Scans the cells that overlap a box around the position and measures the distance to each point
// in them. Invalid coordinates, a moved-from index and no address within the limit all give
// "unavailable".
addressResult addressIndex::view(double lat, double lon) const {
  // A moved-from index holds nothing.
  if (!store_ || !validCoordinate(lat, lon)) return {"unavailable", std::nullopt};
  const detail::addressStore& st = *store_;
  // A degree of latitude is about 111 km, so this is roughly 5.05 km, slightly more than the
  // search limit.
  const double dlat = 0.045454545454545456;
  // Degrees of longitude shrink towards the poles, so the cosine is taken at the box edge nearer
  // the pole; at latitude 60 dlon is about 0.091. The floor of 0.01 handles a zero or negative
  // cosine and holds dlon to about 4.55 degrees.
  const double dlon =
      dlat / std::max(0.01, std::cos((std::fabs(lat) + dlat) * std::numbers::pi / 180));
  const addressCell lo = cellFor(lat - dlat, lon - dlon);
  const addressCell hi = cellFor(lat + dlat, lon + dlon);
  // Rows and columns beyond the grid hold nothing.
  const std::int64_t rowLo = std::max(lo.lat, minRow), rowHi = std::min(hi.lat, maxRow);
  const std::int64_t colLo = std::max(lo.lon, minCol), colHi = std::min(hi.lon, maxCol);

  // Starts at the limit itself, so a point at exactly 5000 metres still qualifies.
  double best = 5000;
  const detail::addressEntry* candidate = nullptr;
  if (colLo <= colHi) {
    for (std::int64_t y = rowLo; y <= rowHi; ++y) {
      // Each row is searched apart: one range from the lowest to the highest key would take in
      // whole rows between them.
      const std::uint32_t first = cellKey(y, colLo), last = cellKey(y, colHi);
      // Finds the first occupied cell at or after the range start; empty cells have no entry and
      // cost nothing.
      auto c = std::lower_bound(st.cellKeys.begin(), st.cellKeys.end(), first);
      for (; c != st.cellKeys.end() && *c <= last; ++c) {
        const auto i = static_cast<std::size_t>(c - st.cellKeys.begin());
        const detail::addressEntry* p = st.points.data() + st.cellBegin[i];
        const detail::addressEntry* end = st.points.data() + st.cellBegin[i + 1];
        for (; p != end; ++p) {
          const double d = distanceMeters(lat, lon, p->lat, p->lon);
          // With <=, the point scanned last wins a tie: the higher row, then the higher column,
          // then the later record in the file.
          if (d <= best) {
            best = d;
            candidate = p;
          }
        }
      }
    }
  }
  if (candidate == nullptr) return {"unavailable", std::nullopt};
  // The label is copied out of the arena, so the result does not depend on the index staying
  // alive.
  return {"ready",
          nearbyAddress{std::string(labelOf(st, *candidate)), best, std::string(localAttribution)}};
}

}  // namespace roavik
