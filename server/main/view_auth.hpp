// Access control for the map's HTTP side, on only when ROAVIK_VIEW_TOKEN (a comma-separated list
// of tokens of 16 characters or more, each perhaps followed by one space and the RFC 3339 time it
// expires) is set. A request then needs "Authorization: Bearer TOKEN" or the cookie roavik_view,
// which GET /?token=TOKEN sets before a 303 to "/". The cookie carries its issue time under an
// HMAC keyed by its token's digest: it outlives a restart, dies with its token's removal, its
// token's expiry or its own Max-Age, and is issued again as it is used, never past the expiry.
// Tokens are never logged and never echoed; they are compared through their digests, in
// constant time. No socket here: the HTTP service hands in the request's parts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "server/main/routes.hpp"

namespace roavik {

/** What the check looks at of one request. */
struct viewRequest {
  std::string_view method;
  std::string_view target;          // as received
  std::string_view authorization;   // the Authorization header, empty when absent
  std::string_view cookies;         // every Cookie header, joined by "; "
  std::string_view forwardedProto;  // X-Forwarded-Proto, empty when absent
  bool fromTrustedProxy = false;    // the peer is ROAVIK_TRUSTED_PROXY
};

/** One entry of the token list. */
struct viewToken {
  std::string token;
  std::optional<std::int64_t> expires;  // Unix seconds; none: never
  bool operator==(const viewToken&) const = default;
};

class viewAuth {
 public:
  /**
   * From ROAVIK_VIEW_TOKEN (or _FILE) and ROAVIK_TRUSTED_PROXY; none when no token is set.
   * Errors name the setting and the token's place in the list, never a token.
   */
  static Result<std::shared_ptr<viewAuth>> fromEnv();

  /** The list's tokens: comma-separated, spaces around them dropped, each 16 or more of the
   * printable ASCII characters other than the comma, then perhaps one space and an expiry in
   * RFC 3339 form ("2026-12-31T18:00:00Z"). */
  static Result<std::vector<viewToken>> parseTokens(std::string_view list);

  /** trustedProxy: an IP address in text form, or empty. */
  viewAuth(const std::vector<std::string>& tokens, std::string trustedProxy);
  viewAuth(const std::vector<viewToken>& tokens, std::string trustedProxy);

  /**
   * None: the router answers, and *renewal (when given) gets the Set-Cookie line, CR LF ended, to
   * add to its answer, or stays empty. Otherwise the answer to send instead: 401 (a page saying
   * so for an expired link or cookie), or 303 with a cookie. now: Unix seconds.
   */
  std::optional<httpAnswer> check(const viewRequest& r, std::string* renewal,
                                  std::int64_t now) const;
  /** check at the wall clock's time, renewal dropped. */
  std::optional<httpAnswer> check(const viewRequest& r) const;

  /** True when addressText (as Asio writes an address, v4-mapped shown as v4) is the proxy. */
  bool trustedPeer(std::string_view addressText) const;

  /**
   * Reads the token file again (after SIGHUP) from the path ROAVIK_VIEW_TOKEN_FILE names. An empty
   * file leaves no token valid; a file that cannot be read or parsed keeps the old list and gives
   * the reason. Gives the number of tokens now in force.
   */
  Result<std::size_t> reload();

  /** The cookie value of the first form for token: "v1." and 64 hexadecimal digits. */
  static std::string cookieValue(std::string_view token);

  /** The cookie value for token issued at issued (Unix seconds): "v2.", the time, "." and 64
   * hexadecimal digits. */
  static std::string cookieValue(std::string_view token, std::int64_t issued);

 private:
  using digest = std::array<unsigned char, 32>;
  struct entry {
    digest key;
    std::optional<std::int64_t> expires;
  };
  static digest digestOf(std::string_view token);
  static digest cookieMAC(const digest& key, std::int64_t issued);
  const entry* find(const std::vector<entry>& entries, const digest& d) const;
  std::shared_ptr<const std::vector<entry>> entries() const;
  std::string setCookie(const viewRequest& r, const entry& e, std::int64_t now) const;
  void setTokens(const std::vector<viewToken>& tokens);

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<entry>> digests_;
  std::string trustedProxy_;
};

/** ROAVIK_TRUSTED_PROXY in canonical text form, or empty when unset. */
Result<std::string> trustedProxyFromEnv();

/**
 * After SIGHUP: reloads auth (none: no tokens configured) and logs what came of it. False when
 * there was nothing to read again.
 */
bool reloadViewTokens(viewAuth* auth);

}  // namespace roavik
