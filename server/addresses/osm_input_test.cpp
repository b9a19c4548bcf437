#include "server/addresses/osm_input.hpp"

#include <gtest/gtest.h>

namespace roavik {
namespace {

TEST(DetectOsmFormat, FirstBytes) {
  using namespace std::string_literals;
  struct row {
    const char* name;
    std::string head;
    osmFormat want;
  };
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

}  // namespace
}  // namespace roavik
