// One exchange with a fake Nominatim-compatible service on 127.0.0.1: the request on the wire,
// redirects and the bearer key, limits, and the decoding of real and broken answers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/geocode/detail/http_client.hpp"
#include "server/geocode/geocoder.hpp"
#include "tests/geocoder_fake.hpp"

namespace roavik {

// The tests' way to the geocoder's curl handle.
class geocoderTestPeer {
 public:
  // Together with the peer below this leads from a geocoder to its CURL handle. It returns a
  // reference into g, so the geocoder has to stay alive while the result is in use.
  static detail::httpClient& client(geocoder& g) { return *g.client; }
};
namespace detail {
class httpClientTestPeer {
 public:
  // The handle still belongs to the client: a test may set options and run transfers on it but
  // must not clean it up.
  static CURL* handle(httpClient& c) { return c.handle_; }
};
}  // namespace detail

namespace {

using testing::fakeNominatim;
using testing::fakeRequest;
using testing::fakeResponse;

// Proxy variables are cleared before each test, so requests to the fake go straight to it; the
// proxy test sets its own variable afterwards. lookup() blocks until the exchange has ended, so
// tests can inspect the fake's records right after it, without waiting.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnvironment(); }

  static std::shared_ptr<geocoder> make(const std::string& endpoint, const std::string& key = "") {
    auto g = newGeocoder(endpoint, key);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success. EXPECT is used because ASSERT can't return from a function with a result; a failure
    // yields nullptr instead.
    EXPECT_TRUE(g.has_value()) << g.error().what();
    return g.has_value() ? *g : nullptr;
  }
};

// body is passed in plain form even with gzip set, since the fake does the coding when it sends.
// The sizes that the limit tests give are therefore decoded sizes.
fakeResponse answer(std::string body, bool gzip = false) {
  fakeResponse r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  r.gzip = gzip;
  return r;
}

// location goes out as given, either an absolute URL or a path that the client resolves against
// the current URL. The body is not JSON, so a client that kept it and appended the final answer
// would fail to decode the result.
fakeResponse redirect(int status, std::string location) {
  fakeResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "moved\n";
  return r;
}

// Being a constant at namespace scope, it outlives the test tables that hold its c_str().
const std::string parisLabel =
    "Starbucks, Rue Quincampoix, Beaubourg, Quartier Saint-Merri, Paris 4e Arrondissement, Paris, "
    "Île-de-France, France métropolitaine, 75004, France";

TEST_F(Lookup, RequestOnTheWire) {
  fakeNominatim fake([](const fakeRequest&) {
    return answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  });
  struct row {
    std::string endpoint;
    std::string key;
    std::string wantTarget;
  };
  // The second row shows how an endpoint's own query is merged: zoom=10 gives way to 18, "a b"
  // becomes a+b, '@' becomes %40, and bad=%zz is dropped because its escape is invalid. The
  // parameters come out sorted by name, and coordinates carry seven decimals.
  const row rows[] = {
      {fake.base() + "/reverse", "",
       "/reverse?addressdetails=1&format=jsonv2&lat=31.4000000&lon=-89.7000000&zoom=18"},
      {fake.base() + "/nominatim/reverse.php?zoom=10&extra=a b&bad=%zz&email=me@example.org", "k3y",
       "/nominatim/reverse.php?addressdetails=1&email=me%40example.org&extra=a+b&format=jsonv2"
       "&lat=31.4000000&lon=-89.7000000&zoom=18"},
  };
  // One fake serves all rows and keeps its records, so the request at index i belongs to row i,
  // provided that each lookup makes exactly one request.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.endpoint);
    auto g = make(r.endpoint, r.key);
    auto got = g->lookup({}, 31.4, -89.7);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->label, parisLabel);
    // The query fields repeat the arguments, while lat and lon come from the answer. That is why a
    // lookup at 31.4, -89.7 can report a place in Paris.
    EXPECT_EQ(got->queryLat, 31.4);
    EXPECT_EQ(got->queryLon, -89.7);
    EXPECT_EQ(got->lat, 48.8604416);
    EXPECT_EQ(got->lon, 2.3503543);

