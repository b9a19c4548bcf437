#include "client/main/lookup.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace roavik::collector {
namespace {

using asio::ip::tcp;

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
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(const std::string& host,
                                                               const std::string& port,
                                                               asio::steady_timer& deadline) {
  auto answer = std::make_shared<Answer>();
  if (answer->fd < 0) co_return Error::fromErrno(fmt::format("lookup {}", host), errno);
  const int waitFd = ::dup(answer->fd);
  if (waitFd < 0) co_return Error::fromErrno(fmt::format("lookup {}", host), errno);
  asio::posix::stream_descriptor done(co_await asio::this_coro::executor, waitFd);
  try {
    // Detached: nothing ever joins it, so a resolver that never answers costs one idle thread
    // until it gives up by itself, and never the process's end.
    std::thread(resolve, answer, host, port).detach();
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
  std::lock_guard<std::mutex> lock(answer->mu);
  if (answer->ec) co_return Error::fromCode(fmt::format("lookup {}", host), answer->ec);
  co_return std::move(answer->endpoints);
}

}  // namespace roavik::collector
