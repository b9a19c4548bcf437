/*
 * Reads OSM XML with expat, collects address points from nodes and ways whose addr: tags give a
 * label, and can write them as a JSON array. Bytes pass through xmlGuard before expat sees them;
 * expat's callbacks enter importer, which gathers one node or way at a time and settles it at its
 * end tag. Node coordinates stay in a table so that a later way can be placed at the mean of its
 * nodes, which means a way must follow the nodes it refers to. The first failure stops the parse
 * and is what the caller gets.
 */
#include "server/addresses/osm_import.hpp"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fd_guard.hpp"
#include "common/json.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "server/addresses/detail/limits.hpp"
#include "server/addresses/detail/node_table.hpp"
#include "server/addresses/detail/osm_numbers.hpp"
#include "server/addresses/detail/xml_guard.hpp"
#include "server/addresses/osm_input.hpp"
#include "server/geo/coordinate.hpp"

namespace roavik {
namespace {

// The address keys of a node or way, each holding its last value.
struct addressTags {
  std::string housenumber, street, place, unit, city, state, postcode;
  // Set once a known key is stored, even with an empty value; clear() and label() skip their work
  // while it is false, so a write to one of the strings must set it too.
  bool any = false;

  void clear() {
    if (!any) return;
    for (std::string* s : {&housenumber, &street, &place, &unit, &city, &state, &postcode}) {
      s->clear();
    }
    any = false;
  }

  void set(std::string_view key, std::string_view value) {
    if (key.size() < 8 || key.substr(0, 5) != "addr:") return;
    const std::string_view name = key.substr(5);
    std::string* slot = name == "housenumber" ? &housenumber
                        : name == "street"    ? &street
                        : name == "place"     ? &place
                        : name == "unit"      ? &unit
                        : name == "city"      ? &city
                        : name == "state"     ? &state
                        : name == "postcode"  ? &postcode
                                              : nullptr;
    if (slot == nullptr) return;
    // Copies the value, since expat's attribute text doesn't outlive the callback.
    slot->assign(value);
    any = true;
  }

