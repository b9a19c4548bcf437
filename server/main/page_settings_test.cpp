/*
 * Tests how page settings are checked, read from the environment and put into the served pages.
 * The settings in use are shared by the whole process, so a test that calls usePageSettings puts
 * the defaults back before its expectations run; a failed check then can't leave its settings to
 * the next test. The tracker is built without a history store, so "/" takes the branch where the
 * default page is possible.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "server/leaflet/leaflet.hpp"
#include "server/main/routes.hpp"
#include "server/page/page.hpp"

namespace roavik {
namespace {

// Each refused row names the first check it fails, so the texts also pin the order: placeholders,
// then stray braces, then URL syntax, scheme and host. The "javascript:" row has all its
// placeholders and parses, so only the scheme check stops it.
TEST(PageSettings, TileTemplates) {
  const struct {
    const char* url;
    const char* error;  // empty: accepted
  } rows[] = {
      {"https://tiles.example.org/{z}/{x}/{y}.png", ""},
      {"http://127.0.0.1:8080/osm/{z}/{x}/{y}.png?key=abc", ""},
      {"https://{s}.tiles.example.org/{z}/{y}/{x}{r}.png", ""},
      {"https://tiles.example.org/{z}/{x}.png", "want {y} in the template"},
      {"https://tiles.example.org/{z}/{x}/{y}/{y}.png", "{y} more than once"},
      {"https://tiles.example.org/{z}/{x}/{y}.png?{attribution}",
       "braces other than {z}, {x}, {y}, {s} and {r}"},
      {"javascript:alert(1)//{z}/{x}/{y}", "want an http or https URL"},
      {"/tiles/{z}/{x}/{y}.png", "not an absolute URL"},
      {"https://tiles.example.org/{z}/{x}/{y}.png\" onerror=\"x", "not an absolute URL"},
      {"https:///{z}/{x}/{y}.png", "no host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const Result<void> got = checkTileTemplate(r.url);
    EXPECT_EQ(got ? std::string() : got.error().what(), r.error);
  }
}

TEST(PageSettings, ExtendedPageEscapesWhatTheSettingsPutInIt) {
  const tracker t(nullptr, std::nullopt);
  pageSettings p;
  p.extended = true;
  p.vehicleName = "Van <b>&\"7\"</b>";
  p.tileURL = "https://tiles.example.org/{z}/{x}/{y}.png";
  p.tileAttribution = "</script><script>alert(1)</script> & co";
  p.tileMaxZoom = 17;
  usePageSettings(p);
  const std::string body = route(t, "GET", "/").body;
  usePageSettings(pageSettings{});

  EXPECT_NE(body.find("<title>Roavik · Van &lt;b&gt;&amp;&#34;7&#34;&lt;/b&gt;</title>"),
            std::string::npos);
  EXPECT_NE(body.find("<p>Van &lt;b&gt;&amp;&#34;7&#34;&lt;/b&gt; · Live location</p>"),
            std::string::npos);
  EXPECT_NE(
      body.find("{\"history\":false,\"tileURL\":\"https://tiles.example.org/{z}/{x}/{y}.png\","
                "\"tileAttribution\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                "\\u003c/script\\u003e \\u0026 co\",\"tileMaxZoom\":17}</script>"),
      std::string::npos);
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  // With the defaults back, the root is the plain page again, byte for byte.
  EXPECT_EQ(route(t, "GET", "/").body, page());
}

// The Leaflet routes follow embeddedAssets alone; ROAVIK_PAGE has no part in it.
TEST(PageSettings, LeafletRoutesOnlyWhenEmbedded) {
  if (leafletFiles().empty()) GTEST_SKIP() << "built without node_modules/leaflet";
  const tracker t(nullptr, std::nullopt);
  EXPECT_EQ(route(t, "GET", "/leaflet/1.9.4/leaflet.js").status, 404);
  pageSettings p;
  p.embeddedAssets = true;
  usePageSettings(p);
  const httpAnswer js = route(t, "GET", "/leaflet/1.9.4/leaflet.js");
  const httpAnswer png = route(t, "HEAD", "/leaflet/1.9.4/images/marker-icon.png");
  const httpAnswer post = route(t, "POST", "/leaflet/1.9.4/leaflet.css");
  const httpAnswer missing = route(t, "GET", "/leaflet/1.9.4/leaflet.js.map");
  // The cleaned path differs from the one sent, so the redirect comes before any file lookup.
  const httpAnswer escape = route(t, "GET", "/leaflet/1.9.4/../1.9.4/leaflet.js");
  // Without ROAVIK_PAGE the default page stays, whatever the assets.
  const std::string root = route(t, "GET", "/").body;
  usePageSettings(pageSettings{});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, findLeafletFile("leaflet.js")->bytes);
  // The index relies on leafletAnswer adding Content-Type before its other headers.
  EXPECT_EQ(js.headers[0].second, "text/javascript; charset=utf-8");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers[0].second, "image/png");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(escape.status, 301);
  EXPECT_EQ(root, page());
}

// A row with no variables expects success, so the test needs an environment where none of these
// settings is already set.
TEST(PageSettings, FromEnvironment) {
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;
  } rows[] = {
      {{}, ""},
      {{{"ROAVIK_PAGE", "extended"}, {"ROAVIK_VEHICLE_NAME", "Blue van"}}, ""},
      {{{"ROAVIK_PAGE", "fancy"}},
       "ROAVIK_PAGE: want extended, or no setting for the default page"},
      {{{"ROAVIK_MAP_ASSETS", "cdn"}},
       "ROAVIK_MAP_ASSETS: want embedded, or no setting for the public address"},
      {{{"ROAVIK_TILE_URL", "https://t.example/{z}/{x}.png"}},
       "ROAVIK_TILE_URL: want {y} in the template"},
      {{{"ROAVIK_TILE_URL", "https://t.example/{z}/{x}/{y}.png"}, {"ROAVIK_TILE_MAX_ZOOM", "25"}},
       "ROAVIK_TILE_MAX_ZOOM: want a whole number from 0 to 24"},
      {{{"ROAVIK_TILE_URL", "https://t.example/{z}/{x}/{y}.png"}, {"ROAVIK_TILE_MAX_ZOOM", "24"}},
       ""},
      {{{"ROAVIK_TILE_MAX_ZOOM", "12"}},
       "ROAVIK_TILE_ATTRIBUTION and ROAVIK_TILE_MAX_ZOOM need ROAVIK_TILE_URL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    for (const auto& [k, v] : r.env) setenv(k, v, 1);
    const Result<pageSettings> got = pageSettingsFromEnv();
    // Unset before the check, so each row starts without the variables of the one before.
    for (const auto& [k, v] : r.env) unsetenv(k);
    EXPECT_EQ(got ? std::string() : got.error().what(), r.error);
  }
}

}  // namespace
}  // namespace roavik
