#include "client/main/sender.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cmath>
#include <memory>

#include "client/main/console.hpp"
#include "client/main/detail/tls.hpp"
#include "client/main/lookup.hpp"
#include "datapoint/ack.hpp"

namespace roavik::collector {
namespace {

using asio::ip::tcp;

// Connects socket to host and port within deadline (armed by the caller), name lookup
// included. Every wait races the deadline inside one parallel group, so no completion handler
// ever outlives the socket, the timer or this frame.
asio::awaitable<Result<void>> dial(tcp::socket& socket, const std::string& host,
                                   const std::string& port, asio::steady_timer& deadline) {
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup (and no worker thread).
  error_code aec;
  const asio::ip::address literal = asio::ip::make_address(host, aec);
  unsigned short number = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!aec && pec == std::errc() && end == port.data() + port.size()) {
    endpoints.emplace_back(literal, number);
  } else {
    Result<std::vector<tcp::endpoint>> found = co_await lookupHost(host, port, deadline);
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  }
  auto [order, cec, ep, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_connect(socket, endpoints, asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ep;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (cec) {
    forgetHost(host, port);
    co_return Error::fromCode("connect", cec);
  }
  // A batch is one small write: waiting to join it with more only stalls it behind the peer's
  // delayed ACK (about 40 ms a send over TLS).
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Result<void>{};
}

// Closes socket when deadline passes: the TLS operations below are composed of several socket
// operations, and closing is what ends each of them. The group outlives both, so the socket does.
auto closeAtDeadline(asio::steady_timer& deadline, tcp::socket& socket) {
  return deadline.async_wait(asio::deferred([&socket](error_code ec) {
    if (!ec) {
      error_code ignored;
      socket.close(ignored);
    }
    return asio::deferred.values(ec);
  }));
}

// The TLS handshake within deadline, host name and chain (or pin) checked.
asio::awaitable<Result<void>> handshake(TLSStream& stream, tcp::socket& socket,
                                        const std::string& host, const ingestSecurity& s,
                                        asio::steady_timer& deadline) {
  if (Result<void> ready = prepareHandshake(stream, host, s); !ready) co_return ready;
  auto [order, hec, tec] =
      co_await asio::experimental::make_parallel_group(
          stream.async_handshake(asio::ssl::stream_base::client, asio::deferred),
          closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  co_return checkHandshake(stream, hec, s);
}

// Writes bytes over TLS within deadline.
asio::awaitable<Result<void>> writeOnly(TLSStream& stream, tcp::socket& socket,
                                        const std::string& bytes, asio::steady_timer& deadline) {
  auto [order, wec, n, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(stream, asio::buffer(bytes), asio::deferred),
          closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)n;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (wec) co_return Error::fromCode("write", wec);
  co_return Result<void>{};
}

// Waits for the hub's close_notify and sends ours, within deadline. It comes once the hub has read
// the frames (and written its answer); waiting for it means nothing unread is left here, so the
// close is never a reset.
asio::awaitable<void> closeTLS(TLSStream& stream, tcp::socket& socket,
                               asio::steady_timer& deadline) {
  auto [sorder, sec, stec] =
      co_await asio::experimental::make_parallel_group(stream.async_shutdown(asio::deferred),
                                                       closeAtDeadline(deadline, socket))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)sorder;
  (void)sec;
  (void)stec;
}

// Writes bytes over TLS and ends with close_notify, all within deadline.
asio::awaitable<Result<void>> writeAll(TLSStream& stream, tcp::socket& socket,
                                       const std::string& bytes, asio::steady_timer& deadline) {
  Result<void> written = co_await writeOnly(stream, socket, bytes, deadline);
  if (!written) co_return written;
  // Every byte is written: however the close goes, the send is done.
  co_await closeTLS(stream, socket, deadline);
  co_return Result<void>{};
}

// Writes bytes within deadline; the same race as in dial.
asio::awaitable<Result<void>> writeAll(tcp::socket& socket, const std::string& bytes,
                                       asio::steady_timer& deadline) {
  auto [order, wec, n, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(socket, asio::buffer(bytes), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)n;
  (void)tec;
  if (order[0] == 1) co_return Error("i/o timeout");
  if (wec) co_return Error::fromCode("write", wec);
  co_return Result<void>{};
}

// Reads the hub's answer frame within deadline: its payload, or why there is none.
template <class Stream>
asio::awaitable<Result<std::string>> readAnswer(Stream& stream, tcp::socket& socket,
                                                asio::steady_timer& deadline) {
  FrameDecoder decoder(MaxAckFrameBytes);
  std::string head;  // the first bytes, to tell an HTTP server's answer
  std::array<char, MaxAckFrameBytes> chunk{};
  while (decoder.state() == FrameDecoder::State::needMore) {
    if (decoder.room() == 0) {
      co_return Error(fmt::format("answer longer than {} bytes", MaxAckFrameBytes));
    }
    auto [order, rec, n, tec] =
        co_await asio::experimental::make_parallel_group(
            stream.async_read_some(asio::buffer(chunk.data(), decoder.room()), asio::deferred),
            closeAtDeadline(deadline, socket))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)tec;
    if (order[0] == 1) co_return Error("i/o timeout");
    if (head.size() < 5) head.append(chunk.data(), std::min(n, 5 - head.size()));
    if (head == "HTTP/") {
      co_return Error(
          "the answer is an HTTP server's: -port names the hub's ingest port, not its map port");
    }
    decoder.feed(std::string_view(chunk.data(), n));
    if (rec && decoder.state() == FrameDecoder::State::needMore) {
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        // An older hub reads the frames it knows and closes: it never answers.
        co_return Error(n == 0 && head.empty()
                            ? "closed without an answer (hubs before the acknowledgement never "
                              "answer)"
                            : "closed inside the answer");
      }
      co_return Error::fromCode("read", rec);
    }
  }
  if (decoder.state() == FrameDecoder::State::failed) {
    co_return wrap("bad answer", decoder.error());
  }
  co_return Result<std::string>(boost::system::in_place_value, decoder.takePayload());
}

asio::awaitable<void> say(ErrorQueue& errorChan, std::string text) {
  co_await errorChan.async_send(error_code{}, Error(std::move(text)), useTuple);
}

// What an answer (or its absence) means for the batch.
enum class verdict { delivered, resendNow, again };

asio::awaitable<verdict> judgeAnswer(const Result<std::string>& answer, SendSecurity& sec,
                                     std::string_view requestTag, std::uint64_t sentMillis,
                                     std::size_t points, const std::string& peer,
                                     ErrorQueue& errorChan) {
  auto noAck = [&](const std::string& reason) -> asio::awaitable<verdict> {
    if (!sec.saidNoAck) {
      sec.saidNoAck = true;
      co_await say(errorChan, fmt::format("no acknowledgement from {}: {}", peer, reason));
    }
    co_return verdict::again;
  };
  if (!answer) co_return co_await noAck(answer.error().what());
  Result<Ack> ack = DecodeAck(*answer);
  if (!ack) co_return co_await noAck("bad answer: " + ack.error().what());
  // With a key only a tag proves the hub answered: a stranger in the path could otherwise make the
  // car drop a batch or follow a false clock. Refused credentials are never tagged.
  bool verified = false;
  if (sec.settings.key) {
    if (ack->tagged) {
      if (!AckTagValid(*answer, *sec.settings.key, requestTag)) co_return co_await noAck("bad tag");
      verified = true;
    } else if (ack->status != AckStatus::credentials) {
      co_return co_await noAck("missing tag");
    }
  }
  if (verified)
    sec.hubBase = SendSecurity::hubClock{ack->hubMillis, std::chrono::steady_clock::now()};
  switch (ack->status) {
    case AckStatus::stored:
      sec.saidNoAck = sec.saidCredentials = sec.saidNotStored = false;
      co_return verdict::delivered;
    case AckStatus::refused:
      co_await say(errorChan,
                   fmt::format("hub {} refused a batch of {} points for good, dropping it: {}",
                               peer, points, ack->reason));
      co_return verdict::delivered;
    case AckStatus::stale:
      if (verified) {
        // The old floor may lie on the far side of the hub's clock.
        sec.lastSendMillis = 0;
        const auto skew = static_cast<std::int64_t>(sentMillis - ack->hubMillis);
        co_await say(errorChan,
                     fmt::format("hub {} refused the send time, {:+} s off its clock: signing with "
                                 "the hub's clock",
                                 peer, std::llround(static_cast<double>(skew) / 1000)));
        co_return verdict::resendNow;
      }
      break;
    case AckStatus::later:
      if (ack->reason == "points in the future") {
        const auto now = std::chrono::steady_clock::now();
        if (!sec.saidFutureAt || now - *sec.saidFutureAt >= std::chrono::minutes(1)) {
          sec.saidFutureAt = now;
          co_await say(errorChan,
                       fmt::format("hub refused {} points as in the future: check the hub's clock",
                                   ack->refused));
        }
        co_return verdict::again;
      }
      break;
    case AckStatus::credentials:
      if (!sec.saidCredentials) {
        sec.saidCredentials = true;
        co_await say(errorChan, "hub refused the credentials: " + ack->reason);
      }
      co_return verdict::again;
  }
  if (!sec.saidNotStored) {
    sec.saidNotStored = true;
    co_await say(errorChan,
                 fmt::format("hub {} did not store the batch, sending it again later: {}", peer,
                             ack->reason));
  }
  co_return verdict::again;
}

// The spool's backlog between live sends: only while nothing waits in the queue, so the live
// position always goes first and the map stays current while the backlog goes out.
asio::awaitable<void> drainSpool(SpoolLink& spool, BatchQueue& batches, const std::string& targAddr,
                                 const std::string& targPort, ErrorQueue& errorChan,
                                 const Sleeper& pause, std::size_t threshold,
                                 SendSecurity* security) {
  std::vector<std::uint64_t> ids;
  while (batches.size() == 0 && !batches.tickWaiting()) {
    std::optional<Batch> backlog = spool.takeBacklog(ids, std::max<std::size_t>(threshold, 500));
    if (!backlog) co_return;
    co_await sendToServer(targAddr, targPort, *backlog, errorChan, 0, pause, SendLimits{},
                          security);
    spool.sent(ids);
  }
}

}  // namespace

std::chrono::nanoseconds backoffFor(int retry) {
  if (retry >= sendOffMaxRetries) return sendOffStartBackoff;
  std::chrono::nanoseconds d = sendOffStartBackoff;
  for (int i = 0; i < retry; ++i) {
    d *= 2;
    if (d >= sendOffMaxBackoff) return sendOffMaxBackoff;
  }
  return d;
}

std::string normalisePort(const std::string& port) {
  if (port.empty() || port.front() != ':') return ":" + port;
  return port;
}

std::uint64_t nextSendMillis(SendSecurity& s) {
  std::uint64_t now = 0;
  if (s.settings.ack && s.hubBase) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - s.hubBase->readAt);
    now = s.hubBase->hubMillis + static_cast<std::uint64_t>(since.count());
  } else {
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  }
  s.lastSendMillis = NextSendMillis(s.lastSendMillis, now);
  return s.lastSendMillis;
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(useTuple);
}

