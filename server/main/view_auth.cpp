/*
 * Decides for each HTTP request whether the router may answer it, or builds the 401 or 303 to send
 * instead. Tokens come from the settings, are parsed and kept only as HMAC digests; the digest is
 * the content of a v1 cookie and the key that signs a v2 cookie. A token in a link is exchanged
 * for a cookie, and later requests are checked by bearer token first, then by cookie. The list of
 * digests is the state shared between requests and reloads: a reload swaps in a new list under the
 * mutex, and a check works on the list it picked up at its start.
 */
#include "server/main/view_auth.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "server/main/settings.hpp"
#include "server/main/track.hpp"

namespace roavik {

namespace {

// Enforced in parseTokens; the constructors take their tokens as given.
constexpr std::size_t minTokenLength = 16;
constexpr std::string_view cookieName = "roavik_view";
// The message of the HMAC that turns a token into its digest. Changing it invalidates cookies of
// both forms, since the digest is also the key of the v2 form.
constexpr std::string_view cookieLabel = "roavik view cookie v1";
// The issue time follows directly, so the signed message reads like "roavik view cookie v2
// 1766300000".
constexpr std::string_view cookieLabelV2 = "roavik view cookie v2 ";
// Used twice: as the Max-Age told to the browser and as the age at which check refuses the cookie,
// so a browser that keeps it longer gains nothing.
constexpr std::int64_t cookieMaxAge = 2592000;  // 30 days
// An active viewer's cookie is issued again at most this often: once per poll would only add a
// header to every answer.
constexpr std::int64_t cookieRenewAfter = 3600;
// Issue times this far ahead of the clock are the hub's own after a step back, not a forgery.
constexpr std::int64_t cookieClockSlack = 300;

// The value of the query parameter name, percent-decoded; none when absent or undecodable.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  // The first pair with the name decides, even if its value can't be decoded. The size test comes
  // first so that the character after the name exists; that character must be '=', so "tokens=x"
  // isn't taken for "token". "token=" gives an empty string, not none.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return text::percentDecode(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Returns a view into the header text, valid only as long as that text. A missing cookie and one
// with an empty value both give an empty view, which check turns down alike.
std::string_view cookie(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const std::size_t semi = cookies.find(';');
    const std::string_view pair = text::trimSpace(cookies.substr(0, semi));
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return {};
}

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7".
std::string hexOf(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

httpAnswer unauthorized() {
  httpAnswer a;
  a.status = 401;
  a.add("Content-Type", "text/plain; charset=utf-8");
  a.add("X-Content-Type-Options", "nosniff");
  // Keeps caches from storing the refusal and showing it again once the viewer has a valid cookie.
  a.add("Cache-Control", "no-store");
  a.extraHeaders = "WWW-Authenticate: Bearer realm=\"roavik\"\r\n";
  a.body = "401 Unauthorized\n";
  return a;
}

// Sent only after the token or cookie has matched an entry or a signature; anything unknown gets
// the plain 401, so this page is no answer to a guess.
httpAnswer expiredLink() {
  httpAnswer a;
  a.status = 401;
  a.add("Content-Type", "text/html; charset=utf-8");
  a.add("X-Content-Type-Options", "nosniff");
  a.add("Cache-Control", "no-store");
  // Max-Age=0 makes the browser delete the cookie. Name and path must be the same as in setCookie,
  // or the browser would treat it as a different cookie and keep the old one.
  a.extraHeaders =
      "WWW-Authenticate: Bearer realm=\"roavik\"\r\nSet-Cookie: " + std::string(cookieName) +
      "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax\r\n";
  a.body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Roavik · Link expired</title>\n<style>\nbody { margin: 0; padding: 24px 5vw; "
      "background: #f3f5f2; color: #182d26; font: 16px system-ui, sans-serif; }\n"
      "main { background: #fff; border: 1px solid #dce4dd; border-radius: 12px; padding: 20px; "
      "min-height: 50vh; }\nh1 { font-size: 24px; margin: 0 0 12px; }\n"
      "@media (prefers-color-scheme: dark) { body { background: #121a17; color: #e3ece6; } "
      "main { background: #1b2622; border-color: #2e3d36; } }\n</style>\n</head>\n<body>\n"
      "<main>\n<h1>This link has expired</h1>\n<p>The share link you opened is no longer valid. "
      "Ask the person who sent it for a new one.</p>\n</main>\n</body>\n</html>\n";
  return a;
}

// A wrong length leaves d untouched, but a bad digit leaves it partly meaningless, so callers must
// look at the result before using d. The loop runs to the end either way, and the masks keep the
// negative value of a bad digit within a byte. "a7" gives 10 * 16 + 7 = 167.
bool readHexDigest(std::string_view hex, std::array<unsigned char, 32>& d) {
  if (hex.size() != 2 * d.size()) return false;
  bool ok = true;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = text::hexValue(hex[2 * i]);
    const int lo = text::hexValue(hex[2 * i + 1]);
    ok = ok && hi >= 0 && lo >= 0;
    d[i] = static_cast<unsigned char>((hi & 15) * 16 + (lo & 15));
  }
  return ok;
}

std::optional<std::int64_t> readSeconds(std::string_view digits) {
  // Twelve digits stay below 10^12, so neither this loop nor the later sums and differences with
  // the clock can overflow. Signs and spaces fail the digit test.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Text to bytes and back gives one spelling per address, so that addresses can be compared as
// strings; IPv6 in particular can be written in several ways. Anything that isn't an address gives
// an empty string.
std::string canonicalAddress(std::string_view text) {
  // inet_pton needs a terminating NUL, which a view doesn't promise.
  const std::string s(text);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET, bytes, out, sizeof out) ? std::string(out) : std::string();
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET6, bytes, out, sizeof out) ? std::string(out) : std::string();
  }
  return {};
}

}  // namespace

