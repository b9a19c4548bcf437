#include "client/main/gpsd_client.hpp"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"

namespace roavik::gpsd {
namespace {

using asio::ip::tcp;

bool debugFromEnv() {
  const char* v = std::getenv("GPSD_DEBUG");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Client::Client(tcp::socket socket)
    : socket_(std::move(socket)),
      reports_(socket_.get_executor(), 1),
      ended_(socket_.get_executor()),
      debug_(debugFromEnv()) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::Dial(const asio::any_io_executor& ex) {
  // An empty host means this machine: gpsd listens on the IPv4 and IPv6 loopback addresses.
  return DialAt(ex, {tcp::endpoint(asio::ip::address_v4::loopback(), 2947),
                     tcp::endpoint(asio::ip::address_v6::loopback(), 2947)});
}

Result<std::shared_ptr<Client>> Client::DialAt(const asio::any_io_executor& ex,
                                               const std::vector<tcp::endpoint>& eps) {
  tcp::socket socket(ex);
  collector::error_code first;
  for (const tcp::endpoint& ep : eps) {
    collector::error_code ec;
    socket.close(ec);
    socket.connect(ep, ec);
    if (!ec) {
      std::shared_ptr<Client> c(new Client(std::move(socket)));
      c->start();
      return c;
    }
    if (!first) first = ec;
  }
  return Error::fromCode("connect", first);
}

void Client::start() {
  asio::co_spawn(
      socket_.get_executor(), [self = shared_from_this()] { return self->readLoop(); },
      asio::detached);
}

Result<void> Client::Send(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (done_) return closingError_;
    collector::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) {
      if (debug_) log::printf("[gpsd] D TX {}", bytes);
      return {};
    }
    stopLocked(Error::fromCode("write", ec));
  }
  ended_.fire();
  return closingError_;
}

void Client::Close() { end(Error("closed")); }

void Client::end(const Error& err) {
  stop(err);
  ended_.fire();
}

bool Client::stop(const Error& err) {
  std::lock_guard lock(mu_);
  return stopLocked(err);
}

bool Client::stopped() {
  std::lock_guard lock(mu_);
  return done_;
}

bool Client::stopLocked(const Error& err) {
  if (done_) return false;
  done_ = true;
  closingError_ = err;
  collector::error_code ignored;
  socket_.close(ignored);
  // A reader waiting for room in the queue stops waiting.
  stopDelivery_.emit(asio::cancellation_type::terminal);
  return true;
}

Result<Report> Client::decode(std::string_view line) const {
  const bool json = !line.empty() && line.front() == '{';
  if (debug_) {
    if (json) {
      log::printf("[gpsd] D RX {}", withoutLineEnd(line));
    } else {
      log::print("[gpsd] D RX [RAW]");
    }
  }
  Result<Report> r = decodeLine(line);
  if (!r) log::printf("[gpsd] E unmarshal error: {}", text::quote(r.error().what()));
  return r;
}

asio::awaitable<void> Client::readLoop() {
  std::array<char, 65536> chunk;
  std::string line;
  bool discarding = false;  // inside a line that was too long, up to its line feed
  Error closing("EOF");
  for (;;) {
    // Wait, then read: an asynchronous read would first try a read that finds nothing (one
    // wasted system call per report at gpsd's pace).
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, collector::useTuple);
    collector::error_code ec = wec;
    std::size_t n = 0;
    if (!ec) n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      if (ec != asio::error::eof) closing = Error::fromCode("read", ec);
      break;
    }
    std::string_view data(chunk.data(), n);
    bool keepGoing = true;
    while (keepGoing && !data.empty()) {
      const std::size_t lf = data.find('\n');
      const std::string_view part = data.substr(0, lf == std::string_view::npos ? data.size() : lf);
      data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
      if (!discarding) {
        line.append(part);
        // Count the line feed too: a line of exactly MaxLineBytes with its line feed passes.
        if (line.size() + 1 > MaxLineBytes) {
          log::printf("[gpsd] E skipping a line longer than {} bytes", MaxLineBytes);
          discarding = true;
          line.clear();
        }
      }
      if (lf == std::string_view::npos) break;
      if (discarding) {
        discarding = false;
        continue;
      }
      if (Result<Report> r = decode(line)) {
        // Handed over at once when the monitor waits or there is room (the usual case), so the
        // reader goes on without a round through the scheduler; it waits only on a full queue.
        if (reports_.try_send(collector::error_code{}, std::move(*r))) {
          keepGoing = !stopped();
        } else {
          auto [sec] = co_await reports_.async_send(
              collector::error_code{}, std::move(*r),
              asio::bind_cancellation_slot(stopDelivery_.slot(), collector::useTuple));
          keepGoing = !sec && !stopped();
        }
      }
      line.clear();
    }
    if (!keepGoing || stopped()) break;
  }
  // Every report read so far goes out before the end mark, in order; the end signal follows, so
  // the monitor has seen the last report when the batching loop learns of the end.
  const bool closedHere = stop(closing);
  if (closedHere) {
    co_await reports_.async_send(asio::experimental::error::channel_closed, Report{},
                                 collector::useTuple);
  }
  reports_.close();
  ended_.fire();
}

}  // namespace roavik::gpsd
