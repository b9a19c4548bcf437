// roavik-hub: reads the options, wires the modules, and turns every error into a log line and
// an exit status, all in this one place.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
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
#include "server/addresses/osm_input.hpp"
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

// SIGTERM and SIGINT first stop taking batches and let the history writer commit what is queued,
// then end the process by the same signal, so the exit status stays what it would have been. The
// wait is on a thread of its own, so the event loop keeps serving meanwhile.
void endBySignal(int sig, roavik::network& net, roavik::history::store* h) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    // A second signal is someone who will not wait: end at once.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  net.stopIngest();
  std::thread([sig, &net, h] {
    // A connection's deadline bounds its read, and a stopping hub waits for no commit.
    if (h != nullptr) {
      net.awaitIngestIdle(std::chrono::seconds(15));
      h->flush();
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }).detach();
}

// Whether an executable named name lies in the directory this program was started from.
bool besideThisProgram(const char* name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return ::access((self.parent_path() / name).c_str(), X_OK) == 0;
}

std::unique_ptr<roavik::history::store> openHistory() {
  using namespace roavik;
  const std::string path = settingText(settings::history);
  if (path.empty()) return nullptr;
  Result<int> days = history::parseDays(settingText(settings::historyDays));
  if (!days) badSetting(days.error());
  Result<std::unique_ptr<history::store>> opened = history::store::open(path, *days);
  if (!opened) log::fatal(opened.error().what());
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
    if (!saved) {
      if (input.empty() && needsDetection(importOSM)) {
        log::print(saved.error().what());
        log::fatal("set ROAVIK_OSM_INPUT=auto to read this input");
      }
      log::fatal(saved.error().what());
    }
    log::printf("Saved {} local addresses to {}", *saved, addressesPath);
    return 0;
  }

  // Before any thread starts (the history writer, the refresh, the event loop's pool).
  network net;
  std::shared_ptr<viewAuth> view;
  std::unique_ptr<history::store> stored;
  net.onSignals([&net, &view, &stored](int sig) {
    if (sig != SIGHUP) {
      endBySignal(sig, net, stored.get());
    } else {
      const bool tokens = reloadViewTokens(view.get());
      if (!reloadIngestKeys(net.ingestKeys().get()) && !tokens) {
        log::print("reload: no view token or ingest key file to read again");
      }
    }
  });

  // Protection settings: each off unless set; a setting that does not parse ends the start.
  Result<ingestSettings> ingestProtection = ingestSettingsFromEnv();
  if (!ingestProtection) badSetting(ingestProtection.error());
  Result<std::shared_ptr<viewAuth>> viewProtection = viewAuth::fromEnv();
  if (!viewProtection) badSetting(viewProtection.error());
  if (Result<bool> m = readFlag(settings::metrics); !m) badSetting(m.error());
  Result<pageSettings> pageChoice = pageSettingsFromEnv();
  if (!pageChoice) badSetting(pageChoice.error());
  usePageSettings(*pageChoice);
  // The hub's lines are whole lines already; the setting is checked as the collector checks it.
  if (const std::string m = settingText(settings::logMode); !m.empty() && m != "journal") {
    badSetting(Error("ROAVIK_LOG: want journal, or no setting"));
  }
  view = *viewProtection;
  Result<std::string> proxy = trustedProxyFromEnv();
  if (!proxy) badSetting(proxy.error());

  std::optional<addressIndex> index;
  if (!addressesPath.empty()) {
    Result<addressIndex> loaded = loadAddresses(addressesPath);
    if (loaded) {
      log::printf("Loaded {} local addresses", loaded->count());
      index.emplace(std::move(*loaded));
    } else if (loaded.error().cause() == std::errc::no_such_file_or_directory) {
      log::print("Local address data missing: run scripts/prepare-addresses, then restart");
      // An installed hub has no scripts directory; the script is installed beside it.
      if (besideThisProgram("roavik-prepare-addresses")) {
        log::print("on this system: run roavik-prepare-addresses, then restart");
      }
    } else if (isOsmInput(addressesPath)) {
      log::print(loaded.error().what());
      log::fatal(addressesPath +
                 " is OpenStreetMap input, not an address file: build one with -import-osm " +
                 addressesPath + " -addresses FILE");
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

  stored = openHistory();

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
  if (!view && !net.httpLoopbackOnly()) {
    log::printf("warning: the map on {} is open to anyone who reaches it; set ROAVIK_VIEW_TOKEN",
                httpAddr);
  }
  net.protectHTTP(view);
  net.trustHTTPProxy(*proxy);
  net.startHTTP(t);
  announceReady(net);
  net.run(network::defaultThreads());
  log::fatal("http: server stopped");
}
