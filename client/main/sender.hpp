// The batch sender: gathers handed-over batches in its own buffer and sends them to the server,
// one TCP connection and one framed ZIP payload per send, retrying without end (5 s doubling to
// 60 s, back to 5 s from retry 100 on). Every failure goes to errorChan, printed by manageErrors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/main/detail/asio.hpp"
#include "client/main/ingest_security.hpp"
#include "client/main/spool_link.hpp"

namespace boost::asio::ssl {
class context;
}

namespace roavik::collector {

inline constexpr std::chrono::seconds sendOffStartBackoff{5};
inline constexpr std::chrono::seconds sendOffMaxBackoff{60};
inline constexpr int sendOffMaxRetries = 100;

/** The pause after the attempt with counter retry failed. */
std::chrono::nanoseconds backoffFor(int retry);

/** ":" in front of a port that lacks it ("2948" becomes ":2948"). */
std::string normalisePort(const std::string& port);

/** The sender's clocks: its ticker and its pause between attempts. */
struct SenderClock {
  bool ownTicker = true;  // false: the caller posts the ticks into the batch queue itself
  Sleeper pause;          // empty: sleepFor
};

/** The time limits of one attempt; tests shorten them to meet the edge where both finish. */
struct SendLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);  // name lookup included
  std::chrono::nanoseconds write = std::chrono::seconds(10);    // from the connection on
};

/**
 * What the sender adds when configured: the authentication record after each batch's frame (a
 * fresh send time and tag for every attempt), TLS 1.3 on every connection, and with settings.ack
 * the ask after the frames: the batch counts as delivered only once the hub says it stored it.
 */
struct SendSecurity {
  ingestSecurity settings;
  std::shared_ptr<asio::ssl::context> tls;  // set when settings.tls
  std::uint64_t lastSendMillis = 0;         // send times strictly increasing
  // With settings.ack: the hub's clock in the last answer whose tag verified, and when that
  // answer was read. Send times follow it, so a wrong car clock costs at most one exchange.
  struct hubClock {
    std::uint64_t hubMillis = 0;
    std::chrono::steady_clock::time_point readAt;
  };
  std::optional<hubClock> hubBase;
  // The lines of an outage said so far; the next stored batch ends the outage.
  bool saidNoAck = false, saidCredentials = false, saidNotStored = false;
  std::optional<std::chrono::steady_clock::time_point> saidFutureAt;  // at most once a minute
};

/** The send time of the next record (Unix ms): the hub's clock when known, else the wall clock. */
std::uint64_t nextSendMillis(SendSecurity& s);

/** The sender's security from its settings; loads the CA file, so errors show at start. */
Result<std::shared_ptr<SendSecurity>> makeSendSecurity(ingestSecurity s);

/**
 * Sends all of sendBuffer (not changed) with the retry counter starting at retry. Comes back once
 * the points are written to the server or their payload cannot be built ("zip batch: %w"); with
 * security->settings.ack, once the hub answered that it stored them, or refused them for good.
 * With security, a TLS handshake that fails is a "dial" error; it counts inside connect; the
 * answer must come within the write limit.
 */
asio::awaitable<void> sendToServer(const std::string& targAddr, const std::string& targPort,
                                   const Batch& sendBuffer, ErrorQueue& errorChan, int retry,
                                   const Sleeper& pause, SendLimits limits = {},
                                   SendSecurity* security = nullptr);

/**
 * The sender task; never returns. With a spool, what a send carried is marked sent, and while
 * no live batch or tick waits the spool's backlog goes out, oldest first, with the same retries.
 */
asio::awaitable<void> sendLoop(std::string targAddr, std::string targPort, BatchQueue& batches,
                               std::chrono::nanoseconds interval, std::int64_t batchSize,
                               ErrorQueue& errorChan, SenderClock clock = {},
                               SpoolLink* spool = nullptr,
                               std::shared_ptr<SendSecurity> security = nullptr);

/** The error printer: each error's text and a line feed on standard output, in order. */
asio::awaitable<void> manageErrors(ErrorQueue& input);

}  // namespace roavik::collector
