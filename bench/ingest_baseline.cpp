// The ingest baseline: a bare single-threaded epoll server that accepts, reads one frame under
// the same byte limit and closes, with no decoding and no tracker. ingest_baseline PORT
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
#include <unordered_map>

#include "datapoint/batch.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::unique_ptr<roavik::FrameDecoder>> conns;
  static char buf[16384];
  epoll_event events[256];
  std::fprintf(stderr, "baseline listening on %s\n", argv[1]);
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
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
        const std::size_t want = std::min(d.room(), sizeof buf);
        if (want == 0) {
          d.finish();
          finished = true;
          break;
        }
        const ssize_t r = ::read(fd, buf, want);
        if (r > 0) {
          if (d.feed(std::string_view(buf, static_cast<std::size_t>(r))) !=
              roavik::FrameDecoder::State::needMore) {
            finished = true;
            break;
          }
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        d.finish();
        finished = true;
        break;
      }
      if (finished) {
        ::close(fd);
        conns.erase(fd);
      }
    }
  }
}
