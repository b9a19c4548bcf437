// roavik-hub as a service: readiness and watchdog messages to a NOTIFY_SOCKET listener made
// here, and the opt-in /healthz and /metrics routes, against the real program on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/server_hub.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;

// A datagram socket where the hub's service messages arrive, as systemd's notify socket.
class notifyListener {
 public:
  // Makes a private directory and binds the socket inside it. Any failure leaves sock_ empty
  // instead of throwing, so a test must check ok() before it hands path() to a hub.
  notifyListener() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/roavik-notify.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/notify";
    sock_ = fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // copy adds no terminator. The zeroed structure supplies it, because at most one byte less
    // than the room in sun_path is written.
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) sock_ = fd();
  }
  // The socket is given up before its directory goes. The error_code form keeps a failed removal
  // from throwing out of the destructor, and dir_ is empty when no directory was ever made.
  ~notifyListener() {
    sock_ = fd();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // Copying is ruled out because each object removes its directory; a copy would take it away from
  // the other.
  notifyListener(const notifyListener&) = delete;
  notifyListener& operator=(const notifyListener&) = delete;

  bool ok() const { return static_cast<bool>(sock_); }
  const std::string& path() const { return path_; }

  /** The next message, or none within timeout. */
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    // Both a timeout and a poll error come back as no message. One recv takes one whole datagram,
    // so messages are not joined, and anything beyond 4096 bytes would be cut off.
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  // path_ lies inside dir_, so removing the directory also removes the socket's file.
  std::string dir_, path_;
  fd sock_;
};

// A message may hold several lines. Adding line feeds around both sides makes only a whole line
// match: WATCHDOG=1 is found between other lines, but not inside WATCHDOG=10.
bool hasLine(const std::string& message, const std::string& line) {
  return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

// proc is empty when the program could not be started, so callers check it before using the ports.
struct notifiedHub {
  std::unique_ptr<childProcess> proc;
  std::uint16_t ingest = 0, http = 0;
};

// Starts a hub that reports to the given listener and returns without waiting for it to be ready.
// The caller waits, by reading a message or watching for the exit. An http value of 0 means any
// free port; a test passes its own number to provoke a conflict.
notifiedHub startNotified(const notifyListener& n, std::vector<std::string> env,
                          std::uint16_t http = 0) {
  notifiedHub h;
  h.ingest = freePort();
  h.http = http != 0 ? http : freePort();
  childOptions o;
  o.args = hubArgs(h.ingest, h.http);
  env.push_back("NOTIFY_SOCKET=" + n.path());
  // In systemd's protocol WATCHDOG_PID restricts the watchdog to one process. A value inherited
  // from the test's surroundings would name some other process, so the name is listed here without
  // a value.
  env.push_back("WATCHDOG_PID");
  o.env = cleanEnv(env);
  h.proc = childProcess::start(o);
  return h;
}

// A completed connect is the whole check; nothing is sent.
bool accepts(std::uint16_t port) { return static_cast<bool>(connectTCP("127.0.0.1", port)); }

// Installed, the hub has no scripts directory beside it: with the address script installed next
// to the program, a second line names it; run from the build tree, only the usual line appears.
TEST(HubServiceTest, MissingAddressDataNamesTheInstalledScript) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/roavik-installed.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The program is copied into an empty directory, so what lies beside it is fully under the
  // test's control.
  fs::copy_file(ROAVIK_HUB, dir / "roavik-hub");
  fs::permissions(dir / "roavik-hub", fs::perms::owner_all);
  const std::string usual =
      "Local address data missing: run scripts/prepare-addresses, then restart";
  const std::string installed = "on this system: run roavik-prepare-addresses, then restart";
  struct row {
    const char* name;
    bool script;
  };
  // The order matters because both rows share the directory: the script made for the second row
  // stays there, and would spoil the first if the rows were swapped.
  for (const row& r : {row{"build tree", false}, row{"installed", true}}) {
    SCOPED_TRACE(r.name);
    if (r.script) {
      // The stream is a temporary, so the file is written and closed at the end of this statement,
      // before its permissions change and the hub starts.
      std::ofstream(dir / "roavik-prepare-addresses") << "#!/bin/sh\n";
      fs::permissions(dir / "roavik-prepare-addresses", fs::perms::owner_all);
    }
    childOptions o;
    // Port 0 lets the system choose both ports, since this test only reads the log and connects to
    // neither.
    o.args = {(dir / "roavik-hub").string(),
              "-ingest",
              "127.0.0.1:0",
              "-http",
              "127.0.0.1:0",
              "-addresses",
              (dir / "missing.json").string()};
    o.env = cleanEnv({});
    auto proc = childProcess::start(o);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->waitForStderr("GPS receiver on", 30s)) << proc->stderrText();
    // The hub is stopped before its output is read, so the counts below are taken from a finished
    // log.
    proc->stop();
    const std::string err = proc->stderrText();
    EXPECT_EQ(count(err, usual + "\n"), 1u) << err;
    // The two texts do not contain each other, one naming scripts/prepare-addresses and the other
    // roavik-prepare-addresses, so each count stands for its own line.
    EXPECT_EQ(count(err, installed + "\n"), r.script ? 1u : 0u) << err;
    if (r.script) {
      EXPECT_LT(err.find(usual), err.find(installed)) << err;
    }
  }
  fs::remove_all(dir);
}

