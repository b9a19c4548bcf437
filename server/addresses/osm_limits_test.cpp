// The bounds on hostile input: token length and element depth ahead of expat, label length in
// the import and in the address file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/addresses/address_index.hpp"
#include "server/addresses/detail/xml_guard.hpp"
#include "server/addresses/osm_import.hpp"

namespace roavik {
namespace {

// The token limit, 1048576 bytes, as the expected messages spell it.
constexpr std::size_t mib = std::size_t{1} << 20;

// The one address that an accepted document gives, so a row can tell that the import read past the
// markup under test. It holds no line break and so does not shift the line numbers expected in
// errors.
const std::string anchor =
    "<node id='900' lat='1' lon='2'><tag k='addr:housenumber' v='9'/>"
    "<tag k='addr:street' v='Anchor Road'/></node>";

// The root counts as the first level of depth, and its two names, osm and version, count towards
// the limit on distinct names.
std::string osm(const std::string& body) { return "<osm version='0.6'>" + body + "</osm>"; }

// A piece of markup of exactly size bytes: head, filler, tail.
std::string sized(const std::string& head, const std::string& tail, std::size_t size,
                  char fill = 'x') {
  // The size must be at least that of head and tail together, or the unsigned subtraction wraps.
  // For a comment of mib bytes the filler is 1048576 - 4 - 3 = 1048569 bytes.
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

std::string nested(int depth) {
  std::string open, close;
  // Starts at 1 because the root is a level too: depth 64 takes 63 nested elements.
  for (int i = 1; i < depth; ++i) {
    open += "<a>";
    close += "</a>";
  }
  return osm(anchor + open + close);
}

// The names every row's document uses: osm, version, node, id, lat, lon, tag, k and v.
constexpr int anchorNames = 9;

// Empty elements named e0, e1, ...: count distinct names.
std::string distinctNames(int count) {
  // Each element closes itself, so a long run adds names without adding depth.
  std::string out;
  for (int i = 0; i < count; ++i) out += "<e" + std::to_string(i) + "/>";
  return out;
}

// The result goes inside a single start tag, where the names must differ for the XML to be well
// formed.
std::string distinctAttributes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "a" + std::to_string(i) + "='1' ";
  return out;
}

// Limits are tried at the last size allowed and one step past it, so a bound that is off by one
// shows up in one row or the other.
TEST(XmlLimits, TokensAndDepth) {
  struct row {
    const char* name;
    std::string doc;
    std::string want;  // empty: imports the anchor
  };
  const std::string tooLong = "token longer than 1048576 bytes";
  const row rows[] = {
      {"start tag at the limit", osm(sized("<node id='1' v='", "'/>", mib) + anchor), ""},
      {"start tag past the limit", osm("\n\n" + sized("<node id='1' v='", "'/>", mib + 1) + anchor),
       "OSM XML line 3: " + tooLong},
      {"white space in a start tag past the limit",
       osm(sized("<node ", "/>", mib + 1, ' ') + anchor), "OSM XML line 1: " + tooLong},
      {"comment at the limit", osm(sized("<!--", "-->", mib) + anchor), ""},
      {"comment past the limit", osm("\n" + sized("<!--", "-->", mib + 1) + anchor),
       "OSM XML line 2: " + tooLong},
      {"comment of dashes and brackets", osm(sized("<!--", "-->", mib, ']') + anchor), ""},
      {"text at the limit", osm(anchor + std::string(mib, 'x')), ""},
      {"text past the limit", osm(anchor + std::string(mib + 1, 'x')),
       "OSM XML line 1: " + tooLong},
      {"white space past the limit", osm(anchor + std::string(mib + 1, '\n')),
       "OSM XML line 1: " + tooLong},
      {"processing instruction past the limit", osm(sized("<?p ", "?>", mib + 1) + anchor),
       "OSM XML line 1: " + tooLong},
      {"CDATA past the limit", osm(sized("<![CDATA[", "]]>", mib + 1) + anchor),
       "OSM XML line 1: " + tooLong},
      {"end tag past the limit", "<osm>" + anchor + sized("</osm", ">", mib + 1, ' '),
       "OSM XML line 1: " + tooLong},
      {"doctype literal past the limit",
       "<!DOCTYPE osm [<!ATTLIST osm a CDATA '" + std::string(mib, 'x') + "'>]>" + osm(anchor),
       "OSM XML line 1: " + tooLong},
      {"an earlier syntax error wins", osm("<node></way>" + sized("<!--", "-->", mib + 1) + anchor),
       "OSM XML line 1: mismatched tag"},
      {"a syntax error before too deep a nesting wins", osm("<x></y>" + nested(70)),
       "OSM XML line 1: mismatched tag"},
      {"256 distinct names", osm(anchor + distinctNames(256 - anchorNames)), ""},
      {"257 distinct names", osm(anchor + "\n" + distinctNames(257 - anchorNames)),
       "OSM XML line 2: more than 256 distinct element or attribute names"},
      {"distinct attribute names count too",
       osm(anchor + "\n<x " + distinctAttributes(257 - anchorNames - 1) + "/>"),
       "OSM XML line 2: more than 256 distinct element or attribute names"},
      {"names used again are not new", osm(anchor + distinctNames(200) + distinctNames(200)), ""},
      {"depth at the limit", nested(64), ""},
      {"depth past the limit", nested(65), "OSM XML line 1: elements nested deeper than 64"},
      {"empty elements do not nest", osm(anchor + std::string(200, ' ') + "<a/><a/><a/>"), ""},
      {"markup inside literals and quotes",
       "<!DOCTYPE osm [\n<!-- it's a \"test\" ] > -->\n<!ATTLIST osm a CDATA \"x>]'y\">\n"
       "<?pi > ?>]>\n" +
           osm("<node id='1' v='a>b\"c/'><tag k='x' v=\"'>\"/></node>" + anchor),
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = importAddresses(std::string_view(r.doc));
    if (r.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      // Exactly one point: the markup around the anchor must not add an address.
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->back().Label, "9 Anchor Road");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.want);
    }
  }
}

// Chunk boundaries fall anywhere: the same document fed in pieces of every small size gives
// the same verdict and line.
TEST(XmlLimits, GuardAcrossChunks) {
  // Only the guard sees this text, so it need not be well formed, and the root is never closed. It
  // holds what a scanner could take for an end too soon: dashes inside a comment, a quoted '>' and
  // brackets ahead of the CDATA end. The 100 '<' are more than the depth limit of 64 but open no
  // elements.
  const std::string doc = "<osm>\n<!-- a -- b -->\n<n a='x>y'>" + std::string(40, 'x') +
                          "</n>\n<![CDATA[ ]] ]]>\n<b>" + std::string(100, '<') + "</b>";
  // Pieces of 1 to 11 bytes cut delimiters such as the nine-byte "<![CDATA[" at different places.
  // The guard carries its state from one scan to the next, so each size starts with a new one.
  for (std::size_t piece = 1; piece < 12; ++piece) {
    SCOPED_TRACE(piece);
    detail::xmlGuard g;
    for (std::size_t i = 0; i < doc.size(); i += piece) {
      const std::size_t n = std::min(piece, doc.size() - i);
      // A scan returns how many bytes it accepted; fewer than n would mean that it stopped on an
      // error.
      ASSERT_EQ(g.scan(doc.data() + i, n), n);
    }
    EXPECT_FALSE(g.error());
  }
  for (std::size_t piece = 1; piece < 6; ++piece) {
    SCOPED_TRACE(piece);
    std::string doc2;
    // Each tag has its own line of four bytes, so the line in the error equals the depth reached.
    for (int i = 0; i < 70; ++i) doc2 += "<a>\n";
    detail::xmlGuard g;
    std::size_t i = 0;
    while (i < doc2.size()) {
      const std::size_t n = std::min(piece, doc2.size() - i);
      // The refused byte is not counted. Whatever the piece size, i must end at 64 * 4 + 2 = 258,
      // the offset of the 65th '>': with pieces of 5, the scan from 255 takes 3 bytes and stops.
      const std::size_t took = g.scan(doc2.data() + i, n);
      i += took;
      if (took < n) break;
    }
    ASSERT_TRUE(g.error());
    EXPECT_EQ(*g.error(), "OSM XML line 65: elements nested deeper than 64");
    // The 65th start tag's '>' is where it stops.
    EXPECT_EQ(i, std::size_t{64} * 4 + 2);
  }
}

// The values go into single-quoted attributes unescaped, so they must not hold a quote, '&' or
// '<'.
std::string labelled(const std::string& number, const std::string& street) {
  return "<tag k='addr:housenumber' v='" + number + "'/><tag k='addr:street' v='" + street + "'/>";
}

TEST(XmlLimits, LabelLength) {
  // These tags stay far below the token limit of 1 MiB, so only the label limit can refuse them.
  const std::string fits(65536 - 2, 's');  // "1 " and the street: 65536 bytes
  const std::string over = fits + "s";
  struct row {
    const char* name;
    std::string doc;
    std::string want;
  };
  // The nodes have no lat or lon and still count, as absent coordinates read as 0. In the last row
  // no single value is too long: the street and the city have 40000 bytes each, and only the label
  // joined from them passes 65536.
  const row rows[] = {
      {"node at the limit", osm("<node id='1'>" + labelled("1", fits) + "</node>"), ""},
      {"node past the limit", osm("\n<node id='1'>" + labelled("1", over) + "</node>"),
       "OSM XML line 2: address label longer than 65536 bytes"},
      {"way past the limit",
       osm("<node id='1'/>\n\n<way><nd ref='1'/>" + labelled("1", over) + "</way>"),
       "OSM XML line 3: address label longer than 65536 bytes"},
      {"built from several long tags",
       osm("<node id='1'>" + labelled("1", fits.substr(0, 40000)) + "<tag k='addr:city' v='" +
           std::string(40000, 'c') + "'/></node>"),
       "OSM XML line 1: address label longer than 65536 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = importAddresses(std::string_view(r.doc));
    if (r.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      // The exact size shows that a label at the limit is kept whole, not cut.
      EXPECT_EQ(got->back().Label.size(), 65536u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.want);
    }
  }
}

// Gives each test a directory of its own, removed with all it holds, so a test can count the files
// left behind.
class LimitFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "limits-XXXXXX";
    // mkdtemp writes the final name over the X's in place, which is why it gets the string's own
    // writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(LimitFiles, LoadRefusesLongLabels) {
  const std::string fits(65536, 'x');
  struct row {
    const char* name;
    std::string doc;
    std::string want;
  };
  // Records are counted from 1 in the errors. The last row shows that each label is checked as it
  // is read: the short one that follows under the same key does not excuse the long one.
  const row rows[] = {
      {"at the limit", "[{\"lat\":1,\"lon\":2,\"label\":\"" + fits + "\"}]", ""},
      {"second record past the limit",
       "[{\"label\":\"a\"},{\"lat\":1,\"lon\":2,\"label\":\"" + fits + "x\"}]",
       "read address data: record 2: label longer than 65536 bytes"},
      {"past the limit though a later key replaces it",
       "[{\"label\":\"" + fits + "x\",\"label\":\"a\"}]",
       "read address data: record 1: label longer than 65536 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = loadAddresses(write("a.json", r.doc));
    if (r.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      // Looks the record up at its own coordinates and compares the full label.
      EXPECT_EQ(got->view(1, 2).Address->Label, fits);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), r.want);
    }
  }
}

TEST_F(LimitFiles, RefusedImportsLeaveTheOldFile) {
  const std::string old = "[{\"lat\":1,\"lon\":2,\"label\":\"old\"}]\n";
  struct row {
    const char* name;
    std::string doc;
    std::string want;
  };
  // One row for each kind of limit, each well past its bound.
  const row rows[] = {
      {"long attribute", osm(anchor + "<node v='" + std::string(3 * mib, 'x') + "'/>"),
       "OSM XML line 1: token longer than 1048576 bytes"},
      {"deep nesting", nested(1000), "OSM XML line 1: elements nested deeper than 64"},
      {"long label", osm("<node>" + labelled("1", std::string(70000, 's')) + "</node>"),
       "OSM XML line 1: address label longer than 65536 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written anew for each row, so that every refused import starts with the old content in
    // place.
    const std::string out = write("out.json", old);
    auto got = buildAddresses(write("in.osm", r.doc), out);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.want);
    // Compared byte for byte: a failed build must neither empty nor partly rewrite the output.
    EXPECT_EQ(read(out), old);
    std::size_t files = 0;
    // Rows reuse the same two names, so the expected count stays the same from row to row.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 2u);  // in.osm and out.json, no temporary file
  }
}

}  // namespace
}  // namespace roavik
