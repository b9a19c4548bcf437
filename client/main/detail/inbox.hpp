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
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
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
      : channel_(ex, capacity + 2), room_(ex), capacity_(capacity) {}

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

  /** Queues x, waiting while capacity items wait (for one producer that may be held back). */
  boost::asio::awaitable<void> put(Item x) {
    while (items_ >= capacity_) {
      room_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await room_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    tryPut(std::move(x));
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
    if (ev.kind == Event::item) {
      --items_;
      room_.cancel();  // a producer waiting in put() goes on
    }
    if (ev.kind == Event::tick) tickWaiting_ = false;
    co_return std::move(ev);
  }

  boost::asio::any_io_executor get_executor() { return channel_.get_executor(); }

  /** Items waiting, not yet taken by next(). */
  std::size_t size() const { return items_; }
  bool tickWaiting() const { return tickWaiting_; }

 private:
  // Never fails: items stay within capacity, so the two places beyond it are always free.
  void post(Event ev) { channel_.try_send(boost::system::error_code{}, std::move(ev)); }

  boost::asio::experimental::channel<void(boost::system::error_code, Event)> channel_;
  boost::asio::steady_timer room_;  // put() waits on it for room; next() wakes it
  std::size_t capacity_;
  std::size_t items_ = 0;
  bool tickWaiting_ = false;
  bool ended_ = false;
};

}  // namespace roavik::collector
