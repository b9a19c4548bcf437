// The ingest baseline: a bare epoll server that accepts, reads one frame under the same byte
// limit and closes, with no decoding and no tracker. With LOOPS above 1, one epoll loop per
// thread, each on its own SO_REUSEPORT listener, as servers tuned for several cores run.
// ingest_baseline PORT [LOOPS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "datapoint/batch.hpp"

namespace {

// Listens on loopback only. The socket has to be nonblocking because serve accepts until the call
// fails; a blocking one would hang there once the queue is empty.
int openListener(int port, bool reusePort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before bind, and on each socket that shares the port, or the second bind fails.
  if (reusePort) ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return -1;
  }
  return listener;
}

// Runs forever. Each call has its own epoll instance, connections and buffer, so the loops share
// no state and need no locks.
void serve(int listener) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::unique_ptr<roavik::FrameDecoder>> conns;
  std::vector<char> storage(16384);
  char* const buf = storage.data();
  const std::size_t bufSize = storage.size();
  epoll_event events[256];
  for (;;) {
    // An interrupted wait returns -1, which skips the loop below and waits again.
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          // Level-triggered, so a connection with unread bytes is reported again on the next wait.
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c] = std::make_unique<roavik::FrameDecoder>();
        }
        continue;
      }
      roavik::FrameDecoder& d = *conns[fd];
      bool finished = false;
      for (;;) {
        // Never reads more than the decoder still accepts. No room left means the byte limit is
        // reached, and the connection ends.
        const std::size_t want = std::min(d.room(), bufSize);
        if (want == 0) {
          d.finish();
          finished = true;
          break;
        }
        const ssize_t r = ::read(fd, buf, want);
        if (r > 0) {
          // Any state but needMore, whether success or failure, ends the connection.
          if (d.feed(std::string_view(buf, static_cast<std::size_t>(r))) !=
              roavik::FrameDecoder::State::needMore) {
            finished = true;
            break;
          }
          continue;
        }
        // Nothing more to read for now; the decoder keeps its partial frame until the next event.
        // End of stream and other errors fall through to the close.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        d.finish();
        finished = true;
        break;
      }
      if (finished) {
        ::close(fd);
        // Drops the decoder with its descriptor, since the kernel may give the same number to the
        // next connection.
        conns.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [LOOPS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int loops = argc == 3 ? std::atoi(argv[2]) : 1;
  if (loops < 1) {
    std::fprintf(stderr, "LOOPS must be at least 1\n");
    return 2;
  }
  std::vector<int> listeners;
  // All listeners are opened before any thread starts, so a failed bind can simply return.
  for (int i = 0; i < loops; ++i) {
    const int l = openListener(port, loops > 1);
    if (l < 0) return 1;
    listeners.push_back(l);
  }
  std::fprintf(stderr, "baseline listening on %s with %d loop(s)\n", argv[1], loops);
  std::vector<std::thread> threads;
  // The main thread serves the first listener itself, so LOOPS of 4 starts three threads. They are
  // never joined because serve does not return.
  for (int i = 1; i < loops; ++i)
    threads.emplace_back(serve, listeners[static_cast<std::size_t>(i)]);
  serve(listeners[0]);
}
