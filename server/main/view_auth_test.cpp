/*
 * Runs table-driven checks on two guards: the one that decides who may view the hub's pages, and
 * the per-peer bookkeeping for those who send data in. Each table row holds a full request and its
 * expected answer, and the clock is passed in as a number, so expiry edges are tested to the
 * second without waiting. The tests build cookies with viewAuth::cookieValue, called either with
 * the token alone (the first form) or with an issue time as well (the newer form), and both must
 * be accepted. An empty optional from check means the request goes on to the router; a value is
 * the finished answer.
 */
#include "server/main/view_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/main/ingest_auth.hpp"

namespace roavik {
namespace {

// Both tokens are longer than the 16 characters that parseTokens demands, though CheckTable hands
// them straight to the constructor.
constexpr std::string_view tokenA = "token-aaaaaaaaaaaaaaaa";
constexpr std::string_view tokenB = "token-bbbbbbbbbbbbbbbb";

TEST(ViewAuthTest, ParseTokens) {
  // Spaces around commas are dropped, while a token may itself hold characters such as =, / and %.
  // The last two entries name the same instant in different ways: 12:00:00.9 at -06:00 is
  // 18:00:00.9Z, and the fraction is cut off, so both give 1798740000.
  Result<std::vector<viewToken>> ok = viewAuth::parseTokens(
      " 0123456789abcdef , x+/=y%zzzzzzzzzzz,shared-link-00000001 2026-12-31T18:00:00Z , "
      "shared-link-00000002 2026-12-31T12:00:00.9-06:00");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<viewToken>{{"0123456789abcdef", std::nullopt},
                                         {"x+/=y%zzzzzzzzzzz", std::nullopt},
                                         {"shared-link-00000001", 1798740000},
                                         {"shared-link-00000002", 1798740000}}));
  struct row {
    std::string list;
    std::string wantError;
  };
  // Tokens are counted from 1, and a trailing comma makes an empty token 2, which is an error and
  // not ignored. In "01234567 89abcdef" the first part has only 8 characters, yet the error is
  // about the expiry: the part after the space is judged before the length. A bare date, a second
  // space, a time in milliseconds and trailing text all get that same message.
  const std::vector<row> rows = {
      {"0123456789abcde", "token 1: shorter than 16 characters"},
      {"0123456789abcdef,", "token 2: shorter than 16 characters"},
      {"0123456789abcdef,0123456789abcdef\xc3\xa9", "token 2: not printable ASCII"},
      {"01234567 89abcdef", "token 1: want one space, then an expiry such as 2026-12-31T18:00:00Z"},
      {"0123456789abcdef 2026-12-31",
       "token 1: want one space, then an expiry such as "
       "2026-12-31T18:00:00Z"},
      {"0123456789abcdef  2026-12-31T18:00:00Z",
       "token 1: want one space, then an expiry such as "
       "2026-12-31T18:00:00Z"},
      {"0123456789abcdef 1798740000000",
       "token 1: want one space, then an expiry such as "
       "2026-12-31T18:00:00Z"},
      {"0123456789abcdef 2026-12-31T18:00:00Z x",
       "token 1: want one space, then an expiry such as "
       "2026-12-31T18:00:00Z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    Result<std::vector<viewToken>> got = viewAuth::parseTokens(r.list);
    // An ASSERT here ends the whole test, because a result that holds a value has no error to read
    // in the next step.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), r.wantError);
  }
}

TEST(ViewAuthTest, CheckTable) {
  // These tokens have no expiry, so the outcomes in this table depend on the request alone.
  const viewAuth auth({std::string(tokenA), std::string(tokenB)}, "127.0.0.2");
  const std::string cookieA = "roavik_view=" + viewAuth::cookieValue(tokenA);
  const std::string bearerA = "Bearer " + std::string(tokenA);
  const std::string query = "/?token=" + std::string(tokenA);
  constexpr std::int64_t now = 1798740000;
  // The redirect sets a cookie in the newer form, stamped with the time passed to check, so the
  // expected text must be built with the same now. Max-Age is 30 days: 30 * 86400 = 2592000.
  const std::string setCookie = "Set-Cookie: roavik_view=" + viewAuth::cookieValue(tokenA, now) +
                                "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
  // The parts of a request, owned (a viewRequest only looks at them).
  struct request {
    std::string method, target, authorization, cookies, forwardedProto;
    bool fromTrustedProxy = false;
  };
  struct row {
    const char* name;
    request req;
    int status;                // 0: passed on to the router
    std::string extraHeaders;  // of the answer, when not passed on
  };
  const std::string www = "WWW-Authenticate: Bearer realm=\"roavik\"\r\n";
  // The 401 has to come before the router's own 404, 301 and 405, so a caller without a credential
  // can't learn which paths exist; only /healthz passes without one. A token in the query counts
  // on "/" alone, and there %61 is decoded to "a" before the comparison. The cookie gets Secure
  // only when the forwarded scheme is https and the request came through the trusted proxy, since
  // anyone can send that header. The changed cookie swaps its last character for "0", or for "1"
  // if it was "0" already, so it always differs.
  const std::vector<row> rows = {
      {"no credential", {"GET", "/api/location", "", "", "", false}, 401, www},
      {"HEAD without credential", {"HEAD", "/", "", "", "", false}, 401, www},
      {"401 comes before 404", {"GET", "/nowhere", "", "", "", false}, 401, www},
      {"401 comes before 301", {"GET", "/./", "", "", "", false}, 401, www},
      {"401 comes before 405", {"POST", "/", "", "", "", false}, 401, www},
      {"health probe is open", {"GET", "/healthz", "", "", "", false}, 0, ""},
      {"bearer", {"GET", "/api/location", bearerA, "", "", false}, 0, ""},
      {"bearer, scheme in any case",
       {"GET", "/api/location", "bearer  " + std::string(tokenB), "", "", false},
       0,
       ""},
      {"wrong bearer",
       {"GET", "/api/location", "Bearer token-cccccccccccccccc", "", "", false},
       401,
       www},
      {"token without scheme",
       {"GET", "/api/location", std::string(tokenA), "", "", false},
       401,
       www},
      {"cookie", {"GET", "/api/location", "", "a=b; " + cookieA + "; c=d", "", false}, 0, ""},
      {"cookie of an unknown token",
       {"GET", "/", "", "roavik_view=" + viewAuth::cookieValue("token-cccccccccccccccc"), "",
        false},
       401,
       www},
      {"cookie changed in one digit",
       {"GET", "/", "", cookieA.substr(0, cookieA.size() - 1) + (cookieA.back() == '0' ? "1" : "0"),
        "", false},
       401,
       www},
      {"token in the token cookie's place",
       {"GET", "/", "", "roavik_view=" + std::string(tokenA), "", false},
       401,
       www},
      {"token link", {"GET", query, "", "", "", false}, 303, setCookie + "\r\n"},
      {"token link, percent-encoded",
       {"GET", "/?x=1&token=token-%61aaaaaaaaaaaaaaa", "", "", "", false},
       303,
       setCookie + "\r\n"},
      {"token link through the proxy over https",
       {"GET", query, "", "", "https", true},
       303,
       setCookie + "; Secure\r\n"},
      {"https claimed by a stranger",
       {"GET", query, "", "", "https", false},
       303,
       setCookie + "\r\n"},
      {"http through the proxy", {"GET", query, "", "", "http", true}, 303, setCookie + "\r\n"},
      {"wrong token link", {"GET", "/?token=token-cccccccccccccccc", "", "", "", false}, 401, www},
      {"token link on another path",
       {"GET", "/api/location?token=" + std::string(tokenA), "", "", "", false},
       401,
       www},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const viewRequest req{r.req.method,  r.req.target,         r.req.authorization,
                          r.req.cookies, r.req.forwardedProto, r.req.fromTrustedProxy};
    // With a null renewal pointer the caller asks for no new cookie, so the row with a first-form
    // cookie simply passes.
    const std::optional<httpAnswer> a = auth.check(req, nullptr, now);
    if (r.status == 0) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->extraHeaders, r.extraHeaders);
    if (r.status == 401) {
      EXPECT_EQ(a->body, "401 Unauthorized\n");
    } else {
      // The redirect goes to the bare "/", which drops the token and the other query parameters
      // from the address.
      EXPECT_EQ(a->location, "/");
      EXPECT_EQ(a->body, "");
    }
  }
}

