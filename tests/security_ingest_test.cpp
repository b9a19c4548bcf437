// roavik-hub's ingest port with keys and TLS, run for real on loopback: which batches land for
// each combination of sender and hub, every refusal with its log line, start-up errors that never
// show a secret, the per-peer slot cap, and TLS with a CA made here by the openssl command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "datapoint/ingest_auth.hpp"
#include "tests/server_hub.hpp"
#include "tests/tools/tls_tools.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Long enough to parse as a key: 48 hexadecimal digits, where the start-up rule asks for an even
// number from 32 to 128.
const std::string secretHex = "7faa7bbdf4f952f2920dbb82cf3785d4b60d0bc6507d2aff";
const std::string keyText = "car-1:" + secretHex;

// A text that does not parse gives an empty IngestKey instead of failing here, so a mistyped key
// shows up later, as a batch the hub does not treat as the test expects.
IngestKey key(const std::string& text = keyText) {
  Result<IngestKey> k = ParseIngestKey(text);
  return k ? *k : IngestKey{};
}

// A failed zip comes back as an empty string, not as an error.
std::string payloadOf(const std::vector<DataPoint>& points) {
  Result<std::string> p = ZipBatch(points);
  return p ? *p : std::string();
}

// What a collector with a key writes: the batch's frame, then the record's.
std::string authed(const std::vector<DataPoint>& points, const IngestKey& k,
                   std::uint64_t sendMillis = nowMillis()) {
  // The points are zipped once and the same bytes go into both the frame and the record, so the
  // tag covers exactly what is sent.
  const std::string payload = payloadOf(points);
  return EncodeBatchFrame(payload) + EncodeBatchFrame(MakeAuthRecord(k, sendMillis, payload));
}

// The trailing comma closes the number: without it, a search for 12 would also match 123. Tests
// give each batch its own timestamp and use this text to tell whether that batch landed.
std::string marker(std::uint64_t ts) { return "\"Timestamp\":" + std::to_string(ts) + ","; }

// Sends bytes over plain TCP or TLS, as a collector does (nothing read back).
bool send(const hub& h, std::string_view bytes, const testCA* ca) {
  // A null ca selects plain TCP; otherwise the hub's certificate is checked against the test CA. A
  // true result says the bytes were sent, not that the hub took them, so callers follow up with
  // shows() or a log count.
  if (ca == nullptr) return sendRaw(h.ingest, bytes);
  tlsSendOptions o;
  o.caFile = ca->path("ca.pem");
  return tlsSend(h.ingest, bytes, o).sent;
}

