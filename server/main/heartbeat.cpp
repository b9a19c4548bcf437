// A periodic task on the event loop: it runs only while the loop turns, which is the point.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/main/detail/network_impl.hpp"

namespace roavik {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> beatLoop(asio::io_context& ioc, std::chrono::microseconds period,
                               std::function<void()> beat) {
  asio::steady_timer timer(ioc);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    beat();
    // Fixed steps from the start, so a slow beat does not stretch the period.
    next += period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void network::every(std::chrono::microseconds period, std::function<void()> beat) {
  asio::co_spawn(impl_->ioc, beatLoop(impl_->ioc, period, std::move(beat)), asio::detached);
}

}  // namespace roavik
