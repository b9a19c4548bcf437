// roavik-hub's HTTP side over raw sockets: request framing that could smuggle a second request is
// refused, the redirect escapes what it reflects, pipelining stays in order; and with view tokens
// every route wants a credential, the token link trades the token for a cookie, and a token
// removed by SIGHUP takes its cookies with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;

const std::string tokenA = "view-token-aaaaaaaaaaaaaaaa";
const std::string tokenB = "view-token-bbbbbbbbbbbbbbbb";

// Writes request bytes on one connection and reads until the hub closes it.
std::string exchange(std::uint16_t port, std::string_view bytes, bool* closed) {
  fd s = connectTCP("127.0.0.1", port);
  if (!s) return {};
  sendAll(s.get(), bytes);
  return readToEnd(s.get(), 10s, closed);
}

TEST(HubHTTPHygieneTest, TransferEncodingOtherThanChunkedIsRefused) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct row {
    const char* method;
    std::string codings;  // header lines
    int status;
  };
  const std::vector<row> rows = {
      {"GET", "Transfer-Encoding: xchunked\r\n", 400},
      {"POST", "Transfer-Encoding: xchunked\r\n", 400},
      {"GET", "Transfer-Encoding: gzip\r\n", 400},
      {"POST", "Transfer-Encoding: identity\r\n", 400},
      {"GET", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"GET", "Transfer-Encoding: gzip, chunked\r\n", 400},
      {"POST", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"DELETE", "Transfer-Encoding: \r\n", 400},
      // A single chunked coding is answered; its body is never taken as a request.
      {"GET", "Transfer-Encoding: chunked\r\n", 200},
      {"POST", "Transfer-Encoding: Chunked\r\n", 405},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.codings);
    bool closed = false;
    const std::string raw = exchange(
        h.http,
        std::string(r.method) + " / HTTP/1.1\r\nHost: x\r\n" + r.codings + "\r\n" + smuggled,
        &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(count(raw, "HTTP/1.1 "), 1u) << raw;
    auto resp = parseResponse(raw);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, r.status);
    if (r.status == 400) {
      EXPECT_EQ(resp->headers["connection"], "close");
      EXPECT_EQ(resp->body, "400 Bad Request");
    }
  }
}

TEST(HubHTTPHygieneTest, RedirectEscapesWhatItReflects) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  auto r = httpRequest(h.http, "GET", "/./?q=\"><script>alert(1)</script>&b='");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers["location"], "/?q=\"><script>alert(1)</script>&b='");
  EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r->body,
            "<a href=\"/?q=&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;b=&#39;\">Moved "
            "Permanently</a>.\n\n");
}

TEST(HubHTTPHygieneTest, TwoThousandPipelinedRequestsInOrder) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  std::string requests;
  for (int i = 0; i < 2000; ++i) {
    requests += "GET /./?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n";
    requests += i == 1999 ? "Connection: close\r\n\r\n" : "\r\n";
  }
  bool closed = false;
  const std::string raw = exchange(h.http, requests, &closed);
  EXPECT_TRUE(closed);
  std::size_t at = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string want = "\r\nLocation: /?n=" + std::to_string(i) + "\r\n";
    const std::size_t found = raw.find(want, at);
    ASSERT_NE(found, std::string::npos) << i;
    // Nothing of another answer lies between this one and the one before.
    ASSERT_EQ(count(raw.substr(at, found - at), "HTTP/1.1 301"), 1u) << i;
    at = found + want.size();
  }
  EXPECT_EQ(count(raw, "HTTP/1.1 "), 2000u);
}

// Reads one answer (head and Content-Length body) from a connection that stays open; "" when
// the hub closes first or nothing whole arrives within 10 s.
std::string readAnswer(int s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head + 4 + length) return got;
    }
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

