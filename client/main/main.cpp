// roavik, the in-car collector: reads gpsd's reports, prints each position and sends batches of
// them to roavik-hub. Exit status 0 when the gpsd connection ends, 1 when gpsd cannot be watched,
// 2 for bad options and settings.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/main/batcher.hpp"
#include "client/main/console.hpp"
#include "client/main/monitor.hpp"
#include "client/main/sender.hpp"
#include "client/main/settings.hpp"
#include "client/main/spool.hpp"
#include "client/main/spool_link.hpp"
#include "common/flags.hpp"
#include "common/settings.hpp"

int main(int argc, char** argv) {
  using namespace roavik;
  using namespace roavik::collector;
  using namespace std::chrono_literals;

  std::string addr, port, device;
  std::chrono::nanoseconds interval{};
  std::int64_t batch = 0, logLevel = 0;
  FlagSet flags(argc > 0 ? argv[0] : "roavik");
  flags.String("addr", &addr, "localhost", "address of the server to send points to");
  flags.String("port", &port, "2948", "port of the server to send points to");
  flags.Duration("interval", &interval, 5s, "how often to flush buffered points to the server");
  flags.Int("batch", &batch, 25, "flush as soon as this many points are buffered");
  flags.String("device", &device, "", "gpsd device to watch (empty watches every device)");
  flags.Int("log", &logLevel, 0, "log verbosity (0 quiet, 1 lifecycle, 2+ per-report)");
  const FlagSet::Outcome parsed =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed != FlagSet::Outcome::ok) return FlagSet::ExitStatus(parsed);

  if (interval <= 0s || batch <= 0) {
    std::fputs("interval and batch must be positive\n", stderr);
    return 2;
  }
  // Room for -batch points is reserved up front, and a send carries up to 2 x batch - 1 points.
  if (batch > MaxBatchSize) {
    std::fputs(fmt::format("batch must be at most {}\n", MaxBatchSize).c_str(), stderr);
    return 2;
  }
  LOG_LEVEL = logLevel;
  // A setting that does not read is refused like a bad option, so a service manager stops.
  const auto badSetting = [](const Error& e) {
    std::fputs((e.what() + "\n").c_str(), stderr);
    return 2;
  };
  // ROAVIK_LOG=journal: whole position lines, one a minute, for a log that keeps every byte.
  Result<std::optional<std::string>> logMode = readSetting(settings::logMode);
  if (!logMode) return badSetting(logMode.error());
  if (*logMode && **logMode != "journal") {
    return badSetting(Error("ROAVIK_LOG: want journal, or no setting for the status line"));
  }
  if (*logMode) console::setMode(console::mode::journal);
  // Ingest protection: off unless set; a setting that does not parse ends the start.
  Result<ingestSecurity> protection = ingestSecurityFromEnv();
  if (!protection) return badSetting(protection.error());
  Result<std::shared_ptr<SendSecurity>> security = makeSendSecurity(std::move(*protection));
  if (!security) {
    std::fputs((security.error().what() + "\n").c_str(), stderr);
    return 1;
  }

  // ROAVIK_SPOOL: batches survive outages and restarts in a directory of their own.
  std::unique_ptr<spool> spooled;
  std::optional<SpoolLink> link;
  Result<std::optional<std::string>> dir = readSetting(settings::spool);
  if (!dir) return badSetting(dir.error());
  if (*dir) {
    Result<std::optional<std::string>> max = readSetting(settings::spoolMaxMB);
    Result<std::uint64_t> maxBytes = max ? parseSpoolMaxMB(max->value_or("")) : max.error();
    if (!maxBytes) return badSetting(maxBytes.error());
    spool::loadReport found;
    Result<std::unique_ptr<spool>> opened = spool::open(**dir, *maxBytes, &found);
    if (!opened) {
      std::fputs((opened.error().what() + "\n").c_str(), stderr);
      return 1;
    }
    spooled = std::move(*opened);
    if (found.cutBytes > 0) {
      console::line(fmt::format("spool: cut {} bytes of a torn tail", found.cutBytes));
    }
    if (found.skipped > 0) {
      console::line(fmt::format("spool: skipped {} unusable records", found.skipped));
    }
    if (LOG_LEVEL > 0 && found.points > 0) {
      console::line(fmt::format("spool: {} points wait from before", found.points));
    }
    link.emplace(*spooled);
  }
  SpoolLink* spoolLink = link ? &*link : nullptr;

  // One thread runs every task and nothing else touches the context (the name lookup's worker
  // only writes to its own eventfd), so Asio needs no locks.
  asio::io_context ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
  const asio::any_io_executor ex = ioc.get_executor();
  // Installed for the whole process before any thread starts (the name lookup's worker).
  asio::signal_set signals(ioc, SIGTERM, SIGINT, SIGHUP);
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec,
                                                                     int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      console::line("reload: nothing to read again; settings take effect at a restart");
      signals.async_wait(onSignal);
      return;
    }
    // What the spool took stays on disk; then the end the signal would have been.
    if (spoolLink) spoolLink->sync();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  };
  signals.async_wait(onSignal);
  ErrorQueue errorChan(ex, 0);
  asio::co_spawn(ex, manageErrors(errorChan), asio::detached);
  BatchQueue batches(ex, 64);
  asio::co_spawn(
      ex, sendLoop(addr, port, batches, interval, batch, errorChan, {}, spoolLink, *security),
      asio::detached);
  // What the spool took is on disk within a second.
  if (spoolLink) {
    asio::co_spawn(ex,
                   runTicker([spoolLink] { spoolLink->sync(); }, std::chrono::seconds(1),
                             std::chrono::seconds(1)),
                   asio::detached);
  }

  auto [points, monitor] = genMonitor(ex);
  if (Result<void> started = monitor->StartRun(device); !started) {
    console::line(started.error().what());
    return 1;
  }

  // The batching loop waits on the point queue only; its ticks and the end are posted into it.
  asio::co_spawn(ex, forwardEnd(monitor->C->Ended(), *points), asio::detached);
  asio::co_spawn(ex, runTicker([&q = *points] { q.tick(); }, interval, interval), asio::detached);
  asio::co_spawn(ex, batchingLoop(*points, monitor->C->ClosingError(), batches, batch, spoolLink),
                 [&ioc](const std::exception_ptr&) { ioc.stop(); });
  ioc.run();
  // Pending points, queued batches and a send in progress are abandoned, as on any gpsd end.
  return 0;
}