    ASSERT_EQ(fake.count(), i + 1);
    const fakeRequest req = fake.requests()[i];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, r.wantTarget);
    EXPECT_EQ(req.lines("User-Agent"), 1);
    EXPECT_EQ(req.get("user-agent"), "Roavik/1.0");
    EXPECT_EQ(req.get("accept-encoding"), "gzip");
    // Without a key the header must be missing altogether, not sent with an empty value.
    if (r.key.empty()) {
      EXPECT_EQ(req.lines("Authorization"), 0);
    } else {
      EXPECT_EQ(req.lines("Authorization"), 1);
      EXPECT_EQ(req.get("authorization"), "Bearer " + r.key);
    }
  }
}

TEST_F(Lookup, RealAnswersPlainAndGzip) {
  struct row {
    const char* file;
    double lat, lon;
    const char* label;  // nullptr: refused with "no usable address"
  };
  // The numbers are compared exactly, so decoding must yield the same double as the literal, even
  // for 35.686010380404326. In the last row the zeros are not used, because the null label ends
  // that round first.
  const row rows[] = {
      {"reverse-jsonv2-paris-2023.json", 48.8604416, 2.3503543, parisLabel.c_str()},
      {"reverse-jsonv2-paris-2020-strings.json", 48.8600408, 2.3499857,
       "Bistrot Beaubourg, 25, Rue Quincampoix, Beaubourg, St-Merri, 3e, Paris, Île-de-France, "
       "France métropolitaine, 75004, France"},
      {"reverse-jsonv2-tokyo-2023.json", 35.686010380404326, 139.8116922926535,
       "Sarue 1-chome, Koto, Tokyo, 135-0002, Japan"},
      {"reverse-jsonv2-washington-dc-2023.json", 38.9003895, -77.0374769,
       "United States Chamber of Commerce Building, H Street Northwest, Washington, District of "
       "Columbia, 20006, United States"},
      {"reverse-jsonv2-washington-dc-2020-strings.json", 38.9003895, -77.0374769,
       "United States Chamber of Commerce Building, H Street Northwest, Washington, District of "
       "Columbia, 20006, USA"},
      {"docs-reverse-jsonv2-example.json", -34.4391708, -58.7064573,
       "Autopista Pedro Eugenio Aramburu, El Triángulo, Partido de Malvinas Argentinas, Buenos "
       "Aires, 1.619, Argentina"},
      {"reverse-error-unable-to-geocode.json", 0, 0, nullptr},
  };
  for (bool gzip : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.file) + (gzip ? " gzip" : " plain"));
      fakeNominatim fake(
          [&](const fakeRequest&) { return answer(testing::nominatimAnswer(r.file), gzip); });
      // The geocoder is a temporary that dies at the end of this statement; got holds its own
      // result. The point 1, 2 is far from the places in the answers, and a lookup does not refuse
      // an answer for that.
      auto got = make(fake.base() + "/reverse")->lookup({}, 1, 2);
      if (!r.label) {
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().what(), "no usable address");
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(got->label, r.label);
      EXPECT_EQ(got->lat, r.lat);
      EXPECT_EQ(got->lon, r.lon);
    }
  }
}

// A valid answer padded with blanks to exactly n bytes.
std::string paddedAnswer(std::size_t n) {
  // JSON allows blanks after the value, so padding changes the size but not the meaning. n must be
  // at least the 61 bytes of the text itself, as resize would otherwise cut it.
  std::string body = R"({"lat":"48.86","lon":"2.35","display_name":"Rue Quincampoix"})";
  body.resize(n, ' ');
  return body;
}

