#include "client/main/monitor.hpp"

#include <fmt/format.h>

#include <cmath>

#include "client/main/console.hpp"
#include "common/text.hpp"

namespace roavik::collector {
namespace {

// Runs until the client's reports queue ends; a slow batching loop slows reading from gpsd.
asio::awaitable<void> readerTask(std::shared_ptr<gpsd::Client> c, std::shared_ptr<PointQueue> out) {
  for (;;) {
    auto [ec, report] = co_await c->Reports().async_receive(useTuple);
    if (ec) break;
    if (LOG_LEVEL > 2) console::line("gpsd reader loop: report received");
    Result<DataPoint> p = solidifyData(report);
    if (p) {
      // Waits only when the batching loop is behind and the queue is full.
      if (!out->tryPut(std::move(*p))) co_await out->put(*p);
    } else if (LOG_LEVEL > 2) {
      console::write(fmt::format("skipping report: {}\n", p.error().what()));
    }
  }
  if (LOG_LEVEL > 0) console::line("gpsd reader loop ended");
  c->Close();
}

}  // namespace

std::pair<std::shared_ptr<PointQueue>, std::shared_ptr<Monitor>> genMonitor(
    const asio::any_io_executor& ex) {
  if (LOG_LEVEL > 0) console::line("Starting genMonitor");
  auto q = std::make_shared<PointQueue>(ex, 16);
  auto m = std::make_shared<Monitor>();
  m->PipeOut = q;
  if (LOG_LEVEL > 0) console::line("Ending genMonitor\n------------------------------------1");
  return {q, m};
}

Result<void> Monitor::StartRun(const std::string& device) {
  Result<std::shared_ptr<gpsd::Client>> c = gpsd::Client::Dial(PipeOut->get_executor());
  if (!c) return wrap("dial gpsd at :2947", c.error());
  return attach(std::move(*c), device);
}

Result<void> Monitor::StartRunAt(const std::string& device,
                                 const std::vector<asio::ip::tcp::endpoint>& eps,
                                 std::string_view label) {
  Result<std::shared_ptr<gpsd::Client>> c = gpsd::Client::DialAt(PipeOut->get_executor(), eps);
  if (!c) return wrap(fmt::format("dial gpsd at {}", label), c.error());
  return attach(std::move(*c), device);
}

Result<void> Monitor::attach(std::shared_ptr<gpsd::Client> c, const std::string& device) {
  if (Result<void> ok = enableWatch(*c, device); !ok) {
    c->Close();
    return ok.error();
  }
  C = c;
  asio::co_spawn(PipeOut->get_executor(), readerTask(std::move(c), PipeOut), asio::detached);
  return {};
}

std::string watchCommand(std::string_view device) {
  std::string cmd = R"(?WATCH={"enable":true,"json":true)";
  if (!device.empty()) {
    cmd += R"(,"device":)";
    cmd += text::quote(device);
  }
  cmd += "};";
  return cmd;
}

Result<void> enableWatch(gpsd::Client& c, std::string_view device) {
  Result<void> ok = c.Send(watchCommand(device));
  if (!ok) return wrap("send WATCH", ok.error());
  return {};
}

Result<DataPoint> solidifyData(const gpsd::Report& r) {
  const auto* tpv = std::get_if<gpsd::TPVReport>(&r);
  if (tpv == nullptr) return Error(fmt::format("not a TPV report: {}", gpsd::typeName(r)));
  if (tpv->mode.value_or(0) < 2) return Error("GPS has no position fix");
  // gpsd sends TPVs with a mode but without a position (often the first after a fix); taking
  // them as 0,0 would put the car in the Gulf of Guinea and shadow the real fix of that time.
  if (!tpv->lat || !tpv->lon || !std::isfinite(*tpv->lat) || !std::isfinite(*tpv->lon))
    return Error("GPS has no position fix");
  DataPoint p;
  p.Lat = *tpv->lat;
  p.LatErr = tpv->epy.value_or(0);
  p.Long = *tpv->lon;
  p.LongErr = tpv->epx.value_or(0);
  p.Alt = tpv->alt.value_or(0);
  p.AltErr = tpv->epv.value_or(0);
  // No speed from gpsd means no known speed, not a standing car.
  if (tpv->speed && std::isfinite(*tpv->speed) && *tpv->speed >= 0) p.Speed = *tpv->speed;
  // Go's zero time (0001-01-01T00:00:00Z) also stands for no time.
  constexpr std::int64_t zeroTimeSec = -62135596800;
  if (tpv->time && !(tpv->time->sec == zeroTimeSec && tpv->time->nsec == 0)) {
    const std::int64_t ms = tpv->time->sec * 1000 + tpv->time->nsec / 1000000;
    p.Timestamp = static_cast<std::uint64_t>(ms);  // before 1970: the two's complement
  }
  return p;
}

}  // namespace roavik::collector