  // Gives an empty string unless there is a house number and a street, or a place standing in for
  // the street. With number "12", street " Main St ", city "Springfield" and postcode "12345" the
  // result is "12 Main St, Springfield, 12345".
  std::string label() const {
    if (!any) return {};
    const std::string_view number = text::trimSpace(housenumber);
    std::string_view road = text::trimSpace(street);
    if (road.empty()) road = text::trimSpace(place);
    if (number.empty() || road.empty()) return {};
    std::string out;
    out.reserve(number.size() + road.size() + 32);
    out.append(number).append(" ").append(road);
    for (const std::string* s : {&unit, &city, &state, &postcode}) {
      const std::string_view v = text::trimSpace(*s);
      if (!v.empty()) out.append(", ").append(v);
    }
    return out;
  }
};

// A name as met in a tag: its whole text, the part after the colon of "prefix:local", and a
// hash of the whole. One pass over the bytes: this runs for every element and attribute.
struct xmlName {
  std::string_view whole, local;
  std::uint32_t hash;
};

// Splits at the first colon: "osm:node" has the local name "node" and "a:b:c" has "b:c", while
// ":x" and "x:" stay whole. The views point into name and live no longer than it does.
xmlName scanName(const XML_Char* name) {
  const char* colon = nullptr;
  const char* p = name;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (; *p != '\0'; ++p) {
    if (*p == ':' && colon == nullptr) colon = p;
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  const std::string_view whole(name, static_cast<std::size_t>(p - name));
  if (colon == nullptr || colon == name || colon + 1 == p) return {whole, whole, hash};
  return {whole, {colon + 1, static_cast<std::size_t>(p - colon - 1)}, hash};
}

// The distinct names met so far, at most maxNames of them, in an open-addressed table twice
// that size: a lookup is the hash already taken and, mostly, one comparison.
class nameSet {
 public:
  static constexpr std::size_t maxNames = 256;

  /** Adds the name if new; false when it is new and the set is full. */
  bool insert(const xmlName& n) {
    // At most 256 of the 512 slots fill, so probing is sure to reach a match or a free slot and
    // the loop ends. The mask works because the slot count is a power of two.
    for (std::size_t i = n.hash & (slots - 1);; i = (i + 1) & (slots - 1)) {
      slot& s = table_[i];
      if (!s.used) {
        // Tested only at a free slot, so names already in the set are still accepted when it is
        // full; the 257th distinct name is refused.
        if (count_ == maxNames) return false;
        s.used = true;
        s.hash = n.hash;
        s.name.assign(n.whole);
        ++count_;
        return true;
      }
      if (s.hash == n.hash && s.name == n.whole) return true;
    }
  }

 private:
  static constexpr std::size_t slots = 2 * maxNames;
  struct slot {
    bool used = false;
    std::uint32_t hash = 0;
    std::string name;
  };
  std::array<slot, slots> table_;
  std::size_t count_ = 0;
};

// A value quoted for an error message, shortened when long.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  std::size_t limit = std::min<std::size_t>(v.size(), 64);
  // Never cut a UTF-8 sequence in two.
  while (limit < v.size() && limit > 0 && (static_cast<unsigned char>(v[limit]) & 0xc0) == 0x80) {
    // With a three-byte character at bytes 63 to 65, byte 64 is a continuation byte, so the limit
    // steps back to 63 and the whole character is left out.
    --limit;
  }
  for (std::size_t i = 0; i < limit; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (v.size() > limit) out += "...";
  out += '"';
  return out;
}

// The expat parser handle; created for UTF-8 whatever the document declares.
class xmlParser {
 public:
  xmlParser() : p_(XML_ParserCreate("UTF-8")) {}
  xmlParser(const xmlParser&) = delete;
  xmlParser& operator=(const xmlParser&) = delete;
  xmlParser(xmlParser&&) = delete;
  xmlParser& operator=(xmlParser&&) = delete;
  ~xmlParser() {
    if (p_ != nullptr) XML_ParserFree(p_);
  }
  XML_Parser get() const { return p_; }

 private:
  XML_Parser p_;
};

// Turns the token stream into address points. Handlers keep the first error and stop the
// parser; nothing escapes into expat.
class importer {
 public:
  // The parser keeps this object's address for its callbacks, so the importer must stay where it
  // was built; the deleted copy and move of parser_ enforce that. On a null handle nothing is
  // registered, and callers check created() before feeding bytes.
  importer() {
    XML_Parser p = parser_.get();
    if (p == nullptr) return;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &importer::onStart, &importer::onEnd);
    XML_SetXmlDeclHandler(p, &importer::onXmlDecl);
    XML_SetEntityDeclHandler(p, &importer::onEntityDecl);
    XML_SetSkippedEntityHandler(p, &importer::onSkippedEntity);
    XML_SetNotStandaloneHandler(p, &importer::onNotStandalone);
  }

  /** Parses one more piece (len bytes placed in the parser's buffer, or none at the end). */
  bool parseBuffer(const void* buf, int len, bool final) {
    const int safe = guardScan(static_cast<const char*>(buf), len);
    // When the guard cut the piece short, the end isn't announced, since expat would otherwise
    // report an unfinished document instead of the crossed limit.
    if (XML_ParseBuffer(parser_.get(), safe, final && safe == len ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      return false;
    }
    // Reached with a short piece only after expat accepted the bytes before the limit, so the
    // limit is then the first error.
    return safe == len || guardFailed();
  }
  bool parse(const char* data, int len, bool final) {
    const int safe = guardScan(data, len);
    if (XML_Parse(parser_.get(), data, safe, final && safe == len ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      return false;
    }
    return safe == len || guardFailed();
  }
  void* buffer(int len) { return XML_GetBuffer(parser_.get(), len); }
  bool created() const { return parser_.get() != nullptr; }

  /** The first error: ours from a handler, else expat's own. */
  Error error() const {
    // After XML_StopParser expat itself knows only that parsing was aborted, so the stored error
    // goes first.
    if (error_) return *error_;
    XML_Parser p = parser_.get();
    return Error(lineText(XML_GetCurrentLineNumber(p)) + XML_ErrorString(XML_GetErrorCode(p)));
  }

  Result<std::vector<addressPoint>> finish() {
    if (out_.empty()) return Error("no usable node/way addresses found in OSM XML");
    return std::move(out_);
  }

 private:
  enum class mode { scan, node, way };

  // How much of the piece expat may see: all of it, or what comes before a crossed limit. An
  // earlier syntax error in that part still wins over the limit.
  int guardScan(const char* data, int len) {
    return static_cast<int>(guard_.scan(data, static_cast<std::size_t>(len)));
  }
  bool guardFailed() {
    if (!error_) error_ = Error(*guard_.error());
    return false;
  }

  static std::string lineText(XML_Size line) {
    return "OSM XML line " + std::to_string(line) + ": ";
  }

  void fail(std::string message) {
    if (!error_) error_ = Error(lineText(XML_GetCurrentLineNumber(parser_.get())) + message);
    // expat may still deliver a callback after this, which guarded() drops because error_ is set.
    // The parse can't be resumed.
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  // An exception must not unwind through expat's C frames, so each callback runs its body here and
  // an exception becomes a stored error.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* me = static_cast<importer*>(self);
    if (me->error_) return;
    try {
      f(*me);
    } catch (const std::bad_alloc&) {
      me->fail("out of memory");
    } catch (...) {
      me->fail("unexpected failure");
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](importer& me) { me.start(name, atts); });
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) {
    guarded(self, [](importer& me) { me.end(); });
  }
  // The parser was created with UTF-8 forced, so a document that declares another encoding would
  // be decoded wrongly; it is refused instead. A missing encoding is accepted.
  static void XMLCALL onXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int) {
    guarded(self, [&](importer& me) {
      if (version == nullptr) return;  // a text declaration, not the document's
      if (std::strcmp(version, "1.0") != 0) {
        me.fail("XML version " + quoted(version) + " is not supported, only 1.0");
      } else if (encoding != nullptr && !text::equalsFoldASCII(encoding, "UTF-8")) {
        me.fail("encoding " + quoted(encoding) + " is not supported, only UTF-8");
      }
    });
  }
  // Refusing the declaration keeps entity text from being expanded, which matters because the
  // guard counts depth and token length in the raw bytes, before any expansion.
  static void XMLCALL onEntityDecl(void* self, const XML_Char* name, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    guarded(self, [&](importer& me) {
      me.fail("entity declaration " + quoted(name) +
              ": only the predefined entities and character references are allowed");
    });
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int) {
    guarded(self, [&](importer& me) { me.fail("undefined entity " + quoted(name)); });
  }
  static int XMLCALL onNotStandalone(void* self) {
    guarded(self, [](importer& me) {
      me.fail("document type declarations with external parts are not supported");
    });
    return XML_STATUS_ERROR;
  }

  // Attributes given in the document itself; defaults from a DTD do not count.
  int specifiedAttributes() const { return XML_GetSpecifiedAttributeCount(parser_.get()); }

  // The type of out chooses the integer or floating-point reading. On failure out is untouched and
  // the parser is stopped, so the caller has to return.
  bool number(std::string_view what, const XML_Char* text, std::int64_t& out) {
    if (auto v = detail::parseOsmInt(text)) {
      out = *v;
      return true;
    }
    fail("invalid " + std::string(what) + " " + quoted(text));
    return false;
  }
  bool number(std::string_view what, const XML_Char* text, double& out) {
    if (auto v = detail::parseOsmFloat(text)) {
      out = *v;
      return true;
    }
    fail("invalid " + std::string(what) + " " + quoted(text));
    return false;
  }

  // expat keeps every distinct element and attribute name it meets for the whole parse; real
  // OSM XML uses about 20, so a document with far more is refused before that pool can grow.
  // Every name is checked before any is used. Fills attrs_ with the local names of the n
  // attributes the document gives.
  bool knownNames(const xmlName& element, const XML_Char** atts, int n) {
    if (!knownName(element)) return false;
    attrs_.clear();
    // Runs to the null terminator, past the n entries given in the document, so names of DTD
    // defaults count towards the limit too.
    for (int i = 0; atts[i] != nullptr; i += 2) {
      const xmlName a = scanName(atts[i]);
      if (!knownName(a)) return false;
      // Entries come in pairs of name and value, so attrs_[i / 2] belongs to atts[i]. The views
      // are meant for this callback only.
      if (i < n) attrs_.push_back(a.local);
    }
    return true;
  }
  bool knownName(const xmlName& name) {
    if (names_.insert(name)) return true;
    fail("more than 256 distinct element or attribute names");
    return false;
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    ++depth_;
    // Counts names and values separately: two attributes give 4, hence the loops in steps of two.
    const int n = specifiedAttributes();
    const xmlName element = scanName(name);
    if (!knownNames(element, atts, n)) return;
    const std::string_view local = element.local;
    // A node or way opens only in scan mode, so one nested inside another is not taken as an
    // element of its own.
    if (mode_ == mode::scan) {
      if (local == "node") {
        mode_ = mode::node;
        elementDepth_ = depth_;
        // Attributes the node lacks read as 0, not as the values of the node before.
        id_ = 0;
        lat_ = 0;
        lon_ = 0;
        tags_.clear();
        for (int i = 0; i < n; i += 2) {
          const std::string_view a = attrs_[static_cast<std::size_t>(i / 2)];
          bool ok = true;
          if (a == "id") {
            ok = number("id", atts[i + 1], id_);
          } else if (a == "lat") {
            ok = number("lat", atts[i + 1], lat_);
          } else if (a == "lon") {
            ok = number("lon", atts[i + 1], lon_);
          }
          if (!ok) return;
        }
      } else if (local == "way") {
        mode_ = mode::way;
        elementDepth_ = depth_;
        tags_.clear();
        refs_.clear();
      }
      return;
    }
    // Inside a node or way only its direct tag and nd children count.
    if (depth_ != elementDepth_ + 1) return;
    if (local == "tag") {
      const XML_Char* k = "";
      const XML_Char* v = "";
      for (int i = 0; i < n; i += 2) {
        const std::string_view a = attrs_[static_cast<std::size_t>(i / 2)];
        if (a == "k") {
          k = atts[i + 1];
        } else if (a == "v") {
          v = atts[i + 1];
        }
      }
      tags_.set(k, v);
    } else if (local == "nd" && mode_ == mode::way) {
      std::int64_t ref = 0;
      for (int i = 0; i < n; i += 2) {
        if (attrs_[static_cast<std::size_t>(i / 2)] == "ref" && !number("ref", atts[i + 1], ref)) {
          return;
        }
      }
      refs_.push_back(ref);
    }
  }

  void end() {
    // depth_ still counts the element now closing. For a node at depth 2, its tag children close
    // at depth 3 and pass by; the node's own end tag matches and settles it.
    if (mode_ != mode::scan && depth_ == elementDepth_) {
      if (mode_ == mode::node) {
        endNode();
      } else {
        endWay();
      }
      mode_ = mode::scan;
    }
    --depth_;
  }

  bool labelFits(const std::string& label) {
    if (label.size() <= detail::maxLabelBytes) return true;
    fail("address label longer than 65536 bytes");
    return false;
  }

  void endNode() {
    // A node with unusable coordinates does not exist for the import, not even for ways.
    if (!validCoordinate(lat_, lon_)) return;
    // Stored before the label is looked at, since a node without an address may still be a corner
    // of a way.
    nodes_.put(id_, lat_, lon_);
    std::string label = tags_.label();
    if (!labelFits(label)) return;
    if (!label.empty()) out_.push_back({lat_, lon_, std::move(label)});
  }

  void endWay() {
    std::string label = tags_.label();
    if (label.empty() || !labelFits(label)) return;
    std::size_t n = refs_.size();
    // A closed ring counts its shared node once.
    if (n > 1 && refs_[0] == refs_[n - 1]) --n;
    if (n == 0) return;
    // The point is the plain mean of the nodes, not the centre of the area. A ring 1, 2, 3, 4, 1
    // has n cut from 5 to 4; latitudes 10, 10, 20, 20 sum to 60 and give 15.
    double sumLat = 0, sumLon = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto node = nodes_.get(refs_[i]);
      // One unknown node drops the whole way, as a mean over the rest would shift the point.
      if (!node) return;
      sumLat += node->first;
      sumLon += node->second;
    }
    const auto count = static_cast<double>(n);
    out_.push_back({sumLat / count, sumLon / count, std::move(label)});
  }