TEST_F(Lookup, AnswersAndLimits) {
  struct row {
    const char* name;
    fakeResponse response;
    const char* want;  // exact error text, "" for success, or a prefix ending in ':'
  };
  // Blanks compress to a tiny body, so this row passes only if the limit is applied to the decoded
  // bytes and not to those on the wire.
  const std::string lotsOfBlanks(8 * 1024 * 1024, ' ');
  // The size limit is 1 MiB: 1048576 bytes pass and one more is refused, plain or gzip. Errors
  // fall into two groups. Malformed JSON or a value of the wrong type, such as a numeric lat, is a
  // decode error; a missing, null, blank or out-of-range value in well-formed JSON is "no usable
  // address".
  const std::vector<row> rows = {
      {"keys in any letter case", answer(R"({"LAT":"1.5","Lon":"2.5","Display_Name":"x"})"), ""},
      {"other keys and nesting ignored",
       answer(R"({"a":[1,{"lat":5}],"lat":"1","b":{"display_name":null},"lon":"2",)"
              R"("importance":1e300,"display_name":"x"})"),
       ""},
      {"a label of white space around text",
       answer(R"({"lat":"1","lon":"2","display_name":" \u3000x "})"), ""},
      {"body of exactly 1048576 bytes", answer(paddedAnswer(1048576)), ""},
      {"gzip body of exactly 1048576 bytes decoded", answer(paddedAnswer(1048576), true), ""},
      {"status 204",
       [] {
         // 204 is a success code in HTTP, yet it is reported as a status error rather than as an
         // empty body that can't be decoded.
         fakeResponse r;
         r.status = 204;
         return r;
       }(),
       "geocoder status 204"},
      {"status 500 with a body",
       [] {
         // The body would decode well, so this shows that the status alone is enough to refuse an
         // answer.
         fakeResponse r = answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
         r.status = 500;
         return r;
       }(),
       "geocoder status 500"},
      {"302 without Location",
       [] {
         // With nowhere to go, the redirect counts as the final answer and its status is reported.
         fakeResponse r;
         r.status = 302;
         return r;
       }(),
       "geocoder status 302"},
      {"body of 1048577 bytes", answer(paddedAnswer(1048577)), "geocoder response too large"},
      {"gzip body of 1048577 bytes decoded", answer(paddedAnswer(1048577), true),
       "geocoder response too large"},
      {"gzip body expanding to 8 MiB",
       answer(R"({"lat":"1","lon":"2","display_name":"x"})" + lotsOfBlanks, true),
       "geocoder response too large"},
      {"lat as a number", answer(R"({"lat":48.86,"lon":"2.35","display_name":"x"})"),
       "decode geocoder answer:"},
      {"lon as true", answer(R"({"lat":"48.86","lon":true,"display_name":"x"})"),
       "decode geocoder answer:"},
      {"display_name as an object", answer(R"({"lat":"1","lon":"2","display_name":{}})"),
       "decode geocoder answer:"},
      {"an array", answer(R"([{"lat":"1","lon":"2","display_name":"x"}])"),
       "decode geocoder answer:"},
      {"not JSON", answer("<html>Bad Gateway</html>"), "decode geocoder answer:"},
      {"data after the value", answer(R"({"lat":"1","lon":"2","display_name":"x"} {})"),
       "decode geocoder answer:"},
      {"an empty body", answer(""), "decode geocoder answer:"},
      {"lat \"91\"", answer(R"({"lat":"91","lon":"2","display_name":"x"})"), "no usable address"},
      {"lon \"-180.5\"", answer(R"({"lat":"1","lon":"-180.5","display_name":"x"})"),
       "no usable address"},
      {"lat \" 1\" (not trimmed)", answer(R"({"lat":" 1","lon":"2","display_name":"x"})"),
       "no usable address"},
      {"lat \"NaN\"", answer(R"({"lat":"NaN","lon":"2","display_name":"x"})"), "no usable address"},
      {"lat missing", answer(R"({"lon":"2","display_name":"x"})"), "no usable address"},
      {"lat null", answer(R"({"lat":null,"lon":"2","display_name":"x"})"), "no usable address"},
      {"display_name of blanks", answer(R"({"lat":"1","lon":"2","display_name":"   "})"),
       "no usable address"},
      {"display_name of Unicode white space",
       answer(R"({"lat":"1","lon":"2","display_name":"\t\u00a0\u2003\u3000\n"})"),
       "no usable address"},
      {"display_name of an overlong-coded blank (not white space)",
       answer("{\"lat\":\"1\",\"lon\":\"2\",\"display_name\":\"\xC0\xA0\"}"), ""},
      {"display_name empty", answer(R"({"lat":"1","lon":"2","display_name":""})"),
       "no usable address"},
      {"null", answer("null"), "no usable address"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The handler refers to r, which is fine because the fake is destroyed at the end of each
    // round, before r changes.
    fakeNominatim fake([&](const fakeRequest&) { return r.response; });
    auto got = make(fake.base() + "/reverse")->lookup({}, 1, 2);
    const std::string want = r.want;
    // The empty case has to come first: back() on an empty string is undefined. The prefix form is
    // for decode errors, whose text after the colon is left open here.
    if (want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().what();
    } else if (want.back() == ':') {
      ASSERT_TRUE(got.has_error());
      EXPECT_EQ(got.error().what().substr(0, want.size()), want) << got.error().what();
    } else {
      ASSERT_TRUE(got.has_error());
      EXPECT_EQ(got.error().what(), want);
    }
  }
}

// /hop/N answers with a redirect to /hop/N-1 until N is 0, which answers final.
fakeNominatim::handler hops(fakeResponse final, int status = 302) {
  // Both values are captured by copy, since the handler runs long after the parameters of hops()
  // are gone.
  return [final, status](const fakeRequest& req) {
    const std::string path = req.path();
    // For "/hop/3" the part after the last slash is "3", which leads through 2 and 1 to 0 and so
    // makes four requests. atoi gives 0 for text without a leading number, which ends the chain.
    const int n = std::atoi(path.substr(path.rfind('/') + 1).c_str());
    // The query is passed on by hand because the new location replaces the whole old target; the
    // test checks it at each hop.
    if (n > 0) return redirect(status, "/hop/" + std::to_string(n - 1) + "?" + req.query());
    return final;
  };
}

TEST_F(Lookup, Redirects) {
  const fakeResponse paris = answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  fakeResponse notFound;
  notFound.status = 404;
  notFound.body = "not found\n";
  struct row {
    const char* name;
    fakeNominatim::handler handler;
    const char* path;
    std::size_t wantRequests;
    const char* want;  // "" for success
  };
  // Ten redirects are allowed. /hop/10 follows all ten and needs 11 requests; /hop/11 also stops
  // at 11 requests, because its eleventh redirect is received but not followed. A redirect to ftp
  // or file is refused after the one request that delivered it.
  const std::vector<row> rows = {
      {"three 302s", hops(paris), "/hop/3", 4, ""},
      {"301, 303, 307 and 308 too",
       [&](const fakeRequest& req) {
         const std::string p = req.path();
         if (p == "/a") return redirect(301, "/b?" + req.query());
         if (p == "/b") return redirect(303, "/c?" + req.query());
         if (p == "/c") return redirect(307, "/d?" + req.query());
         if (p == "/d") return redirect(308, "/e?" + req.query());
         return paris;
       },
       "/a", 5, ""},
      {"ten in a row", hops(paris), "/hop/10", 11, ""},
      {"eleven in a row", hops(paris), "/hop/11", 11,
       "geocoder request: stopped after 10 redirects"},
      {"a 404 after two redirects", hops(notFound), "/hop/2", 3, "geocoder status 404"},
      {"to ftp", [](const fakeRequest&) { return redirect(302, "ftp://127.0.0.1/reverse"); }, "/x",
       1, "geocoder request: redirect to a non-HTTP(S) URL"},
      {"to file", [](const fakeRequest&) { return redirect(302, "file:///etc/passwd"); }, "/x", 1,
       "geocoder request: redirect to a non-HTTP(S) URL"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeNominatim fake(r.handler);
    auto got = make(fake.base() + r.path)->lookup({}, 31.4, -89.7);
    if (std::string(r.want).empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(got->label, parisLabel);
    } else {
      ASSERT_TRUE(got.has_error());
      EXPECT_EQ(got.error().what(), r.want);
    }
    EXPECT_EQ(fake.count(), r.wantRequests);
    // Checked for the whole chain and not just its first request, because a client could change
    // the method or lose the header while following a redirect.
    for (const fakeRequest& req : fake.requests()) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.get("user-agent"), "Roavik/1.0");
      EXPECT_EQ(req.query(),
                "addressdetails=1&format=jsonv2&lat=31.4000000&lon=-89.7000000&zoom=18");
    }
  }
}