TEST(ViewAuthTest, ExpiryTable) {
  constexpr std::string_view shared = "shared-link-eeeeeeee";
  constexpr std::int64_t expires = 1798740000;  // 2026-12-31T18:00:00Z
  // One token without an expiry and one with it: tokenA rows test the age of the cookie, shared
  // rows the end of the token itself.
  const viewAuth auth(
      std::vector<viewToken>{{std::string(tokenA), std::nullopt}, {std::string(shared), expires}},
      "");
  auto cookieOf = [](std::string_view token, std::int64_t issued) {
    return "roavik_view=" + viewAuth::cookieValue(token, issued);
  };
  // maxAge is spelled out by each row, because it is the smaller of 30 days and the time the token
  // has left.
  auto setCookie = [](std::string_view token, std::int64_t issued, std::int64_t maxAge) {
    return "Set-Cookie: roavik_view=" + viewAuth::cookieValue(token, issued) +
           "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Lax\r\n";
  };
  const std::string link = "/?token=" + std::string(shared);
  // A genuine cookie whose ten-digit issue time is overwritten: 1798732800 becomes 1798739990. At
  // expires - 5 it would look 5 seconds old, so it is refused only because the rest of the value
  // depends on the original time.
  std::string forged = cookieOf(tokenA, expires - 7200);
  forged.replace(forged.find(".17") + 1, 10, std::to_string(expires - 10));
  // Both denied and expired are a 401; they differ in the body, and expired also removes the
  // cookie.
  enum outcome { pass, denied, expired, redirect };
  struct row {
    const char* name;
    std::string target, authorization, cookies;
    std::int64_t now;
    outcome want;
    std::string header;  // the Set-Cookie line: of the 303, or the renewal of a pass
  };
  const std::int64_t t = expires - 86400;
  // A token is good until the second before its expiry: at expires - 1 the link still works with
  // Max-Age=1, at expires it does not. A cookie likewise passes at age 2591999 and fails at
  // 2592000. One 10 seconds old is kept, one an hour old is issued again, and a first-form cookie,
  // which carries no issue time, is replaced on use. An issue time up to 300 seconds ahead of the
  // hub is tolerated, 301 is not. An expired bearer token gets the plain 401, while links and
  // cookies get the page that explains the expiry.
  const std::vector<row> rows = {
      {"link a day before expiry", link, "", "", t, redirect, setCookie(shared, t, 86400)},
      {"link a second before", link, "", "", expires - 1, redirect,
       setCookie(shared, expires - 1, 1)},
      {"link long before", link, "", "", expires - 9000000, redirect,
       setCookie(shared, expires - 9000000, 2592000)},
      {"link at expiry", link, "", "", expires, expired, ""},
      {"bearer after expiry", "/api/location", "Bearer " + std::string(shared), "", expires, denied,
       ""},
      {"bearer before expiry", "/api/location", "Bearer " + std::string(shared), "", t, pass, ""},
      {"fresh cookie, kept", "/api/location", "", cookieOf(tokenA, t - 10), t, pass, ""},
      {"hour-old cookie, issued again", "/api/location", "", cookieOf(tokenA, t - 3600), t, pass,
       setCookie(tokenA, t, 2592000)},
      {"cookie at its Max-Age", "/api/location", "", cookieOf(tokenA, t - 2592000), t, expired, ""},
      {"cookie a second before its Max-Age", "/", "", cookieOf(tokenA, t - 2591999), t, pass,
       setCookie(tokenA, t, 2592000)},
      {"cookie of an expired token", "/", "", cookieOf(shared, expires - 60), expires, expired, ""},
      {"renewal stops at the token's expiry", "/", "", cookieOf(shared, expires - 5000),
       expires - 1000, pass, setCookie(shared, expires - 1000, 1000)},
      {"cookie from the hub's future, within slack", "/", "", cookieOf(tokenA, t + 300), t, pass,
       ""},
      {"cookie from far in the future", "/", "", cookieOf(tokenA, t + 301), t, denied, ""},
      {"issue time changed", "/", "", forged, expires - 5, denied, ""},
      {"first form, issued in the new form", "/", "",
       "roavik_view=" + viewAuth::cookieValue(tokenA), t, pass, setCookie(tokenA, t, 2592000)},
      {"first form of an expired token", "/", "", "roavik_view=" + viewAuth::cookieValue(shared),
       expires, expired, ""},
      {"first form before expiry", "/", "", "roavik_view=" + viewAuth::cookieValue(shared),
       expires - 100, pass, setCookie(shared, expires - 100, 100)},
      {"new form, time not digits", "/", "", "roavik_view=v2.-5." + std::string(64, '0'), t, denied,
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const viewRequest req{"GET", r.target, r.authorization, r.cookies, "", false};
    // Declared inside the loop, so a renewal from one row can't show up in the next.
    std::string renewal;
    const std::optional<httpAnswer> a = auth.check(req, &renewal, r.now);
    switch (r.want) {
      case pass:
        EXPECT_FALSE(a.has_value());
        // This also checks the negative case: a cookie that is kept, or a bearer token, must leave
        // renewal empty.
        EXPECT_EQ(renewal, r.header);
        break;
      case denied:
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 401);
        EXPECT_EQ(a->body, "401 Unauthorized\n");
        break;
      case expired:
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 401);
        EXPECT_NE(a->body.find("<h1>This link has expired</h1>"), std::string::npos);
        // Max-Age=0 makes the browser delete the cookie, so it stops sending one that can no
        // longer work.
        EXPECT_NE(a->extraHeaders.find("Set-Cookie: roavik_view=; Path=/; Max-Age=0;"),
                  std::string::npos);
        break;
      case redirect:
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 303);
        EXPECT_EQ(a->extraHeaders, r.header);
        break;
    }
  }
}

