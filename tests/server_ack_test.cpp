// roavik-hub's answer to a sender that asks, run for real on loopback: every status through the
// real hub (without keys, with keys, with TLS), tags checked by an HMAC computed here, no byte
// for a sender that does not ask, stored history failing under another connection's write lock,
// a record replayed across a restart, and eight hostile addresses holding slots while the car
// still delivers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "datapoint/ack.hpp"
#include "datapoint/ingest_auth.hpp"
#include "tests/server_hub.hpp"
#include "tests/tools/tls_tools.hpp"

namespace roavik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts a hub process, sends it frames on fresh connections and compares the decoded
// answers with what it expects. A request is built once and kept together with the tag of its
// authentication record, because the answer's tag covers that tag and can only be recomputed with
// it. Points are told apart by timestamp: tests that send several batches raise ts as they go,
// then look for that number in the location document to see that a batch was applied.
const std::string secretHex = "5cab4af3d5c6fed75045c5726d138638a1dd4cbdf44ffbfc";
const std::string keyText = "car-7:" + secretHex;

// A text that does not parse gives an empty key instead of an error, so the caller gets no direct
// sign of the mistake.
IngestKey key(const std::string& text = keyText) {
  Result<IngestKey> k = ParseIngestKey(text);
  return k ? *k : IngestKey{};
}

std::string payloadOf(const std::vector<DataPoint>& points) {
  Result<std::string> p = ZipBatch(points);
  return p ? *p : std::string();
}

// The ask is an ordinary batch frame around AckRequest. It has to be the last thing in a request,
// since exchange recognises an asking sender by this suffix.
const std::string askFrame = EncodeBatchFrame(AckRequest);

// What one connection sends and what came back.
struct exchangeResult {
  bool closed = false;  // the hub closed the connection
  std::string reply;
};

// A sender that asks reads the answer before it ends its stream; one that does not ends it at
// once, as the old collector does.
exchangeResult exchange(std::uint16_t port, std::string_view bytes, const testCA* ca,
                        const char* source = "127.0.0.1") {
  // A failed bind or connect returns this untouched: closed is false and reply is empty, which
  // expectAnswer reports as a missing answer.
  exchangeResult r;
  if (ca != nullptr) {
    tlsSendOptions o;
    o.caFile = ca->path("ca.pem");
    o.readReply = true;
    // Derived from the bytes themselves: a request ending in askFrame gives false, so the reply is
    // read first, and one without it gives true.
    o.closeFirst = !bytes.ends_with(askFrame);
    const tlsSendResult t = tlsSend(port, bytes, o);
    // Over TLS, closed takes the sent result of tlsSend, so a caller's check of closed tests that
    // result and not an end of stream seen by readToEnd.
    r.closed = t.sent;
    r.reply = t.reply;
    return r;
  }
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Binding before connecting sets the address the hub sees as its peer. The port in local stays
  // 0, so the kernel picks a free one and many connections can share a source address.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return r;
  }
  // The shutdown that follows ends only the sending direction. The socket can still receive, so an
  // answer written after the hub has seen the end of the stream is read below.
  sendAll(s.get(), bytes);
  ::shutdown(s.get(), SHUT_WR);
  r.reply = readToEnd(s.get(), 30s, &r.closed);
  return r;
}

// The answer's payload out of its frame; "" when there is none.
std::string answerPayload(const std::string& reply) {
  FrameDecoder d(MaxAckFrameBytes);
  // A reply that is empty, cut short or rejected by the decoder does not reach done and gives "",
  // so callers need only one check for a missing answer.
  if (d.feed(reply) != FrameDecoder::State::done) return {};
  return d.takePayload();
}

