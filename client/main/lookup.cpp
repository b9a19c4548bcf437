#include "client/main/lookup.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace roavik::collector {
namespace {

using asio::ip::tcp;

// A resolver that never answers costs a thread per abandoned lookup until it gives up by itself,
// so only a few may run at once.
constexpr int maxWorkers = 4;
// A car that sends every second would otherwise start a thread for every send.
constexpr auto reuseFor = std::chrono::seconds(60);

std::atomic<int> workers{0};
std::atomic<std::uint64_t> started{0};

struct known {
  std::vector<tcp::endpoint> endpoints;
  std::chrono::steady_clock::time_point at;
};

// The last good answer per host and port, with when it came.
struct answers {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, known> byName;
};

answers& lastGood() {
  static answers a;
  return a;
}

// Shared by the waiting coroutine and the worker; whichever lets go last closes the eventfd, so
// a late answer is always written to the descriptor it was meant for, never to a reused one.
struct Answer {
  Answer() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Answer() {
    if (fd >= 0) ::close(fd);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  int fd;
  std::mutex mu;  // guards the fields below, written by the worker, read once it signalled
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// The codes Asio's own resolver gives for getaddrinfo's failures, so the texts stay the same.
error_code fromGai(int code, int sysErrno) {
  namespace e = asio::error;
  switch (code) {
    case 0:
      return {};
    case EAI_AGAIN:
      return e::host_not_found_try_again;
    case EAI_BADFLAGS:
      return e::invalid_argument;
    case EAI_FAIL:
      return e::no_recovery;
    case EAI_FAMILY:
      return e::address_family_not_supported;
    case EAI_MEMORY:
      return e::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#endif
      return e::host_not_found;
    case EAI_SERVICE:
      return e::service_not_found;
    case EAI_SOCKTYPE:
      return e::socket_type_not_supported;
    default:
      return error_code(sysErrno, asio::error::get_system_category());
  }
}

void resolve(const std::shared_ptr<Answer>& answer, const std::string& host,
             const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                 port.empty() ? nullptr : port.c_str(), &hints, &list);
  const int sysErrno = errno;
  {
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->ec = fromGai(code, sysErrno);
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      answer->endpoints.push_back(ep);
    }
  }
  if (list != nullptr) ::freeaddrinfo(list);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(answer->fd, &one, sizeof one);
  workers.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(const std::string& host,
                                                               const std::string& port,
                                                               asio::steady_timer& deadline) {
  const auto key = std::make_pair(host, port);
  std::optional<std::vector<tcp::endpoint>> previous;
  {
    answers& a = lastGood();
    const std::lock_guard lock(a.mu);
    if (auto hit = a.byName.find(key); hit != a.byName.end()) {
      if (std::chrono::steady_clock::now() - hit->second.at < reuseFor) {
        co_return hit->second.endpoints;
      }
      previous = hit->second.endpoints;
    }
  }
  if (workers.fetch_add(1, std::memory_order_acq_rel) >= maxWorkers) {
    workers.fetch_sub(1, std::memory_order_acq_rel);
    if (previous) co_return std::move(*previous);
    co_return Error(fmt::format("lookup {}: resolver busy", host));
  }
  // From here on the worker gives its place back, or this frame does if none starts.
  bool running = false;
  struct release {
    bool& running;
    ~release() {
      if (!running) workers.fetch_sub(1, std::memory_order_acq_rel);
    }
  } onExit{running};
  auto answer = std::make_shared<Answer>();
  if (answer->fd < 0) co_return Error::fromErrno(fmt::format("lookup {}", host), errno);
  const int waitFd = ::dup(answer->fd);
  if (waitFd < 0) co_return Error::fromErrno(fmt::format("lookup {}", host), errno);
  asio::posix::stream_descriptor done(co_await asio::this_coro::executor, waitFd);
  try {
    // Detached: nothing ever joins it, so a resolver that never answers costs one idle thread
    // until it gives up by itself, and never the process's end.
    std::thread(resolve, answer, host, port).detach();
    running = true;
    started.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error& e) {
    co_return Error::fromCode(fmt::format("lookup {}", host), e.code());
  }
  auto [order, wec, tec] =
      co_await asio::experimental::make_parallel_group(
          done.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (wec) co_return Error::fromCode(fmt::format("lookup {}", host), wec);
  std::vector<tcp::endpoint> endpoints;
  {
    std::lock_guard<std::mutex> lock(answer->mu);
    if (answer->ec) co_return Error::fromCode(fmt::format("lookup {}", host), answer->ec);
    endpoints = answer->endpoints;
  }
  if (!endpoints.empty()) {
    answers& a = lastGood();
    const std::lock_guard lock(a.mu);
    a.byName[key] = known{endpoints, std::chrono::steady_clock::now()};
  }
  co_return endpoints;
}

void forgetHost(const std::string& host, const std::string& port) {
  answers& a = lastGood();
  const std::lock_guard lock(a.mu);
  a.byName.erase(std::make_pair(host, port));
}

std::uint64_t detail::lookupThreadsStarted() { return started.load(std::memory_order_relaxed); }

}  // namespace roavik::collector