// The first message must be the ready one, and it is tested by connecting right after it arrives.
// If the hub announced itself before opening a port, a manager could start dependants too early
// and their connections would be refused.
TEST(HubServiceTest, ReadyOnlyOnceBothPortsAccept) {
  notifyListener n;
  ASSERT_TRUE(n.ok());
  notifiedHub h = startNotified(n, {"WATCHDOG_USEC"});
  ASSERT_TRUE(h.proc);
  std::optional<std::string> m = n.next(30s);
  ASSERT_TRUE(m) << h.proc->stderrText();
  EXPECT_TRUE(hasLine(*m, "READY=1")) << *m;
  // At the moment READY arrives, both ports take connections already.
  EXPECT_TRUE(accepts(h.ingest));
  EXPECT_TRUE(accepts(h.http));
  EXPECT_TRUE(h.proc->waitForStderr("GPS receiver on", 5s));
  // Without WATCHDOG_USEC no heartbeat is sent.
  EXPECT_FALSE(n.next(1500ms));
  h.proc->stop();
}

TEST(HubServiceTest, NoReadyWhenTheHttpPortCannotBeOpened) {
  notifyListener n;
  ASSERT_TRUE(n.ok());
  // The HTTP port is taken by a listener of the test: the hub ends with status 1, never ready.
  fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port asks the system for a free one; getsockname below reports it so that the hub
  // can be pointed at the same number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  notifiedHub h = startNotified(n, {"WATCHDOG_USEC=1000000"}, ntohs(a.sin_port));
  ASSERT_TRUE(h.proc);
  EXPECT_EQ(h.proc->waitExit(30s), 1);
  // Datagrams on a local socket are queued when sent, so a message from before the exit would
  // already be waiting. A short wait is enough, and it covers heartbeats as well as READY.
  EXPECT_FALSE(n.next(200ms));
}