asio::awaitable<void> runTicker(std::function<void()> onTick, std::chrono::nanoseconds period,
                                std::chrono::nanoseconds first) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + first;
  for (;;) {
    t.expires_at(next);
    co_await t.async_wait(useTuple);
    onTick();  // never waits, so the schedule holds whatever the consumer does
    next += period;
    // After a long stall, skip the ticks that fell due meanwhile instead of firing them at once.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period + 1) * period;
  }
}

Result<std::shared_ptr<SendSecurity>> makeSendSecurity(ingestSecurity s) {
  auto security = std::make_shared<SendSecurity>();
  if (s.tls) {
    Result<std::shared_ptr<asio::ssl::context>> ctx = makeTLSContext(s);
    if (!ctx) return ctx.error();
    security->tls = std::move(*ctx);
  }
  security->settings = std::move(s);
  return security;
}

asio::awaitable<void> sendToServer(const std::string& targAddr, const std::string& targPort,
                                   const Batch& sendBuffer, ErrorQueue& errorChan, int retry,
                                   const Sleeper& pause, SendLimits limits,
                                   SendSecurity* security) {
  const std::string port = normalisePort(targPort);
  const std::string bare = port.substr(1);
  const std::string peer = targAddr + port;
  const bool ask = security != nullptr && security->settings.ack;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  bool resigned = false;  // a stale send time is signed again at once, but only once in a row
  for (;; ++retry) {
    tcp::socket socket(ex);
    asio::steady_timer deadline(ex);
    deadline.expires_after(limits.connect);
    // Host and port go to the resolver apart, which is what joining them as host:port (or
    // [host]:port for an IPv6 literal) and splitting again gives; a host already in brackets
    // stays unresolvable, as it would be once bracketed again.
    Result<void> dialed = co_await dial(socket, targAddr, bare, deadline);
    std::optional<TLSStream> tls;
    if (dialed && security != nullptr && security->tls) {
      tls.emplace(socket, *security->tls);
      dialed = co_await handshake(*tls, socket, targAddr, security->settings, deadline);
    }
    if (!dialed) {
      tls.reset();
      error_code ignored;
      socket.close(ignored);
      co_await errorChan.async_send(
          error_code{}, wrap(fmt::format("dial {}{}", targAddr, port), dialed.error()), useTuple);
      co_await pause(backoffFor(retry));
      continue;
    }
    deadline.expires_after(limits.write);
    Result<std::string> payload = ZipBatch(sendBuffer);
    if (!payload) {
      co_await errorChan.async_send(error_code{}, wrap("zip batch", payload.error()), useTuple);
      co_return;  // the socket closes without a byte written
    }
    std::string frame = EncodeBatchFrame(*payload);
    std::string record;
    std::uint64_t sentMillis = 0;
    if (security != nullptr && security->settings.key) {
      sentMillis = nextSendMillis(*security);
      record = MakeAuthRecord(*security->settings.key, sentMillis, *payload);
      frame += EncodeBatchFrame(record);
    }
    if (!ask) {
      Result<void> written = tls ? co_await writeAll(*tls, socket, frame, deadline)
                                 : co_await writeAll(socket, frame, deadline);
      if (written) co_return;
      tls.reset();
      error_code ignored;
      socket.close(ignored);  // before the pause, so failed connections never pile up
      co_await errorChan.async_send(
          error_code{}, wrap(fmt::format("send batch to {}{}", targAddr, port), written.error()),
          useTuple);
      co_await pause(backoffFor(retry));
      continue;
    }
    // One write for every frame: the ask goes last, so a hub that reads no further never sees it.
    frame += EncodeBatchFrame(AckRequest);
    // Plain if and else: g++ 12 mixes up the branches of a conditional with co_await in both.
    Result<std::string> answer = Error("not written");
    if (tls) {
      Result<void> written = co_await writeOnly(*tls, socket, frame, deadline);
      if (!written) {
        answer = written.error();
      } else {
        answer = co_await readAnswer(*tls, socket, deadline);
        if (answer) co_await closeTLS(*tls, socket, deadline);
      }
    } else {
      Result<void> written = co_await writeAll(socket, frame, deadline);
      if (!written) {
        answer = written.error();
      } else {
        answer = co_await readAnswer(socket, socket, deadline);
      }
    }
    tls.reset();
    error_code ignored;
    socket.close(ignored);
    const verdict v = co_await judgeAnswer(answer, *security, AuthRecordTag(record).value_or(""),
                                           sentMillis, sendBuffer.size(), peer, errorChan);
    if (v == verdict::delivered) co_return;
    if (v == verdict::resendNow && !resigned) {
      resigned = true;
      --retry;  // no pause and no step in the schedule
      continue;
    }
    resigned = false;
    co_await pause(backoffFor(retry));
  }
}

