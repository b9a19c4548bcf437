#include "server/geocode/geocoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace roavik {
namespace {

constexpr const char* refusedURL =
    "geocoder URL must be an HTTP(S) endpoint without embedded credentials";
constexpr const char* refusedPublic =
    "use a tracking-compatible provider or your own Nominatim instance";

TEST(NewGeocoder, Endpoints) {
  struct row {
    const char* endpoint;
    const char* want;  // error text, or nullptr for a geocoder
  };
  const row rows[] = {
      {"http://127.0.0.1:8088/reverse", nullptr},
      {"HTTPS://geo.example.org/reverse", nullptr},
      {"HtTp://geo.example.org", nullptr},
      {"http://[::1]:8080/reverse", nullptr},
      {"https://geo.example.org/reverse?zoom=10&bad=%zz&sp=a b", nullptr},
      {"https://geo.example.org/reverse#frag", nullptr},
      {"ftp://geo.example.org/reverse", refusedURL},
      {"file:///etc/passwd", refusedURL},
      {"geo.example.org/reverse", refusedURL},
      {"http:/reverse", refusedURL},
      {"http:///reverse", refusedURL},
      {"http://", refusedURL},
      {"http://user@geo.example.org/", refusedURL},
      {"http://user:pw@geo.example.org/", refusedURL},
      {"http://:pw@geo.example.org/", refusedURL},
      {"http://@geo.example.org/", refusedURL},
      {"http://geo example.org/", refusedURL},
      {"http://geo.example.org:port/", refusedURL},
      {"http://geo.example.org/\x01", refusedURL},
      {"http://geo.example.org/?a=\n", refusedURL},
      {"https://nominatim.openstreetmap.org/reverse", refusedPublic},
      {"https://NOMINATIM.OpenStreetMap.org:8443/reverse", refusedPublic},
      {"http://nominatim.openstreetmap.org", refusedPublic},
      {"https://nominatim%2eopenstreetmap.org/reverse", refusedPublic},
      {"https://eu.nominatim.openstreetmap.org/reverse", nullptr},
      {"https://nominatim.openstreetmap.org.example.com/reverse", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.endpoint);
    auto g = newGeocoder(r.endpoint, "");
    if (r.want) {
      ASSERT_TRUE(g.has_error());
      EXPECT_EQ(g.error().what(), r.want);
    } else {
      ASSERT_TRUE(g.has_value()) << g.error().what();
      EXPECT_NE(*g, nullptr);
    }
  }
}

TEST(NewGeocoder, EmptyEndpointDisablesLookups) {
  auto g = newGeocoder("", "some-key");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);
  addressResult r = viewNow(nullptr, 31.4, -89.7);
  EXPECT_EQ(r.Status, "disabled");
  EXPECT_FALSE(r.Address);
}