// The tag a hub holding k must put on payload, computed here from the layout alone.
std::string expectedTag(const IngestKey& k, std::string_view requestTag, std::string_view payload) {
  // The signed message is this 13-character label, a zero byte, the request record's tag, then the
  // answer without its own tag. The zero byte is pushed separately because building a string from
  // a literal stops before the terminator. Including the request's tag ties an answer to one
  // request, so the same counts and status sent for another batch would carry a different tag.
  std::string msg("roavik ack v1");
  msg.push_back('\0');
  msg.append(requestTag);
  // The last 32 bytes are the tag being checked, the length of a SHA-256 HMAC, and cannot be part
  // of their own input.
  msg.append(payload.substr(0, payload.size() - 32));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.secret.data(), static_cast<int>(k.secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The cast keeps a byte of 0x80
// or more from being sign-extended over the higher bits. The caller must make sure that at + 4
// lies within b.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The closing comma ends the number, so a search for 1700 does not match a document holding 17001.
std::string marker(std::uint64_t ts) { return "\"Timestamp\":" + std::to_string(ts) + ","; }

bool shows(const hub& h, const std::string& what, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The lookup comes before the clock check, so there is at least one try even with a zero
    // timeout. A failed request yields an empty body and is simply tried again.
    if (locationBody(h.http).find(what) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A request as a sender makes it: the batch's frame, the record's when keyed, the ask if asked.
struct request {
  std::string bytes;
  std::string recordTag;  // "" without a record
};

// The default send time is taken anew at each call. Passing another one gives a correctly signed
// record with a shifted time, which is how the stale cases are made.
request makeRequest(const std::string& payload, const IngestKey* k, bool ask,
                    std::uint64_t sendMillis = nowMillis()) {
  request r;
  r.bytes = EncodeBatchFrame(payload);
  if (k != nullptr) {
    const std::string record = MakeAuthRecord(*k, sendMillis, payload);
    r.bytes += EncodeBatchFrame(record);
    // The record ends in its 32-byte tag, kept here for expectedTag.
    r.recordTag = record.substr(record.size() - 32);
  }
  if (ask) r.bytes += askFrame;
  return r;
}

struct want {
  AckStatus status;
  std::uint32_t accepted, refused;
  std::string reason;
  bool tagged;
};

// Checks the reply against w, and its tag against the one computed here.
void expectAnswer(const exchangeResult& got, const want& w, const request& req) {
  EXPECT_TRUE(got.closed);
  const std::string payload = answerPayload(got.reply);
  // An ASSERT in a helper returns from the helper only; the calling test records the failure and
  // goes on with its next row.
  ASSERT_FALSE(payload.empty()) << "reply of " << got.reply.size() << " bytes";
  Result<Ack> a = DecodeAck(payload);
  ASSERT_TRUE(a) << a.error().what();
  EXPECT_EQ(static_cast<int>(a->status), static_cast<int>(w.status));
  EXPECT_EQ(a->reason, w.reason);
  EXPECT_EQ(a->accepted, w.accepted);
  EXPECT_EQ(a->refused, w.refused);
  // Read from the bytes too: status at 4, counts at 13 and 17.
  EXPECT_EQ(be32(payload, 13), w.accepted);
  EXPECT_EQ(be32(payload, 17), w.refused);
  // Both times are made signed before subtracting, because a hub time one millisecond behind would
  // otherwise wrap to a huge value. The limit of 60000 allows a minute either way.
  const std::int64_t skew =
      static_cast<std::int64_t>(a->hubMillis) - static_cast<std::int64_t>(nowMillis());
  EXPECT_LT(std::abs(skew), 60000);
  EXPECT_EQ(a->tagged, w.tagged);
  if (w.tagged) {
    // The tag is recomputed with the default key, so a tagged answer can be expected only for
    // requests signed with that key.
    EXPECT_EQ(payload.substr(payload.size() - 32), expectedTag(key(), req.recordTag, payload));
  }
}

std::vector<std::string> tlsEnv(const testCA& ca) {
  return {"ROAVIK_INGEST_TLS_CERT=" + ca.path("localhost.pem"),
          "ROAVIK_INGEST_TLS_KEY=" + ca.path("localhost.key")};
}

TEST(HubAckTest, EveryStatusThroughTheRealHub) {
  testCA ca;
  ASSERT_TRUE(ca.ok());
  struct config {
    const char* name;
    bool keys;
    bool tls;
  };
  const IngestKey k = key();
  // wrong has the hub's key id with another secret, and unknown has the hub's secret under another
  // id, so each fails on one part alone.
  const IngestKey wrong = key("car-7:" + std::string(48, '0'));
  const IngestKey unknown = key("car-9:" + secretHex);
  for (const config& c : {config{"no keys", false, false}, config{"keys", true, false},
                          config{"keys, TLS", true, true}, config{"TLS", false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    if (c.keys) env.push_back("ROAVIK_INGEST_KEY=" + keyText);
    if (c.tls) {
      for (auto& e : tlsEnv(ca)) env.push_back(e);
    }
    env.push_back("ROAVIK_METRICS=1");
    // Starting ten minutes back leaves room to raise ts by seconds while the points meant to be
    // accepted stay in the past.
    std::uint64_t ts = nowMillis() - 600000;
    hub h = startHub({}, env);
    ASSERT_TRUE(h.proc);
    const testCA* tls = c.tls ? &ca : nullptr;
    if (c.tls) {
      SCOPED_TRACE("a plain sender on the TLS port counts as a failed handshake");
      EXPECT_EQ(exchange(h.ingest, batchFrame({point(40.5, -73.5, ts)}), nullptr).reply, "");
      EXPECT_TRUE(waitForCount(h, "tls handshake: ", 1, 15s));
      auto m = httpRequest(h.http, "GET", "/metrics");
      ASSERT_TRUE(m);
      EXPECT_TRUE(anyLineLike(m->body, "roavik_ingest_refused_total{reason=\"tls\"} 1")) << m->body;
    }
    const IngestKey* mine = c.keys ? &k : nullptr;

    {
      SCOPED_TRACE("no ask: not a byte back, the batch applied");
      // Raised first, so the marker cannot match the point the plain sender offered to the TLS
      // port.
      ts += 1000;
      const request r = makeRequest(payloadOf({point(40.5, -73.5, ts)}), mine, false);
      const exchangeResult got = exchange(h.ingest, r.bytes, tls);
      EXPECT_TRUE(got.closed);
      EXPECT_EQ(got.reply, "");
      EXPECT_TRUE(shows(h, marker(ts))) << h.proc->stderrText();
    }
    const std::string badZip = "PK\x03\x04 cut short";
    // Unpacking the same bytes here supplies the error text that the hub's refusal is expected to
    // repeat.
    Result<std::vector<DataPoint>> unzipped = UnzipBatch(badZip);
    ASSERT_FALSE(unzipped);
    struct row {
      const char* name;
      std::vector<DataPoint> points;
      want w;
      std::string payload;  // when set, sent instead of the points' batch
    };
    ts += 1000;
    // Built again for each hub, because one point lies two minutes ahead of the present. In that
    // row three points give counts of 1 and 1: the first is accepted, latitude -91 is refused, and
    // the future point is in neither count, which is what the status later reports. The keys
    // setting doubles as the expected tagged flag, so one table serves all four configurations.
    const std::vector<row> rows = {
        {"stored", {point(40.5, -73.5, ts)}, {AckStatus::stored, 1, 0, "", c.keys}, ""},
        {"a bad coordinate beside a good point",
         {point(91, -73.5, ts + 1000), point(40.5, -73.5, ts + 2000)},
         {AckStatus::stored, 1, 1, "", c.keys},
         ""},
        {"an old point is stored too",
         {point(40.5, -73.5, ts - 500000)},
         {AckStatus::stored, 1, 0, "", c.keys},
         ""},
        {"a point two minutes ahead",
         {point(40.5, -73.5, ts + 3000), point(40.5, -73.5, nowMillis() + 120000),
          point(-91, 0, ts + 4000)},
         {AckStatus::later, 1, 1, "points in the future", c.keys},
         ""},
        {"payload no ZIP", {}, {AckStatus::refused, 0, 0, unzipped.error().what(), c.keys}, badZip},
    };
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const request req =
          makeRequest(r.payload.empty() ? payloadOf(r.points) : r.payload, mine, true);
      expectAnswer(exchange(h.ingest, req.bytes, tls), r.w, req);
    }
    // The good point of the batch answered with later was applied all the same.
    EXPECT_TRUE(shows(h, marker(ts + 3000)));
    // The hub says so too, with the gap it measured.
    EXPECT_TRUE(anyLineLike(h.proc->stderrText(),
                            "####/##/## ##:##:## points refused as in the future: 1, up to ###.# s "
                            "ahead of the hub's clock"))
        << h.proc->stderrText();

    if (c.keys) {
      const std::string payload = payloadOf({point(41, -72, ts + 5000)});
      // This must be stored before the table below runs, since its last row sends the same bytes
      // again and expects a replay.
      const request accepted = makeRequest(payload, &k, true);
      expectAnswer(exchange(h.ingest, accepted.bytes, tls), {AckStatus::stored, 1, 0, "", true},
                   accepted);
      struct keyedRow {
        const char* name;
        request req;
        want w;
      };
      // With no record, the ask is the second frame, where a keyed hub looks for the record. The
      // empty recordTag is never used, as the answer is expected untagged.
      const request asksWithoutRecord{EncodeBatchFrame(payload) + askFrame, ""};
      // Credential failures are answered without a tag. The stale rows, 360000 ms off in each
      // direction, and the replay are signed with the right key, so their answers carry one.
      const std::vector<keyedRow> keyed = {
          {"the ask where the record should be",
           asksWithoutRecord,
           {AckStatus::credentials, 0, 0, "missing authentication record", false}},
          {"wrong key",
           makeRequest(payload, &wrong, true),
           {AckStatus::credentials, 0, 0, "bad tag", false}},
          {"unknown key id",
           makeRequest(payload, &unknown, true),
           {AckStatus::credentials, 0, 0, "unknown key id", false}},
          {"six minutes behind",
           makeRequest(payload, &k, true, nowMillis() - 6 * 60000),
           {AckStatus::stale, 0, 0, "stale send time", true}},
          {"six minutes ahead",
           makeRequest(payload, &k, true, nowMillis() + 6 * 60000),
           {AckStatus::stale, 0, 0, "stale send time", true}},
          {"replayed", accepted, {AckStatus::later, 0, 0, "replayed batch", true}},
      };
      for (const keyedRow& r : keyed) {
        SCOPED_TRACE(r.name);
        expectAnswer(exchange(h.ingest, r.req.bytes, tls), r.w, r.req);
      }
    } else {
      SCOPED_TRACE("a keyed sender's record is skipped, the ask honoured untagged");
      const request req = makeRequest(payloadOf({point(41, -72, ts + 5000)}), &k, true);
      expectAnswer(exchange(h.ingest, req.bytes, tls), {AckStatus::stored, 1, 0, "", false}, req);
    }
    // The earlier accepted points all have latitude 40.5, so 41 can come only from the batch sent
    // in whichever branch ran.
    EXPECT_TRUE(shows(h, "\"Lat\":41,")) << h.proc->stderrText();
    h.proc->stop();
  }
}

TEST(HubAckTest, ASenderThatHoldsTheStreamOpenDoesNotHoldThePositionBack) {
  hub h = startHub();
  ASSERT_TRUE(h.proc);
  const std::uint64_t ts = nowMillis() - 1000;
  fd s = connectTCP("127.0.0.1", h.ingest);
  ASSERT_TRUE(s);
  // No ask and no half-close follow, so the hub cannot tell from the stream whether more is
  // coming.
  sendAll(s.get(), batchFrame({point(39.5, -74.5, ts)}));
  EXPECT_TRUE(shows(h, marker(ts), 30s));
  // Still open: the hub waits for a possible ask only after the batch is applied.
  EXPECT_FALSE(waitForClose(s.get(), 0ms));
  bool closed = false;
  // This side never ends its stream, so the close seen here is the hub's own doing, with nothing
  // sent before it.
  EXPECT_EQ(readToEnd(s.get(), 30s, &closed), "");
  EXPECT_TRUE(closed);
  h.proc->stop();
}

// A database connection of the test's own, holding the write lock while it lives.
class writeLock {
 public:
  explicit writeLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    // Lets the next statement wait up to 10 seconds for a write already in progress instead of
    // failing at once.
    sqlite3_busy_timeout(db_, 10000);
    // IMMEDIATE takes the write lock now; a plain BEGIN would take it only at the first write, and
    // this connection never writes.
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~writeLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // A copy would roll back and close the same connection a second time.
  writeLock(const writeLock&) = delete;
  writeLock& operator=(const writeLock&) = delete;
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

class HubAckHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/roavik-ack-hub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = (dir / "history.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every start within a test uses the same database file, which lets a second hub find what the
  // first one stored.
  hub start() {
    return startHub(
        {}, {"ROAVIK_HISTORY=" + db, "ROAVIK_INGEST_KEY=" + keyText, "ROAVIK_METRICS=1", "TZ=UTC"});
  }

  fs::path dir;
  std::string db;
};

// Sends until the answer's reason is one of those wanted, or 30 s pass; gives the last reason.
std::string askUntil(const hub& h, std::uint64_t& ts, const std::vector<std::string>& reasons,
                     AckStatus* status = nullptr) {
  const IngestKey k = key();
  std::string last = "(no answer)";
  // The pauses of 200 ms add up to 30 seconds over 150 rounds; the time spent in the exchanges
  // comes on top.
  for (int i = 0; i < 150; ++i) {
    // A new timestamp makes each round a new batch and not a replay. As ts is a reference, the
    // caller can afterwards look for the last point sent.
    ts += 1000;
    const request req = makeRequest(payloadOf({point(42, -71, ts)}), &k, true);
    const std::string payload = answerPayload(exchange(h.ingest, req.bytes, nullptr).reply);
    if (Result<Ack> a = DecodeAck(payload)) {
      last = a->reason;
      // Set for every decoded answer, so after a timeout it belongs to the last reason seen and
      // not to a wanted one.
      if (status != nullptr) *status = a->status;
      for (const std::string& r : reasons) {
        if (r == last) return last;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

double queueDepth(const hub& h) {
  auto m = httpRequest(h.http, "GET", "/metrics");
  if (!m) return -1;
  // The line break pins the match to the start of a line and the space ends the name, so neither
  // comment lines nor longer metric names match. A missing metric gives -1, as a failed request
  // does, which the filling loop treats as not yet full.
  const std::string name = "\nroavik_history_queue_depth ";
  const std::size_t at = m->body.find(name);
  return at == std::string::npos ? -1 : std::atof(m->body.c_str() + at + name.size());
}

TEST_F(HubAckHistoryTest, StoredMeansCommittedAndAFailingStoreSaysSo) {
  hub h = start();
  ASSERT_TRUE(h.proc);
  std::uint64_t ts = nowMillis() - 600000;
  AckStatus status{};
  EXPECT_EQ(askUntil(h, ts, {""}, &status), "");
  EXPECT_EQ(static_cast<int>(status), 0);
  {
    // The lock lasts until the end of this block, and everything inside depends on the hub being
    // unable to commit.
    writeLock lock(db);
    ASSERT_TRUE(lock.ok());
    // The store names the failure once its write has failed; until then the wait runs out.
    EXPECT_EQ(askUntil(h, ts, {"history: database is locked"}, &status),
              "history: database is locked")
        << h.proc->stderrText();
    EXPECT_EQ(static_cast<int>(status), 4);
    auto health = httpRequest(h.http, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, "history: database is locked");
    // The live position keeps moving while history fails.
    EXPECT_TRUE(shows(h, marker(ts)));
    auto m = httpRequest(h.http, "GET", "/metrics");
    ASSERT_TRUE(m);
    EXPECT_TRUE(anyLineLike(m->body, "roavik_history_failing 1")) << m->body;
    EXPECT_FALSE(anyLineLike(m->body, "roavik_history_failed_writes_total 0")) << m->body;
    // Senders that do not ask fill the queue (each waits only once it is full); then an asking
    // one is told at once.
    for (int i = 0; i < 400 && queueDepth(h) < 240; ++i) {
      ts += 1000;
      const IngestKey k = key();
      ASSERT_TRUE(sendRaw(h.ingest, makeRequest(payloadOf({point(42, -71, ts)}), &k, false).bytes));
    }
    EXPECT_EQ(askUntil(h, ts, {"history: queue full"}, &status), "history: queue full");
    EXPECT_EQ(static_cast<int>(status), 4);
  }
  // The lock is gone, but the queue still has to drain, so this asks repeatedly until a batch is
  // stored.
  EXPECT_EQ(askUntil(h, ts, {""}, &status), "");
  EXPECT_EQ(static_cast<int>(status), 0);
  auto health = httpRequest(h.http, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  auto m = httpRequest(h.http, "GET", "/metrics");
  ASSERT_TRUE(m);
  // Each # matches exactly one digit: the queue must be down to 9 or fewer, and the last commit
  // less than 10 seconds old.
  EXPECT_TRUE(anyLineLike(m->body, "roavik_history_queue_depth #")) << m->body;
  EXPECT_TRUE(anyLineLike(m->body, "roavik_history_last_commit_age_seconds #.###")) << m->body;
  h.proc->stop();
}

TEST_F(HubAckHistoryTest, ARecordAcceptedBeforeARestartIsRefusedAfterIt) {
  hub h = start();
  ASSERT_TRUE(h.proc);
  const IngestKey k = key();
  const std::uint64_t ts = nowMillis() - 1000;
  const request req = makeRequest(payloadOf({point(43, -70, ts)}), &k, true);
  expectAnswer(exchange(h.ingest, req.bytes, nullptr), {AckStatus::stored, 1, 0, "", true}, req);
  // Status 0 means synced: even SIGKILL keeps the batch and its tag.
  h.proc->stop();
  hub again = start();
  ASSERT_TRUE(again.proc);
  // Nothing has been sent to the new process yet, so the position can come only from the stored
  // history.
  EXPECT_TRUE(shows(again, marker(ts))) << again.proc->stderrText();
  // The same bytes as before the restart. The new process has seen no batch of its own, so
  // recognising the replay relies on what was kept on disk.
  expectAnswer(exchange(again.ingest, req.bytes, nullptr),
               {AckStatus::later, 0, 0, "replayed batch", true}, req);
  again.proc->stop();
}

TEST(HubAckSlotsTest, EightHostileAddressesDoNotLockTheCarOut) {
  hub h = startHub({}, {"ROAVIK_INGEST_KEY=" + keyText, "ROAVIK_METRICS=1"});
  ASSERT_TRUE(h.proc);
  const IngestKey k = key();
  std::uint64_t ts = nowMillis() - 600000;
  // The car has delivered before the siege begins.
  ts += 1000;
  const request first = makeRequest(payloadOf({point(44, -69, ts)}), &k, true);
  expectAnswer(exchange(h.ingest, first.bytes, nullptr), {AckStatus::stored, 1, 0, "", true},
               first);

  std::atomic<bool> done{false};
  std::vector<std::thread> hostile;
  for (int a = 2; a <= 9; ++a) {
    // The address number and port are copied, since a changes with the loop. The flag is shared by
    // reference, so the threads must be joined before it goes out of scope.
    hostile.emplace_back([&done, a, port = h.ingest] {
      const std::string source = "127.0.0." + std::to_string(a);
      std::vector<fd> held;
      while (!done) {
        // Keep six connections per address open, sending nothing; reopen what the hub cut.
        std::erase_if(held, [](const fd& s) { return waitForClose(s.get(), 0ms); });
        while (held.size() < 6 && !done) {
          fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          sockaddr_in local{};
          local.sin_family = AF_INET;
          ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
          sockaddr_in remote{};
          remote.sin_family = AF_INET;
          remote.sin_port = htons(port);
          ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
          if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
              ::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            // Leaves only the filling loop; the socket closes with s, and the thread tries again
            // after its pause.
            break;
          }
          held.push_back(std::move(s));
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  int stored = 0;
  std::uint64_t lastStored = 0;
  const int sent = 20;
  for (int i = 0; i < sent; ++i) {
    ts += 1000;
    const request req = makeRequest(payloadOf({point(44, -69, ts)}), &k, true);
    Result<Ack> a = DecodeAck(answerPayload(exchange(h.ingest, req.bytes, nullptr).reply));
    if (a && a->status == AckStatus::stored) {
      ++stored;
      lastStored = ts;
    }
    std::this_thread::sleep_for(300ms);
  }
  // Fetched while the siege is still on but asserted only after the join: a fatal assertion here
  // would return with running threads, and destroying a joinable thread ends the program.
  auto m = httpRequest(h.http, "GET", "/metrics");
  done = true;
  for (std::thread& t : hostile) t.join();
  EXPECT_EQ(stored, sent);
  // The hub's own reading agrees: the last stored point is the one held.
  EXPECT_TRUE(shows(h, marker(lastStored)));
  ASSERT_TRUE(m && m->status == 200);
  // Each of these counters must have left zero, which shows that the siege really ran into the
  // hub's limits while the car was delivering.
  for (const char* reason : {"per_peer_cap", "slots_full", "idle"}) {
    SCOPED_TRACE(reason);
    EXPECT_FALSE(anyLineLike(
        m->body, std::string("roavik_ingest_refused_total{reason=\"") + reason + "\"} 0"))
        << m->body;
  }
  h.proc->stop();
}

}  // namespace
}  // namespace roavik::testing
