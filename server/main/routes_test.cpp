/*
 * Calls route directly with a method and a raw target, no socket involved, and compares status,
 * headers and body with literal expectations. The first test walks a table of requests against a
 * fresh tracker, for which the location body is the JSON null. The second takes a real answer and
 * fills its header slots until add refuses. Both compare headers through headerMap, which joins
 * the slot array and the separate location field into one map, so the order of headers is not
 * checked.
 */
#include "server/main/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/page/page.hpp"

namespace roavik {
namespace {

// A header name added twice shows once, with the later value. extraHeaders, stream and deferred
// are not part of the map, so a difference there goes unnoticed.
std::map<std::string, std::string> headerMap(const httpAnswer& a) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < a.headerCount; ++i) {
    m[std::string(a.headers[i].first)] = std::string(a.headers[i].second);
  }
  if (!a.location.empty()) m["Location"] = a.location;
  return m;
}

TEST(RoutesTest, Table) {
  const tracker t(nullptr, std::nullopt);
  const std::string page(roavik::page());
  const std::map<std::string, std::string> json = {{"Cache-Control", "no-store"},
                                                   {"Content-Type", "application/json"}};
  const std::map<std::string, std::string> html = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::map<std::string, std::string> notFound = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  std::map<std::string, std::string> notAllowed = notFound;
  notAllowed["Allow"] = "GET, HEAD";
  // Content-Type goes with the HTML link body. The POST row expects a redirect without a body, so
  // it passes false.
  auto moved = [](const char* where, bool withBody) {
    std::map<std::string, std::string> m = {{"Location", where},
                                            {"X-Content-Type-Options", "nosniff"}};
    if (withBody) m["Content-Type"] = "text/html; charset=utf-8";
    return m;
  };

  struct row {
    const char* method;
    const char* target;
    int status;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // HEAD rows expect the full GET body: route does not drop it, because its length is still wanted
  // for the headers.
  const std::vector<row> rows = {
      {"GET", "/api/location", 200, json, "null\n"},
      {"HEAD", "/api/location", 200, json, "null\n"},
      {"GET", "/api/location?since=5&x", 200, json, "null\n"},
      {"GET", "/", 200, html, page},
      {"HEAD", "/", 200, html, page},
      {"GET", "/?q=1", 200, html, page},
      {"GET", "http://other.example/api/location", 200, json, "null\n"},
      {"GET", "/api/%6cocation", 200, json, "null\n"},
      {"POST", "/api/location", 405, notAllowed, "Method Not Allowed\n"},
      {"POST", "/", 405, notAllowed, "Method Not Allowed\n"},
      {"DELETE", "/api/location?x=1", 405, notAllowed, "Method Not Allowed\n"},
      {"GET", "/api/location/", 404, notFound, "404 page not found\n"},
      {"GET", "/index.html", 404, notFound, "404 page not found\n"},
      {"POST", "/nowhere", 404, notFound, "404 page not found\n"},
      {"GET", "//api/location", 301, moved("/api/location", true),
       "<a href=\"/api/location\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../api/./location?q=1", 301, moved("/api/location?q=1", true),
       "<a href=\"/api/location?q=1\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/./", 301, moved("/", true), "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"GET", "/..", 301, moved("/", true), "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"POST", "/x//", 301, moved("/x/", false), ""},
      // The query is the client's text: it stays as sent in Location, escaped in the HTML.
      {"GET", "/./?\"><script>alert('x')</script>&a=1", 301,
       moved("/?\"><script>alert('x')</script>&a=1", true),
       "<a href=\"/?&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;a=1\">Moved "
       "Permanently</a>.\n\n"},
      {"GET",
       "/%zz",
       400,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "400 Bad Request"},
  };
  for (const row& r : rows) {
    // Puts the request into the failure message; the EXPECT lines are the same for each row and
    // would not tell which one failed.
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const httpAnswer a = route(t, r.method, r.target);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(headerMap(a), r.headers);
    EXPECT_EQ(a.body, r.body);
  }
}

// The header slots are bounded: a header past the last slot is refused, never written beyond.
TEST(RoutesTest, HeadersStopAtCapacity) {
  const tracker t(nullptr, std::nullopt);
  // Content-Type, X-Content-Type-Options and Allow take three of the four slots, so the loop below
  // adds one header and the next add must fail.
  httpAnswer a = route(t, "PUT", "/");
  ASSERT_EQ(a.status, 405);
  ASSERT_EQ(a.headerCount, 3u);
  const auto before = headerMap(a);
  for (std::size_t n = a.headerCount; n < httpAnswer::maxHeaders; ++n) {
    EXPECT_TRUE(a.add("X-Extra", "1"));
  }
  EXPECT_EQ(a.headerCount, httpAnswer::maxHeaders);
  EXPECT_FALSE(a.add("X-One-Too-Many", "1"));
  EXPECT_FALSE(a.add("X-Two-Too-Many", "1"));
  EXPECT_EQ(a.headerCount, httpAnswer::maxHeaders);
  // headerCount and location are declared right after the slot array, so a write past its end
  // would be likely to show in them.
  EXPECT_EQ(a.location, "");
  auto want = before;
  want["X-Extra"] = "1";
  EXPECT_EQ(headerMap(a), want);
}

}  // namespace
}  // namespace roavik
