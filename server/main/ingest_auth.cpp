/*
 * Turns environment settings into ingest keys and TLS paths, judges batch authentication records,
 * and counts the slots each peer holds. Keys come in through ingestSettingsFromEnv at the start
 * and later through reloadIngestKeys, which swaps them inside a live guard. A check asks the
 * guard's checker first, then adds the count and log text for a refusal. Slots and trust stay
 * apart from that check: the caller pairs each successful tryTake with one give and reports a
 * verified peer through trust.
 */
#include "server/main/ingest_auth.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "server/main/settings.hpp"

namespace roavik {

Result<ingestSettings> ingestSettingsFromEnv() {
  ingestSettings s;
  Result<std::optional<std::string>> keys = readSetting(settings::ingestKey);
  if (!keys) return keys.error();
  if (*keys) {
    Result<std::vector<IngestKey>> parsed = ParseIngestKeys(**keys);
    if (!parsed) return wrap("ROAVIK_INGEST_KEY", parsed.error());
    s.keys = std::move(*parsed);
  }
  Result<std::optional<std::string>> cert = readSetting(settings::ingestTLSCert);
  if (!cert) return cert.error();
  Result<std::optional<std::string>> key = readSetting(settings::ingestTLSKey);
  if (!key) return key.error();
  s.tlsCert = cert->value_or("");
  s.tlsKey = key->value_or("");
  // An empty value counts as unset, so this refuses half a pair at the start; both empty means
  // plain TCP.
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    return Error("ROAVIK_INGEST_TLS_CERT and ROAVIK_INGEST_TLS_KEY go together; set both");
  }
  return s;
}

bool reloadIngestKeys(ingestGuard* guard) {
  const char* file = std::getenv("ROAVIK_INGEST_KEY_FILE");
  if (file == nullptr || *file == '\0') {
    if (guard == nullptr) return false;
    log::print("ingest keys: set by ROAVIK_INGEST_KEY; a change needs a restart");
    return true;
  }
  if (guard == nullptr) return false;
  // systemd hands a credential over as a copy made at the start, which no edit reaches.
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  // The added slash ends the match at a whole directory name: with /run/cred as the directory,
  // /run/cred/key matches and /run/credits/key does not. A match only adds the log line; the file
  // is still read below.
  if (credentials != nullptr && *credentials != '\0' &&
      std::string_view(file).starts_with(std::string(credentials) + "/")) {
    log::print("ingest keys: ROAVIK_INGEST_KEY_FILE is a credential; a change needs a restart");
  }
  Result<std::optional<std::string>> text = readSetting(settings::ingestKey);
  if (!text || !*text) {
    log::print("ingest keys: reload: " +
               (text ? std::string("ROAVIK_INGEST_KEY: no longer set") : text.error().what()) +
               "; the old keys stay");
    return true;
  }
  // Emptying the file revokes every key: the hub then takes no batch until keys come back.
  if (text::trimSpace(**text).empty()) {
    guard->replaceKeys({});
    log::print("ingest keys: reloaded 0 keys; the file is empty, so no key is valid");
    return true;
  }
  Result<std::vector<IngestKey>> parsed = ParseIngestKeys(**text);
  if (!parsed) {
    log::print("ingest keys: reload: " + wrap("ROAVIK_INGEST_KEY", parsed.error()).what() +
               "; the old keys stay");
    return true;
  }
  const std::size_t n = parsed->size();
  guard->replaceKeys(std::move(*parsed));
  log::printf("ingest keys: reloaded {} keys", n);
  return true;
}

std::string peerSlots::peerOf(std::span<const unsigned char> a) {
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The mapped prefix must go first: 16 bytes ending in FF FF 0A 00 00 01 become the 4 bytes after
  // FF FF and share a count with plain IPv4. Cut to 8 bytes first, all mapped addresses would fall
  // under one zero key.
  if (a.size() == 16 && std::memcmp(a.data(), mapped, sizeof mapped) == 0) a = a.subspan(12);
  if (a.size() == 16) a = a.first(8);
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

bool peerSlots::tryTake(const std::string& peer) {
  const std::lock_guard lock(mu_);
  // A new peer starts at 0. With perPeer at 4, a fifth take fails and leaves the count at 4, so a
  // refused caller must not call give.
  int& n = held_[peer];
  if (n >= perPeer) return false;
  ++n;
  return true;
}

void peerSlots::give(const std::string& peer) {
  const std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  if (it == held_.end()) return;
  // Erasing at zero keeps the map to peers that hold a slot, so it does not grow with past
  // connections.
  if (--it->second <= 0) held_.erase(it);
}

void peerSlots::trust(const std::string& peer, std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mu_);
  if (trusted_.size() >= trustedPeers && !trusted_.contains(peer)) {
    auto oldest = trusted_.begin();
    for (auto it = trusted_.begin(); it != trusted_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    trusted_.erase(oldest);
  }
  trusted_[peer] = now;
}

bool peerSlots::trusted(const std::string& peer, std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mu_);
  auto it = trusted_.find(peer);
  if (it == trusted_.end()) return false;
  if (now - it->second <= trustFor) return true;
  trusted_.erase(it);
  return false;
}

std::string skewText(std::int64_t skewMillis) {
  const bool ahead = skewMillis > 0;
  // Negating after the conversion to unsigned keeps the lowest int64 value defined. A skew of
  // -360125 gives 6 minutes and a rest of 125 ms, "6m0.125s behind"; zero gives "0.000s behind".
  const std::uint64_t ms =
      ahead ? static_cast<std::uint64_t>(skewMillis) : 0 - static_cast<std::uint64_t>(skewMillis);
  const std::uint64_t minutes = ms / 60000;
  const std::uint64_t rest = ms % 60000;
  std::string out = minutes > 0 ? fmt::format("{}m", minutes) : std::string();
  out += fmt::format("{}.{:03}s", rest / 1000, rest % 1000);
  return out + (ahead ? " ahead of" : " behind");
}

ingestVerdict ingestGuard::check(std::optional<std::string_view> record, std::string_view payload,
                                 std::uint64_t nowMillis) {
  ingestVerdict out;
  out.auth = checker_.check(record, payload, nowMillis);
  const AuthVerdict& v = out.auth;
  if (!v.refusal) return out;
  counts_[static_cast<std::size_t>(*v.refusal)].fetch_add(1, std::memory_order_relaxed);
  std::string reason(AuthRefusalText(*v.refusal));
  if (*v.refusal == AuthRefusal::stale) {
    // Only a key holder gets this far, yet a car with a wrong clock retries without end.
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(skewMu_);
    // The minute is shared by all peers of this guard. In between, a stale record is still refused
    // and counted, only without the clock distance.
    if (!lastSkewReport_ || now - *lastSkewReport_ >= std::chrono::minutes(1)) {
      lastSkewReport_ = now;
      reason += ": " + skewText(v.skewMillis) + " the hub's clock";
    }
  }
  out.refusal = std::move(reason);
  return out;
}

}  // namespace roavik
