/*
 * Checks the OSM import from single labels up to the written address file. The in-memory tests are
 * tables whose rows pair tags or a document with the label, points or error text they must give,
 * and SCOPED_TRACE names the row in a failure. Imported addresses pass through points(), which
 * makes them comparable and printable. The file tests share a fixture with its own temporary
 * directory, where they also look for leftover temporary files. Two tests fork, one to feed a pipe
 * while it is read, the other to keep a resource limit out of the test process.
 */
#include "server/addresses/osm_import.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace roavik {
namespace {

// A comparable copy of an imported address. Equality is exact on the doubles, so expected means
// have to be computed with the same arithmetic as the import; -0.0 and 0 compare equal.
struct point {
  double lat, lon;
  std::string label;
  friend bool operator==(const point&, const point&) = default;
  // GoogleTest finds this operator by argument-dependent lookup and uses it to print a point when
  // a comparison fails.
  friend std::ostream& operator<<(std::ostream& o, const point& p) {
    return o << "{" << p.lat << ", " << p.lon << ", \"" << p.label << "\"}";
  }
};

// Keeps the order and any duplicates, so comparing the result also checks document order.
std::vector<point> points(const std::vector<addressPoint>& in) {
  std::vector<point> out;
  for (const auto& p : in) out.push_back({p.Lat, p.Lon, p.Label});
  return out;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison or as an import error, not here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A labelled node, for documents that need one address besides what they test.
const std::string anchor =
    "<node id='900' lat='1' lon='2'><tag k='addr:housenumber' v='9'/>"
    "<tag k='addr:street' v='Anchor Road'/></node>";
// What the anchor node must yield. A row that expects just this point shows that its other
// elements gave no address and did not stop the import.
const point anchorPoint{1, 2, "9 Anchor Road"};

std::string osm(const std::string& body) { return "<osm version='0.6'>" + body + "</osm>"; }

TEST(AddressLabel, Rules) {
  struct row {
    const char* name;
    std::vector<osmTag> tags;
    std::string want;
  };
  // The rows mix up the tag order on purpose, as the label's order is fixed: house number and
  // street, then unit, city, state and postcode. A blank value counts as absent, so a street of
  // three blanks lets the place step in. Keys must match exactly: "Addr:city" and "addr:city " add
  // nothing.
  const row rows[] = {
      {"full",
       {{"addr:housenumber", "12"},
        {"addr:street", "Main Street"},
        {"addr:city", "Jackson"},
        {"addr:postcode", "39201"}},
       "12 Main Street, Jackson, 39201"},
      {"place", {{"addr:housenumber", "12"}, {"addr:place", "Pine Hill"}}, "12 Pine Hill"},
      {"street wins over place",
       {{"addr:place", "Pine Hill"}, {"addr:street", "Oak"}, {"addr:housenumber", "1"}},
       "1 Oak"},
      {"blank street falls back to place",
       {{"addr:housenumber", "12"}, {"addr:street", "   "}, {"addr:place", "Pine Hill"}},
       "12 Pine Hill"},
      {"blank house number", {{"addr:housenumber", " \t"}, {"addr:street", "Oak"}}, ""},
      {"no street", {{"addr:housenumber", "1051"}}, ""},
      {"no house number", {{"addr:street", "Oak"}, {"addr:city", "Jackson"}}, ""},
      {"all parts in order",
       {{"addr:postcode", "39201"},
        {"addr:state", "MS"},
        {"addr:city", "Jackson"},
        {"addr:unit", "4B"},
        {"addr:street", "Main Street"},
        {"addr:housenumber", "12"}},
       "12 Main Street, 4B, Jackson, MS, 39201"},
      {"later duplicate wins",
       {{"addr:housenumber", "1"},
        {"addr:street", "Oak"},
        {"addr:city", "Old"},
        {"addr:city", "New"}},
       "1 Oak, New"},
      {"values trimmed, keys exact",
       {{"addr:housenumber", " 101-10 "},
        {"addr:street", "\u00a0Jamaica Avenue\u3000"},
        {"Addr:city", "Queens"},
        {"addr:city ", "Queens"},
        {"addr:state", "  "}},
       "101-10 Jamaica Avenue"},
      {"house number 0",
       {{"addr:housenumber", "0"}, {"addr:street", "Gnalpstrasse"}},
       "0 Gnalpstrasse"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty expected text means that the tags form no label.
    EXPECT_EQ(addressLabel(r.tags), r.want);
  }
}

TEST(ImportAddresses, NodeAndWayRules) {
  struct row {
    const char* name;
    std::string doc;
    std::vector<point> want;
  };
  // Makes any element that carries it an address labelled "12 Oak".
  const std::string tags12 = "<tag k='addr:housenumber' v='12'/><tag k='addr:street' v='Oak'/>";
  // The corners are deliberately uneven, so a miscounted node shifts the mean. The closed ring
  // gives 42 / 4 = 10.5 and 82.5 / 4 = 20.625; counting the shared node 1 twice would give 52 / 5
  // = 10.4 and 102.5 / 5 = 20.5.
  const std::string square =
      "<node id='1' lat='10' lon='20'/><node id='2' lat='10' lon='21'/>"
      "<node id='3' lat='11' lon='21'/><node id='4' lat='11' lon='20.5'/>";
  // A way is resolved when it is read, from the nodes before it, and one unresolved reference
  // drops the whole way. When an ID repeats, the later usable node counts for ways: in the row
  // with IDs out of order node 3 ends at 6, 7 and node 5 lies at 4, 5, so the mean is 5, 6. A NaN,
  // infinite or out-of-range coordinate drops only that node and leaves an earlier one with its ID
  // in place.
  const row rows[] = {
      {"labelled node",
       osm("<node id='1' lat='32.3' lon='-90.2'><tag k='addr:housenumber' v='12'/>"
           "<tag k='addr:street' v='Main Street'/><tag k='addr:city' v='Jackson'/>"
           "<tag k='addr:postcode' v='39201'/></node>"),
       {{32.3, -90.2, "12 Main Street, Jackson, 39201"}}},
      {"closed ring counts its shared node once",
       osm(square +
           "<way id='5'><nd ref='1'/><nd ref='2'/><nd ref='3'/><nd ref='4'/>"
           "<nd ref='1'/>" +
           tags12 + "</way>"),
       {{(10.0 + 10 + 11 + 11) / 4, (20.0 + 21 + 21 + 20.5) / 4, "12 Oak"}}},
      {"open way uses every node",
       osm(square + "<way id='5'><nd ref='1'/><nd ref='2'/><nd ref='3'/>" + tags12 + "</way>"),
       {{(10.0 + 10 + 11) / 3, (20.0 + 21 + 21) / 3, "12 Oak"}}},
      {"two equal references give the node",
       osm(square + "<way id='5'><nd ref='3'/><nd ref='3'/>" + tags12 + "</way>"),
       {{11, 21, "12 Oak"}}},
      {"single reference",
       osm(square + "<way><nd ref='4'/>" + tags12 + "</way>"),
       {{11, 20.5, "12 Oak"}}},
      {"street-only node stays usable for ways",
       osm("<node id='1' lat='5' lon='6'><tag k='addr:street' v='Oak'/></node>"
           "<way><nd ref='1'/>" +
           tags12 + "</way>"),
       {{5, 6, "12 Oak"}}},
      {"way before its nodes",
       osm("<way><nd ref='1'/>" + tags12 + "</way>" + square + anchor),
       {anchorPoint}},
      {"way with a missing node",
       osm(square + "<way><nd ref='1'/><nd ref='77'/>" + tags12 + "</way>" + anchor),
       {anchorPoint}},
      {"way without references", osm("<way>" + tags12 + "</way>" + anchor), {anchorPoint}},
      {"unlabelled way", osm(square + "<way><nd ref='1'/></way>" + anchor), {anchorPoint}},
      {"lat 91 drops the node and its ways",
       osm("<node id='1' lat='91' lon='0'>" + tags12 + "</node><way><nd ref='1'/>" + tags12 +
           "</way>" + anchor),
       {anchorPoint}},
      {"NaN lat is only dropped",
       osm("<node id='1' lat='NaN' lon='0'>" + tags12 + "</node>" + anchor),
       {anchorPoint}},
      {"dropped node keeps the earlier one with its ID",
       osm("<node id='1' lat='3' lon='4'/><node id='1' lat='inf' lon='0'/><way><nd ref='1'/>" +
           tags12 + "</way>"),
       {{3, 4, "12 Oak"}}},
      {"node without coordinates lies at 0, 0",
       osm("<node id='1'>" + tags12 + "</node>"),
       {{0, 0, "12 Oak"}}},
      {"same ID twice: ways use the later, both yield points",
       osm("<node id='1' lat='1' lon='1'>" + tags12 + "</node><node id='1' lat='2' lon='2'>" +
           tags12 +
           "</node><way><nd ref='1'/><tag k='addr:housenumber' v='3'/>"
           "<tag k='addr:street' v='Elm'/></way>"),
       {{1, 1, "12 Oak"}, {2, 2, "12 Oak"}, {2, 2, "3 Elm"}}},
      {"IDs out of order and unusual coordinates",
       osm("<node id='9' lat='1.123456789' lon='-0'/><node id='3' lat='2' lon='3'/>"
           "<node id='5' lat='4' lon='5'/><node id='3' lat='6' lon='7'/>"
           "<way><nd ref='9'/>" +
           tags12 + "</way><way><nd ref='3'/><nd ref='5'/>" + tags12 + "</way>"),
       {{1.123456789, -0.0, "12 Oak"}, {5, 6, "12 Oak"}}},
      {"node and way of the same place stay separate",
       osm("<node id='1' lat='1' lon='1'>" + tags12 + "</node><way><nd ref='1'/>" + tags12 +
           "</way>"),
       {{1, 1, "12 Oak"}, {1, 1, "12 Oak"}}},
      {"capital Node is no node",
       osm("<Node id='1' lat='1' lon='1'>" + tags12 + "</Node>" + anchor),
       {anchorPoint}},
      {"namespace prefixes do not matter",
       osm("<o:node o:id='1' lat='1' x:lon='2'><x:tag k='addr:housenumber' x:v='4'/>"
           "<tag k='addr:street' v='Oak'/></o:node>"),
       {{1, 2, "4 Oak"}}},
      {"only direct tag children count",
       osm("<node id='1' lat='1' lon='1'><x><tag k='addr:housenumber' v='1'/></x>"
           "<tag k='addr:street' v='Oak'/></node>" +
           anchor),
       {anchorPoint}},
      {"nodes inside other elements count",
       osm("<relation id='1'><node id='1' lat='1' lon='1'>" + tags12 + "</node></relation>"),
       {{1, 1, "12 Oak"}}},
      {"children of a node are not nodes",
       osm("<node id='1' lat='1' lon='1'><node id='2' lat='2' lon='2'>" + tags12 +
           "</node></node>" + anchor),
       {anchorPoint}},
      {"numbers trimmed, empty reads as 0",
       osm("<node id=' 7 ' lat=' 1.5 ' lon=''/><way><nd ref=' 7 '/>" + tags12 + "</way>"),
       {{1.5, 0, "12 Oak"}}},
      {"entities and character references",
       osm("<node lat='1' lon='1'><tag k='addr:housenumber' v='1&amp;2'/>"
           "<tag k='addr:street' v='&lt;&gt;&quot;&apos;&#x41;&#66;'/></node>"),
       {{1, 1, "1&2 <>\"'AB"}}},
      {"line ends in attributes become blanks, references stay",
       osm("<node lat='1' lon='1'><tag k='addr:housenumber' v='1'/>"
           "<tag k='addr:street' v='Main\nStreet&#10;Two'/></node>"),
       {{1, 1, "1 Main Street\nTwo"}}},
      {"DTD defaults do not count",
       "<!DOCTYPE osm [<!ATTLIST node lat CDATA '45'>]>" +
           osm("<node id='1' lon='1'>" + tags12 + "</node>"),
       {{0, 1, "12 Oak"}}},
      {"declaration in UTF-8, any case",
       "<?xml version='1.0' encoding='utf-8'?>" + osm("<node>" + tags12 + "</node>"),
       {{0, 0, "12 Oak"}}},
      {"non-ASCII text",
       osm("<node lat='48.1' lon='10.1'><tag k='addr:housenumber' v='3'/>"
           "<tag k='addr:street' v='Richard-Wagner-Stra\u00dfe'/></node>"),
       {{48.1, 10.1, "3 Richard-Wagner-Stra\u00dfe"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = importAddresses(std::string_view(r.doc));
    // A fatal assertion, since reading the value of a failed result below would be wrong; it ends
    // the whole test, so later rows do not run. The error text is evaluated only on failure.
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(points(*got), r.want);
  }
}

// The complete message is compared, line number included, so rewording an error or reporting it at
// another position breaks a row.
TEST(ImportAddresses, Failures) {
  struct row {
    const char* name;
    std::string doc;
    std::string want;
  };
  const std::string tags12 = "<tag k='addr:housenumber' v='12'/><tag k='addr:street' v='Oak'/>";
  const row rows[] = {
      {"no address", osm("<node id='1' lat='1' lon='1'/>"),
       "no usable node/way addresses found in OSM XML"},
      {"letters in lat", osm("\n<node id='1' lat='abc' lon='1'>" + tags12 + "</node>"),
       "OSM XML line 2: invalid lat \"abc\""},
      {"lat beyond a double", osm("<node lat='1e999'/>"), "OSM XML line 1: invalid lat \"1e999\""},
      {"bad id", osm("<node id='1.5'/>"), "OSM XML line 1: invalid id \"1.5\""},
      {"bad ref even in an unlabelled way", osm("<way><nd ref='x'/></way>" + anchor),
       "OSM XML line 1: invalid ref \"x\""},
      {"other encoding",
       "<?xml version='1.0' encoding='ISO-8859-1'?>" + osm("<node>" + tags12 + "</node>"),
       "OSM XML line 1: encoding \"ISO-8859-1\" is not supported, only UTF-8"},
      {"version 1.1", "<?xml version='1.1'?>" + osm("<node>" + tags12 + "</node>"),
       "OSM XML line 1: XML version \"1.1\" is not supported, only 1.0"},
      {"entity declaration",
       "<!DOCTYPE osm [\n<!ENTITY e 'Oak'>]>" + osm("<node>" + tags12 + "</node>"),
       "OSM XML line 2: entity declaration \"e\": only the predefined entities and character "
       "references are allowed"},
      {"parameter entity declaration", "<!DOCTYPE osm [<!ENTITY % p 'x'>]>" + osm(anchor),
       "OSM XML line 1: entity declaration \"p\": only the predefined entities and character "
       "references are allowed"},
      {"external subset", "<!DOCTYPE osm SYSTEM 'osm.dtd'>" + osm(anchor),
       "OSM XML line 1: document type declarations with external parts are not supported"},
      {"undefined entity",
       osm("<node><tag k='addr:housenumber' v='&nbsp;'/><tag k='addr:street' v='Oak'/></node>"),
       "OSM XML line 1: undefined entity"},
      {"not well formed", osm("<node></way>"), "OSM XML line 1: mismatched tag"},
      {"truncated", "<osm><node id='1'>", "OSM XML line 1: no element found"},
      {"empty", "", "OSM XML line 1: no element found"},
      {"junk after the root", osm(anchor) + "<osm/>",
       "OSM XML line 1: junk after document element"},
      {"invalid UTF-8", osm("<node><tag k='addr:street' v='\xff'/></node>"),
       "OSM XML line 1: not well-formed (invalid token)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = importAddresses(std::string_view(r.doc));
    // Checked fatally because error() below is meaningful only on a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.want);
  }
}

TEST(ImportAddresses, ReadsFromDescriptorInChunks) {
  // Bigger than one read, so elements straddle the chunk boundaries.
  std::string doc = "<osm>";
  // Each node takes over 100 bytes, which makes a document of about 2 MB. The house number repeats
  // the loop index, so a lost or damaged element can be told from the result.
  for (int i = 0; i < 20000; ++i) {
    doc += "<node id='" + std::to_string(i) +
           "' lat='1.0000001' lon='2'><tag k='addr:housenumber' v='" + std::to_string(i) +
           "'/><tag k='addr:street' v='Oak'/></node>\n";
  }
  doc += "</osm>";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer has to run beside the reader: a pipe holds far less than this document, so writing
  // it all before reading would block for ever. The child works on its own copy of doc, which is
  // complete by now.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fds[0]);
    const char* p = doc.data();
    std::size_t left = doc.size();
    while (left > 0) {
      // Pieces of at most 1000 bytes keep the reads short and unrelated to element boundaries. A
      // write may also take less than it was offered, so the position moves on by n.
      const ssize_t n = ::write(fds[1], p, std::min<std::size_t>(left, 1000));
      // _exit leaves the child without running exit handlers or flushing stdio buffers copied from
      // the parent, so it cannot go on as a second test run or print output twice.
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. Were it still open, the read would not see the
  // end of the document after the child exits, and the import would hang.
  auto got = importAddresses(fds[0]);
  ::close(fds[0]);
  // The read end is closed before the wait. If the import stopped early, a child still writing
  // then gets a broken pipe and ends, where it could otherwise block on a full pipe and keep
  // waitpid waiting.
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  // Fatal, because the index 19999 used below needs all 20000 entries.
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ((*got)[19999].Label, "19999 Oak");
  EXPECT_EQ((*got)[19999].Lat, 1.0000001);
}

// Gives each test a fresh directory for its inputs and outputs, so that any temporary file found
// there comes from that test's own import.
class BuildAddresses : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "build-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why tmpl is a modifiable string and
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates or truncates the file and returns its full path for use as an import argument. The
  // stream is a temporary, so it is flushed and closed before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Names in dir that look like our temporary files.
  static std::vector<std::string> leftovers(const std::string& dir) {
    // The directory is a parameter because temporary files lie beside the output, which may be in
    // a subdirectory of dir_. Only the directory itself is listed, not those below it.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".addresses-")) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(BuildAddresses, WritesTheAddressFile) {
  const std::string in = write(
      "in.osm", "<?xml version='1.0' encoding='UTF-8'?>\n" +
                    osm("<node id='1' lat='32.3' lon='-90.2'><tag k='addr:housenumber' v='12'/>"
                        "<tag k='addr:street' v='Main &amp; &lt;Co&gt;'/></node>"
                        "<node id='2' lat='0.000001' lon='1e-7'><tag k='addr:housenumber' v='1'/>"
                        "<tag k='addr:place' v='\u2028Pine\u2029 Hill'/></node>"));
  // Neither data nor sub exists yet, so the import has to create both levels.
  const std::string out = dir_ + "/data/sub/addresses.json";
  // The mode of a new directory is reduced by the umask, so it is fixed for the call: 0755 with
  // 022 masked out stays 0755, while a umask of 077 would leave 0700 and fail the check below. The
  // old mask is restored straight after the import.
  const mode_t mask = ::umask(022);
  auto n = buildAddresses(in, out);
  ::umask(mask);
  ASSERT_TRUE(n.has_value()) << n.error().what();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(readFile(out),
            "[{\"lat\":32.3,\"lon\":-90.2,\"label\":\"12 Main \\u0026 \\u003cCo\\u003e\"},"
            "{\"lat\":0.000001,\"lon\":1e-7,\"label\":\"1 Pine\\u2029 Hill\"}]\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the permission bits and removes the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers(dir_ + "/data/sub").empty());

  // What the import writes, the index reads back.
  auto index = loadAddresses(out);
  ASSERT_TRUE(index.has_value()) << index.error().what();
  EXPECT_EQ(index->count(), 2);
  // The label has its plain characters again, so the escapes in the file do not change the text
  // that the index serves.
  EXPECT_EQ(index->view(32.3, -90.2).Address->Label, "12 Main & <Co>");
}

TEST_F(BuildAddresses, ReplacesAnExistingFile) {
  const std::string in = write("in.osm", osm(anchor));
  const std::string out = write("addresses.json", "old");
  auto n = buildAddresses(in, out);
  ASSERT_TRUE(n.has_value()) << n.error().what();
  EXPECT_EQ(readFile(out), "[{\"lat\":1,\"lon\":2,\"label\":\"9 Anchor Road\"}]\n");
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(BuildAddresses, FailuresLeaveTheOldFileAlone) {
  // Compared byte for byte after each row, so even a rewrite with the same addresses in another
  // format would be noticed.
  const std::string old = "[{\"lat\":5,\"lon\":5,\"label\":\"old\"}]\n";
  const std::string good = write("good.osm", osm(anchor));
  // Stands where the import would need a directory, which makes mkdir fail in one of the rows.
  write("plain-file", "x");
  struct row {
    const char* name;
    std::string in, out;
    std::string want;
  };
  // The calls to write() run while this array is built, so the input files exist before the first
  // import.
  const row rows[] = {
      {"missing input", dir_ + "/none.osm", dir_ + "/addresses.json",
       "open " + dir_ + "/none.osm: No such file or directory"},
      {"input is a directory", dir_, dir_ + "/addresses.json", "read " + dir_ + ": Is a directory"},
      {"no addresses", write("empty.osm", osm("<node id='1'/>")), dir_ + "/addresses.json",
       "no usable node/way addresses found in OSM XML"},
      {"bad XML", write("bad.osm", osm("<node")), dir_ + "/addresses.json",
       "OSM XML line 1: not well-formed (invalid token)"},
      {"directory cannot be made", good, dir_ + "/plain-file/sub/addresses.json",
       "mkdir " + dir_ + "/plain-file: File exists"},
      {"rename onto a directory", good, dir_ + "/target",
       "rename temporary file to " + dir_ + "/target: Is a directory"},
  };
  // Must exist before the loop: renaming a file onto a directory fails, and by then the temporary
  // file has been written, so this row tests its removal after a late failure.
  std::filesystem::create_directory(dir_ + "/target");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written anew for each row, so that damage done by one row does not show up as a failure of
    // the next.
    write("addresses.json", old);
    auto got = buildAddresses(r.in, r.out);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.want);
    EXPECT_EQ(readFile(dir_ + "/addresses.json"), old);
    EXPECT_TRUE(leftovers(dir_).empty());
  }
  // The cause stays comparable with a standard error condition, so a caller can recognise a
  // missing input without parsing the message.
  EXPECT_EQ(buildAddresses(dir_ + "/none.osm", dir_ + "/x.json").error().cause(),
            std::errc::no_such_file_or_directory);
}

TEST_F(BuildAddresses, WriteFailureLeavesNoTemporaryFile) {
  // A file size limit makes the write fail (EFBIG) in a child, which reports back by status.
  std::string body;
  // Nodes that share an ID still yield a point each, and one entry takes 42 bytes with its comma,
  // so the output would be about 84 kB, well over the 4096 bytes allowed below.
  for (int i = 0; i < 2000; ++i) body += anchor;
  // Both files are written before the fork, as the limit would hit this large input too.
  const std::string in = write("big.osm", osm(body));
  const std::string out = write("addresses.json", "old");
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so it is set in a child that ends afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills a process that exceeds the limit. Ignored, it lets write return
    // EFBIG, which is the error path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // A failed assertion in the child would not reach the parent's test results, so the outcome is
    // folded into the exit status: 0 for the expected error, 1 for anything else.
    auto got = buildAddresses(in, out);
    ::_exit(!got.has_value() && got.error().what().starts_with("write " + dir_ + "/.addresses-") &&
                    got.error().what().ends_with(": File too large")
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit status has a meaning only after a normal exit; a child
  // killed by a signal fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(out), "old");
  EXPECT_TRUE(leftovers(dir_).empty());
}

// Real extracts: what each yields, and that every file of the XML edge-case corpus either
// imports or fails with a clean error.
TEST(ImportAddresses, RealExtracts) {
  // Pins the number of addresses and the first one in document order, which is enough to notice a
  // change in parsing, label or position.
  struct row {
    const char* file;
    std::size_t want;
    point first;
  };
  const row rows[] = {
      {"west-oakland-ca.osm", 2, {37.8062641, -122.2984609, "1612 7th Street, 94607"}},
      {"nominatim-additional_api_test.data.osm", 2, {47.13288, 9.55267, "6 Silum"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    auto got = importAddresses(readFile(std::string(ROAVIK_OSM_TESTDATA) + "/" + r.file));
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->size(), r.want);
    // Index 0 exists here, because an import that finds no address is an error and has been caught
    // by the assertion above.
    EXPECT_EQ(points(*got)[0], r.first);
  }
}

TEST(ImportAddresses, EdgeCaseCorpus) {
  // Counts the files tried, so that a corpus that is nearly empty or no longer matches the name
  // filter cannot pass unnoticed.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::string(ROAVIK_OSM_TESTDATA) + "/osm-testdata")) {
    const std::string name = e.path().filename().string();
    // Files ending in .gz are passed on as they are, still compressed, so the importer also meets
    // input that is not XML text.
    if (!e.is_regular_file() ||
        !(name.ends_with(".osm") || name.ends_with(".osc") || name.ends_with(".gz"))) {
      continue;
    }
    ++files;
    SCOPED_TRACE(e.path().string());
    auto got = importAddresses(readFile(e.path().string()));
    if (got.has_value()) {
      // Success with an empty list would break the rule that finding no address is an error.
      EXPECT_FALSE(got->empty());
      continue;
    }
    // Two outcomes are accepted for a failure: no address found, or a parse error that names its
    // line. Any other text fails the test, with the file's path in the trace.
    const std::string what = got.error().what();
    EXPECT_TRUE(what == "no usable node/way addresses found in OSM XML" ||
                what.starts_with("OSM XML line "))
        << what;
  }
  EXPECT_GT(files, 25u);
  // The loop accepts any parse error, so this file is imported once more to pin the exact refusal
  // of an entity declaration and its line.
  auto entity = importAddresses(readFile(std::string(ROAVIK_OSM_TESTDATA) +
                                         "/osm-testdata/xml/data/110-entity_declaration/data.osm"));
  ASSERT_FALSE(entity.has_value());
  EXPECT_EQ(entity.error().what(),
            "OSM XML line 3: entity declaration \"ent\": only the predefined entities and "
            "character references are allowed");
}

}  // namespace
}  // namespace roavik
