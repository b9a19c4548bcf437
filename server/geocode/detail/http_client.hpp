// The geocoder's HTTP client: one libcurl easy handle, redirects followed by hand so the bearer
// key rule sees every hop, one deadline over the whole chain.
#pragma once

#include <mutex>
#include <stop_token>
#include <string>

#include "common/error.hpp"

namespace roavik::detail {

class httpClientTestPeer;

/** One curl easy handle, used by one exchange at a time (the refresh task's). */
class httpClient {
 public:
  httpClient();
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  /**
   * GETs url and returns the body of its 200 answer, following up to 10 redirects within
   * lookupTimeout and sending the key as a bearer token where keyForwarding allows. Errors read
   * "geocoder request: ...", "geocoder status %d" or "geocoder response too large". When it
   * returns, the handle keeps no pointer into the request.
   */
  Result<std::string> get(const std::string& url, const std::string& key, std::stop_token stop);

 private:
  friend class httpClientTestPeer;

  void* handle_;  // a CURL*, which libcurl declares as void*
  std::mutex inUse_;
};

}  // namespace roavik::detail
