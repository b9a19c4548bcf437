#include "client/main/sender.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>

#include "client/main/console.hpp"

namespace roavik::collector {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto connectLimit = 10s;
constexpr auto writeLimit = 10s;

// Cancels what a deadline guards when it passes; the owner cancels the timer when done in time.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool passed = false;
};

template <class Cancel>
std::shared_ptr<Deadline> startDeadline(const asio::any_io_executor& ex,
                                        std::chrono::nanoseconds limit, Cancel cancel) {
  auto d = std::make_shared<Deadline>(ex);
  d->timer.expires_after(limit);
  d->timer.async_wait([d, cancel](error_code ec) {
    if (ec) return;
    d->passed = true;
    cancel();
  });
  return d;
}

// Connects to host and port (name lookup included) within connectLimit.
asio::awaitable<Result<void>> dial(tcp::socket& socket, const std::string& host,
                                   const std::string& port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto deadline = startDeadline(ex, connectLimit, [&resolver, &socket] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  // A literal address needs no lookup (and no resolver thread).
  error_code aec;
  const asio::ip::address literal = asio::ip::make_address(host, aec);
  unsigned short number = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!aec && pec == std::errc() && end == port.data() + port.size()) {
    auto [cec] = co_await socket.async_connect(tcp::endpoint(literal, number), useTuple);
    deadline->timer.cancel();
    if (deadline->passed) co_return Error("i/o timeout");
    if (cec) co_return Error::fromCode("connect", cec);
    co_return Result<void>{};
  }
  auto [rec, results] = co_await resolver.async_resolve(host, port, useTuple);
  if (rec) {
    deadline->timer.cancel();
    if (deadline->passed) co_return Error("i/o timeout");
    co_return Error::fromCode(fmt::format("lookup {}", host), rec);
  }
  auto [cec, ep] = co_await asio::async_connect(socket, results, useTuple);
  deadline->timer.cancel();
  if (deadline->passed) co_return Error("i/o timeout");
  if (cec) co_return Error::fromCode("connect", cec);
  co_return Result<void>{};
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

asio::awaitable<void> runTicker(TickQueue& q, std::chrono::nanoseconds period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    t.expires_at(next);
    co_await t.async_wait(useTuple);
    q.try_send(error_code{});  // a tick not yet taken stands for this one too
    next += period;
    // After a long stall, skip the ticks that fell due meanwhile instead of firing them at once.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period + 1) * period;
  }
}

asio::awaitable<void> sendToServer(const std::string& targAddr, const std::string& targPort,
                                   const Batch& sendBuffer, ErrorQueue& errorChan, int retry,
                                   const Sleeper& pause) {
  const std::string port = normalisePort(targPort);
  const std::string bare = port.substr(1);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;; ++retry) {
    tcp::socket socket(ex);
    // Host and port go to the resolver apart, which is what joining them as host:port (or
    // [host]:port for an IPv6 literal) and splitting again gives; a host already in brackets
    // stays unresolvable, as it would be once bracketed again.
    Result<void> dialed = co_await dial(socket, targAddr, bare);
    if (!dialed) {
      co_await errorChan.async_send(
          error_code{}, wrap(fmt::format("dial {}{}", targAddr, port), dialed.error()), useTuple);
      co_await pause(backoffFor(retry));
      continue;
    }
    Result<std::string> payload = ZipBatch(sendBuffer);
    if (!payload) {
      co_await errorChan.async_send(error_code{}, wrap("zip batch", payload.error()), useTuple);
      co_return;  // the socket closes without a byte written
    }
    const std::string frame = EncodeBatchFrame(*payload);
    auto deadline = startDeadline(ex, writeLimit, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(frame), useTuple);
    deadline->timer.cancel();
    if (!wec && !deadline->passed) co_return;
    Error err = deadline->passed ? Error("i/o timeout") : Error::fromCode("write", wec);
    error_code ignored;
    socket.close(ignored);  // before the pause, so failed connections never pile up
    co_await errorChan.async_send(
        error_code{}, wrap(fmt::format("send batch to {}{}", targAddr, port), err), useTuple);
    co_await pause(backoffFor(retry));
  }
}

asio::awaitable<void> sendLoop(std::string targAddr, std::string targPort, BatchQueue& batches,
                               std::chrono::nanoseconds interval, std::int64_t batchSize,
                               ErrorQueue& errorChan, SenderClock clock) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<TickQueue> ownTicks;
  TickQueue* ticks = clock.ticks;
  if (ticks == nullptr) {
    ownTicks = std::make_unique<TickQueue>(ex, 1);
    ticks = ownTicks.get();
    asio::co_spawn(ex, runTicker(*ticks, interval), asio::detached);
  }
  const Sleeper pause = clock.pause ? clock.pause : Sleeper(sleepFor);
  const auto threshold = static_cast<std::size_t>(batchSize);
  Batch buf;
  for (;;) {
    // Both waits run together and every one that completed is handled, so no batch is lost.
    auto [order, bec, batch, tec] =
        co_await asio::experimental::make_parallel_group(batches.async_receive(asio::deferred),
                                                         ticks->async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    bool send = false;
    for (std::size_t i : order) {
      if (i == 0 && !bec) {
        buf.insert(buf.end(), batch.begin(), batch.end());
        if (buf.size() >= threshold) send = true;
      } else if (i == 1 && !tec && !buf.empty()) {
        send = true;
      }
    }
    if (!send) continue;
    co_await sendToServer(targAddr, targPort, buf, errorChan, 0, pause);
    buf.clear();  // keeps its storage for the next points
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