  xmlParser parser_;
  detail::xmlGuard guard_;
  nameSet names_;
  std::vector<std::string_view> attrs_;  // of the start tag being handled
  std::optional<Error> error_;
  // While this is scan, elementDepth_, id_, lat_, lon_, tags_ and refs_ hold leftovers of the last
  // element; start() resets what a new one needs.
  mode mode_ = mode::scan;
  int depth_ = 0;
  int elementDepth_ = 0;
  std::int64_t id_ = 0;
  double lat_ = 0, lon_ = 0;
  addressTags tags_;
  std::vector<std::int64_t> refs_;
  detail::nodeTable nodes_;
  std::vector<addressPoint> out_;
};

// The source writes straight into expat's own buffer, which saves a copy. A count of 0 means the
// end of input and leads to the final, empty parse; a count below the chunk size is fine, but one
// above it would overrun the buffer.
Result<std::vector<addressPoint>> importSource(const osmByteSource& read) {
  importer im;
  if (!im.created()) return Error("create XML parser: out of memory");
  constexpr int chunk = 1 << 18;
  for (;;) {
    void* buf = im.buffer(chunk);
    if (buf == nullptr) return Error("read OSM XML: out of memory");
    const Result<std::size_t> n = read(static_cast<char*>(buf), chunk);
    if (!n) return n.error();
    if (!im.parseBuffer(buf, static_cast<int>(*n), *n == 0)) return im.error();
    if (*n == 0) break;
  }
  return im.finish();
}

Result<std::vector<addressPoint>> importFd(int fd, std::string_view name) {
  return importSource([fd, name](char* buf, std::size_t len) -> Result<std::size_t> {
    ssize_t n;
    do {
      n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::fromErrno("read " + std::string(name), errno);
    return static_cast<std::size_t>(n);
  });
}

std::string addressFileText(const std::vector<addressPoint>& points) {
  std::size_t size = 2;
  for (const auto& p : points) size += p.Label.size() + 64;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"lat\":";
    json::appendNumber(out, points[i].Lat);
    out += ",\"lon\":";
    json::appendNumber(out, points[i].Lon);
    out += ",\"label\":";
    json::appendString(out, points[i].Label);
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace

std::string addressLabel(std::span<const osmTag> tags) {
  addressTags t;
  for (const osmTag& tag : tags) t.set(tag.Key, tag.Value);
  return t.label();
}

Result<std::vector<addressPoint>> importAddresses(int fd) { return importFd(fd, "OSM XML"); }

Result<std::vector<addressPoint>> importAddresses(const osmByteSource& read) {
  return importSource(read);
}

Result<std::vector<addressPoint>> importAddresses(std::string_view document) {
  importer im;
  if (!im.created()) return Error("create XML parser: out of memory");
  constexpr std::size_t chunk = 1 << 20;
  // Runs at least once, so an empty document still reaches expat and fails there as having no
  // element. A document of exactly 2 MiB goes in two pieces, the second already final.
  do {
    const std::size_t n = std::min(document.size(), chunk);
    const bool final = n == document.size();
    if (!im.parse(document.data(), static_cast<int>(n), final)) return im.error();
    document.remove_prefix(n);
  } while (!document.empty());
  return im.finish();
}

Result<std::int64_t> buildAddresses(const std::string& inputPath, const std::string& outputPath,
                                    osmInput format) {
  const fdGuard input(::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return Error::fromErrno("open " + inputPath, errno);

  auto points = format == osmInput::automatic ? importDetected(input.get(), inputPath)
                                              : importFd(input.get(), inputPath);
  // Returns before the output path is touched, so a failed import leaves an existing file as it
  // was.
  if (!points) return points.error();
  const std::string text = addressFileText(*points);
  const auto count = static_cast<std::int64_t>(points->size());
  // Swapping with an empty vector frees the points before the write; clear() would keep the
  // capacity. The count has to be taken first.
  std::vector<addressPoint>().swap(*points);

  if (auto r = replaceFile(outputPath, text, ".addresses-XXXXXX.json"); !r) return r.error();
  return count;
}

}  // namespace roavik
