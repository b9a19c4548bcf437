#include "server/geocode/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "server/geocode/detail/endpoint.hpp"

namespace roavik {
namespace detail {
namespace {

constexpr std::string_view endpointRefused =
    "geocoder URL must be an HTTP(S) endpoint without embedded credentials";

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
}

// Keys in byte order (std::string compares as unsigned char), each key's values in their order.
using queryValues = std::map<std::string, std::vector<std::string>>;

queryValues parseQuery(std::string_view raw) {
  queryValues values;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    // A semicolon is no separator here, and a pair holding one is taken as unreadable.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair.substr(0, pair.find('='));
    std::string_view rawValue =
        rawKey.size() < pair.size() ? pair.substr(rawKey.size() + 1) : std::string_view();
    auto k = text::percentDecode(rawKey, text::Plus::blank);
    auto v = text::percentDecode(rawValue, text::Plus::blank);
    if (!k || !v) continue;
    values[*k].push_back(std::move(*v));
  }
  return values;
}

std::string encodeQuery(const queryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      appendEscaped(out, k);
      out += '=';
      appendEscaped(out, v);
    }
  }
  return out;
}

// The Authorization header may follow a redirect only to the first host or a subdomain of it.
bool domainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 literal (or its zone) is never a subdomain.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

Result<endpointParts> parseEndpoint(std::string_view text) {
  // Any control byte makes the text no URL at all, query included.
  if (hasControlByte(text)) return Error(std::string(endpointRefused));
  std::string_view rest = text.substr(0, text.find('#'));
  endpointParts parts;
  // Boost.URL would refuse the whole URL for one bad query pair; the query is ours to read.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto parsed = boost::urls::parse_uri(rest);
  if (!parsed) return Error(std::string(endpointRefused));
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = text::lowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return Error(std::string(endpointRefused));
  if (!u.has_authority() || u.has_userinfo() || u.encoded_host().empty()) {
    return Error(std::string(endpointRefused));
  }
  // Boost.URL 1.81 reads "host:port/" as an empty port and a path "port/"; a path after an
  // authority always starts with a slash.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return Error(std::string(endpointRefused));
  parts.https = scheme == "https";
  parts.hostName = u.host_address();
  if (parts.hostName.empty()) return Error(std::string(endpointRefused));
  parts.base = scheme + std::string(rest.substr(u.scheme().size()));
  return parts;
}

std::string requestURL(const endpointParts& parts, double lat, double lon) {
  queryValues q = parseQuery(parts.rawQuery);
  q["lat"] = {fmt::format("{:.7f}", lat)};
  q["lon"] = {fmt::format("{:.7f}", lon)};
  q["format"] = {"jsonv2"};
  q["zoom"] = {"18"};
  q["addressdetails"] = {"1"};
  return parts.base + "?" + encodeQuery(q);
}

bool loopbackHost(std::string_view host) {
  std::string h = text::lowerASCII(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h == "::1") return true;
  auto parsed = boost::urls::parse_ipv4_address(h);
  return parsed && (parsed->to_uint() >> 24) == 127;
}

}  // namespace detail

keyForwarding::keyForwarding(bool haveKey, std::string firstScheme, std::string firstHost)
    : firstHost_(std::move(firstHost)), secure_(firstScheme == "https"), sending_(haveKey) {}

bool keyForwarding::next(const std::string& scheme, const std::string& host) {
  // Once held back on a chain it stays back, whatever hosts follow.
  if (sending_ && !detail::domainOrSubdomain(host, firstHost_)) sending_ = false;
  // The key is a secret: never in the clear after the chain used TLS.
  if (sending_ && secure_ && scheme != "https") sending_ = false;
  secure_ = secure_ || scheme == "https";
  return sending_;
}

Result<std::string> lookupURL(const std::string& endpoint, double lat, double lon) {
  auto parts = detail::parseEndpoint(endpoint);
  if (!parts) return parts.error();
  return Result<std::string>(boost::system::in_place_value, detail::requestURL(*parts, lat, lon));
}

}  // namespace roavik
