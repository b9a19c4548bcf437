// Signals reach the hub as events on its event loop. The handlers are installed for the whole
// process at once, so no thread, started before or after, meets one of them with its default
// action.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

#include "server/main/detail/network_impl.hpp"

namespace roavik {

namespace asio = boost::asio;

namespace {

void await(std::shared_ptr<asio::signal_set> set, std::function<void(int)> handler) {
  set->async_wait([set, handler = std::move(handler)](boost::system::error_code ec, int sig) {
    if (ec) return;
    handler(sig);
    await(set, handler);
  });
}

}  // namespace

std::shared_ptr<ingestGuard> network::ingestKeys() const { return impl_->ingestKeys; }

bool network::awaitIngestIdle(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (impl_->freeSlots.load(std::memory_order_acquire) < detail::networkState::ingestSlots) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void network::onSignals(std::function<void(int)> handler) {
  auto set = std::make_shared<asio::signal_set>(impl_->ioc, SIGTERM, SIGINT, SIGHUP);
  await(std::move(set), std::move(handler));
}

}  // namespace roavik