TEST(LookupURL, Query) {
  struct row {
    const char* endpoint;
    double lat, lon;
    const char* want;
  };
  const row rows[] = {
      {"http://h/reverse", 31.4, -89.7,
       "http://h/reverse?addressdetails=1&format=jsonv2&lat=31.4000000&lon=-89.7000000&zoom=18"},
      {"http://h", 0, 0,
       "http://h?addressdetails=1&format=jsonv2&lat=0.0000000&lon=0.0000000&zoom=18"},
      {"HTTPS://h:8443/a/b", 90, -180,
       "https://h:8443/a/b?addressdetails=1&format=jsonv2&lat=90.0000000&lon=-180.0000000&zoom=18"},
      // Rounded to seven decimals, never in exponent form.
      {"http://h/r", 1e-8, -12.123456789,
       "http://h/r?addressdetails=1&format=jsonv2&lat=0.0000000"
       "&lon=-12.1234568&zoom=18"},
      // Our keys replace the endpoint's; the others stay, all sorted by bytes.
      {"http://h/r?zoom=10&extra=x", 31.4, -89.7,
       "http://h/r?addressdetails=1&extra=x&format=jsonv2&lat=31.4000000&lon=-89.7000000&zoom=18"},
      {"http://h/r?format=json&format=xml&lat=1&LAT=2&Zed=z&_u=1", 1, 2,
       "http://h/r?LAT=2&Zed=z&_u=1&addressdetails=1&format=jsonv2&lat=1.0000000&lon=2.0000000"
       "&zoom=18"},
      // Values of one key keep their order; blanks become "+", the rest percent-encoded.
      {"http://h/r?k=b&k=a&email=me+you@example.org&q=a%20b%2Bc&u=%C3%A9~-_.", 1, 2,
       "http://h/r?addressdetails=1&email=me+you%40example.org&format=jsonv2&k=b&k=a"
       "&lat=1.0000000&lon=2.0000000&q=a+b%2Bc&u=%C3%A9~-_.&zoom=18"},
      // Pairs that do not parse are dropped; raw blanks are fine.
      {"http://h/r?bad=%zz&good=1&x;y=2&&=empty&novalue&sp=a b&trail=%4", 1, 2,
       "http://h/r?=empty&addressdetails=1&format=jsonv2&good=1&lat=1.0000000&lon=2.0000000"
       "&novalue=&sp=a+b&zoom=18"},
      // The fragment is the client's own and never sent.
      {"http://h/r?a=1#frag?b=2", 1, 2,
       "http://h/r?a=1&addressdetails=1&format=jsonv2&lat=1.0000000&lon=2.0000000&zoom=18"},
      // Byte order puts upper case and digits before lower case, and UTF-8 last.
      {"http://h/r?%C3%A9=1&b=1&B=1&1=1", 1, 2,
       "http://h/r?1=1&B=1&addressdetails=1&b=1&format=jsonv2&lat=1.0000000&lon=2.0000000"
       "&zoom=18&%C3%A9=1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.endpoint);
    auto got = lookupURL(r.endpoint, r.lat, r.lon);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(KeyForwarding, RedirectChains) {
  struct hop {
    const char* scheme;
    const char* host;
    bool want;
  };
  struct row {
    const char* name;
    const char* scheme;
    const char* host;
    std::vector<hop> hops;
  };
  const std::vector<row> rows = {
      {"same host, other port and path",
       "http",
       "geo.example.org",
       {{"http", "geo.example.org", true}, {"https", "geo.example.org", true}}},
      {"subdomains",
       "https",
       "example.org",
       {{"https", "geo.example.org", true}, {"https", "a.b.example.org", true}}},
      {"a parent domain is another host",
       "https",
       "geo.example.org",
       {{"https", "example.org", false}}},
      {"a look-alike suffix is another host",
       "https",
       "example.org",
       {{"https", "badexample.org", false}, {"https", "example.org.evil.net", false}}},
      {"away and back: stays dropped",
       "https",
       "geo.example.org",
       {{"https", "other.example.net", false}, {"https", "geo.example.org", false}}},
      {"https to http on the same host: dropped for good",
       "https",
       "geo.example.org",
       {{"http", "geo.example.org", false}, {"https", "geo.example.org", false}}},
      {"http endpoint that moves to https, then back to http",
       "http",
       "geo.example.org",
       {{"https", "geo.example.org", true}, {"http", "geo.example.org", false}}},
      {"IPv4 literal",
       "http",
       "127.0.0.1",
       {{"http", "127.0.0.1", true}, {"http", "127.0.0.2", false}}},
      {"IPv6 literal", "http", "[::1]", {{"http", "[::1]", true}, {"http", "[::2]", false}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    keyForwarding rule(true, r.scheme, r.host);
    EXPECT_TRUE(rule.sending());
    for (const hop& h : r.hops) {
      SCOPED_TRACE(std::string(h.scheme) + "://" + h.host);
      EXPECT_EQ(rule.next(h.scheme, h.host), h.want);
    }
  }
  keyForwarding none(false, "https", "geo.example.org");
  EXPECT_FALSE(none.sending());
  EXPECT_FALSE(none.next("https", "geo.example.org"));
}

TEST(RecentForRefresh, ThirtySecondRule) {
  using namespace std::chrono;
  const system_clock::time_point fix{seconds(1700000000)};
  struct row {
    const char* name;
    system_clock::duration age;
    bool want;
  };
  const row rows[] = {
      {"fresh", seconds(1), true},
      {"exactly 30 s", seconds(30), true},
      {"30 s and 1 ns", seconds(30) + nanoseconds(1), false},
      {"30.001 s", milliseconds(30001), false},
      {"an hour", hours(1), false},
      {"stamped in the future", -seconds(50), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(recentForRefresh(fix + r.age, fix), r.want);
  }
}

}  // namespace
}  // namespace roavik
