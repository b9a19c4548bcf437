// The ingest port's protection, each part off unless configured: keys (ROAVIK_INGEST_KEY, a
// comma-separated list of ID:HEX) make the authentication record mandatory and cap each peer at
// 4 of the 32 slots; a certificate and key (ROAVIK_INGEST_TLS_CERT, ROAVIK_INGEST_TLS_KEY, PEM
// files) make the port speak TLS 1.3. No Asio here, so it builds and tests quickly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "datapoint/ingest_auth.hpp"

namespace roavik {

struct ingestSettings {
  std::vector<IngestKey> keys;  // empty: no record is read, no peer cap
  std::string tlsCert;          // both empty: plain TCP
  std::string tlsKey;
};

/** Reads the settings (each also as NAME_FILE); errors name the setting, never its value. */
Result<ingestSettings> ingestSettingsFromEnv();

/**
 * Slots held per peer: one IPv4 address, or one IPv6 /64. Peers that delivered a valid record
 * recently are trusted: only they may take the last reservedSlots of the 32, so that a few
 * hostile addresses holding the rest cannot lock the car out.
 */
class peerSlots {
 public:
  static constexpr int perPeer = 4;
  static constexpr int reservedSlots = 8;
  /** How long a valid record keeps its peer trusted. */
  static constexpr std::chrono::minutes trustFor{10};
  /** Most trusted peers remembered; past it the one trusted longest ago goes. */
  static constexpr std::size_t trustedPeers = 64;

  /** The peer of an address: 4 bytes (IPv4, v4-mapped included) or the first 8 of 16. */
  static std::string peerOf(std::span<const unsigned char> addressBytes);

  bool tryTake(const std::string& peer);
  void give(const std::string& peer);

  /** peer delivered a record whose tag verified at now. */
  void trust(const std::string& peer, std::chrono::steady_clock::time_point now);
  /** Whether peer delivered a valid record within trustFor before now. */
  bool trusted(const std::string& peer, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> trusted_;
};

/** The outcome of a record check: the refusal to log (none: apply the batch) and the verdict. */
struct ingestVerdict {
  std::optional<std::string> refusal;  // the text after "decode batch: "
  AuthVerdict auth;
};

/** The hub's checker, its refusal counts, and the once-a-minute skew report. */
class ingestGuard {
 public:
  explicit ingestGuard(std::vector<IngestKey> keys) : checker_(std::move(keys)) {}

  /**
   * Checks record (none when the stream ended after the payload) against payload at nowMillis.
   * Gives the reason to log after "decode batch: ", or none when the batch may be applied.
   */
  std::optional<std::string> refuse(std::optional<std::string_view> record,
                                    std::string_view payload, std::uint64_t nowMillis) {
    return check(record, payload, nowMillis).refusal;
  }
  /** Like refuse, with the verdict: the key and tag that verified, for a tagged answer. */
  ingestVerdict check(std::optional<std::string_view> record, std::string_view payload,
                      std::uint64_t nowMillis);

  /** Counts tag as seen (a record accepted before a restart); see AuthChecker::remember. */
  void remember(const std::array<unsigned char, 32>& tag, std::uint64_t sendMillis,
                std::uint64_t nowMillis) {
    checker_.remember(tag, sendMillis, nowMillis);
  }

  std::uint64_t refusals(AuthRefusal r) const {
    return counts_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }

  peerSlots& peers() { return peers_; }

  /** Keys in place of the current ones (after SIGHUP); see AuthChecker::replaceKeys. */
  void replaceKeys(std::vector<IngestKey> keys) { checker_.replaceKeys(std::move(keys)); }

 private:
  AuthChecker checker_;
  peerSlots peers_;
  std::array<std::atomic<std::uint64_t>, 6> counts_{};
  std::mutex skewMu_;
  std::optional<std::chrono::steady_clock::time_point> lastSkewReport_;
};

/**
 * After SIGHUP: reads ROAVIK_INGEST_KEY_FILE again into guard (none: keys are off, which takes a
 * restart to change) and logs what came of it. An empty file leaves no key valid; a file that
 * cannot be read or parsed keeps the old keys. False when there was nothing to read again.
 */
bool reloadIngestKeys(ingestGuard* guard);

/** "6m0.125s behind" or "2.5s ahead of": a send time's distance from the hub's clock. */
std::string skewText(std::int64_t skewMillis);

}  // namespace roavik
