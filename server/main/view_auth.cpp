#include "server/main/view_auth.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "server/main/settings.hpp"

namespace roavik {

namespace {

constexpr std::size_t minTokenLength = 16;
constexpr std::string_view cookieName = "roavik_view";
constexpr std::string_view cookieLabel = "roavik view cookie v1";
constexpr std::string_view cookieMaxAge = "2592000";  // 30 days

// The value of the query parameter name, percent-decoded; none when absent or undecodable.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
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
  a.add("Cache-Control", "no-store");
  a.extraHeaders = "WWW-Authenticate: Bearer realm=\"roavik\"\r\n";
  a.body = "401 Unauthorized\n";
  return a;
}

std::string canonicalAddress(std::string_view text) {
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

Result<std::vector<std::string>> viewAuth::parseTokens(std::string_view list) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  for (int n = 1;; ++n) {
    const std::size_t comma = list.find(',', at);
    const std::string_view token = text::trimSpace(
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    const std::string where = "token " + std::to_string(n);
    if (token.size() < minTokenLength) {
      return Error(where + ": shorter than " + std::to_string(minTokenLength) + " characters");
    }
    for (char c : token) {
      if (c < '!' || c > '~') return Error(where + ": not printable ASCII");
    }
    tokens.emplace_back(token);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return tokens;
}

Result<std::shared_ptr<viewAuth>> viewAuth::fromEnv() {
  Result<std::optional<std::string>> list = readSetting(settings::viewToken);
  if (!list) return list.error();
  Result<std::string> trusted = trustedProxyFromEnv();
  if (!trusted) return trusted.error();
  if (!*list) return std::shared_ptr<viewAuth>();
  Result<std::vector<std::string>> tokens = parseTokens(**list);
  if (!tokens) return wrap("ROAVIK_VIEW_TOKEN", tokens.error());
  return std::make_shared<viewAuth>(*tokens, std::move(*trusted));
}

Result<std::string> trustedProxyFromEnv() {
  Result<std::optional<std::string>> proxy = readSetting(settings::trustedProxy);
  if (!proxy) return proxy.error();
  if (!*proxy) return Result<std::string>(boost::system::in_place_value);
  std::string trusted = canonicalAddress(text::trimSpace(**proxy));
  if (trusted.empty()) {
    return Error("ROAVIK_TRUSTED_PROXY: " + std::string(text::trimSpace(**proxy)) +
                 ": not an IP address");
  }
  return Result<std::string>(boost::system::in_place_value, std::move(trusted));
}

viewAuth::viewAuth(const std::vector<std::string>& tokens, std::string trustedProxy)
    : trustedProxy_(std::move(trustedProxy)) {
  setTokens(tokens);
}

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

void viewAuth::setTokens(const std::vector<std::string>& tokens) {
  auto digests = std::make_shared<std::vector<digest>>();
  for (const std::string& t : tokens) digests->push_back(digestOf(t));
  const std::lock_guard lock(mu_);
  digests_ = std::move(digests);
}

bool viewAuth::known(const digest& d) const {
  std::shared_ptr<const std::vector<digest>> digests;
  {
    const std::lock_guard lock(mu_);
    digests = digests_;
  }
  bool found = false;
  for (const digest& k : *digests) found |= CRYPTO_memcmp(k.data(), d.data(), d.size()) == 0;
  return found;
}

bool viewAuth::trustedPeer(std::string_view addressText) const {
  return !trustedProxy_.empty() && canonicalAddress(addressText) == trustedProxy_;
}

Result<std::size_t> viewAuth::reload() {
  Result<std::optional<std::string>> list = readSetting(settings::viewToken);
  if (!list) return Error(list.error().what() + "; the old tokens stay");
  if (!*list) return Error("ROAVIK_VIEW_TOKEN: no longer set; the old tokens stay");
  // Emptying the file is how an owner revokes every link at once: it must not keep them.
  if (text::trimSpace(**list).empty()) {
    setTokens({});
    return 0;
  }
  Result<std::vector<std::string>> tokens = parseTokens(**list);
  if (!tokens) return wrap("ROAVIK_VIEW_TOKEN", tokens.error());
  setTokens(*tokens);
  return tokens->size();
}

std::optional<httpAnswer> viewAuth::check(const viewRequest& r) const {
  std::string_view path = r.target;
  std::string_view query;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // The health probe tells only whether the hub runs.
  if (path == "/healthz") return std::nullopt;

  if ((r.method == "GET" || r.method == "HEAD") && path == "/") {
    if (std::optional<std::string> token = queryParameter(query, "token")) {
      if (!known(digestOf(*token))) return unauthorized();
      // The token leaves the address bar and the history; the cookie stands in for it.
      httpAnswer a;
      a.status = 303;
      a.location = "/";
      a.add("Cache-Control", "no-store");
      a.add("Referrer-Policy", "no-referrer");
      a.extraHeaders = "Set-Cookie: " + std::string(cookieName) + "=" + cookieValue(*token) +
                       "; Path=/; Max-Age=" + std::string(cookieMaxAge) +
                       "; HttpOnly; SameSite=Lax";
      if (r.fromTrustedProxy && text::equalsFoldASCII(text::trimSpace(r.forwardedProto), "https")) {
        a.extraHeaders += "; Secure";
      }
      a.extraHeaders += "\r\n";
      return a;
    }
  }

  const std::string_view auth = text::trimSpace(r.authorization);
  if (auth.size() > 7 && text::equalsFoldASCII(auth.substr(0, 7), "Bearer ")) {
    if (known(digestOf(text::trimSpace(auth.substr(7))))) return std::nullopt;
  }
  const std::string_view value = cookie(r.cookies, cookieName);
  if (value.size() == 3 + 64 && value.substr(0, 3) == "v1.") {
    digest d{};
    bool ok = true;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const int hi = text::hexValue(value[3 + 2 * i]);
      const int lo = text::hexValue(value[4 + 2 * i]);
      ok = ok && hi >= 0 && lo >= 0;
      d[i] = static_cast<unsigned char>((hi & 15) * 16 + (lo & 15));
    }
    if (ok && known(d)) return std::nullopt;
  }
  return unauthorized();
}

bool reloadViewTokens(viewAuth* auth) {
  const char* file = std::getenv("ROAVIK_VIEW_TOKEN_FILE");
  if (auth == nullptr) return false;
  if (file == nullptr || *file == '\0') {
    log::print("view tokens: set by ROAVIK_VIEW_TOKEN; a change needs a restart");
    return true;
  }
  // systemd hands a credential over as a copy made at the start, which no edit reaches.
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (credentials != nullptr && *credentials != '\0' &&
      std::string_view(file).starts_with(std::string(credentials) + "/")) {
    log::print("view tokens: ROAVIK_VIEW_TOKEN_FILE is a credential; a change needs a restart");
  }
  Result<std::size_t> n = auth->reload();
  if (!n) {
    log::print("view tokens: reload: " + n.error().what());
  } else if (*n == 0) {
    log::print("view tokens: reloaded 0 tokens; the file is empty, so no token is valid");
  } else {
    log::printf("view tokens: reloaded {} tokens", *n);
  }
  return true;
}

}  // namespace roavik