// Polls the document until marker shows (true) or timeout passes.
bool shows(const hub& h, const std::string& what, std::chrono::milliseconds timeout = 10s) {
  // The document is looked at before the deadline is tested, so there is at least one look even
  // with a zero timeout.
  const auto end = clock::now() + timeout;
  for (;;) {
    if (locationBody(h.http).find(what) != std::string::npos) return true;
    if (clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> tlsEnv(const testCA& ca) {
  return {"ROAVIK_INGEST_TLS_CERT=" + ca.path("localhost.pem"),
          "ROAVIK_INGEST_TLS_KEY=" + ca.path("localhost.key")};
}

TEST(HubIngestAuthTest, CombinationTable) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  struct row {
    const char* name;
    bool hubKeys;
    bool record;  // a collector with a key (new) or without (old)
    bool tls;
    bool applied;
  };
  // All eight combinations of three flags. A batch is turned away only where the hub has keys and
  // the sender adds no record; TLS changes nothing in that, and a hub without keys takes a batch
  // with a record too.
  const std::vector<row> rows = {
      {"old collector, hub without keys", false, false, false, true},
      {"new collector, hub without keys", false, true, false, true},
      {"old collector, hub with keys", true, false, false, false},
      {"new collector, hub with keys", true, true, false, true},
      {"old collector, hub without keys, TLS", false, false, true, true},
      {"new collector, hub without keys, TLS", false, true, true, true},
      {"old collector, hub with keys, TLS", true, false, true, false},
      {"new collector, hub with keys, TLS", true, true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> env;
    // The sender's key comes second in the list, so the hub has to look past the first entry to
    // accept it.
    if (r.hubKeys) env.push_back("ROAVIK_INGEST_KEY=other:" + std::string(32, 'e') + "," + keyText);
    if (r.tls) {
      for (auto& e : tlsEnv(ca)) env.push_back(e);
    }
    // Each row gets a fresh hub, so the log counts start at zero and the document holds no point
    // from an earlier row.
    hub h = startHub({}, env);
    ASSERT_TRUE(h.proc);
    const std::uint64_t ts = nowMillis();
    const std::vector<DataPoint> batch = {point(40.5, -73.75, ts)};
    const std::string bytes = r.record ? authed(batch, key()) : batchFrame(batch);
    ASSERT_TRUE(send(h, bytes, r.tls ? &ca : nullptr));
    if (r.applied) {
      EXPECT_TRUE(shows(h, marker(ts))) << h.proc->stderrText();
      EXPECT_EQ(logged(h, "decode "), 0u) << h.proc->stderrText();
    } else {
      // The log line is awaited before the document is read. Looking at once would find "null"
      // even if the batch were about to be applied.
      EXPECT_TRUE(waitForCount(h, "decode batch: missing authentication record\n", 1, 15s))
          << h.proc->stderrText();
      EXPECT_EQ(locationBody(h.http), "null\n");
    }
    h.proc->stop();
  }
}

TEST(HubIngestAuthTest, RefusalTable) {
  // One hub serves every row, which lets the metrics at the end be checked against the size of the
  // table.
  hub h = startHub({}, {"ROAVIK_INGEST_KEY=" + keyText, "ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  const std::uint64_t now = nowMillis();
  const std::vector<DataPoint> batch = {point(41.25, -72.5, now - 1000)};
  const std::string payload = payloadOf(batch);
  const std::string frame = EncodeBatchFrame(payload);
  const std::string record = MakeAuthRecord(key(), now, payload);
  std::string flipped = record;
  // The XOR with 0x10 changes a single bit, in the seventh byte from the end. The record keeps its
  // length and layout, so it must fail as a bad tag and not as malformed.
  flipped[flipped.size() - 7] = static_cast<char>(flipped[flipped.size() - 7] ^ 0x10);
  const std::string recordFrame = EncodeBatchFrame(record);

  struct row {
    const char* name;
    std::string bytes;
    std::string line;  // the log line after the date
  };
  // The order of the three send time rows matters: the first expects the line with the measured
  // age, the two after it only the short form. The # marks leave room for digits that vary, as a
  // record made 360000 ms old is slightly older on arrival. With the record first, the batch's
  // frame is read in the record's place and comes out malformed.
  const std::vector<row> rows = {
      {"no record", frame, "decode batch: missing authentication record"},
      {"wrong key",
       frame + EncodeBatchFrame(MakeAuthRecord(key("car-1:" + std::string(32, '0')), now, payload)),
       "decode batch: bad tag"},
      {"unknown key id",
       frame + EncodeBatchFrame(MakeAuthRecord(key("car-9:" + secretHex), now, payload)),
       "decode batch: unknown key id"},
      {"tag differs in one bit", frame + EncodeBatchFrame(flipped), "decode batch: bad tag"},
      {"record frame cut short", frame + recordFrame.substr(0, recordFrame.size() - 1),
       "decode batch: malformed authentication record"},
      {"record cut short in a whole frame",
       frame + EncodeBatchFrame(record.substr(0, record.size() - 1)),
       "decode batch: malformed authentication record"},
      {"record before the payload", recordFrame + frame,
       "decode batch: malformed authentication record"},
      {"record 6 minutes old",
       frame + EncodeBatchFrame(MakeAuthRecord(key(), now - 6 * 60 * 1000, payload)),
       "decode batch: stale send time: 6m#.###s behind the hub's clock"},
      {"a second stale record within the minute",
       frame + EncodeBatchFrame(MakeAuthRecord(key(), now - 7 * 60 * 1000, payload)),
       "decode batch: stale send time"},
      {"record 6 minutes ahead",
       frame + EncodeBatchFrame(MakeAuthRecord(key(), now + 6 * 60 * 1000, payload)),
       "decode batch: stale send time"},
  };
  // A running total over the shared hub: row n waits for n lines, so a row that logs nothing times
  // out instead of passing on the line before it.
  std::size_t lines = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sendRaw(h.ingest, r.bytes));
    ++lines;
    ASSERT_TRUE(waitForCount(h, "decode ", lines, 15s)) << h.proc->stderrText();
    const std::string err = h.proc->stderrText();
    // The search starts before the final newline to find the one that ends the previous line. For
    // "a\nb\n", of size 4, it starts at index 2, finds index 1 and leaves "b\n". With a single
    // line nothing is found and the whole text is taken.
    const std::size_t from = err.rfind('\n', err.size() - 2);
    const std::string last = err.substr(from == std::string::npos ? 0 : from + 1);
    EXPECT_TRUE(like(last, "####/##/## ##:##:## " + r.line + "\n")) << last;
    // Checked after every row, so a batch that was logged as refused and still applied is caught
    // at the row that sent it.
    EXPECT_EQ(locationBody(h.http), "null\n");
  }
  // Only the first 16 digits are searched for, so a log line with a shortened secret would fail as
  // well.
  EXPECT_EQ(h.proc->stderrText().find(secretHex.substr(0, 16)), std::string::npos);
  EXPECT_EQ(h.proc->stderrText().find("car-1"), std::string::npos);
  // Every refusal is counted as the batch's, and nothing else moved.
  auto m = httpRequest(h.http, "GET", "/metrics");
  ASSERT_TRUE(m && m->status == 200);
  EXPECT_NE(m->body.find("roavik_batches_refused_total{reason=\"auth\"} " +
                         std::to_string(rows.size()) + "\n"),
            std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("roavik_batches_accepted_total 0\n"), std::string::npos) << m->body;
}

TEST(HubIngestAuthTest, ReplayedBatchDoesNotMoveTheCar) {
  hub h = startHub({}, {"ROAVIK_INGEST_KEY=" + keyText});
  ASSERT_TRUE(h.proc);
  // An untimed point is stamped on arrival: a replay of it would move the car, were it taken.
  const std::string first = authed({point(42.125, -71.5, 0)}, key(), nowMillis());
  // The bytes are kept as sent, because the replay below must repeat the payload and the record
  // exactly.
  ASSERT_TRUE(sendRaw(h.ingest, first));
  ASSERT_TRUE(shows(h, "\"Lat\":42.125,"));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sendRaw(h.ingest, authed({point(43.375, -70.5, 0)}, key(), nowMillis())));
  ASSERT_TRUE(shows(h, "\"Lat\":43.375,"));
  ASSERT_TRUE(sendRaw(h.ingest, first));
  ASSERT_TRUE(waitForCount(h, "decode batch: replayed batch\n", 1, 15s)) << h.proc->stderrText();
  // The first position would show here if the replay had been applied after its log line's count
  // was reached or before it.
  EXPECT_NE(locationBody(h.http).find("\"Lat\":43.375,"), std::string::npos);
}

// SIGHUP reads the key file again: an added key works, a removed one and then every one of an
// emptied file is refused, a file that cannot be read keeps the keys in force, and a batch seen
// before the reload stays a replay after it.
TEST(HubIngestAuthTest, HangupReloadsTheKeyFile) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char name[] = "/tmp/roavik-keys-XXXXXX";
  const int made = ::mkstemp(name);
  ASSERT_GE(made, 0);
  ::close(made);
  const std::string path = name;
  // The temporary stream truncates the file and closes it at the end of the statement, so the new
  // text is on file before the signal goes out.
  auto writeKeys = [&path](const std::string& text) { std::ofstream(path) << text << "\n"; };
  writeKeys(keyText);
  hub h = startHub({}, {"ROAVIK_INGEST_KEY_FILE=" + path});
  ASSERT_TRUE(h.proc);
  // The same digits reversed: still valid hexadecimal of the same length, but a different secret.
  const std::string key2Text = "car-2:" + std::string(secretHex.rbegin(), secretHex.rend());
  // Sent before any reload and kept for the end of the test, where it must still count as seen.
  const std::string first = authed({point(41.5, -70.25, 0)}, key(), nowMillis());
  ASSERT_TRUE(sendRaw(h.ingest, first));
  ASSERT_TRUE(shows(h, "\"Lat\":41.5,"));
  struct row {
    const char* name;
    std::optional<std::string> file;  // none: the file is removed
    std::string logLine;
    bool car1, car2;  // taken after the reload
  };
  // The rows build on one another and cannot be reordered freely. The last one expects car-1 to
  // work and car-2 to fail because those are the keys that "given back" left in force.
  const std::vector<row> rows = {
      {"added", keyText + "," + key2Text, "ingest keys: reloaded 2 keys", true, true},
      {"revoked by edit", key2Text, "ingest keys: reloaded 1 keys", false, true},
      {"emptied", "", "ingest keys: reloaded 0 keys; the file is empty, so no key is valid", false,
       false},
      {"given back", keyText, "ingest keys: reloaded 1 keys", true, false},
      {"unreadable", std::nullopt, "; the old keys stay", true, false},
  };
  // Each batch gets its own latitude, 0.125 further on, so it can be recognised in the document.
  // Steps of 0.125 are exact in binary, and %g prints them in full: 42.125, then 42.25.
  double lat = 42;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.file) {
      writeKeys(*r.file);
    } else {
      std::remove(path.c_str());
    }
    // Counted before the signal because a line can repeat: "reloaded 1 keys" is already in the log
    // from "revoked by edit" when "given back" waits for it.
    const std::size_t before = logged(h, r.logLine);
    ::kill(h.proc->pid(), SIGHUP);
    // The signal is handled at some later moment, so batches go out only once the log shows the
    // reload is done.
    ASSERT_TRUE(waitForCount(h, r.logLine, before + 1, 10s)) << h.proc->stderrText();
    for (const auto& [k, taken] : {std::pair{key(), r.car1}, std::pair{key(key2Text), r.car2}}) {
      lat += 0.125;
      char where[64];
      std::snprintf(where, sizeof where, "\"Lat\":%g,", lat);
      // Taken before the send, so the wait below needs a new refusal and is not met by one from an
      // earlier row.
      const std::size_t refused = logged(h, "unknown key id");
      ASSERT_TRUE(sendRaw(h.ingest, authed({point(lat, -70.25, 0)}, k, nowMillis())));
      if (taken) {
        EXPECT_TRUE(shows(h, where)) << h.proc->stderrText();
      } else {
        EXPECT_TRUE(waitForCount(h, "unknown key id", refused + 1, 10s)) << h.proc->stderrText();
        EXPECT_EQ(locationBody(h.http).find(where), std::string::npos);
      }
    }
  }
  // The key of this batch is in force again after the last row, so the refusal has to come from
  // the memory of seen batches and not from an unknown key.
  ASSERT_TRUE(sendRaw(h.ingest, first));
  EXPECT_TRUE(waitForCount(h, "replayed batch", 1, 10s)) << h.proc->stderrText();
  // The hub is stopped first so that the search covers its log up to the exit.
  h.proc->stop();
  const std::string err = h.proc->stderrText();
  EXPECT_EQ(err.find(secretHex), std::string::npos) << err;
  std::remove(path.c_str());
}