asio::awaitable<void> sendLoop(std::string targAddr, std::string targPort, BatchQueue& batches,
                               std::chrono::nanoseconds interval, std::int64_t batchSize,
                               ErrorQueue& errorChan, SenderClock clock, SpoolLink* spool,
                               std::shared_ptr<SendSecurity> security) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Ticks are posted into the queue the sender already waits on; while it sends, one waits.
  if (clock.ownTicker)
    // Half a period out of step with the batching loop's ticker (started with the loop, a
    // moment after this one): a batch the loop hands over on its tick is sent half a period
    // later, not a whole one whenever jitter lets the two ticks swap places.
    asio::co_spawn(ex, runTicker([&batches] { batches.tick(); }, interval, interval / 2),
                   asio::detached);
  const Sleeper pause = clock.pause ? clock.pause : Sleeper(sleepFor);
  const auto threshold = static_cast<std::size_t>(batchSize);
  Batch buf;
  std::vector<std::uint64_t> spooled;  // spool records of the points in buf
  for (;;) {
    BatchQueue::Event ev = co_await batches.next();
    if (ev.kind == BatchQueue::Event::item) {
      if (spool) spool->takenBySender(spooled);
      buf.insert(buf.end(), std::make_move_iterator(ev.value.begin()),
                 std::make_move_iterator(ev.value.end()));
      if (buf.size() < threshold) continue;
    } else if (ev.kind != BatchQueue::Event::tick || buf.empty()) {
      if (spool && ev.kind == BatchQueue::Event::tick) {
        co_await drainSpool(*spool, batches, targAddr, targPort, errorChan, pause, threshold,
                            security.get());
      }
      continue;
    }
    co_await sendToServer(targAddr, targPort, buf, errorChan, 0, pause, {}, security.get());
    buf.clear();  // keeps its storage for the next points
    if (spool) {
      spool->sent(spooled);
      co_await drainSpool(*spool, batches, targAddr, targPort, errorChan, pause, threshold,
                          security.get());
    }
  }
}

asio::awaitable<void> manageErrors(ErrorQueue& input) {
  for (;;) {
    auto [ec, err] = co_await input.async_receive(useTuple);
    if (ec) co_return;
    console::line(err.what());
  }
}

}  // namespace roavik::collector
