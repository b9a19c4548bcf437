#include "client/main/sender.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>

#include "client/main/console.hpp"
#include "client/main/detail/tls.hpp"
#include "client/main/lookup.hpp"

namespace roavik::collector {
namespace {

using asio::ip::tcp;

// Connects socket to host and port within deadline (armed by the caller), name lookup
// included. Every wait races the deadline inside one parallel group, so no completion handler
// ever outlives the socket, the timer or this frame.
asio::awaitable<Result<void>> dial(tcp::socket& socket, const std::string& host,
                                   const std::string& port, asio::steady_timer& deadline) {
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup (and no worker thread).
  error_code aec;
  const asio::ip::address literal = asio::ip::make_address(host, aec);
  unsigned short number = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!aec && pec == std::errc() && end == port.data() + port.size()) {
    endpoints.emplace_back(literal, number);
  } else {
    Result<std::vector<tcp::endpoint>> found = co_await lookupHost(host, port, deadline);
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  }
  auto [order, cec, ep, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_connect(socket, endpoints, asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ep;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (cec) {
    forgetHost(host, port);
    co_return Error::fromCode("connect", cec);
  }
  co_return Result<void>{};
}

// Closes socket when deadline passes: the TLS operations below are composed of several socket
// operations, and closing is what ends each of them. The group outlives both, so the socket does.
auto closeAtDeadline(asio::steady_timer& deadline, tcp::socket& socket) {
  return deadline.async_wait(asio::deferred([&socket](error_code ec) {
    if (!ec) {
      error_code ignored;
      socket.close(ignored);
    }
    return asio::deferred.values(ec);
  }));
}

// The TLS handshake within deadline, host name and chain (or pin) checked.
asio::awaitable<Result<void>> handshake(TLSStream& stream, tcp::socket& socket,
                                        const std::string& host, const ingestSecurity& s,
                                        asio::steady_timer& deadline) {
  if (Result<void> ready = prepareHandshake(stream, host, s); !ready) co_return ready;
  auto [order, hec, tec] =
      co_await asio::experimental::make_parallel_group(
          stream.async_handshake(asio::ssl::stream_base::client, asio::deferred),
          closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  co_return checkHandshake(stream, hec, s);
}

// Writes bytes over TLS and ends with close_notify, all within deadline. The hub's close_notify
// comes once it has read the frames; waiting for it means nothing unread is left here, so the
// close is never a reset.
asio::awaitable<Result<void>> writeAll(TLSStream& stream, tcp::socket& socket,
                                       const std::string& bytes, asio::steady_timer& deadline) {
  auto [order, wec, n, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(stream, asio::buffer(bytes), asio::deferred),
          closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)n;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (wec) co_return Error::fromCode("write", wec);
  auto [sorder, sec, stec] =
      co_await asio::experimental::make_parallel_group(stream.async_shutdown(asio::deferred),
                                                       closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Every byte is written: however the close goes, the send is done.
  (void)sorder;
  (void)sec;
  (void)stec;
  co_return Result<void>{};
}

// Writes bytes within deadline; the same race as in dial.
asio::awaitable<Result<void>> writeAll(tcp::socket& socket, const std::string& bytes,
                                       asio::steady_timer& deadline) {
  auto [order, wec, n, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(socket, asio::buffer(bytes), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)n;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (wec) co_return Error::fromCode("write", wec);
  co_return Result<void>{};
}

// The spool's backlog between live sends: only while nothing waits in the queue, so the live
// position always goes first and the map stays current while the backlog goes out.
asio::awaitable<void> drainSpool(SpoolLink& spool, BatchQueue& batches, const std::string& targAddr,
                                 const std::string& targPort, ErrorQueue& errorChan,
                                 const Sleeper& pause, std::size_t threshold,
                                 SendSecurity* security) {
  std::vector<std::uint64_t> ids;
  while (batches.size() == 0 && !batches.tickWaiting()) {
    std::optional<Batch> backlog = spool.takeBacklog(ids, std::max<std::size_t>(threshold, 500));
    if (!backlog) co_return;
    co_await sendToServer(targAddr, targPort, *backlog, errorChan, 0, pause, SendLimits{},
                          security);
    spool.sent(ids);
  }
}

}  // namespace

std::chrono::nanoseconds backoffFor(int retry) {
  if (retry >= sendOffMaxRetries) return sendOffStartBackoff;
  std::chrono::nanoseconds d = sendOffStartBackoff;
  for (int i = 0; i < retry; ++i) {
    d *= 2;
    if (d >= sendOffMaxBackoff) return sendOffMaxBackoff;
  }
  return d;
}

std::string normalisePort(const std::string& port) {
  if (port.empty() || port.front() != ':') return ":" + port;
  return port;
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(useTuple);
}

asio::awaitable<void> runTicker(std::function<void()> onTick, std::chrono::nanoseconds period,
                                std::chrono::nanoseconds first) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + first;
  for (;;) {
    t.expires_at(next);
    co_await t.async_wait(useTuple);
    onTick();  // never waits, so the schedule holds whatever the consumer does
    next += period;
    // After a long stall, skip the ticks that fell due meanwhile instead of firing them at once.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period + 1) * period;
  }
}

Result<std::shared_ptr<SendSecurity>> makeSendSecurity(ingestSecurity s) {
  auto security = std::make_shared<SendSecurity>();
  if (s.tls) {
    Result<std::shared_ptr<asio::ssl::context>> ctx = makeTLSContext(s);
    if (!ctx) return ctx.error();
    security->tls = std::move(*ctx);
  }
  security->settings = std::move(s);
  return security;
}

asio::awaitable<void> sendToServer(const std::string& targAddr, const std::string& targPort,
                                   const Batch& sendBuffer, ErrorQueue& errorChan, int retry,
                                   const Sleeper& pause, SendLimits limits,
                                   SendSecurity* security) {
  const std::string port = normalisePort(targPort);
  const std::string bare = port.substr(1);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;; ++retry) {
    tcp::socket socket(ex);
    asio::steady_timer deadline(ex);
    deadline.expires_after(limits.connect);
    // Host and port go to the resolver apart, which is what joining them as host:port (or
    // [host]:port for an IPv6 literal) and splitting again gives; a host already in brackets
    // stays unresolvable, as it would be once bracketed again.
    Result<void> dialed = co_await dial(socket, targAddr, bare, deadline);
    std::optional<TLSStream> tls;
    if (dialed && security != nullptr && security->tls) {
      tls.emplace(socket, *security->tls);
      dialed = co_await handshake(*tls, socket, targAddr, security->settings, deadline);
    }
    if (!dialed) {
      tls.reset();
      error_code ignored;
      socket.close(ignored);
      co_await errorChan.async_send(
          error_code{}, wrap(fmt::format("dial {}{}", targAddr, port), dialed.error()), useTuple);
      co_await pause(backoffFor(retry));
      continue;
    }
    deadline.expires_after(limits.write);
    Result<std::string> payload = ZipBatch(sendBuffer);
    if (!payload) {
      co_await errorChan.async_send(error_code{}, wrap("zip batch", payload.error()), useTuple);
      co_return;  // the socket closes without a byte written
    }
    std::string frame = EncodeBatchFrame(*payload);
    if (security != nullptr && security->settings.key) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      security->lastSendMillis =
          NextSendMillis(security->lastSendMillis, static_cast<std::uint64_t>(now.count()));
      frame += EncodeBatchFrame(
          MakeAuthRecord(*security->settings.key, security->lastSendMillis, *payload));
    }
    Result<void> written = tls ? co_await writeAll(*tls, socket, frame, deadline)
                               : co_await writeAll(socket, frame, deadline);
    if (written) co_return;
    tls.reset();
    error_code ignored;
    socket.close(ignored);  // before the pause, so failed connections never pile up
    co_await errorChan.async_send(
        error_code{}, wrap(fmt::format("send batch to {}{}", targAddr, port), written.error()),
        useTuple);
    co_await pause(backoffFor(retry));
  }
}

asio::awaitable<void> sendLoop(std::string targAddr, std::string targPort, BatchQueue& batches,
                               std::chrono::nanoseconds interval, std::int64_t batchSize,
                               ErrorQueue& errorChan, SenderClock clock, SpoolLink* spool,
                               std::shared_ptr<SendSecurity> security) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Ticks are posted into the queue the sender already waits on; while it sends, one waits.
  if (clock.ownTicker)
    // Half a period out of step with the batching loop's ticker (started with the loop, a
    // moment after this one): a batch the loop hands over on its tick is sent half a period
    // later, not a whole one whenever jitter lets the two ticks swap places.
    asio::co_spawn(ex, runTicker([&batches] { batches.tick(); }, interval, interval / 2),
                   asio::detached);
  const Sleeper pause = clock.pause ? clock.pause : Sleeper(sleepFor);
  const auto threshold = static_cast<std::size_t>(batchSize);
  Batch buf;
  std::vector<std::uint64_t> spooled;  // spool records of the points in buf
  for (;;) {
    BatchQueue::Event ev = co_await batches.next();
    if (ev.kind == BatchQueue::Event::item) {
      if (spool) spool->takenBySender(spooled);
      buf.insert(buf.end(), std::make_move_iterator(ev.value.begin()),
                 std::make_move_iterator(ev.value.end()));
      if (buf.size() < threshold) continue;
    } else if (ev.kind != BatchQueue::Event::tick || buf.empty()) {
      if (spool && ev.kind == BatchQueue::Event::tick) {
        co_await drainSpool(*spool, batches, targAddr, targPort, errorChan, pause, threshold,
                            security.get());
      }
      continue;
    }
    co_await sendToServer(targAddr, targPort, buf, errorChan, 0, pause, {}, security.get());
    buf.clear();  // keeps its storage for the next points
    if (spool) {
      spool->sent(spooled);
      co_await drainSpool(*spool, batches, targAddr, targPort, errorChan, pause, threshold,
                          security.get());
    }
  }
}

asio::awaitable<void> manageErrors(ErrorQueue& input) {
  for (;;) {
    auto [ec, err] = co_await input.async_receive(useTuple);
    if (ec) co_return;
    console::line(err.what());
  }
}

}  // namespace roavik::collector