TEST(HubHTTPHygieneTest, HTTP11WantsExactlyOneHost) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  struct row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<row> rows = {
      {"no Host", "GET /api/location HTTP/1.1\r\n\r\n", 400},
      {"one Host", "GET /api/location HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"two Host", "GET /api/location HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two Host, same", "GET /api/location HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.0 needs none", "GET /api/location HTTP/1.0\r\n\r\n", 200},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool closed = false;
    const std::string raw = exchange(
        h.http, r.request + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &closed);
    auto resp = parseResponse(raw.substr(0, raw.find("HTTP/1.", 1)));
    ASSERT_TRUE(resp) << raw;
    EXPECT_EQ(resp->status, r.status) << raw;
    if (r.status == 400) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(count(raw, "HTTP/1.1 "), 1u) << raw;
      EXPECT_EQ(resp->body, "400 Bad Request");
    }
  }
}

// Idle kept-alive connections from one address: the first 16 are served, the 17th closed unread;
// one given back makes room again. The trusted proxy carries every viewer and is not capped.
TEST(HubHTTPHygieneTest, SixteenConnectionsPerAddress) {
  const std::string request = "GET /api/location HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "trusted proxy" : "plain");
    hub h = startHub({}, proxied ? std::vector<std::string>{"ROAVIK_TRUSTED_PROXY=127.0.0.1"}
                                 : std::vector<std::string>{});
    ASSERT_TRUE(h.proc);
    std::vector<fd> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(connectTCP("127.0.0.1", h.http));
      ASSERT_TRUE(held.back());
      sendAll(held.back().get(), request);
      ASSERT_NE(readAnswer(held.back().get()).find("HTTP/1.1 200 "), std::string::npos) << i;
    }
    fd extra = connectTCP("127.0.0.1", h.http);
    ASSERT_TRUE(extra);
    sendAll(extra.get(), request);
    if (!proxied) {
      bool closed = false;
      EXPECT_EQ(readToEnd(extra.get(), 10s, &closed), "");
      EXPECT_TRUE(closed);
      // The hub sees the close of one of the 16 and takes a new connection again.
      held.front() = fd();
      bool served = false;
      for (int i = 0; i < 200 && !served; ++i) {
        auto r = httpRequest(h.http, "GET", "/api/location");
        served = r && r->status == 200;
        if (!served) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(served);
    } else {
      EXPECT_NE(readAnswer(extra.get()).find("HTTP/1.1 200 "), std::string::npos);
    }
    h.proc->stop();
  }
}

