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

/** Slots held per peer: one IPv4 address, or one IPv6 /64. */
class peerSlots {
 public:
  static constexpr int perPeer = 4;

  /** The peer of an address: 4 bytes (IPv4, v4-mapped included) or the first 8 of 16. */
  static std::string peerOf(std::span<const unsigned char> addressBytes);

  bool tryTake(const std::string& peer);
  void give(const std::string& peer);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;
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
                                    std::string_view payload, std::uint64_t nowMillis);

  std::uint64_t refusals(AuthRefusal r) const {
    return counts_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }

  peerSlots& peers() { return peers_; }

 private:
  AuthChecker checker_;
  peerSlots peers_;
  std::array<std::atomic<std::uint64_t>, 6> counts_{};
  std::mutex skewMu_;
  std::optional<std::chrono::steady_clock::time_point> lastSkewReport_;
};

/** "6m0.125s behind" or "2.5s ahead of": a send time's distance from the hub's clock. */
std::string skewText(std::int64_t skewMillis);

}  // namespace roavik
