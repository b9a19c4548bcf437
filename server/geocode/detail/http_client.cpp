/*
 * Fetches a URL over one reused curl handle and returns the body of a 200 answer, following
 * redirects itself so that the key can be decided anew for each hop. get() locks and resets the
 * handle, points its options at a transfer in its own frame, then loops: work out the time left,
 * attach the key if allowed, perform, and read the status and Location. The callbacks run inside
 * curl_easy_perform and report back through that transfer. One deadline covers the whole chain of
 * hops.
 */
#include "server/geocode/detail/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "server/geocode/detail/endpoint.hpp"
#include "server/geocode/endpoint.hpp"
#include "server/geocode/geocoder.hpp"

namespace roavik::detail {
namespace {

constexpr int maxRedirects = 10;

// Shared by get() and its callbacks, which receive it as their user pointer. handle, stop and
// deadline are set once per call; the rest is cleared before each hop.
struct transfer {
  CURL* handle = nullptr;
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;
  std::string body;
  std::string location;      // Location of the latest response head
  bool statusNotOK = false;  // stopped before the body: status other than 200
  bool tooLarge = false;
};

std::size_t onWrite(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->statusNotOK = true;  // redirects and failures: their bodies are never read
    // curl_easy_perform then returns CURLE_WRITE_ERROR, and the flags tell get() which of the two
    // stops it was.
    return CURL_WRITEFUNC_ERROR;
  }
  // body never grows past the limit, so the subtraction cannot wrap. n counts bytes after gzip
  // decoding, so the limit applies to the expanded answer.
  if (n > maxAnswerBytes - t->body.size()) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Only the last head's Location counts; within one head the first non-empty one wins.
    t->location.clear();  // a new response head (after 1xx, say)
  } else if (n > 9 && text::equalsFoldASCII(line.substr(0, 9), "location:") &&
             t->location.empty()) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                             line.back() == '\t')) {
      line.remove_suffix(1);
    }
    // Copied because curl's buffer is valid only during the callback.
    t->location = std::string(line);
  }
  // Any other count would make curl abort the transfer.
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  // Non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which get() reports as canceled.
  return t->stop.stop_requested() ? 1 : 0;
}

// Resets, on every way out of a request, the options that point into its frame: the handle
// lives on, and a later use of it must not write into a finished call's stack.
class lentPointers {
 public:
  explicit lentPointers(CURL* h) : h_(h) {}
  lentPointers(const lentPointers&) = delete;
  lentPointers& operator=(const lentPointers&) = delete;
  ~lentPointers() {
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h_, CURLOPT_URL, nullptr);
  }

 private:
  CURL* h_;
};

// scheme and host are in lower case so that hops can be compared; host stays empty if the URL has
// none.
struct urlParts {
  std::string url, scheme, host;
};

// The URL as curl itself reads it (ref resolved against base when given), so that the header
// rule sees the host that curl will connect to.
std::optional<urlParts> curlParts(const std::string& ref, const std::string* base = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<urlParts> out;
  char* url = nullptr;
  char* scheme = nullptr;
  char* host = nullptr;
  // Other schemes are let through so that the caller decides on them; raw spaces in a Location are
  // accepted and encoded.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  // Setting a second URL on the same handle resolves it against the first: with a base path of
  // /a/b, the ref c becomes /a/c.
  if ((!base || curl_url_set(u, CURLUPART_URL, base->c_str(), flags) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out = urlParts{url, text::lowerASCII(scheme), ""};
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out->host = text::lowerASCII(host);
  }
  // All three start as null, so this also holds when the chain above stopped partway.
  curl_free(url);
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// The codes need no telling apart, as each hop is a GET anyway.
bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// A null handle is kept and reported by get().
httpClient::httpClient() : handle_(curl_easy_init()) {}

httpClient::~httpClient() {
  if (handle_) curl_easy_cleanup(handle_);
}

Result<std::string> httpClient::get(const std::string& url, const std::string& key,
                                    std::stop_token stop) {
  if (!handle_) return Error("geocoder request: no HTTP client");
  // An easy handle serves one transfer at a time, so concurrent calls queue here. The deadline is
  // set after the lock, so waiting does not use it up.
  std::lock_guard guard(inUse_);
  CURL* h = handle_;
  // Drops the previous call's options but keeps open connections for reuse.
  curl_easy_reset(h);
  char errorText[CURL_ERROR_SIZE];
  transfer t;
  // Declared after what it lends, so it ends first: the handle outlives this frame.
  const lentPointers lent(h);
  t.handle = h;
  t.stop = std::move(stop);
  t.deadline = std::chrono::steady_clock::now() + lookupTimeout;

  // Keeps libcurl from using signals, which do not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Roavik/1.0");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::string target = url;
  auto first = curlParts(target);
  if (!first) return Error("geocoder request: URL not understood");
  // A line break in the key would end the header early and start another. Bytes are tested one by
  // one so that a tab can be exempted.
  if (!key.empty() && std::any_of(key.begin(), key.end(), [](char c) {
        return c != '\t' && hasControlByte(std::string_view(&c, 1));
      })) {
    return Error("geocoder request: the key holds a character not allowed in a header");
  }
  // The rule starts from the first URL, hears of each hop through next(), and is asked before each
  // request.
  keyForwarding keyRule(!key.empty(), first->scheme, first->host);

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        t.deadline - std::chrono::steady_clock::now());
    // Less than 1 ms truncates to 0 and must stop here, because curl takes a timeout of 0 as no
    // limit.
    if (left.count() <= 0) {
      return Error(fmt::format("geocoder request: timed out after {} s", lookupTimeout.count()));
    }
    std::unique_ptr<curl_slist, slistDeleter> headers;
    if (keyRule.sending()) {
      std::string line = "Authorization: Bearer " + key;
      // The list holds its own copy, so overwriting line does not touch the header.
      headers.reset(curl_slist_append(nullptr, line.c_str()));
      std::fill(line.begin(), line.end(), '\0');
      if (!headers) return Error("geocoder request: out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    t.body.clear();
    t.statusNotOK = false;
    t.location.clear();
    t.tooLarge = false;
    errorText[0] = '\0';

    CURLcode rc = curl_easy_perform(h);
    // The list is freed when this iteration ends, so the handle must let go of it first.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (t.tooLarge) return Error("geocoder response too large");
    // A write error with statusNotOK is the expected end of a non-200 answer with a body, and the
    // status is judged below.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.statusNotOK)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("geocoder request: canceled");
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Error(fmt::format("geocoder request: timed out after {} s", lookupTimeout.count()));
      }
      // curl may leave errorText empty, hence the general text as a fallback.
      return Error(
          fmt::format("geocoder request: {}", errorText[0] ? errorText : curl_easy_strerror(rc)));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // A redirect without a Location ends here as a status error, such as "geocoder status 302".
    if (!isRedirect(code) || t.location.empty()) {
      if (code != 200) return Error(fmt::format("geocoder status {}", code));
      return Result<std::string>(boost::system::in_place_value, std::move(t.body));
    }
    // Reached after the eleventh request: ten redirects are followed and the next one is refused.
    if (redirects == maxRedirects) {
      return Error(fmt::format("geocoder request: stopped after {} redirects", maxRedirects));
    }
    // Resolved against the current hop, not the first URL, so a chain of relative redirects works.
    auto hop = curlParts(t.location, &target);
    if (!hop || (hop->scheme != "http" && hop->scheme != "https")) {
      return Error("geocoder request: redirect to a non-HTTP(S) URL");
    }
    keyRule.next(hop->scheme, hop->host);
    target = hop->url;
  }
}

}  // namespace roavik::detail
