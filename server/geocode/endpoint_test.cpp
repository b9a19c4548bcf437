/*
 * Checks the URL that lookupURL builds and the decisions keyForwarding takes along a redirect
 * chain, with no network involved. Both tests walk a table and name the current row with
 * SCOPED_TRACE, so a failure tells which case broke. URLs are compared as whole strings, which
 * pins pair order, escaping and number format together. Redirect hops go in order to one rule
 * object, because a decision can depend on the hops before it.
 */
#include "server/geocode/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roavik {
namespace {

// The endpoint's query is decoded, merged and encoded again, so spelling can change while the
// meaning stays: q=a%20b%2Bc decodes to "a b+c" and comes out as q=a+b%2Bc. A pair with an empty
// key is kept and sorts first, and novalue gains an equals sign.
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
    // ASSERT rather than EXPECT, since *got below needs a value; a refused endpoint ends the test
    // with the later rows not run.
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(KeyForwarding, RedirectChains) {
  struct hop {
    const char* scheme;
    const char* host;
    // After the first false in a row, later hops must be false too, whatever their host.
    bool want;
  };
  struct row {
    const char* name;
    // Scheme and host of the chain's first request, which go to the constructor and are not a hop.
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
    // Each row needs a new rule: a dropped key or an https hop already seen would carry over into
    // the next chain.
    keyForwarding rule(true, r.scheme, r.host);
    EXPECT_TRUE(rule.sending());
    for (const hop& h : r.hops) {
      SCOPED_TRACE(std::string(h.scheme) + "://" + h.host);
      // Called exactly once per hop, as next changes the state. For badexample.org the text ends
      // with example.org, but the byte before that ending is "d" and not a dot, so the key stays
      // back.
      EXPECT_EQ(rule.next(h.scheme, h.host), h.want);
    }
  }
  // Without a key there is nothing to send, even to the first host over https.
  keyForwarding none(false, "https", "geo.example.org");
  EXPECT_FALSE(none.sending());
  EXPECT_FALSE(none.next("https", "geo.example.org"));
}

}  // namespace
}  // namespace roavik
