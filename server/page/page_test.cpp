/*
 * Compares the embedded pages with their source and checks that the marks for the hub are in
 * place.
 */
#include "server/page/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace roavik {
namespace {

TEST(Page, DefaultPageIsTheSourceFileByteForByte) {
  // Binary mode keeps line endings untouched, which a byte-for-byte comparison needs.
  std::ifstream in(ROAVIK_INDEX_HTML, std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream source;
  source << in.rdbuf();
  EXPECT_EQ(page(), source.str());
  EXPECT_EQ(page().find("{{"), std::string_view::npos);
}

TEST(Page, ExtendedPagesCarryTheMarksTheHubFills) {
  for (std::string_view p : {extendedPage(), extendedEmbeddedPage()}) {
    EXPECT_NE(p.find("<title>Roavik · {{vehicle}}</title>"), std::string_view::npos);
    EXPECT_NE(p.find("<p>{{vehicle}} · Live location</p>"), std::string_view::npos);
    EXPECT_NE(p.find(">{{settings}}</script>"), std::string_view::npos);
    EXPECT_EQ(p.find("Work car"), std::string_view::npos);
  }
  // Nothing before the page's own script names another host.
  const std::string_view embedded = extendedEmbeddedPage();
  // If the script marker were missing, find would give npos and substr the whole page, so the
  // check would get stricter, not pass by accident.
  EXPECT_EQ(embedded.substr(0, embedded.find("'use strict'")).find("https://"),
            std::string_view::npos);
}

}  // namespace
}  // namespace roavik