// The key goes to the endpoint's host and its subdomains on any port; once it has been held
// back on a chain it stays back. "localhost" and its subdomains all reach 127.0.0.1.
TEST_F(Lookup, AuthorizationAlongRedirects) {
  const fakeResponse paris = answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  // The handlers name each other's ports, which are known only once both servers exist. They
  // capture p and q by reference, and both are set before the first lookup, so no request sees the
  // zeros.
  int p = 0;
  int q = 0;
  fakeNominatim main([&](const fakeRequest& req) {
    const std::string path = req.path();
    if (path == "/a") return redirect(302, "http://geo.localhost:" + std::to_string(p) + "/b");
    if (path == "/b") return redirect(302, "http://LOCALHOST:" + std::to_string(q) + "/c");
    if (path == "/d") return redirect(302, "http://localhost:" + std::to_string(p) + "/e");
    if (path == "/p") return redirect(302, "http://localhost:" + std::to_string(p) + "/e");
    return paris;
  });
  fakeNominatim other([&](const fakeRequest& req) {
    if (req.path() == "/c") return redirect(302, "/c2");
    if (req.path() == "/c2") return redirect(302, "http://127.0.0.1:" + std::to_string(p) + "/d");
    return paris;
  });
  p = main.port();
  q = other.port();

  struct seen {
    std::string server, path;
    bool key;
  };
  // Both servers keep their records across rows; these counters mark how much of each list earlier
  // calls have already returned.
  std::size_t mainSeen = 0, otherSeen = 0;
  // The requests of both servers since the last call, main's first.
  auto latest = [&] {
    std::vector<seen> out;
    auto m = main.requests();
    auto o = other.requests();
    for (std::size_t i = mainSeen; i < m.size(); ++i) {
      out.push_back({"main", m[i].path(), m[i].lines("Authorization") > 0});
    }
    for (std::size_t i = otherSeen; i < o.size(); ++i) {
      out.push_back({"other", o[i].path(), o[i].lines("Authorization") > 0});
    }
    mainSeen = m.size();
    otherSeen = o.size();
    return out;
  };
  struct row {
    const char* name;
    std::string endpoint;
    std::string key;
    std::vector<seen> want;
  };
  // The expected lists follow the order of latest(), main's requests before other's, and not the
  // order of the chain: in the first row /c and /c2 happen before /d but are listed last.
  const std::vector<row> rows = {
      {"subdomain, other port, other host, back",
       "http://localhost:" + std::to_string(p) + "/a",
       "s3cret",
       {{"main", "/a", true},
        {"main", "/b", true},
        {"main", "/d", false},
        {"main", "/e", false},
        {"other", "/c", true},
        {"other", "/c2", true}}},
      {"the parent domain is another host",
       "http://geo.localhost:" + std::to_string(p) + "/p",
       "s3cret",
       {{"main", "/p", true}, {"main", "/e", false}}},
      {"no key, no header",
       "http://localhost:" + std::to_string(p) + "/a",
       "",
       {{"main", "/a", false},
        {"main", "/b", false},
        {"main", "/d", false},
        {"main", "/e", false},
        {"other", "/c", false},
        {"other", "/c2", false}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = make(r.endpoint, r.key)->lookup({}, 31.4, -89.7);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    const std::vector<seen> now = latest();
    // ASSERT, since the loop below indexes both lists with the same i.
    ASSERT_EQ(now.size(), r.want.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      SCOPED_TRACE(now[i].server + now[i].path);
      EXPECT_EQ(now[i].server, r.want[i].server);
      EXPECT_EQ(now[i].path, r.want[i].path);
      EXPECT_EQ(now[i].key, r.want[i].key);
    }
  }
  // latest() notes only whether the header was there; its value is checked here, for all rows at
  // once.
  for (auto& req : main.requests()) {
    if (req.lines("Authorization") > 0) {
      EXPECT_EQ(req.get("authorization"), "Bearer s3cret");
    }
  }
}

// A key that would break the header apart is never sent: the lookup fails before any request.
TEST_F(Lookup, KeyWithLineBreakIsNotSent) {
  fakeNominatim fake([](const fakeRequest&) {
    return answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  });
  // Put into a header unchanged, this key would end the line early and add X-Injected as a header
  // of its own. make() accepts it; the lookup is what fails.
  auto got = make(fake.base() + "/reverse", "abc\r\nX-Injected: 1")->lookup({}, 1, 2);
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().what(),
            "geocoder request: the key holds a character not allowed in a header");
  EXPECT_EQ(fake.count(), 0u);
}

// Proxies come from the usual environment variables.
TEST_F(Lookup, ProxyFromEnvironment) {
  fakeNominatim proxy([](const fakeRequest&) {
    return answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  });
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  // Names under .invalid are reserved and don't resolve, so the lookup can succeed only if the
  // proxy is handed the host name.
  auto got = make("http://geocoder.invalid/reverse")->lookup({}, 31.4, -89.7);
  // Cleared before the first ASSERT, so a failure can't leave the variable set for later tests in
  // the same process.
  testing::clearProxyEnvironment();
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_EQ(proxy.count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target,
            "http://geocoder.invalid/reverse?addressdetails=1&format=jsonv2&lat=31.4000000"
            "&lon=-89.7000000&zoom=18");
}

// The JSON breaks off after a comma, so even a client that tried to decode what it had received
// would not get an address.
fakeResponse stalled() {
  fakeResponse r = answer(R"({"lat":"1","lon":"2",)");
  r.stall = true;
  return r;
}

// The stop signal reaches a transfer in flight.
TEST_F(Lookup, CancelInFlight) {
  fakeNominatim fake([](const fakeRequest&) { return stalled(); });
  auto g = make(fake.base() + "/reverse");
  std::stop_source stop;
  // A placeholder that the thread overwrites. It is read only after join(), which makes the
  // thread's write visible here.
  Result<cachedAddress> got = Error("not run");
  std::thread t([&] { got = g->lookup(stop.get_token(), 1, 2); });
  // Waiting for the request first makes sure that the stop hits a running transfer and not a
  // lookup that has yet to start.
  fake.waitForRequests(1);
  stop.request_stop();
  t.join();
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().what(), "geocoder request: canceled");
  // The connection must really be closed; returning an error while leaving the transfer open would
  // not satisfy this wait.
  fake.waitForAbandoned(1);
}