TEST(HubIngestAuthTest, StartUpErrorsNameNoSecret) {
  char name[] = "/tmp/roavik-key-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string keyFile = name;
  std::ofstream(keyFile) << keyText << "\n";
  // Thirty digits make 120 bits, two digits below the minimum. The view token row borrows four of
  // them: "short-cccc" has 10 characters, below the required 16.
  const std::string shortHex = std::string(30, 'c');
  struct row {
    const char* name;
    std::vector<std::string> env;
    std::string line;
  };
  const std::vector<row> rows = {
      {"key shorter than 128 bits",
       {"ROAVIK_INGEST_KEY=car-1:" + shortHex},
       "ROAVIK_INGEST_KEY: key 1: key must be an even number of 32 to 128 hexadecimal digits"},
      {"malformed second key",
       {"ROAVIK_INGEST_KEY=" + keyText + "," + shortHex},
       "ROAVIK_INGEST_KEY: key 2: want ID:HEX"},
      {"both the key and its file",
       {"ROAVIK_INGEST_KEY=" + keyText, "ROAVIK_INGEST_KEY_FILE=" + keyFile},
       "ROAVIK_INGEST_KEY and ROAVIK_INGEST_KEY_FILE are both set; set one of them"},
      {"key file missing",
       {"ROAVIK_INGEST_KEY_FILE=/nonexistent/roavik.key"},
       "ROAVIK_INGEST_KEY_FILE: open /nonexistent/roavik.key: No such file or directory"},
      {"certificate without key",
       {"ROAVIK_INGEST_TLS_CERT=/nonexistent/cert.pem"},
       "ROAVIK_INGEST_TLS_CERT and ROAVIK_INGEST_TLS_KEY go together; set both"},
      {"view token too short",
       {"ROAVIK_VIEW_TOKEN=0123456789abcdef0123,short-" + shortHex.substr(0, 4)},
       "ROAVIK_VIEW_TOKEN: token 2: shorter than 16 characters"},
      {"trusted proxy not an address",
       {"ROAVIK_VIEW_TOKEN=0123456789abcdef0123", "ROAVIK_TRUSTED_PROXY=proxy.example"},
       "ROAVIK_TRUSTED_PROXY: proxy.example: not an IP address"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    childOptions o;
    // Port 0 lets the system pick free ports, so a run cannot collide with a hub already
    // listening.
    o.args = {ROAVIK_HUB, "-ingest", "127.0.0.1:0", "-http", "127.0.0.1:0", "-addresses", ""};
    o.env = cleanEnv(r.env);
    auto p = childProcess::start(o);
    ASSERT_TRUE(p);
    // A setting that does not read is refused as a bad option is.
    EXPECT_EQ(p->waitExit(30s), 2);
    // All of stderr is compared with one line, so an extra message fails the row too.
    const std::string err = p->stderrText();
    EXPECT_TRUE(like(err, "####/##/## ##:##:## " + r.line + "\n")) << err;
    EXPECT_EQ(err.find(secretHex), std::string::npos);
    // Rejected values count as secrets as well: neither the short key nor the valid first token
    // may be echoed.
    EXPECT_EQ(err.find(shortHex), std::string::npos);
    EXPECT_EQ(err.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(p->stdoutText(), "");
  }
  std::remove(keyFile.c_str());
}

fd connectFrom(const char* source, std::uint16_t port) {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fd();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return fd();
  return s;
}

TEST(HubIngestAuthTest, OnePeerHoldsAtMostFourSlots) {
  hub h = startHub({}, {"ROAVIK_INGEST_KEY=" + keyText});
  ASSERT_TRUE(h.proc);
  std::vector<fd> idle;
  // Each connect succeeds, even past the cap, because the kernel completes the TCP handshake
  // before the hub accepts. The cap only shows in which sockets are closed afterwards.
  for (int i = 0; i < 32; ++i) {
    idle.push_back(connectFrom("127.0.0.2", h.ingest));
    ASSERT_TRUE(idle.back());
  }
  // The turned-away ones are closed at the accept; the four held ones stay until the hub cuts
  // them for sending nothing for 2 s, so they are counted well before that.
  std::this_thread::sleep_for(300ms);
  int open = 0;
  // A zero wait only asks whether the socket is closed already, so the loop adds no delay that
  // could let the held ones time out.
  for (const fd& s : idle) open += waitForClose(s.get(), 0ms) ? 0 : 1;
  EXPECT_EQ(open, 4);
  // Batches from another address keep landing while that peer holds its share.
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t ts = nowMillis();
    fd s = connectFrom("127.0.0.1", h.ingest);
    ASSERT_TRUE(s);
    sendAll(s.get(), authed({point(44, -69, ts)}, key()));
    ::shutdown(s.get(), SHUT_WR);
    // The sending side alone was shut down, so the hub's close can still be observed. Waiting for
    // it leaves this peer with one connection at a time, well under its own cap of four.
    EXPECT_TRUE(waitForClose(s.get(), 5s));
    EXPECT_TRUE(shows(h, marker(ts), 5s)) << i;
  }
  // Once the held ones are cut, that peer may connect again.
  ASSERT_TRUE(waitForCount(h, ": i/o timeout\n", 4, 30s)) << h.proc->stderrText();
  // Connecting proves little, since a turned-away peer connects too; the batch that lands below
  // shows that a slot was given back.
  fd again = connectFrom("127.0.0.2", h.ingest);
  ASSERT_TRUE(again);
  const std::uint64_t ts = nowMillis();
  sendAll(again.get(), authed({point(44.5, -69, ts)}, key()));
  ::shutdown(again.get(), SHUT_WR);
  EXPECT_TRUE(shows(h, marker(ts)));
}

TEST(HubTLSTest, ThousandSendsAllApplied) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  std::vector<std::string> env = tlsEnv(ca);
  env.push_back("ROAVIK_INGEST_KEY=" + keyText);
  hub h = startHub({}, env);
  ASSERT_TRUE(h.proc);
  tlsSendOptions o;
  o.caFile = ca.path("ca.pem");
  std::uint64_t last = 0;
  // Starts 2000 seconds back and rises by 1 ms a round, so all thousand markers differ and stay in
  // the past.
  std::uint64_t ts = nowMillis() - 2000000;
  for (int i = 0; i < 1000; ++i) {
    ts += 1;
    // The previous send time goes in with the clock, since two rounds can read the same
    // millisecond.
    last = NextSendMillis(last, nowMillis());
    const tlsSendResult r = tlsSend(h.ingest, authed({point(45, -68, ts)}, key(), last), o);
    ASSERT_TRUE(r.sent) << r.error;
    // Each batch is applied before the next is sent: none may be lost to the close.
    ASSERT_TRUE(shows(h, marker(ts))) << i << "\n" << h.proc->stderrText();
  }
  EXPECT_EQ(logged(h, "decode "), 0u) << h.proc->stderrText();
}

