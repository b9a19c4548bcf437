/*
 * Checks format detection on literal heads, then PBF import against XML import. Each import test
 * writes one XML document as a temporary PBF file through libosmium, runs importPbf on it and
 * importAddresses on the text, and wants the same points in the same order. The sorting mark in
 * the file's header decides which of importPbf's two reading methods is under test.
 */
#include "server/addresses/osm_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <osmium/io/pbf_output.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/io/writer.hpp>
#include <osmium/io/xml_input.hpp>

#include "server/addresses/osm_import.hpp"

namespace roavik {
namespace {

TEST(DetectOsmFormat, FirstBytes) {
  using namespace std::string_literals;
  struct row {
    const char* name;
    std::string head;
    osmFormat want;
  };
  // Heads with zero bytes need the s suffix, since a plain literal would end at the first one. The
  // full PBF head is 16 bytes; the one cut short has 13, under the 15 that detection asks for, and
  // the huge length fails on its first byte, 0x7f.
  const row rows[] = {
      {"XML declaration", "<?xml version='1.0'?>", osmFormat::xml},
      {"bare root", "<osm>", osmFormat::xml},
      {"empty", "", osmFormat::xml},
      {"gzip", "\x1f\x8b\x08\x00"s, osmFormat::gzip},
      {"gzip magic alone", "\x1f\x8b"s, osmFormat::gzip},
      {"half a gzip magic", "\x1f"s, osmFormat::xml},
      {"bzip2", "BZh91AY&SY", osmFormat::bzip2},
      {"PBF", "\x00\x00\x00\x0d\x0a\x09OSMHeader\x18"s, osmFormat::pbf},
      {"PBF cut short", "\x00\x00\x00\x0d\x0a\x09OSMHead"s, osmFormat::xml},
      {"another blob type first", "\x00\x00\x00\x0b\x0a\x07OSMData\x18"s, osmFormat::xml},
      {"huge header length", "\x7f\x00\x00\x0d\x0a\x09OSMHeader\x18"s, osmFormat::xml},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(detectOsmFormat(r.head), r.want);
  }
}

// doc written as PBF to a temporary file (removed with the object); sorted marks its header as
// osmium sort does.
class pbfFile {
 public:
  pbfFile(const std::string& doc, bool sorted) {
    char tmpl[] = "/tmp/rules-XXXXXX.osm.pbf";
    // The 8 is the length of ".osm.pbf", which mkstemps leaves in place behind the X's.
    const int fd = ::mkstemps(tmpl, 8);
    // A constructor cannot use ASSERT, which returns from the function.
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    osmium::io::Reader reader(osmium::io::File(doc.data(), doc.size(), "osm"));
    osmium::io::Header header;
    // importPbf compares the header with exactly this value to choose the two-pass read.
    if (sorted) header.set("sorting", "Type_then_ID");
    osmium::io::Writer writer(osmium::io::File(path_, "pbf"), header, osmium::io::overwrite::allow);
    while (osmium::memory::Buffer buffer = reader.read()) writer(std::move(buffer));
    // The file is complete only after this, and the importer opens it by path.
    writer.close();
    reader.close();
  }
  ~pbfFile() { ::unlink(path_.c_str()); }
  // A copy would unlink the same file a second time, while the first object may still need it.
  pbfFile(const pbfFile&) = delete;
  pbfFile& operator=(const pbfFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void expectSameAsXml(const std::string& doc, bool sorted, std::size_t count) {
  auto want = importAddresses(std::string_view(doc));
  ASSERT_TRUE(want.has_value()) << want.error().what();
  // The count guards against both importers dropping the same address, which comparing them alone
  // would not show.
  ASSERT_EQ(want->size(), count);
  const pbfFile pbf(doc, sorted);
  auto got = importPbf(pbf.path());
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < want->size(); ++i) {
    SCOPED_TRACE((*want)[i].Label);
    EXPECT_EQ((*got)[i].Label, (*want)[i].Label);
    EXPECT_EQ((*got)[i].Lat, (*want)[i].Lat);
    EXPECT_EQ((*got)[i].Lon, (*want)[i].Lon);
  }
}

// The rules of the import in PBF read in file order: the same points as the XML import of the
// same document (whose coordinates all have seven decimals or fewer), a way seeing only the
// nodes before it.
TEST(ImportPbf, InFileOrderKeepsTheRules) {
  // Five points are left: nodes 5 and 6 and ways 2, 3 and 6. Way 1 comes before its node, way 4
  // names a node that is absent, and way 5 uses node 7, whose latitude is out of range. The second
  // node 2 replaces the first, but the second node 3 is unusable and leaves the first in force.
  // Way 6 lies at the mean of (0, 0) and (1, 2), which is (0.5, 1).
  const std::string doc = R"(<osm version="0.6">
  <way id="1"><nd ref="5"/><tag k="addr:housenumber" v="1"/><tag k="addr:street" v="Early Way"/></way>
  <node id="1" lat="40.1" lon="-73.1"/>
  <node id="2" lat="40.2" lon="-73.2"><tag k="addr:street" v="No Number"/></node>
  <node id="3" lat="40.3000001" lon="-73.3"/>
  <node id="-4" lat="40.4" lon="-73.4"/>
  <node id="5" lat="40.5" lon="-73.5"><tag k="addr:housenumber" v=" 5 "/><tag k="addr:street" v="Late Street"/></node>
  <node id="6"><tag k="addr:housenumber" v="6"/><tag k="addr:place" v="Null Island"/></node>
  <node id="7" lat="91" lon="0"><tag k="addr:housenumber" v="7"/><tag k="addr:street" v="Pole Road"/></node>
  <node id="2" lat="40.25" lon="-73.25"/>
  <node id="3" lat="95" lon="0"/>
  <node id="68719476737" lat="1" lon="2"/>
  <way id="2"><nd ref="1"/><nd ref="2"/><nd ref="3"/><nd ref="-4"/><nd ref="1"/><tag k="addr:housenumber" v="2"/><tag k="addr:street" v="Ring Road"/></way>
  <way id="3"><nd ref="3"/><nd ref="3"/><tag k="addr:housenumber" v="3"/><tag k="addr:street" v="Twin Lane"/></way>
  <way id="4"><nd ref="1"/><nd ref="99"/><tag k="addr:housenumber" v="4"/><tag k="addr:street" v="Gap Street"/></way>
  <way id="5"><nd ref="1"/><nd ref="7"/><tag k="addr:housenumber" v="5"/><tag k="addr:street" v="Polar Way"/></way>
  <way id="6"><nd ref="6"/><nd ref="68719476737"/><tag k="addr:housenumber" v="6"/><tag k="addr:street" v="Mean Street"/></way>
</osm>)";
  expectSameAsXml(doc, false, 5);
}

// A sorted file is read in two passes and keeps only the nodes address ways need; for a file
// sorted as its header says, the points are those of the XML import. IDs reach 1.2e10.
TEST(ImportPbf, SortedInTwoPassesKeepsTheRules) {
  // Six points are left: nodes 5 and 6 and ways 1, 2, 3 and 7. Way 1 now finds node 5, since all
  // nodes come first; ways 4, 5 and 6 each lack a usable node, and way 8 has no address. The last
  // node has a lower ID than the one before it, so wayAddresses::offer must search its list from
  // the start again.
  const std::string doc = R"(<osm version="0.6">
  <node id="-4" lat="40.4" lon="-73.4"/>
  <node id="1" lat="40.1" lon="-73.1"/>
  <node id="2" lat="40.2" lon="-73.2"><tag k="addr:street" v="No Number"/></node>
  <node id="3" lat="40.3000001" lon="-73.3"/>
  <node id="5" lat="40.5" lon="-73.5"><tag k="addr:housenumber" v=" 5 "/><tag k="addr:street" v="Late Street"/></node>
  <node id="6"><tag k="addr:housenumber" v="6"/><tag k="addr:place" v="Null Island"/></node>
  <node id="7" lat="91" lon="0"><tag k="addr:housenumber" v="7"/><tag k="addr:street" v="Pole Road"/></node>
  <node id="8" lat="95" lon="0"/>
  <node id="9" lat="12.5" lon="13.5"/>
  <node id="68719476737" lat="1" lon="2"/>
  <node id="12000000000" lat="-33.8688197" lon="151.2092955"/>
  <way id="1"><nd ref="5"/><tag k="addr:housenumber" v="1"/><tag k="addr:street" v="Late Way"/></way>
  <way id="2"><nd ref="1"/><nd ref="2"/><nd ref="3"/><nd ref="-4"/><nd ref="1"/><tag k="addr:housenumber" v="2"/><tag k="addr:street" v="Ring Road"/></way>
  <way id="3"><nd ref="3"/><nd ref="3"/><tag k="addr:housenumber" v="3"/><tag k="addr:street" v="Twin Lane"/></way>
  <way id="4"><nd ref="1"/><nd ref="99"/><tag k="addr:housenumber" v="4"/><tag k="addr:street" v="Gap Street"/></way>
  <way id="5"><nd ref="1"/><nd ref="7"/><tag k="addr:housenumber" v="5"/><tag k="addr:street" v="Polar Way"/></way>
  <way id="6"><nd ref="8"/><nd ref="9"/><tag k="addr:housenumber" v="6"/><tag k="addr:street" v="Off Earth"/></way>
  <way id="7"><nd ref="6"/><nd ref="68719476737"/><nd ref="12000000000"/><tag k="addr:housenumber" v="7"/><tag k="addr:street" v="Far Street"/></way>
  <way id="8"><nd ref="9"/><tag k="building" v="yes"/></way>
</osm>)";
  expectSameAsXml(doc, true, 6);
}

}  // namespace
}  // namespace roavik