// Checks that heartbeats do not starve while the hub is busy. Eight threads send batches as the
// main thread times each message; afterwards the count of heartbeats and the longest silence are
// both judged.
TEST(HubServiceTest, WatchdogPingsKeepComingUnderIngestLoad) {
  notifyListener n;
  ASSERT_TRUE(n.ok());
  // A 4 s watchdog: a heartbeat is due every 1.33 s.
  notifiedHub h = startNotified(n, {"WATCHDOG_USEC=4000000"});
  ASSERT_TRUE(h.proc);
  std::optional<std::string> m = n.next(30s);
  ASSERT_TRUE(m && hasLine(*m, "READY=1")) << h.proc->stderrText();

  // Eight senders keep the ingest port busy with real batches for the whole watch.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads start. No fatal
    // check may stand between here and the joins: returning early would destroy running threads
    // and end the whole test program.
    senders.emplace_back([&, i] {
      // Timestamps start ten minutes back and advance by 25 times 8, or 200 ms, per batch. A
      // sender can therefore make 3000 batches before it has used up those 600000 ms, which keeps
      // its points from running ahead of the clock.
      std::uint64_t ts = nowMillis() - 600000 + static_cast<std::uint64_t>(i);
      while (!stop.load()) {
        std::vector<DataPoint> points;
        for (int k = 0; k < 25; ++k) points.push_back(point(40.7, -73.7, ts += 8));
        if (sendBatch(h.ingest, points)) ++sent;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  int pings = 0;
  auto last = start;
  std::chrono::steady_clock::duration longestGap{};
  while (std::chrono::steady_clock::now() - start < 8s) {
    // The wait is longer than the 4 s limit on purpose. A missing heartbeat then shows as a
    // measured gap of about 5 s and not just as an early end of the loop.
    std::optional<std::string> beat = n.next(5s);
    const auto now = std::chrono::steady_clock::now();
    // The gap is recorded before the empty result is tested, so the silence that ends the loop
    // counts too. The first gap runs from the start of the watch.
    longestGap = std::max(longestGap, now - last);
    last = now;
    if (!beat) break;
    if (hasLine(*beat, "WATCHDOG=1")) ++pings;
  }
  // The flag is seen only between batches, so each join waits for the batch its sender has in
  // hand.
  stop = true;
  for (auto& t : senders) t.join();
  // A floor on the batches sent keeps the test from passing when the senders were in fact idle.
  EXPECT_GT(sent.load(), 50);
  // At one every 1.33 s, about six heartbeats fit into 8 s; asking for four leaves room for a slow
  // machine.
  EXPECT_GE(pings, 4) << "heartbeats in 8 s";
  // The manager's limit: a gap this long would have restarted the hub.
  EXPECT_LT(longestGap, 4s);
  EXPECT_NE(locationBody(h.http), "null\n");
  h.proc->stop();
}

// The exposition format, read strictly: every sample belongs to a family declared by a TYPE
// line before it, names and labels are well formed, values are numbers, no series repeats.
struct exposition {
  std::map<std::string, double> series;  // "name{label=\"v\"}" or "name"
  // Maps a family's name to its declared kind. It is filled by TYPE lines and consulted for each
  // sample.
  std::map<std::string, std::string> types;
  // Empty means well formed. Parsing stops at the line where this is first set, so series may hold
  // only the samples before it.
  std::string error;
};

// Serves for family names and label names alike. A digit is accepted anywhere but in front, so a9
// passes and 9a does not.
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Walks the text line by line, with at marking the start of the next line. Each line is a HELP, a
// TYPE or a sample; a fault writes error, and the loop condition then ends the walk.
exposition parseExposition(const std::string& text) {
  exposition e;
  std::set<std::string> helped;
  std::size_t at = 0;
  // This check comes first because the loop relies on it: with a final line feed, each search for
  // the end of a line succeeds.
  if (text.empty() || text.back() != '\n') e.error = "does not end with a line feed";
  while (e.error.empty() && at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts at position 7, after the marker, and runs to the next space. In "# HELP
      // a_total x" that space is at 14, so 7 characters are taken.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      // insert reports whether the name was new, so a second HELP for the same family is refused
      // here.
      if (!validName(name) || !helped.insert(name).second) e.error = "bad HELP: " + line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::size_t sp = line.find(' ', 7);
      const std::string name = line.substr(7, sp - 7);
      // A TYPE line without a kind yields an empty string, which is not among the known kinds and
      // so fails the next test.
      const std::string type = sp == std::string::npos ? "" : line.substr(sp + 1);
      static const std::set<std::string> kinds{"counter", "gauge", "histogram", "summary",
                                               "untyped"};
      // A family may be declared once only, so a second TYPE line is an error even if it repeats
      // the same kind.
      if (!validName(name) || !kinds.count(type) || e.types.count(name)) {
        e.error = "bad TYPE: " + line;
      }
      e.types[name] = type;
      continue;
    }
    // Blank lines and free comments are refused, although the format itself permits them; the hub
    // is expected to write neither.
    if (line.empty() || line[0] == '#') {
      e.error = "stray line: " + line;
      continue;
    }
    // The name ends at a brace or a space, whichever comes first. If there is neither, the line
    // has no value and is rejected below.
    std::size_t nameEnd = line.find_first_of("{ ");
    const std::string name = line.substr(0, nameEnd);
    std::string key = name;
    if (!validName(name) || nameEnd == std::string::npos) {
      e.error = "bad sample: " + line;
      continue;
    }
    if (line[nameEnd] == '{') {
      const std::size_t close = line.find('}', nameEnd);
      if (close == std::string::npos) {
        e.error = "unclosed labels: " + line;
        continue;
      }
      const std::string labels = line.substr(nameEnd + 1, close - nameEnd - 1);
      const std::size_t eq = labels.find('=');
      // Accepts exactly one label. In r="v" the equals sign is at 1, the shortest legal text is
      // r="" with 4 characters, and the value is what stands between the quotes. The length is
      // tested first, so that a single quote cannot serve as both ends. A second label would leave
      // a quote inside the value and is refused, as are escapes.
      if (eq == std::string::npos || !validName(labels.substr(0, eq)) || labels.size() < eq + 3 ||
          labels[eq + 1] != '"' || labels.back() != '"' ||
          labels.substr(eq + 2, labels.size() - eq - 3).find_first_of("\"\\\n") !=
              std::string::npos) {
        e.error = "bad labels: " + line;
        continue;
      }
      // The key keeps the labels while name stays bare, so series of one family are told apart but
      // share its TYPE.
      key = line.substr(0, close + 1);
      nameEnd = close + 1;
    }
    if (nameEnd >= line.size() || line[nameEnd] != ' ') {
      e.error = "no value: " + line;
      continue;
    }
    // Everything after the space must be the number, so a sample with a trailing timestamp is
    // refused.
    const std::string value = line.substr(nameEnd + 1);
    char* stop = nullptr;
    const double v = std::strtod(value.c_str(), &stop);
    // strtod leaves stop at the first character it could not use. An empty value also leaves it at
    // the terminator, which is why emptiness is tested separately.
    if (value.empty() || *stop != '\0' || std::isnan(v)) e.error = "bad value: " + line;
    // The sample's name must equal the declared name, so the suffixed series of a histogram, such
    // as _bucket, would not pass.
    if (!e.types.count(name)) e.error = "sample before its TYPE: " + line;
    // The length is compared first because the suffix is cut from the end, and a name shorter than
    // six characters has no such position.
    if (e.types[name] == "counter" &&
        (name.size() < 6 || name.substr(name.size() - 6) != "_total")) {
      e.error = "counter without _total: " + line;
    }
    // emplace leaves an existing entry alone and says so, which is how a repeated series is
    // detected.
    if (!e.series.emplace(key, v).second) e.error = "repeated series: " + line;
  }
  return e;
}

TEST(HubMetricsTest, ParserRefusesMalformedExpositions) {
  // The good text is tried first. Without it, a parser that refused everything would satisfy the
  // rest of this test.
  const std::string good = "# HELP a_total x\n# TYPE a_total counter\na_total{r=\"v\"} 3\n";
  EXPECT_EQ(parseExposition(good).error, "");
  EXPECT_EQ(parseExposition(good).series.at("a_total{r=\"v\"}"), 3);
  // Each text has one fault, in this order: no TYPE, an unquoted label value, a repeated series, a
  // value that is no number, no final line feed, a counter without _total, and unclosed labels.
  for (const char* bad :
       {"a_total 1\n", "# TYPE a_total counter\na_total{r=v} 1\n",
        "# TYPE a_total counter\na_total 1\na_total 2\n", "# TYPE a_total counter\na_total x\n",
        "# TYPE a gauge\na 1", "# TYPE a counter\na 1\n", "# TYPE a gauge\na{r=\"v\" 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseExposition(bad).error, "");
  }
}

// Fetches and parses the metrics in one step. A failed request or another status gives an empty
// map, which the polling callers treat as not there yet; a malformed body is reported as a test
// failure at once.
std::map<std::string, double> scrape(std::uint16_t http) {
  auto r = httpRequest(http, "GET", "/metrics");
  if (!r || r->status != 200) return {};
  EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  exposition e = parseExposition(r->body);
  EXPECT_EQ(e.error, "") << r->body;
  return e.series;
}

using deltas = std::map<std::string, double>;

// Every counter of the exposition; each case names those that must move, all others stay.
const char* const countersShown[] = {
    "roavik_batches_accepted_total",
    "roavik_batches_refused_total{reason=\"frame\"}",
    "roavik_batches_refused_total{reason=\"payload\"}",
    "roavik_batches_refused_total{reason=\"points\"}",
    "roavik_batches_refused_total{reason=\"auth\"}",
    "roavik_points_accepted_total",
    "roavik_points_refused_total{rule=\"coordinate\"}",
    "roavik_points_refused_total{rule=\"future\"}",
    "roavik_points_refused_total{rule=\"stale\"}",
    "roavik_ingest_connections_total{outcome=\"done\"}",
    "roavik_ingest_connections_total{outcome=\"deadline\"}",
    "roavik_ingest_connections_total{outcome=\"slots_full\"}",
    "roavik_ingest_refused_total{reason=\"per_peer_cap\"}",
    "roavik_ingest_refused_total{reason=\"slots_full\"}",
    "roavik_ingest_refused_total{reason=\"tls\"}",
    "roavik_ingest_refused_total{reason=\"idle\"}",
    "roavik_geocoder_requests_total{outcome=\"ok\"}",
    "roavik_geocoder_requests_total{outcome=\"failed\"}",
};

// Scrapes until the wanted deltas are reached (or 15 s pass), then compares every counter.
void expectDeltas(std::uint16_t http, const std::map<std::string, double>& before,
                  const deltas& want) {
  // Waiting and judging are separate. The loop ends as soon as each wanted counter has moved at
  // least far enough, and the exact comparison follows, so a counter that moved too far still
  // fails. before must hold each wanted series, because at throws for a missing one.
  std::map<std::string, double> after;
  for (int i = 0; i < 150; ++i) {
    after = scrape(http);
    bool reached = true;
    for (const auto& [k, d] : want) reached = reached && after[k] - before.at(k) >= d;
    if (reached) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* k : countersShown) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(before.count(k) && after.count(k));
    const auto w = want.find(k);
    // A counter the case does not name must not have moved at all. This catches an event that is
    // counted twice under different reasons.
    EXPECT_EQ(after[k] - before.at(k), w == want.end() ? 0 : w->second);
  }
}

// All rows go to the same hub, so their order is part of the test: the second is stale only
// because the first was accepted, and the third needs newer timestamps to get through.
TEST(HubMetricsTest, EachCounterMovesAsItsCaseSays) {
  hub h = startHub({}, {"ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  // One minute back leaves room for the later rows, which go up to t0 + 3000, without any of them
  // lying in the future.
  const std::uint64_t t0 = nowMillis() - 60000;
  struct row {
    const char* name;
    std::string bytes;  // sent on one connection
    deltas want;
  };
  const std::string done = "roavik_ingest_connections_total{outcome=\"done\"}";
  // The table is built before anything is sent, so the two minutes of the future fix count from
  // that moment. A connection whose batch is refused still ends as done, so each row expects that
  // counter to rise by one.
  const row rows[] = {
      {"a good batch of two points",
       batchFrame({point(40.7, -73.7, t0), point(40.7, -73.7, t0 + 1000)}),
       {{"roavik_batches_accepted_total", 1}, {"roavik_points_accepted_total", 2}, {done, 1}}},
      {"the same batch again: both stale",
       batchFrame({point(40.7, -73.7, t0), point(40.7, -73.7, t0 + 1000)}),
       {{"roavik_batches_refused_total{reason=\"points\"}", 1},
        {"roavik_points_refused_total{rule=\"stale\"}", 2},
        {done, 1}}},
      {"a bad coordinate beside a good point",
       batchFrame({point(91, -73.7, t0 + 2000), point(40.7, -73.7, t0 + 3000)}),
       {{"roavik_batches_accepted_total", 1},
        {"roavik_points_accepted_total", 1},
        {"roavik_points_refused_total{rule=\"coordinate\"}", 1},
        {done, 1}}},
      {"a fix two minutes ahead of the clock",
       batchFrame({point(40.7, -73.7, nowMillis() + 120000)}),
       {{"roavik_batches_refused_total{reason=\"points\"}", 1},
        {"roavik_points_refused_total{rule=\"future\"}", 1},
        {done, 1}}},
      {"an empty batch",
       batchFrame({}),
       {{"roavik_batches_refused_total{reason=\"points\"}", 1}, {done, 1}}},
      {"bytes that are no frame",
       "not a frame at all",
       {{"roavik_batches_refused_total{reason=\"frame\"}", 1}, {done, 1}}},
      {"a frame whose payload is no ZIP",
       EncodeBatchFrame("PK\x03\x04 cut short"),
       {{"roavik_batches_refused_total{reason=\"payload\"}", 1}, {done, 1}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh starting point for each row keeps the wanted numbers independent of the rows before
    // it.
    const auto before = scrape(h.http);
    ASSERT_TRUE(sendRaw(h.ingest, r.bytes));
    expectDeltas(h.http, before, r.want);
  }
  h.proc->stop();
}

// Fills all 32 slots with silent connections, tries one more, then releases them and checks that
// the counters and the gauge return to agreement. The first scrape comes before any connection, so
// the final differences cover the whole run.
TEST(HubMetricsTest, SlotsFullAndSlotUse) {
  hub h = startHub({}, {"ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  const auto before = scrape(h.http);
  std::vector<fd> held;
  for (int i = 0; i < 32; ++i) held.push_back(connectTCP("127.0.0.1", h.ingest));
  std::map<std::string, double> now;
  // The hub takes up connections in its own time, so the gauge is polled. On the empty map the
  // first lookup yields 0, which lets the loop start.
  for (int i = 0; i < 100 && now["roavik_ingest_slots_in_use"] < 32; ++i) {
    std::this_thread::sleep_for(50ms);
    now = scrape(h.http);
  }
  EXPECT_EQ(now["roavik_ingest_slots_in_use"], 32);
  // The 33rd is turned away unread.
  fd extra = connectTCP("127.0.0.1", h.ingest);
  ASSERT_TRUE(extra);
  // The extra connection sends nothing, so its close within 5 s must come from the hub turning it
  // away.
  EXPECT_TRUE(waitForClose(extra.get(), 5s));
  held.clear();  // 32 early closes: framing errors
  // One refusal for lack of slots shows up in two families, by connection outcome and by reason.
  // Each of the 32 early closes likewise counts as a finished connection and as a refused frame.
  expectDeltas(h.http, before,
               {{"roavik_ingest_connections_total{outcome=\"slots_full\"}", 1},
                {"roavik_ingest_refused_total{reason=\"slots_full\"}", 1},
                {"roavik_ingest_connections_total{outcome=\"done\"}", 32},
                {"roavik_batches_refused_total{reason=\"frame\"}", 32}});
  // A token goes back only after its connection is closed, a moment after the counts.
  for (int i = 0; i < 100 && now["roavik_ingest_slots_in_use"] != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    now = scrape(h.http);
  }
  EXPECT_EQ(now["roavik_ingest_slots_in_use"], 0);
  h.proc->stop();
}

// A client that connects and stays silent is cut off by the hub. The connection counts as deadline
// and not as done, while the batch that never came still counts as a refused frame.
TEST(HubMetricsTest, DeadlineCountsAsItsOwnOutcome) {
  hub h = startHub({}, {"ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  const auto before = scrape(h.http);
  fd silent = connectTCP("127.0.0.1", h.ingest);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(waitForClose(silent.get(), 30s));
  expectDeltas(h.http, before,
               {{"roavik_ingest_connections_total{outcome=\"deadline\"}", 1},
                {"roavik_batches_refused_total{reason=\"frame\"}", 1}});
  h.proc->stop();
}

TEST(HubMetricsTest, GaugesAndHealth) {
  hub h = startHub({}, {"ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  auto m = scrape(h.http);
  EXPECT_EQ(m["roavik_latest_fix_present"], 0);
  // With no fix there is no age to report, so the series must be missing and not zero. count is
  // used because [] would create the entry.
  EXPECT_EQ(m.count("roavik_latest_fix_age_seconds"), 0u);
  EXPECT_EQ(m["roavik_addresses"], 0);
  EXPECT_EQ(m["roavik_geocoder_state{state=\"disabled\"}"], 1);
  EXPECT_EQ(m["roavik_ingest_slots"], 32);
  // A loose lower bound of one million bytes: it shows that the gauge holds a plausible size in
  // bytes without fixing the hub's memory use.
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(40.7, -73.7, nowMillis() - 5000)}, "40.7"));
  m = scrape(h.http);
  EXPECT_EQ(m["roavik_latest_fix_present"], 1);
  // The fix was stamped 5 s in the past, so its age is at least that, less a small allowance. The
  // upper bound is wide, so that a slow run does not fail.
  EXPECT_GE(m["roavik_latest_fix_age_seconds"], 4.9);
  EXPECT_LT(m["roavik_latest_fix_age_seconds"], 120);

  auto health = httpRequest(h.http, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The body is exactly two characters, with no line feed after them.
  EXPECT_EQ(health->body, "ok");
  auto post = httpRequest(h.http, "POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers["allow"], "GET, HEAD");
  auto head = httpRequest(h.http, "HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  h.proc->stop();
}

TEST(HubMetricsTest, GeocoderStateFollowsItsLookups) {
  // A service that refuses every connection: each lookup fails at once.
  const std::uint16_t closed = freePort();
  hub h = startHub({"-geocoder", "http://127.0.0.1:" + std::to_string(closed) + "/reverse"},
                   {"ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  auto m = scrape(h.http);
  // Before the first fix nothing has been looked up, so a configured geocoder is idle. The states
  // are separate series, hence the check that another one reads 0.
  EXPECT_EQ(m["roavik_geocoder_state{state=\"idle\"}"], 1);
  EXPECT_EQ(m["roavik_geocoder_state{state=\"disabled\"}"], 0);
  ASSERT_TRUE(deliver(h.ingest, h.http, {point(40.7, -73.7, nowMillis() - 1000)}, "40.7"));
  // The lookup runs apart from the delivery, so its failure is polled for, with 150 rounds of 100
  // ms.
  for (int i = 0; i < 150 && m["roavik_geocoder_requests_total{outcome=\"failed\"}"] < 1; ++i) {
    std::this_thread::sleep_for(100ms);
    m = scrape(h.http);
  }
  // Exactly one failure is expected, so a hub that repeated the request straight away would not
  // pass.
  EXPECT_EQ(m["roavik_geocoder_requests_total{outcome=\"failed\"}"], 1);
  EXPECT_EQ(m["roavik_geocoder_requests_total{outcome=\"ok\"}"], 0);
  // The state must move from idle to failing; a gauge that set the new state without clearing the
  // old one would be caught by the next line.
  EXPECT_EQ(m["roavik_geocoder_state{state=\"failing\"}"], 1);
  EXPECT_EQ(m["roavik_geocoder_state{state=\"idle\"}"], 0);
  h.proc->stop();
}

TEST(HubMetricsTest, WithoutTheSettingTheRoutesAreNotFound) {
  // "yes" and other words are refused at start (the server_cli_setting goldens).
  for (const char* setting : {"ROAVIK_METRICS", "ROAVIK_METRICS=0", "ROAVIK_METRICS="}) {
    SCOPED_TRACE(setting);
    hub h = startHub({}, {setting});
    ASSERT_TRUE(h.proc);
    // An unknown path supplies the answer to compare with, so a disabled route cannot be told from
    // one that does not exist, by either its body or its headers.
    auto unknown = httpRequest(h.http, "GET", "/no-such-page");
    ASSERT_TRUE(unknown);
    for (const char* path : {"/healthz", "/metrics"}) {
      for (const char* method : {"GET", "HEAD", "POST"}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto r = httpRequest(h.http, method, path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        // HEAD has the same status but no body, so only the other methods are compared with the
        // reference text.
        EXPECT_EQ(r->body, std::string(method) == "HEAD" ? "" : unknown->body);
        auto headers = r->headers;
        auto want = unknown->headers;
        // The date may change between two requests, so it is removed from both sides. All other
        // headers must be equal, for HEAD and POST too, although the reference came from a GET.
        headers.erase("date");
        want.erase("date");
        EXPECT_EQ(headers, want);
      }
    }
    h.proc->stop();
  }
}

}  // namespace
}  // namespace roavik::testing
