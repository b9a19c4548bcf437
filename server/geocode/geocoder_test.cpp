/*
 * Covers what can be checked without asking a service: which endpoints newGeocoder takes or
 * refuses, what an empty endpoint means, and the age limit for refreshing. Accepted endpoints
 * still load libcurl, so the library must be present where the test runs.
 */
#include "server/geocode/geocoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace roavik {
namespace {

// Compared in full with the error, so it must change together with the text in endpoint.cpp.
constexpr const char* refusedURL =
    "geocoder URL must be an HTTP(S) endpoint without embedded credentials";
constexpr const char* refusedPublic =
    "use a tracking-compatible provider or your own Nominatim instance";

TEST(NewGeocoder, Endpoints) {
  struct row {
    const char* endpoint;
    const char* want;  // error text, or nullptr for a geocoder
  };
  // A bad query pair is accepted because the query is cut off before the URL parser runs, while a
  // control byte is refused even there. A bare @ counts as credentials. %2e decodes to a dot and
  // so names the public host; a longer name such as eu.nominatim.openstreetmap.org is a different
  // host.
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
    // The empty key keeps the plain HTTP warning out of the test log.
    auto g = newGeocoder(r.endpoint, "");
    if (r.want) {
      ASSERT_TRUE(g.has_error());
      EXPECT_EQ(g.error().what(), r.want);
    } else {
      ASSERT_TRUE(g.has_value()) << g.error().what();
      // Having a value is not enough, as a null pointer is the successful answer for a disabled
      // geocoder.
      EXPECT_NE(*g, nullptr);
    }
  }
}

TEST(NewGeocoder, EmptyEndpointDisablesLookups) {
  // The key is given to show that it does not turn lookups on by itself.
  auto g = newGeocoder("", "some-key");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);
  addressResult r = viewNow(nullptr, 31.4, -89.7);
  EXPECT_EQ(r.Status, "disabled");
  EXPECT_FALSE(r.Address);
}

TEST(RecentForRefresh, ThirtySecondRule) {
  using namespace std::chrono;
  const system_clock::time_point fix{seconds(1700000000)};
  struct row {
    const char* name;
    // In the clock's own unit, which must be nanoseconds for the row just past the limit.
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
    // The tick is fix plus age: for -50 s it lies before the fix, and -50 is within the 30 s
    // limit.
    EXPECT_EQ(recentForRefresh(fix + r.age, fix), r.want);
  }
}

}  // namespace
}  // namespace roavik