class tokenFile {
 public:
  tokenFile() {
    char name[] = "/tmp/roavik-view-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~tokenFile() { std::remove(path_.c_str()); }
  tokenFile(const tokenFile&) = delete;
  tokenFile& operator=(const tokenFile&) = delete;
  void write(const std::string& text) { std::ofstream(path_) << text << "\n"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string cookieOf(const httpResponse& r) {
  const std::string set = r.headers.count("set-cookie") ? r.headers.at("set-cookie") : "";
  return set.substr(0, set.find(';'));
}

TEST(HubViewTokenTest, EveryRouteWantsACredential) {
  tokenFile tokens;
  tokens.write(tokenA + "," + tokenB);
  hub h = startHub({}, {"ROAVIK_VIEW_TOKEN_FILE=" + tokens.path()});
  ASSERT_TRUE(h.proc);
  ASSERT_TRUE(sendBatch(h.ingest, {point(40.75, -73.5, nowMillis())}));

  auto link = httpRequest(h.http, "GET", "/?token=" + tokenA);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 303);
  EXPECT_EQ(link->headers["location"], "/");
  EXPECT_EQ(link->headers["set-cookie"],
            cookieOf(*link) + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  const std::string cookie = "Cookie: " + cookieOf(*link) + "\r\n";
  EXPECT_EQ(cookie.find(tokenA), std::string::npos);

  struct row {
    const char* name;
    const char* method;
    std::string target;
    std::string headers;
    int status;
  };
  const std::vector<row> rows = {
      {"no credential", "GET", "/api/location", "", 401},
      {"no credential, page", "GET", "/", "", 401},
      {"HEAD without credential", "HEAD", "/api/location", "", 401},
      {"wrong bearer", "GET", "/api/location", "Authorization: Bearer " + tokenA + "x\r\n", 401},
      {"wrong token link", "GET", "/?token=" + tokenA.substr(1), "", 401},
      {"401 before 301", "GET", "/./api/location", "", 401},
      {"401 before 404", "GET", "/nowhere", "", 401},
      {"401 before 405", "POST", "/api/location", "", 401},
      {"bearer", "GET", "/api/location", "Authorization: Bearer " + tokenB + "\r\n", 200},
      {"cookie", "GET", "/api/location", cookie, 200},
      {"cookie, page", "GET", "/", cookie, 200},
      {"cookie, then 301", "GET", "/./api/location", cookie, 301},
      {"cookie, then 404", "GET", "/nowhere", cookie, 404},
      {"cookie, then 405", "POST", "/api/location", cookie, 405},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = httpRequest(h.http, r.method, r.target, r.headers);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, r.status);
    if (r.status == 401) {
      EXPECT_EQ(resp->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(resp->headers["content-length"], "17");
      EXPECT_EQ(resp->body, std::string(r.method) == "HEAD" ? "" : "401 Unauthorized\n");
      EXPECT_EQ(resp->raw.find("40.75"), std::string::npos);
    }
    if (r.status == 200 && r.target == "/api/location") {
      EXPECT_NE(resp->body.find("\"Lat\":40.75,"), std::string::npos);
    }
  }

  // Removing a token and sending SIGHUP revokes its cookies; the other token stays.
  tokens.write(tokenB);
  ::kill(h.proc->pid(), SIGHUP);
  ASSERT_TRUE(h.proc->waitForStderr("view tokens: reloaded 1 tokens", 10s)) << h.proc->stderrText();
  auto revoked = httpRequest(h.http, "GET", "/api/location", cookie);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 401);
  auto kept =
      httpRequest(h.http, "GET", "/api/location", "Authorization: Bearer " + tokenB + "\r\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  // A list that does not parse leaves the old one in force.
  tokens.write("tiny-list");
  ::kill(h.proc->pid(), SIGHUP);
  ASSERT_TRUE(h.proc->waitForStderr(
      "view tokens: reload: ROAVIK_VIEW_TOKEN: token 1: shorter than 16 characters", 10s))
      << h.proc->stderrText();
  kept = httpRequest(h.http, "GET", "/api/location", "Authorization: Bearer " + tokenB + "\r\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);

  const std::string err = h.proc->stderrText();
  EXPECT_EQ(err.find(tokenA), std::string::npos) << err;
  EXPECT_EQ(err.find(tokenB), std::string::npos) << err;
  EXPECT_EQ(err.find("tiny-list"), std::string::npos) << err;
}

// A stranger's 401 ends its connection at once; an owner's kept-alive connection carries on.
TEST(HubViewTokenTest, UnauthorizedClosesTheConnection) {
  hub h = startHub({}, {"ROAVIK_VIEW_TOKEN=" + tokenA});
  ASSERT_TRUE(h.proc);
  const std::string next = "GET /api/location HTTP/1.1\r\nHost: x\r\n\r\n";
  bool closed = false;
  std::string raw = exchange(h.http, next + next, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(raw, "HTTP/1.1 401 "), 1u) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;

  fd s = connectTCP("127.0.0.1", h.http);
  ASSERT_TRUE(s);
  const std::string owner =
      "GET /api/location HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokenA + "\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    sendAll(s.get(), owner);
    EXPECT_NE(readAnswer(s.get()).find("HTTP/1.1 200 "), std::string::npos);
  }
}

// Revocation by SIGHUP fails closed: an emptied file leaves no token valid, an added token works
// at once, a file that cannot be read keeps the list in force; the hub never ends on SIGHUP.
TEST(HubViewTokenTest, HangupReloadsTheTokenFile) {
  tokenFile tokens;
  tokens.write(tokenA);
  hub h = startHub({}, {"ROAVIK_VIEW_TOKEN_FILE=" + tokens.path()});
  ASSERT_TRUE(h.proc);
  const std::string bearerA = "Authorization: Bearer " + tokenA + "\r\n";
  const std::string bearerB = "Authorization: Bearer " + tokenB + "\r\n";
  struct row {
    const char* name;
    std::optional<std::string> file;  // none: the file is removed
    std::string logLine;
    int statusA, statusB;
  };
  const std::vector<row> rows = {
      {"added", tokenA + "," + tokenB, "view tokens: reloaded 2 tokens", 200, 200},
      {"revoked by edit", tokenB, "view tokens: reloaded 1 tokens", 401, 200},
      {"emptied", "", "view tokens: reloaded 0 tokens; the file is empty, so no token is valid",
       401, 401},
      {"given back", tokenA, "view tokens: reloaded 1 tokens", 200, 401},
      {"unreadable", std::nullopt, "; the old tokens stay", 200, 401},
  };
  std::size_t hangups = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.file) {
      tokens.write(*r.file);
    } else {
      std::remove(tokens.path().c_str());
    }
    const std::size_t before = logged(h, r.logLine);
    ::kill(h.proc->pid(), SIGHUP);
    ++hangups;
    ASSERT_TRUE(waitForCount(h, r.logLine, before + 1, 10s)) << h.proc->stderrText();
    auto a = httpRequest(h.http, "GET", "/api/location", bearerA);
    auto b = httpRequest(h.http, "GET", "/api/location", bearerB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, r.statusA);
    EXPECT_EQ(b->status, r.statusB);
  }
  EXPECT_EQ(logged(h, "view tokens: "), hangups);
  const std::string err = h.proc->stderrText();
  EXPECT_EQ(err.find(tokenA), std::string::npos) << err;
  EXPECT_EQ(err.find(tokenB), std::string::npos) << err;
}

// SIGHUP with no token file, or a token given in the variable itself, says so and ends nothing;
// a token file handed over as a systemd credential is named as needing a restart.
TEST(HubViewTokenTest, HangupNeverEndsTheHub) {
  tokenFile tokens;
  tokens.write(tokenA);
  const std::string credentials = tokens.path().substr(0, tokens.path().rfind('/'));
  struct row {
    const char* name;
    std::vector<std::string> env;
    std::string logLine;
    int status;  // of a request without a credential
  };
  const std::vector<row> rows = {
      {"no tokens", {}, "reload: no view token or ingest key file to read again", 200},
      {"token in the variable",
       {"ROAVIK_VIEW_TOKEN=" + tokenA},
       "view tokens: set by ROAVIK_VIEW_TOKEN; a change needs a restart",
       401},
      {"ingest key in the variable",
       {"ROAVIK_INGEST_KEY=car-1:7f3a9c0e51d2b4a68e0f1c2d3b4a59687f3a9c0e51d2b4a6"},
       "ingest keys: set by ROAVIK_INGEST_KEY; a change needs a restart",
       200},
      {"credential",
       {"ROAVIK_VIEW_TOKEN_FILE=" + tokens.path(), "CREDENTIALS_DIRECTORY=" + credentials},
       "view tokens: ROAVIK_VIEW_TOKEN_FILE is a credential; a change needs a restart",
       401},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hub h = startHub({}, r.env);
    ASSERT_TRUE(h.proc);
    for (std::size_t i = 1; i <= 2; ++i) {
      ::kill(h.proc->pid(), SIGHUP);
      ASSERT_TRUE(waitForCount(h, r.logLine, i, 10s)) << h.proc->stderrText();
    }
    auto resp = httpRequest(h.http, "GET", "/api/location");
    ASSERT_TRUE(resp) << h.proc->stderrText();
    EXPECT_EQ(resp->status, r.status);
    EXPECT_FALSE(h.proc->waitExit(0ms));
    h.proc->stop();
  }
}

TEST(HubViewTokenTest, CookieIsSecureOnlyThroughTheTrustedProxy) {
  for (const char* proxy : {"127.0.0.1", "127.0.0.9"}) {
    SCOPED_TRACE(proxy);
    hub h =
        startHub({}, {"ROAVIK_VIEW_TOKEN=" + tokenA, std::string("ROAVIK_TRUSTED_PROXY=") + proxy});
    ASSERT_TRUE(h.proc);
    auto r = httpRequest(h.http, "GET", "/?token=" + tokenA, "X-Forwarded-Proto: https\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    const bool secure = r->headers["set-cookie"].find("; Secure") != std::string::npos;
    EXPECT_EQ(secure, std::string(proxy) == "127.0.0.1");
    h.proc->stop();
  }
}

}  // namespace
}  // namespace roavik::testing