TEST(HubTLSTest, OnlyTLS13AndNoTickets) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  hub h = startHub({}, tlsEnv(ca));
  ASSERT_TRUE(h.proc);
  tlsSendOptions o;
  o.caFile = ca.path("ca.pem");
  o.lookForTickets = true;
  const std::uint64_t ts = nowMillis();
  tlsSendResult r = tlsSend(h.ingest, batchFrame({point(46, -67, ts)}), o);
  EXPECT_TRUE(r.sent) << r.error;
  EXPECT_EQ(r.tickets, 0);
  EXPECT_TRUE(shows(h, marker(ts)));

  // Only the version limit changes; the CA is still the right one, so the failed handshake is not
  // a matter of trust.
  o.tls12Only = true;
  r = tlsSend(h.ingest, batchFrame({point(46, -67, ts + 1)}), o);
  EXPECT_FALSE(r.handshake);
  EXPECT_TRUE(waitForCount(h, "tls handshake: ", 1, 15s)) << h.proc->stderrText();
}

TEST(HubTLSTest, PlainSenderOnTheTLSPortIsRefusedAtOnce) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  hub h = startHub({}, tlsEnv(ca));
  ASSERT_TRUE(h.proc);
  // More plain senders than slots: each is cut at once, so every slot comes back.
  const auto start = clock::now();
  for (int i = 0; i < 40; ++i) {
    // Success here means only that the bytes were written. The refusals are counted from the hub's
    // log below, one for each sender.
    ASSERT_TRUE(sendBatch(h.ingest, {point(47, -66, nowMillis())}));
  }
  EXPECT_LT(clock::now() - start, 10s);
  EXPECT_TRUE(waitForCount(h, "tls handshake: ", 40, 15s)) << h.proc->stderrText();
  EXPECT_EQ(locationBody(h.http), "null\n");
  const std::uint64_t ts = nowMillis();
  // A proper TLS sender must still get through after forty refusals.
  EXPECT_TRUE(send(h, batchFrame({point(47.5, -66, ts)}), &ca));
  EXPECT_TRUE(shows(h, marker(ts)));
}

TEST(HubTLSTest, TLSSenderOnAPlainPortIsCutWithinTheDeadline) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  tlsSendOptions o;
  o.caFile = ca.path("ca.pem");
  const auto start = clock::now();
  const tlsSendResult r = tlsSend(h.ingest, batchFrame({point(48, -65, nowMillis())}), o);
  // The plain hub takes the client's hello for the start of a batch and never answers it as TLS,
  // so the handshake cannot complete.
  EXPECT_FALSE(r.handshake);
  EXPECT_LE(clock::now() - start, 11s);
  // Only the prefix is matched, as the test does not fix the reason given for the unreadable
  // bytes.
  EXPECT_TRUE(waitForCount(h, "decode batch: ", 1, 15s));
  const std::uint64_t ts = nowMillis();
  EXPECT_TRUE(sendBatch(h.ingest, {point(48.5, -65, ts)}));
  EXPECT_TRUE(shows(h, marker(ts)));
}

}  // namespace
}  // namespace roavik::testing
