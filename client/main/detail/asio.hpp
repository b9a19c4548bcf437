// The Asio pieces the collector's tasks share: one io_context, coroutines and channels.
// Only the few .cpp files that run tasks include this (Asio headers are slow to compile).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "client/main/detail/inbox.hpp"
#include "common/error.hpp"
#include "datapoint/batch.hpp"

namespace roavik::collector {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

using Batch = std::vector<DataPoint>;
using ErrorQueue = asio::experimental::channel<void(error_code, Error)>;
/** The sender's one queue: the batches handed over (64 at most) and its ticks. */
using BatchQueue = Inbox<Batch>;
/** The batching loop's one queue: the monitor's points (16 at most), the loop's ticks and the
 *  end of the gpsd connection. */
using PointQueue = Inbox<DataPoint>;

/** A one-way signal that any number of waiters see, now and later. */
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  void fire() {
    if (fired_) return;
    fired_ = true;
    timer_.expires_at(asio::steady_timer::time_point::min());  // wakes every waiter
  }
  bool fired() const { return fired_; }
  /** Completes when fired (or at once when fired already); callers check fired() after. */
  template <class Token>
  auto async_wait(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

/** Calls onTick (which must not wait) first after first, then every period, on a fixed
 *  schedule; runs for good. */
asio::awaitable<void> runTicker(std::function<void()> onTick, std::chrono::nanoseconds period,
                                std::chrono::nanoseconds first);

/** The sender's pause; tests replace it so the retry schedule runs without waiting. */
using Sleeper = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

/** Sleeps on a steady timer of the current executor. */
asio::awaitable<void> sleepFor(std::chrono::nanoseconds d);

}  // namespace roavik::collector