// All or nothing: the first bad entry ends the parse with its place in the list. An empty list or
// a trailing comma leaves an empty token, which fails the length test, so a success holds at least
// one token. Duplicates are kept, and find then uses the last one.
Result<std::vector<viewToken>> viewAuth::parseTokens(std::string_view list) {
  std::vector<viewToken> tokens;
  std::size_t at = 0;
  for (int n = 1;; ++n) {
    const std::size_t comma = list.find(',', at);
    std::string_view token = text::trimSpace(
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    const std::string where = "token " + std::to_string(n);
    std::optional<std::int64_t> expires;
    if (const std::size_t space = token.find(' '); space != std::string_view::npos) {
      const std::string_view when = token.substr(space + 1);
      token = token.substr(0, space);
      // A bound without a T is refused before parseTimeBound sees it, so a date alone is no
      // expiry. The rounding below must handle negative times apart because integer division goes
      // toward zero: 1999999999 ns gives 1 s, and -1 ns gives -1 s.
      const std::optional<std::int64_t> ns =
          when.find('T') == std::string_view::npos ? std::nullopt : parseTimeBound(when);
      if (!ns)
        return Error(where + ": want one space, then an expiry such as 2026-12-31T18:00:00Z");
      // Whole seconds, rounded down: a link never outlives the time written.
      expires = *ns >= 0 ? *ns / 1000000000 : -((-*ns + 999999999) / 1000000000);
    }
    // The expiry has been cut off by now, so its characters don't count toward the minimum.
    if (token.size() < minTokenLength) {
      return Error(where + ": shorter than " + std::to_string(minTokenLength) + " characters");
    }
    for (char c : token) {
      // The range from '!' to '~' leaves out the space, control characters and bytes above 127,
      // whether char is signed or not.
      if (c < '!' || c > '~') return Error(where + ": not printable ASCII");
    }
    tokens.push_back({std::string(token), expires});
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return tokens;
}

Result<std::shared_ptr<viewAuth>> viewAuth::fromEnv() {
  Result<std::optional<std::string>> list = readSetting(settings::viewToken);
  if (!list) return list.error();
  // Read before the test for a missing list, so a bad proxy address is an error even when no token
  // is set.
  Result<std::string> trusted = trustedProxyFromEnv();
  if (!trusted) return trusted.error();
  // A null pointer means no access control at all, which differs from a viewAuth with an empty
  // list: that one refuses.
  if (!*list) return std::shared_ptr<viewAuth>();
  Result<std::vector<viewToken>> tokens = parseTokens(**list);
  if (!tokens) return wrap("ROAVIK_VIEW_TOKEN", tokens.error());
  return std::make_shared<viewAuth>(*tokens, std::move(*trusted));
}

Result<std::string> trustedProxyFromEnv() {
  Result<std::optional<std::string>> proxy = readSetting(settings::trustedProxy);
  if (!proxy) return proxy.error();
  if (!*proxy) return Result<std::string>(boost::system::in_place_value);
  std::string trusted = canonicalAddress(text::trimSpace(**proxy));
  // An empty result must be an error here, because an empty string returned to the caller means
  // that no proxy is set.
  if (trusted.empty()) {
    return Error("ROAVIK_TRUSTED_PROXY: " + std::string(text::trimSpace(**proxy)) +
                 ": not an IP address");
  }
  return Result<std::string>(boost::system::in_place_value, std::move(trusted));
}

// Tokens given this way never expire.
viewAuth::viewAuth(const std::vector<std::string>& tokens, std::string trustedProxy)
    : trustedProxy_(std::move(trustedProxy)) {
  std::vector<viewToken> list;
  for (const std::string& t : tokens) list.push_back({t, std::nullopt});
  setTokens(list);
}

viewAuth::viewAuth(const std::vector<viewToken>& tokens, std::string trustedProxy)
    : trustedProxy_(std::move(trustedProxy)) {
  setTokens(tokens);
}

// The token is the HMAC key and the label the message. SHA-256 gives 32 bytes, exactly the size of
// digest, and the entries keep this result in place of the token.
viewAuth::digest viewAuth::digestOf(std::string_view token) {
  digest d{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(cookieLabel.data()), cookieLabel.size(), d.data(),
       &length);
  return d;
}

std::string viewAuth::cookieValue(std::string_view token) {
  const digest d = digestOf(token);
  return "v1." + hexOf(d.data(), d.size());
}

// Keyed by the digest rather than the token, so check can compute it again from the entries alone.
viewAuth::digest viewAuth::cookieMAC(const digest& key, std::int64_t issued) {
  const std::string message = std::string(cookieLabelV2) + std::to_string(issued);
  digest d{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &length);
  return d;
}

std::string viewAuth::cookieValue(std::string_view token, std::int64_t issued) {
  const digest mac = cookieMAC(digestOf(token), issued);
  return "v2." + std::to_string(issued) + "." + hexOf(mac.data(), mac.size());
}

// The digests are computed before the lock is taken, so requests wait only for the pointer swap. A
// check already running keeps the old list through its own shared_ptr.
void viewAuth::setTokens(const std::vector<viewToken>& tokens) {
  auto digests = std::make_shared<std::vector<entry>>();
  for (const viewToken& t : tokens) digests->push_back({digestOf(t.token), t.expires});
  const std::lock_guard lock(mu_);
  digests_ = std::move(digests);
}

std::shared_ptr<const std::vector<viewAuth::entry>> viewAuth::entries() const {
  const std::lock_guard lock(mu_);
  return digests_;
}

// The loop goes on after a match so that its duration doesn't show where in the list the token
// stands. The pointer points into entries, so the caller must keep that list alive while using it.
const viewAuth::entry* viewAuth::find(const std::vector<entry>& entries, const digest& d) const {
  const entry* found = nullptr;
  for (const entry& e : entries) {
    if (CRYPTO_memcmp(e.key.data(), d.data(), d.size()) == 0) found = &e;
  }
  return found;
}

// The caller must have ruled out an expired entry: otherwise Max-Age would be zero or less, and
// the browser would drop the cookie at once.
std::string viewAuth::setCookie(const viewRequest& r, const entry& e, std::int64_t now) const {
  const digest mac = cookieMAC(e.key, now);
  std::int64_t maxAge = cookieMaxAge;
  // A token with 3600 s left gives Max-Age=3600 instead of 2592000.
  if (e.expires) maxAge = std::min(maxAge, *e.expires - now);
  std::string line = "Set-Cookie: " + std::string(cookieName) + "=v2." + std::to_string(now) + "." +
                     hexOf(mac.data(), mac.size()) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                     "; HttpOnly; SameSite=Lax";
  // X-Forwarded-Proto counts only from the trusted proxy, since another client can write what it
  // likes there. Secure is left out otherwise because browsers don't return such a cookie over
  // plain HTTP, and the viewer would be refused after the redirect.
  if (r.fromTrustedProxy && text::equalsFoldASCII(text::trimSpace(r.forwardedProto), "https")) {
    line += "; Secure";
  }
  return line + "\r\n";
}

bool viewAuth::trustedPeer(std::string_view addressText) const {
  // The test for empty comes first: text that isn't an address also becomes an empty string and
  // would match an unset proxy. The stored proxy is compared as it stands, so it must already be
  // in canonical form.
  return !trustedProxy_.empty() && canonicalAddress(addressText) == trustedProxy_;
}

// setTokens is reached only after a successful read and parse, or for a blank list, so the errors
// leave the list in force.
Result<std::size_t> viewAuth::reload() {
  Result<std::optional<std::string>> list = readSetting(settings::viewToken);
  if (!list) return Error(list.error().what() + "; the old tokens stay");
  if (!*list) return Error("ROAVIK_VIEW_TOKEN: no longer set; the old tokens stay");
  // Emptying the file is how an owner revokes every link at once: it must not keep them.
  if (text::trimSpace(**list).empty()) {
    // The object stays in place with no entries, so access control remains on and refuses every
    // token and cookie.
    setTokens({});
    return 0;
  }
  Result<std::vector<viewToken>> tokens = parseTokens(**list);
  if (!tokens) return wrap("ROAVIK_VIEW_TOKEN", tokens.error());
  setTokens(*tokens);
  return tokens->size();
}

std::optional<httpAnswer> viewAuth::check(const viewRequest& r) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return check(r, nullptr, now.count());
}

// The order matters: the health probe, then a token in the link, then the bearer token, then the
// cookie. The first two settle the request where they apply; a bearer token that fails leaves the
// decision to the cookie.
std::optional<httpAnswer> viewAuth::check(const viewRequest& r, std::string* renewal,
                                          std::int64_t now) const {
  std::string_view path = r.target;
  std::string_view query;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // The health probe tells only whether the hub runs.
  if (path == "/healthz") return std::nullopt;

  // Taken once and held to the end, so the entry pointers below stay valid and one request sees
  // one list, even if a reload comes in between.
  const std::shared_ptr<const std::vector<entry>> list = entries();
  // The expiry second itself no longer counts as valid.
  auto expired = [now](const entry& e) { return e.expires && now >= *e.expires; };
  if ((r.method == "GET" || r.method == "HEAD") && path == "/") {
    // A token in the link decides alone, so a wrong one gives 401 even beside a valid cookie. On
    // other paths and methods the parameter is ignored.
    if (std::optional<std::string> token = queryParameter(query, "token")) {
      const entry* e = find(*list, digestOf(*token));
      if (e == nullptr) return unauthorized();
      if (expired(*e)) return expiredLink();
      // The token leaves the address bar and the history; the cookie stands in for it.
      httpAnswer a;
      a.status = 303;
      a.location = "/";
      // The redirect carries a cookie, so no cache may store it; no-referrer keeps the link with
      // its token from being passed on as the referrer.
      a.add("Cache-Control", "no-store");
      a.add("Referrer-Policy", "no-referrer");
      a.extraHeaders = setCookie(r, *e, now);
      return a;
    }
  }

  const std::string_view auth = text::trimSpace(r.authorization);
  // Seven characters cover the scheme and its space, and at least one more must follow. The scheme
  // name may be in upper or lower case.
  if (auth.size() > 7 && text::equalsFoldASCII(auth.substr(0, 7), "Bearer ")) {
    const entry* e = find(*list, digestOf(text::trimSpace(auth.substr(7))));
    if (e != nullptr && !expired(*e)) return std::nullopt;
  }
  const std::string_view value = cookie(r.cookies, cookieName);
  digest d{};
  // The 64 digits are the token's digest itself, so find can look it up directly.
  if (value.size() == 3 + 64 && value.substr(0, 3) == "v1." && readHexDigest(value.substr(3), d)) {
    // The first form names no issue time: good until its token expires, and swapped at once.
    if (const entry* e = find(*list, d)) {
      if (expired(*e)) return expiredLink();
      // No age test here: the v2 cookie replaces this one on its first use.
      if (renewal != nullptr) *renewal = setCookie(r, *e, now);
      return std::nullopt;
    }
  } else if (value.substr(0, 3) == "v2.") {
    // In "v2.1766300000." plus 64 digits the second dot is at index 13, so the time is the ten
    // characters from index 3.
    const std::size_t dot = value.find('.', 3);
    const std::optional<std::int64_t> issued =
        dot == std::string_view::npos ? std::nullopt : readSeconds(value.substr(3, dot - 3));
    if (issued && readHexDigest(value.substr(dot + 1), d)) {
      const entry* match = nullptr;
      // The cookie doesn't say which token it belongs to, so the signature is computed under each
      // entry's key. As in find, a match doesn't end the loop.
      for (const entry& e : *list) {
        const digest mac = cookieMAC(e.key, *issued);
        if (CRYPTO_memcmp(mac.data(), d.data(), d.size()) == 0) match = &e;
      }
      // With now at 1766300000, issue times up to 1766300300 pass; a later one gets the plain 401
      // even with a valid signature.
      if (match != nullptr && *issued <= now + cookieClockSlack) {
        if (expired(*match) || now - *issued >= cookieMaxAge) return expiredLink();
        // At an age of 3599 s nothing is sent, at 3600 s a new cookie is. It starts the 30 days
        // again, so a viewer who keeps coming back stays signed in until the token expires or is
        // removed.
        if (renewal != nullptr && now - *issued >= cookieRenewAfter) {
          *renewal = setCookie(r, *match, now);
        }
        return std::nullopt;
      }
    }
  }
  return unauthorized();
}

// Gives false only for a null auth; the other paths log a line and give true, even if the tokens
// could not be changed.
bool reloadViewTokens(viewAuth* auth) {
  const char* file = std::getenv("ROAVIK_VIEW_TOKEN_FILE");
  if (auth == nullptr) return false;
  if (file == nullptr || *file == '\0') {
    log::print("view tokens: set by ROAVIK_VIEW_TOKEN; a change needs a restart");
    return true;
  }
  // systemd hands a credential over as a copy made at the start, which no edit reaches.
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  // The added slash makes the test match whole directory names, so "/run/cred" doesn't cover
  // "/run/cred2/view". A match only logs the warning, and the file is still read again below.
  if (credentials != nullptr && *credentials != '\0' &&
      std::string_view(file).starts_with(std::string(credentials) + "/")) {
    log::print("view tokens: ROAVIK_VIEW_TOKEN_FILE is a credential; a change needs a restart");
  }
  Result<std::size_t> n = auth->reload();
  if (!n) {
    log::print("view tokens: reload: " + n.error().what());
  } else if (*n == 0) {
    // Zero can only come from a blank list, since parseTokens gives at least one token or an
    // error.
    log::print("view tokens: reloaded 0 tokens; the file is empty, so no token is valid");
  } else {
    log::printf("view tokens: reloaded {} tokens", *n);
  }
  return true;
}

}  // namespace roavik
