/*
 * Checks the embedded files against what refers to them: the pages' integrity attributes, the
 * style sheet's image URLs and the marker icon names. One helper hashes the embedded bytes, the
 * other cuts the expected hash out of the HTML, and the first test compares the two as text. Both
 * tests skip when nothing is embedded, which also keeps the later lookups from running on an empty
 * list.
 */
#include "server/leaflet/leaflet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "server/page/page.hpp"

namespace roavik {
namespace {

std::string sha384Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha384(), nullptr), 1);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock also writes a
  // NUL, hence the + 1: a 48-byte digest needs 65 bytes here, and the resize below leaves 64.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The integrity value of the element that names file, as the page carries it.
std::string integrityFor(std::string_view html, std::string_view file) {
  // The closing quote keeps "leaflet.js" from matching inside a longer name such as
  // "leaflet.js.map". The integrity attribute is searched for from there on, so it has to follow
  // the file's reference in the page.
  const std::size_t at = html.find(std::string(file) + "\"");
  if (at == std::string_view::npos) return "missing reference";
  const std::string_view key = "integrity=\"sha384-";
  const std::size_t i = html.find(key, at);
  if (i == std::string_view::npos) return "missing integrity";
  const std::size_t start = i + key.size();
  return std::string(html.substr(start, html.find('"', start) - start));
}

TEST(Leaflet, EmbeddedBytesMatchEveryPagesIntegrityHashes) {
  if (leafletFiles().empty()) GTEST_SKIP() << "built without node_modules/leaflet";
  const struct {
    const char* name;
    std::string_view html;
    const char* prefix;
  } pages[] = {{"default", page(), "/dist/"},
               {"extended", extendedPage(), "/dist/"},
               {"extended, embedded", extendedEmbeddedPage(), "\"/leaflet/1.9.4/"}};
  for (const auto& p : pages) {
    for (const char* file : {"leaflet.js", "leaflet.css"}) {
      SCOPED_TRACE(std::string(p.name) + " " + file);
      const std::optional<leafletFile> f = findLeafletFile(file);
      ASSERT_TRUE(f);
      EXPECT_NE(p.html.find(std::string(p.prefix) + file + "\""), std::string_view::npos);
      EXPECT_EQ(integrityFor(p.html, file), sha384Base64(f->bytes));
    }
  }
}

TEST(Leaflet, EveryImageTheStyleSheetAndTheMarkerNameIsEmbedded) {
  if (leafletFiles().empty()) GTEST_SKIP() << "built without node_modules/leaflet";
  const std::string_view css = findLeafletFile("leaflet.css")->bytes;
  std::size_t at = 0;
  int seen = 0;
  while ((at = css.find("url(images/", at)) != std::string_view::npos) {
    // Steps over "url(" so that the name starts at "images/", as embedded names do, and the next
    // search starts past this match.
    at += 4;
    const std::string name(css.substr(at, css.find(')', at) - at));
    SCOPED_TRACE(name);
    EXPECT_TRUE(findLeafletFile(name));
    ++seen;
  }
  EXPECT_GT(seen, 0);
  // L.Icon.Default takes the marker's directory from the style sheet and adds these names.
  for (const char* name :
       {"images/marker-icon.png", "images/marker-icon-2x.png", "images/marker-shadow.png"}) {
    SCOPED_TRACE(name);
    const std::optional<leafletFile> f = findLeafletFile(name);
    ASSERT_TRUE(f);
    // A PNG file starts with the byte 0x89, so the readable letters begin at index 1.
    EXPECT_EQ(f->bytes.substr(1, 3), "PNG");
    EXPECT_EQ(leafletContentType(name), "image/png");
  }
  EXPECT_FALSE(findLeafletFile("leaflet.js.map"));
  EXPECT_FALSE(findLeafletFile("../package.json"));
}

}  // namespace
}  // namespace roavik
