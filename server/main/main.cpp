// roavik-hub: reads the options, wires the modules, and turns every error into a log line and
// an exit status, all in this one place.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/flags.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "server/addresses/address_index.hpp"
#include "server/addresses/osm_import.hpp"
#include "server/geocode/geocoder.hpp"
#include "server/history/history.hpp"
#include "server/main/network.hpp"
#include "server/main/service_notify.hpp"
#include "server/main/settings.hpp"
#include "server/main/tracker.hpp"
#include "server/main/view_auth.hpp"

namespace {

// A setting that does not read ends the start with status 2, as a bad option does, so that a
// service manager stops instead of restarting into the same error.
[[noreturn]] void badSetting(const roavik::Error& e) {
  roavik::log::print(e.what());
  std::_Exit(2);
}

std::string settingText(const roavik::setting& s) {
  roavik::Result<std::optional<std::string>> v = roavik::readSetting(s);
  if (!v) badSetting(v.error());
  return v->value_or("");
}

// With history on, SIGTERM and SIGINT first let the writer commit what is queued, then end the
// process by the same signal, so the exit status stays what it would have been.
void commitOnTermination(roavik::history::store& h) {
  std::thread([&h] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    h.flush();
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
  }).detach();
}

std::unique_ptr<roavik::history::store> openHistory() {
  using namespace roavik;
  const std::string path = settingText(settings::history);
  if (path.empty()) return nullptr;
  Result<int> days = history::parseDays(settingText(settings::historyDays));
  if (!days) badSetting(days.error());
  // Blocked before the writer and the event loop start, so the waiting thread alone takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Result<std::unique_ptr<history::store>> opened = history::store::open(path, *days);
  if (!opened) log::fatal(opened.error().what());
  commitOnTermination(**opened);
  log::printf("History in {}, kept {} days", path, *days);
  return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace roavik;
  // The zone configured for the process when it started (TZ included) is the local zone.
  tzset();

  const std::string geocoderDefault = settingText(settings::geocoderURL);
  FlagSet flags(argc > 0 ? argv[0] : "roavik-hub");
  std::string ingestAddr, httpAddr, geocoderURL, addressesPath, importOSM;
  flags.String("ingest", &ingestAddr, ":2948", "TCP address for car GPS batches");
  flags.String("http", &httpAddr, ":8080", "HTTP address for the map");
  flags.String("geocoder", &geocoderURL, geocoderDefault,
               "Nominatim-compatible reverse geocoding endpoint (empty disables address lookups)");
  flags.String("addresses", &addressesPath, "data/mississippi-addresses.json",
               "local OSM address index (takes precedence over geocoder)");
  flags.String("import-osm", &importOSM, "",
               "import address nodes/ways from OSM XML into -addresses, then exit");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto outcome = flags.Parse(args); outcome != FlagSet::Outcome::ok) {
    return FlagSet::ExitStatus(outcome);
  }

  if (!importOSM.empty()) {
    // Extra input formats are opt-in; without the setting only XML is read.
    const std::string input = settingText(settings::osmInput);
    if (!input.empty() && input != "auto") {
      badSetting(
          Error("ROAVIK_OSM_INPUT=" + input + ": want auto, or no setting for OSM XML only"));
    }
    Result<std::int64_t> saved = buildAddresses(
        importOSM, addressesPath, input == "auto" ? osmInput::automatic : osmInput::xml);
    if (!saved) log::fatal(saved.error().what());
    log::printf("Saved {} local addresses to {}", *saved, addressesPath);
    return 0;
  }

  // Protection settings: each off unless set; a setting that does not parse ends the start.
  Result<ingestSettings> ingestProtection = ingestSettingsFromEnv();
  if (!ingestProtection) badSetting(ingestProtection.error());
  Result<std::shared_ptr<viewAuth>> viewProtection = viewAuth::fromEnv();
  if (!viewProtection) badSetting(viewProtection.error());
  if (Result<bool> m = readFlag(settings::metrics); !m) badSetting(m.error());
  Result<pageSettings> pageChoice = pageSettingsFromEnv();
  if (!pageChoice) badSetting(pageChoice.error());
  usePageSettings(*pageChoice);
  // Before any thread starts, so that the signal reaches only the thread that waits for it.
  reloadViewTokensOnHangup(*viewProtection);

  std::optional<addressIndex> index;
  if (!addressesPath.empty()) {
    Result<addressIndex> loaded = loadAddresses(addressesPath);
    if (loaded) {
      log::printf("Loaded {} local addresses", loaded->count());
      index.emplace(std::move(*loaded));
    } else if (loaded.error().cause() == std::errc::no_such_file_or_directory) {
      log::print("Local address data missing: run scripts/prepare-addresses, then restart");
    } else {
      log::fatal(loaded.error().what());
    }
  }

  std::shared_ptr<geocoder> remote;
  if (!index) {
    Result<std::shared_ptr<geocoder>> built =
        newGeocoder(geocoderURL, settingText(settings::geocoderKey));
    if (!built) log::fatal(built.error().what());
    remote = std::move(*built);
  }

  std::unique_ptr<history::store> stored = openHistory();

  network net;
  if (Result<void> r = net.protectIngest(std::move(*ingestProtection)); !r) {
    log::fatal(r.error().what());
  }
  if (Result<void> r = net.listenIngest(ingestAddr); !r) log::fatal(r.error().what());

  tracker t(remote, std::move(index));
  if (stored) {
    if (Result<void> r = t.useHistory(*stored); !r) {
      log::fatal(wrap("restore the published position", r.error()).what());
    }
  }

  // The refresh blocks on network calls, so it gets a thread of its own, never the event loop.
  std::jthread refresh;
  if (remote) refresh = std::jthread([&t](std::stop_token stop) { t.runGeocoder(stop); });

  net.startIngest(t);
  log::printf("GPS receiver on {}; map on {}", ingestAddr, httpAddr);

  if (Result<void> r = net.listenHTTP(httpAddr); !r) log::fatal(r.error().what());
  net.protectHTTP(std::move(*viewProtection));
  net.startHTTP(t);
  announceReady(net);
  net.run(network::defaultThreads());
  log::fatal("http: server stopped");
}