// An answer that never ends is cut at 8 s.
TEST_F(Lookup, EndlessAnswerCutAtEightSeconds) {
  fakeNominatim fake([](const fakeRequest&) { return stalled(); });
  // An empty stop token can't ask for a stop, so the deadline is what has to end this lookup.
  auto got = make(fake.base() + "/reverse")->lookup({}, 1, 2);
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().what(), "geocoder request: timed out after 8 s");
  fake.waitForAbandoned(1);
}

// The 8 s cover the whole chain: two hops of 5 s and 4 s each fit a per-hop limit, not ours.
TEST_F(Lookup, OneDeadlineAcrossRedirects) {
  const fakeResponse paris = answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  fakeNominatim fake([&](const fakeRequest& req) {
    if (req.path() == "/slow") {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      return redirect(302, "/slower");
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return paris;
  });
  auto got = make(fake.base() + "/slow")->lookup({}, 1, 2);
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().what(), "geocoder request: timed out after 8 s");
  // The second request shows that the first redirect was followed, so the time ran out in the
  // second hop, about 3 s into its 4 s pause.
  fake.waitForRequests(2);
}

// The curl handle outlives each request: after one, on every way out, it holds no pointer into
// the finished call (its error buffer, its transfer state). A later transfer on the handle sees
// only null user pointers, and its error text is written nowhere (an address sanitizer run with
// stack-use-after-return detection would report a write into the old frame).
TEST_F(Lookup, HandleKeepsNoPointerIntoAFinishedRequest) {
  fakeNominatim fake([](const fakeRequest& req) {
    if (req.path() == "/fails") {
      fakeResponse r;
      r.status = 503;
      r.body = "busy\n";
      return r;
    }
    if (req.path() == "/moved") return redirect(302, "/reverse");
    return answer(testing::nominatimAnswer("reverse-jsonv2-paris-2023.json"));
  });
  struct row {
    std::string path;
    bool wantOK;
  };
  // Three ways out of a request: a plain success, a status error and a success after a redirect.
  // Each gets a fresh geocoder, so nothing carries over from the row before.
  const row rows[] = {{"/reverse", true}, {"/fails", false}, {"/moved", true}};
  struct seen {
    int calls = 0;
    bool nonNull = false;
  };
  // Static because the callbacks below are plain function pointers and can't capture locals; they
  // are reset for each row.
  static seen seenWrite, seenHeader, seenProgress;
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    auto g = make(fake.base() + r.path, "k3y");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->lookup({}, 1, 2).has_value(), r.wantOK);

    CURL* h = detail::httpClientTestPeer::handle(geocoderTestPeer::client(*g));
    ASSERT_NE(h, nullptr);
    seenWrite = seenHeader = seenProgress = seen{};
    // The URL is replaced so that this transfer succeeds in all rows, also after /fails and
    // /moved.
    curl_easy_setopt(h, CURLOPT_URL, (fake.base() + "/reverse").c_str());
    // Only the callback functions are replaced, not their data pointers, so u shows what the
    // lookup left behind. The plus sign turns the lambda into a function pointer, which the
    // variadic curl_easy_setopt needs. Returning n reports all bytes as handled, as curl passes a
    // size of 1; a different count would abort the transfer.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t n, void* u) {
          ++seenWrite.calls;
          seenWrite.nonNull = seenWrite.nonNull || u != nullptr;
          return n;
        });
    curl_easy_setopt(
        h, CURLOPT_HEADERFUNCTION, +[](char*, std::size_t, std::size_t n, void* u) {
          ++seenHeader.calls;
          seenHeader.nonNull = seenHeader.nonNull || u != nullptr;
          return n;
        });
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION, +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
          ++seenProgress.calls;
          seenProgress.nonNull = seenProgress.nonNull || u != nullptr;
          return 0;
        });
    // Without this curl skips the progress callback, and its count would stay at zero.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    for (const seen* s : {&seenWrite, &seenHeader, &seenProgress}) {
      // Each callback must have run at least once, or a false nonNull would prove nothing.
      EXPECT_GT(s->calls, 0);
      EXPECT_FALSE(s->nonNull);
    }
    // A failing transfer writes its error text into the error buffer, if one is still set.
    curl_easy_setopt(h, CURLOPT_URL, "unknown-scheme://127.0.0.1/");
    EXPECT_NE(curl_easy_perform(h), CURLE_OK);
  }
}

}  // namespace
}  // namespace roavik
