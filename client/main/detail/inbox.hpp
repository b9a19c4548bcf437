// One consumer's events on one channel: items, at most one waiting tick, and an end, taken in
// the order they came (no kind has priority over another).
//
// Why not a wait on several channels at once: Boost 1.81's buffered experimental::channel,
// once its last waiting receive is cancelled (as a parallel group does to every branch that
// lost), stays in its blocking state, and try_send on the empty channel fails until a receiver
// waits again. A hand-over racing the sender's tick was dropped that way. Here the consumer
// waits on one channel only and its receive is never cancelled; ticks and the end are posted
// into the same channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <utility>

namespace roavik::collector {

template <class Item>
class Inbox {
 public:
  struct Event {
    enum Kind { item, tick, end } kind = item;
    Item value{};
  };

  /** Room for capacity items (tryPut refuses beyond it) besides one tick and the end. */
  Inbox(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : channel_(ex, capacity + 2), capacity_(capacity) {}

  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  /** Queues x without waiting; false, x untouched, when capacity items already wait. */
  bool tryPut(Item&& x) {
    if (items_ >= capacity_) return false;
    Event ev{Event::item, std::move(x)};
    // A failed try_send leaves its argument as it was.
    if (!channel_.try_send(boost::system::error_code{}, std::move(ev))) {
      x = std::move(ev.value);
      return false;  // cannot happen while no receive is ever cancelled
    }
    ++items_;
    return true;
  }

  /** Queues x, waiting while the channel is full (for producers that may be held back). */
  boost::asio::awaitable<void> put(Item x) {
    ++items_;
    Event ev{Event::item, std::move(x)};
    // A failed try_send leaves its argument as it was.
    if (channel_.try_send(boost::system::error_code{}, std::move(ev))) co_return;
    co_await channel_.async_send(boost::system::error_code{}, std::move(ev),
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  /** A tick; one not yet taken stands for this one too. Never waits. */
  void tick() {
    if (tickWaiting_) return;
    tickWaiting_ = true;
    post(Event{Event::tick, {}});
  }

  /** The end; the consumer sees it after what came before. Never waits. */
  void end() {
    if (ended_) return;
    ended_ = true;
    post(Event{Event::end, {}});
  }

  /** The next event, in arrival order. The only receive on the channel; never cancelled. */
  boost::asio::awaitable<Event> next() {
    auto [ec, ev] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Event{Event::end, {}};
    if (ev.kind == Event::item) --items_;
    if (ev.kind == Event::tick) tickWaiting_ = false;
    co_return std::move(ev);
  }

  /** Items waiting, not yet taken by next(). */
  std::size_t size() const { return items_; }
  bool tickWaiting() const { return tickWaiting_; }

 private:
  void post(Event ev) {
    if (channel_.try_send(boost::system::error_code{}, std::move(ev))) return;
    // Only put() can fill the channel; the event waits its turn behind the items.
    boost::asio::co_spawn(
        channel_.get_executor(),
        [this, ev = std::move(ev)]() mutable -> boost::asio::awaitable<void> {
          co_await channel_.async_send(boost::system::error_code{}, std::move(ev),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        boost::asio::detached);
  }

  boost::asio::experimental::channel<void(boost::system::error_code, Event)> channel_;
  std::size_t capacity_;
  std::size_t items_ = 0;
  bool tickWaiting_ = false;
  bool ended_ = false;
};

}  // namespace roavik::collector