TEST(ViewAuthTest, TrustedPeer) {
  const viewAuth auth({std::string(tokenA)}, "::1");
  EXPECT_TRUE(auth.trustedPeer("::1"));
  // Peers are compared as addresses, not as text, so another spelling of ::1 matches.
  EXPECT_TRUE(auth.trustedPeer("0:0::1"));
  EXPECT_FALSE(auth.trustedPeer("127.0.0.1"));
  const viewAuth none({std::string(tokenA)}, "");
  // An empty proxy setting trusts nobody, not even a peer whose address is empty as well.
  EXPECT_FALSE(none.trustedPeer(""));
}

TEST(IngestGuardTest, PeersAndSkew) {
  const unsigned char v4[4] = {10, 0, 0, 1};
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  const unsigned char v6a[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned char v6b[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  // An IPv4 client that arrives on an IPv6 socket has the mapped form of its address and must
  // share its slots with the plain form.
  EXPECT_EQ(peerSlots::peerOf(v4), peerSlots::peerOf(mapped));
  EXPECT_EQ(peerSlots::peerOf(v6a), peerSlots::peerOf(v6b));  // one /64
  peerSlots slots;
  const std::string p = peerSlots::peerOf(v4);
  // The limit holds for each peer: once p has used up its slots another peer still gets one, and a
  // single give makes room for exactly one more take.
  for (int i = 0; i < peerSlots::perPeer; ++i) EXPECT_TRUE(slots.tryTake(p)) << i;
  EXPECT_FALSE(slots.tryTake(p));
  EXPECT_TRUE(slots.tryTake(peerSlots::peerOf(v6a)));
  slots.give(p);
  EXPECT_TRUE(slots.tryTake(p));

  // The argument is in milliseconds and its sign picks the wording. Minutes appear only when there
  // are any: 61001 is 1m1.001s, 2500 is just 2.500s.
  EXPECT_EQ(skewText(-360000), "6m0.000s behind");
  EXPECT_EQ(skewText(2500), "2.500s ahead of");
  EXPECT_EQ(skewText(-61001), "1m1.001s behind");
}

TEST(IngestGuardTest, TrustLastsItsTimeAndTheOldestGoesFirst) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  // A fixed start time handed to every call keeps the test independent of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct row {
    const char* name;
    std::chrono::steady_clock::duration after;
    bool trusted;
  };
  // The limit is inclusive: trust still holds at exactly trustFor and ends one millisecond later.
  for (const row& r : {row{"at once", milliseconds(0), true},
                       row{"at the end of its time", peerSlots::trustFor, true},
                       row{"a moment past it", peerSlots::trustFor + milliseconds(1), false}}) {
    SCOPED_TRACE(r.name);
    peerSlots slots;
    slots.trust("car", t0);
    EXPECT_TRUE(!slots.trusted("other", t0 + r.after));
    EXPECT_EQ(slots.trusted("car", t0 + r.after), r.trusted);
  }
  peerSlots slots;
  // Fills the table to its capacity, one millisecond apart, so that the order of age is certain.
  for (std::size_t i = 0; i < peerSlots::trustedPeers; ++i) {
    slots.trust("p" + std::to_string(i), t0 + milliseconds(i));
  }
  slots.trust("p0", t0 + minutes(1));  // renewed: p1 is now the oldest
  slots.trust("new", t0 + minutes(2));
  EXPECT_TRUE(slots.trusted("p0", t0 + minutes(2)));
  // p1 was pushed out rather than timed out: p2, only a millisecond younger, is still trusted at
  // the same moment.
  EXPECT_FALSE(slots.trusted("p1", t0 + minutes(2)));
  EXPECT_TRUE(slots.trusted("p2", t0 + minutes(2)));
  EXPECT_TRUE(slots.trusted("new", t0 + minutes(2)));
}

}  // namespace
}  // namespace roavik
