/*
 * Checks the spool and its link to the live path against real files in a temporary directory.
 * Several tests append batches, mark some as sent, then open the same directory or a copy of it
 * and compare bit for bit what the backlog gives back. Others write segment files by hand, to load
 * damaged, foreign or oversized ones. The link tests turn the console to a file and compare its
 * whole text. Many numbers follow from the record size: 8 bytes of header and 65 per point, after
 * 8 bytes at the start of a segment.
 */
#include "client/main/spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "client/main/console.hpp"
#include "client/main/spool_link.hpp"

namespace roavik {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and removes it afterwards. Some tests open dir itself as the
// spool; those that keep a console file or copies of segments open a directory below it, so
// nothing foreign lies among the spool's files.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/roavik-spool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A failed open is recorded as a test failure and gives null without ending the test, so a
  // caller that must not go on checks the pointer. Within the fixture this name hides the POSIX
  // call, which the tests therefore write as ::open.
  std::unique_ptr<spool> open(const fs::path& where, std::uint64_t maxBytes = 64 << 20,
                              spool::loadReport* report = nullptr) {
    Result<std::unique_ptr<spool>> s = spool::open(where.string(), maxBytes, report);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().what());
    return s ? std::move(*s) : nullptr;
  }

  // Lists every file in the directory, sent files included. Directory iteration has no fixed
  // order, hence the sort; segment names are zero-padded numbers, so the sorted list also runs
  // from the oldest segment to the newest.
  std::vector<fs::path> segments(const fs::path& where) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(where)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

// Negative zero and NaN are values that == cannot judge: -0.0 equals 0.0, and NaN equals nothing.
// Only a comparison of bits shows whether they came back unchanged. The NaN also makes the point
// impossible to encode as JSON, so tests that send through the link overwrite AltErr.
DataPoint pt(double lat, std::uint64_t ts, std::optional<double> speed = 2.5) {
  DataPoint p;
  p.Lat = lat;
  p.Long = -lat;
  p.Timestamp = ts;
  p.Speed = speed;
  p.LatErr = 3;
  p.LongErr = 4;
  p.Alt = -0.0;
  p.AltErr = std::nan("");
  return p;
}

// Each point differs from the one before in latitude and by one millisecond, so a lost or swapped
// point shows up; lat0 tells the batches of a test apart.
std::vector<DataPoint> batchOf(int n, double lat0, std::uint64_t ts0 = 1766300000000) {
  std::vector<DataPoint> b;
  for (int i = 0; i < n; ++i) b.push_back(pt(lat0 + i * 1e-5, ts0 + static_cast<unsigned>(i)));
  return b;
}

// The ASSERT leaves only this helper, not the calling test, which goes on after a size mismatch.
void expectSame(const std::vector<DataPoint>& got, const std::vector<DataPoint>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(sameBits(got[i], want[i]));
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SpoolCRCTest, Castagnoli) {
  // This is the published check value of CRC-32C for these nine digits; the CRC-32 of zip files
  // gives 0xCBF43926 instead, so a mixed-up polynomial fails here. No bytes at all give 0, which
  // matters for files full of zeros: eight of them read as an empty record with a matching CRC.
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
}

// Zero can stand for a refusal because the smallest accepted text, "1", already gives 1048576
// bytes. The rows sit on both edges of the range, and the upper one gives 2^40 bytes, more than 32
// bits hold. A number followed by other characters is refused as a whole: "64M" must not be read
// as 64.
TEST(SpoolMaxTest, Values) {
  struct row {
    const char* text;
    std::uint64_t want;  // 0: refused
  };
  for (const row& r : std::vector<row>{{"", 64u << 20},
                                       {"1", 1u << 20},
                                       {"1048576", 1ull << 40},
                                       {"0", 0},
                                       {"1048577", 0},
                                       {"-1", 0},
                                       {"64M", 0},
                                       {"1e3", 0}}) {
    SCOPED_TRACE(r.text);
    Result<std::uint64_t> got = parseSpoolMaxMB(r.text);
    if (r.want == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), std::string("invalid ROAVIK_SPOOL_MAX_MB \"") + r.text +
                                        "\": want a whole number of megabytes from 1 to 1048576");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST_F(SpoolTest, RecordsSurviveReopenExactlyAndUntimedPointsAreStamped) {
  std::vector<DataPoint> a = batchOf(3, 10), b = {pt(20, 0, std::nullopt), pt(21, 5, -0.0)};
  // append stamps the caller's points in place, so the expected ones are copied before the call.
  const std::vector<DataPoint> wantA = a;
  {
    auto s = open(dir);
    ASSERT_TRUE(s->append(a, 1766300009999).has_value());
    ASSERT_TRUE(s->append(b, 1766300009999).has_value());
    EXPECT_EQ(b[0].Timestamp, 1766300009999u);  // stamped where it entered
    EXPECT_EQ(b[1].Timestamp, 5u);
    EXPECT_EQ(s->backlogPoints(), 0u);  // both handed to the live path
    ASSERT_TRUE(s->sync().has_value());
  }
  spool::loadReport report;
  auto s = open(dir, 64 << 20, &report);
  EXPECT_EQ(report.records, 2u);
  EXPECT_EQ(report.points, 5u);
  EXPECT_EQ(report.cutBytes, 0u);
  // Nobody holds a record after a restart, so the two that were with the live path now wait in the
  // backlog: 3 + 2 points.
  EXPECT_EQ(s->backlogPoints(), 5u);
  auto first = s->takeBacklog();
  ASSERT_TRUE(first.has_value() && first->has_value());
  expectSame((*first)->points, wantA);
  auto second = s->takeBacklog();
  ASSERT_TRUE(second.has_value() && second->has_value());
  expectSame((*second)->points, b);
  // An empty backlog is a success that holds no entry; an error is kept for a record that cannot
  // be read back.
  EXPECT_FALSE(s->takeBacklog()->has_value());
  // One not sent goes back in its place, ahead of newer ones.
  std::vector<DataPoint> c = batchOf(1, 30);
  auto idC = s->append(c, 1);
  ASSERT_TRUE(idC.has_value());
  s->backlog(*idC);
  // The second record is older than c, so it must come out first although it went back after c had
  // joined the backlog.
  s->returnToBacklog((*second)->id);
  EXPECT_EQ((*s->takeBacklog())->id, (*second)->id);
  EXPECT_EQ((*s->takeBacklog())->id, *idC);
}

TEST_F(SpoolTest, TornLastRecordIsCutAtEveryBytePosition) {
  const fs::path source = dir / "source";
  const std::vector<std::vector<DataPoint>> batches = {batchOf(2, 1), batchOf(3, 2), batchOf(2, 3)};
  {
    auto s = open(source);
    for (auto b : batches) ASSERT_TRUE(s->append(b, 1).has_value());
  }
  const std::vector<fs::path> files = segments(source);
  ASSERT_EQ(files.size(), 1u);
  const std::string whole = slurp(files[0]);
  // The last batch has 2 points, so its record is 8 + 2 * 65 = 138 bytes. The file is 8 + 138 +
  // 203 + 138 = 487 bytes long, and the last record starts at 349.
  const std::size_t lastRecord = whole.size() - (8 + 2 * 65);
  // The first cut, at 349, removes the record cleanly and leaves nothing to cut off at open. Each
  // later one leaves a longer stump, up to 137 bytes, which ends first inside the header and then
  // inside the body. The first two records must survive each time.
  for (std::size_t cut = lastRecord; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const fs::path where = dir / ("cut" + std::to_string(cut));
    fs::create_directories(where);
    std::ofstream(where / files[0].filename(), std::ios::binary) << whole.substr(0, cut);
    spool::loadReport report;
    auto s = open(where, 64 << 20, &report);
    ASSERT_TRUE(s);
    EXPECT_EQ(report.records, 2u);
    EXPECT_EQ(report.cutBytes, cut - lastRecord);
    // The tail has to go from the file itself, not just be passed over while loading.
    EXPECT_EQ(fs::file_size(where / files[0].filename()), lastRecord);
    for (std::size_t i = 0; i < 2; ++i) {
      auto e = s->takeBacklog();
      ASSERT_TRUE(e.has_value() && e->has_value());
      expectSame((*e)->points, batches[i]);
    }
    EXPECT_FALSE(s->takeBacklog()->has_value());
    s.reset();
    fs::remove_all(where);
  }
  // A flipped byte inside the last record fails its CRC: cut the same way.
  std::string damaged = whole;
  // The byte lies in the last field of the last point. Length and size still agree, so only the
  // CRC can show the damage, and all 138 bytes of the record count as cut.
  damaged[whole.size() - 3] ^= 0x10;
  std::ofstream(files[0], std::ios::binary) << damaged;
  spool::loadReport report;
  auto s = open(source, 64 << 20, &report);
  EXPECT_EQ(report.records, 2u);
  EXPECT_EQ(report.cutBytes, whole.size() - lastRecord);
}

TEST_F(SpoolTest, SegmentGoesOnlyWhenEveryRecordInItWasSent) {
  // 64 KiB segments: five batches of 200 points fill one.
  auto s = open(dir, 1 << 20);
  // A record of 200 points takes 8 + 200 * 65 = 13008 bytes. With the 8 bytes at the start, five
  // come to 65048 of the 65536 in a segment, and a sixth does not fit. Twelve records thus spread
  // over three segments as 5, 5 and 2.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    std::vector<DataPoint> b = batchOf(200, i);
    auto id = s->append(b, 1);
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  const std::vector<fs::path> before = segments(dir);
  ASSERT_GE(before.size(), 3u);
  // Records are marked out of order, with the oldest left for later: a spool that deleted a
  // segment on its newest or its oldest record alone would fail one of the listings below.
  for (std::size_t i = 1; i < 4; ++i) s->markSent(ids[i]);
  EXPECT_EQ(segments(dir), before);
  s->markSent(ids[0]);
  EXPECT_EQ(segments(dir), before);  // the fifth record of the first segment is still unsent
  s->markSent(ids[4]);
  const std::vector<fs::path> after = segments(dir);
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_FALSE(fs::exists(before[0]));
  for (std::size_t i = 5; i < ids.size(); ++i) s->markSent(ids[i]);
  s.reset();
  // All sent: nothing left to send after a restart.
  spool::loadReport report;
  auto again = open(dir, 1 << 20, &report);
  EXPECT_EQ(report.records, 0u);
}

TEST_F(SpoolTest, FullSpoolDropsTheOldestFirst) {
  auto s = open(dir, 256 << 10);
  // Passed to each append and not reset in between, so append has to add to it for the sums below
  // to hold. The 60 records need 60 * 13008 = 780480 bytes, about three times the 262144 allowed,
  // so drops must happen.
  std::uint64_t dropped = 0;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 60; ++i) {
    std::vector<DataPoint> b = batchOf(200, i);
    auto id = s->append(b, 1, &dropped);
    ASSERT_TRUE(id.has_value());
    s->backlog(*id);
    ids.push_back(*id);
    // The limit has to hold after each append, which means room is made before the new record is
    // written, not at some later sync.
    EXPECT_LE(s->bytes(), 256u << 10);
  }
  EXPECT_GT(dropped, 0u);
  // Records are dropped whole, so the count is a multiple of their 200 points.
  EXPECT_EQ(dropped % 200, 0u);
  EXPECT_EQ(dropped + s->backlogPoints(), 60u * 200);
  // What is left is the newest, in order.
  std::vector<std::uint64_t> left;
  while (auto e = s->takeBacklog()) {
    if (!e->has_value()) break;
    left.push_back((*e)->id);
  }
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), ids.back());
  EXPECT_EQ(left.size() * 200, 60u * 200 - dropped);
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));

  // The record would take 8 + 5000 * 65 = 325008 bytes, more than the whole spool may hold.
  // Dropping old segments could not make room for it, so append must refuse it.
  std::vector<DataPoint> huge = batchOf(5000, 0);
  auto refused = s->append(huge, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "spool: a batch of 5000 points does not fit in 262144 bytes");
}

TEST_F(SpoolTest, UnusableDirectoryFailsAtOpen) {
  std::ofstream(dir / "file") << "x";
  // A path that runs through a regular file cannot be created. The error must start with the path
  // asked for; what follows is the system's text, so only the start is compared.
  Result<std::unique_ptr<spool>> s = spool::open((dir / "file" / "spool").string(), 1 << 20);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what().rfind("spool: create " + (dir / "file" / "spool").string() + ": ", 0),
            0u)
      << s.error().what();
  // Root is not bound by permission bits, so this half would fail when run as root. The directory
  // can be read and entered but not written: what fails is the creation of the fresh segment, at
  // open and not at the first append.
  if (geteuid() != 0) {
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    Result<std::unique_ptr<spool>> ro = spool::open((dir / "ro").string(), 1 << 20);
    ASSERT_FALSE(ro.has_value());
    EXPECT_NE(ro.error().what().find("Permission denied"), std::string::npos) << ro.error().what();
    // Write permission comes back so that TearDown can remove the directory whatever is in it.
    fs::permissions(dir / "ro", fs::perms::owner_all);
  }
}

// The live path and the backlog meet in the link: what the queue refused waits in the spool,
// announced once per outage; what a send carried is marked sent; the backlog comes out oldest
// first, whole records up to the size asked for.
TEST_F(SpoolTest, LinkKeepsRefusedBatchesAndAnnouncesEachOutageOnce) {
  const fs::path out = dir / "console.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  console::setFd(fd);
  {
    auto s = open(dir / "spool");
    collector::SpoolLink link(*s);
    // Goes through the same two steps as a real hand-over: enter stores the batch, then handedOver
    // tells whether the queue took it. The id must not be 0, which would mean the batch was not
    // stored.
    auto hand = [&](int n, bool taken, double lat) {
      std::vector<DataPoint> b = batchOf(n, lat);
      // Points the hub can take: the link drops a NaN one on its way to the sender.
      for (DataPoint& p : b) p.AltErr = 1;
      const std::uint64_t id = link.enter(b, 1);
      EXPECT_NE(id, 0u);
      link.handedOver(id, taken);
      return id;
    };
    hand(5, true, 1);
    hand(5, false, 2);  // the queue is full: an outage begins
    hand(5, false, 3);  // the same outage: no second line
    hand(5, true, 4);   // room again
    hand(4, false, 5);  // a second outage
    // The refused batches alone count: 5 + 5 + 4. The two that the queue took, at latitudes 1 and
    // 4, are with the live path.
    EXPECT_EQ(s->backlogPoints(), 14u);

    // These are the batches at latitudes 1 and 4, in the order they were handed over. The refused
    // ones between them never entered the link's queue of live ids.
    std::vector<std::uint64_t> ids;
    link.takenBySender(ids);
    link.takenBySender(ids);
    EXPECT_EQ(ids.size(), 2u);
    link.sent(ids);
    EXPECT_TRUE(ids.empty());

    std::optional<std::vector<DataPoint>> backlog = link.takeBacklog(ids, 8);
    ASSERT_TRUE(backlog.has_value());
    EXPECT_EQ(backlog->size(), 10u);  // two whole records reach 8
    EXPECT_EQ((*backlog)[0].Lat, 2);
    EXPECT_EQ((*backlog)[5].Lat, 3);
    link.sent(ids);
    // Only 4 points are left, fewer than the 8 asked for; the link returns them rather than
    // waiting for more.
    backlog = link.takeBacklog(ids, 8);
    ASSERT_TRUE(backlog.has_value());
    EXPECT_EQ(backlog->size(), 4u);
    link.sent(ids);
    EXPECT_FALSE(link.takeBacklog(ids, 8).has_value());
    EXPECT_EQ(s->backlogPoints(), 0u);
  }
  // The console goes back to standard output before the file is closed, so that no later line is
  // written to a closed descriptor.
  console::setFd(1);
  ::close(fd);
  // The second line gives all 14 waiting points, not just the 4 refused last. No delivery line is
  // expected, since that one comes from link.sync, which this test does not call.
  EXPECT_EQ(slurp(out),
            "send queue full, keeping batches in the spool: 5 points wait\n"
            "send queue full, keeping batches in the spool: 14 points wait\n");
  // Everything was sent: a restart finds nothing to send.
  spool::loadReport report;
  auto again = open(dir / "spool", 64 << 20, &report);
  EXPECT_EQ(report.records, 0u);
}

// A segment as the collector before the sent files wrote it, built here byte by byte.
std::string oldRecord(const std::vector<DataPoint>& points, int flagOverride = -1) {
  // Each point takes 65 bytes: one flag byte, the timestamp and seven doubles, all least
  // significant byte first. A missing speed is written as 0 with flag 0, so the flag alone tells
  // it from a real speed of 0.
  std::string body;
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) body += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const DataPoint& p : points) {
    // The default of -1 writes the true flag; any other value is forced on every point, which
    // makes a record with a good CRC but an unknown flag.
    body += static_cast<char>(flagOverride >= 0 ? flagOverride : (p.Speed ? 1 : 0));
    u64(p.Timestamp);
    for (double d : {p.Speed.value_or(0), p.Lat, p.LatErr, p.Long, p.LongErr, p.Alt, p.AltErr})
      u64(std::bit_cast<std::uint64_t>(d));
  }
  std::string out;
  // The header is the body's length and then its CRC, 4 bytes each. The CRC covers the body only.
  for (std::uint32_t v : {static_cast<std::uint32_t>(body.size()), crc32c(body)})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out + body;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Takes records without marking them sent, and stops at a read error just as at an empty backlog;
// a caller sees an unreadable record as too few batches.
std::vector<std::vector<DataPoint>> drain(spool& s) {
  std::vector<std::vector<DataPoint>> out;
  for (;;) {
    auto e = s.takeBacklog();
    if (!e.has_value() || !e->has_value()) break;
    out.push_back((*e)->points);
  }
  return out;
}

TEST_F(SpoolTest, OldSegmentsLoadAndUnusableRecordsAreSkippedAlone) {
  const std::vector<DataPoint> a = batchOf(2, 1), d = batchOf(3, 4);
  std::string bad64 = oldRecord(batchOf(1, 2));
  // A CRC that holds over a body that is no whole number of points.
  {
    // 64 bytes are one short of a point. Length and CRC are both right, so the loader knows where
    // the next record starts and can step over this one without cutting the file there.
    std::string body(64, 'x');
    bad64.clear();
    for (std::uint32_t v : {64u, crc32c(body)})
      for (int i = 0; i < 4; ++i) bad64 += static_cast<char>((v >> (8 * i)) & 0xff);
    bad64 += body;
  }
  struct row {
    const char* name;
    std::string bytes;
    std::uint64_t records, skipped, cut;
    std::vector<std::vector<DataPoint>> want;
  };
  const std::string head = "RVSPOOL1";
  // Skipping and cutting are told apart here. A record with a good CRC and an unusable body is
  // skipped, and the records after it still load. A tail whose length or CRC does not hold ends
  // the file: the last 20 bytes are a full header with 12 of its 130 body bytes, so 20 are cut.
  const std::vector<row> rows = {
      {"old layout", head + oldRecord(a) + oldRecord(d), 2, 0, 0, {a, d}},
      {"odd length between", head + oldRecord(a) + bad64 + oldRecord(d), 2, 1, 0, {a, d}},
      {"unknown flag between",
       head + oldRecord(a) + oldRecord(batchOf(2, 9), 7) + oldRecord(d),
       2,
       1,
       0,
       {a, d}},
      {"both, then a torn tail",
       head + oldRecord(a) + bad64 + oldRecord(d) + bad64 + oldRecord(a).substr(0, 20),
       2,
       2,
       20,
       {a, d}},
      {"only unusable", head + bad64, 0, 1, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path where = dir / "s";
    fs::create_directory(where);
    // create_directory follows the umask, and one such as 002 would leave the directory writable
    // by the group, which open refuses. Setting the mode makes the test independent of it.
    fs::permissions(where, fs::perms::owner_all);
    writeFile(where / "00000000000000000007.spool", r.bytes);
    spool::loadReport report;
    auto s = open(where, 64 << 20, &report);
    ASSERT_TRUE(s);
    EXPECT_EQ(report.records, r.records);
    EXPECT_EQ(report.skipped, r.skipped);
    EXPECT_EQ(report.cutBytes, r.cut);
    const auto got = drain(*s);
    ASSERT_EQ(got.size(), r.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expectSame(got[i], r.want[i]);
    s.reset();
    fs::remove_all(where);
  }
}

TEST_F(SpoolTest, HostileFilesRefuseTheStartAtOnce) {
  const std::string seg = "00000000000000000003.spool";
  struct row {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;  // the start of the error, after the directory
  };
  const std::string notOurs = " is not a regular file owned by this user";
  // A fifo without a writer would block a plain open for reading, and /dev/zero never ends, so the
  // file type has to be known before anything is read. The link to a good segment is refused
  // because it is a link, whatever it points to. The sticky bit does not excuse a directory that
  // others may write to.
  std::vector<row> rows = {
      {"fifo segment", [&](const fs::path& w) { ASSERT_EQ(::mkfifo((w / seg).c_str(), 0600), 0); },
       "/" + seg + notOurs},
      {"link to /dev/zero", [&](const fs::path& w) { fs::create_symlink("/dev/zero", w / seg); },
       "/" + seg + notOurs},
      {"link to a good segment",
       [&](const fs::path& w) {
         writeFile(w / "real", "RVSPOOL1" + oldRecord(batchOf(1, 1)));
         fs::create_symlink(w / "real", w / seg);
       },
       "/" + seg + notOurs},
      {"directory as segment", [&](const fs::path& w) { fs::create_directory(w / seg); },
       "/" + seg + notOurs},
      {"fifo sent file",
       [&](const fs::path& w) {
         writeFile(w / seg, "RVSPOOL1" + oldRecord(batchOf(1, 1)));
         ASSERT_EQ(::mkfifo((w / "00000000000000000003.sent").c_str(), 0600), 0);
       },
       "/00000000000000000003.sent" + notOurs},
      {"group writable directory", [&](const fs::path& w) { ::chmod(w.c_str(), 0770); },
       " is writable by others (mode 0770): remove their write permission (chmod go-w)"},
      {"sticky, other writable", [&](const fs::path& w) { ::chmod(w.c_str(), 01707); },
       " is writable by others (mode 1707): remove their write permission (chmod go-w)"},
  };
  // Only root may give a file to another user, so these two rows are added only then.
  if (geteuid() == 0) {
    rows.push_back({"segment of another user",
                    [&](const fs::path& w) {
                      writeFile(w / seg, "RVSPOOL1" + oldRecord(batchOf(1, 1)));
                      ASSERT_EQ(::chown((w / seg).c_str(), 65534, 65534), 0);
                    },
                    "/" + seg + notOurs});
    rows.push_back({"directory of another user",
                    [&](const fs::path& w) { ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0); },
                    " is owned by uid 65534, not by this user"});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path where = dir / "h";
    // The mode is set here, so the directory would pass by itself and a refusal comes from what
    // the row does to it.
    ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
    r.make(where);
    Result<std::unique_ptr<spool>> s = spool::open(where.string(), 1 << 20);
    ASSERT_FALSE(s.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // it is left open.
    EXPECT_EQ(s.error().what().rfind("spool: " + where.string() + r.want, 0), 0u)
        << s.error().what();
    ::chmod(where.c_str(), 0700);
    fs::remove_all(where);
  }
}

TEST_F(SpoolTest, HugeOrLyingFilesAreReadInBoundedSteps) {
  struct row {
    const char* name;
    std::string head;    // written at the start
    std::uint64_t size;  // the file is extended (sparse) to this
    bool keepsRecord;
  };
  // One record of 2 points after the 8 bytes at the start: 8 + 138 = 146 bytes.
  const std::string good = "RVSPOOL1" + oldRecord(batchOf(2, 1));
  // A header whose length is 0x7fffffff, or 2147483647 bytes, with a CRC of 0. The string needs
  // its length of 8 given, as it would otherwise end at the first zero byte.
  const std::string lying = good + std::string("\xff\xff\xff\x7f\0\0\0\0", 8);
  for (const row& r :
       std::vector<row>{{"3 GB of zeros after the magic", "RVSPOOL1", 3ull << 30, false},
                        {"3 GB without the magic", "", 3ull << 30, false},
                        {"a record, then a length of 2 GB", lying, 3ull << 30, true}}) {
    SCOPED_TRACE(r.name);
    const fs::path where = dir / "big";
    ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
    const fs::path file = where / "00000000000000000001.spool";
    writeFile(file, r.head);
    // The file grows without data being written, so where the file system supports sparse files
    // the 3 GB take up almost no disk space.
    fs::resize_file(file, r.size);
    spool::loadReport report;
    auto s = open(where, 1 << 20, &report);
    ASSERT_TRUE(s);
    EXPECT_EQ(report.records, r.keepsRecord ? 1u : 0u);
    // With a good record, everything after its 146 bytes is cut, the lying header included;
    // without one, the whole file counts. Zeros after the magic must be cut too, although they
    // read as endless records of length 0 with a matching CRC of 0.
    EXPECT_EQ(report.cutBytes, r.keepsRecord ? r.size - good.size() : r.size);
    // A segment left without any record is deleted rather than kept as an empty file.
    EXPECT_EQ(fs::exists(file), r.keepsRecord);
    if (r.keepsRecord) {
      EXPECT_EQ(fs::file_size(file), good.size());
    }
    s.reset();
    fs::remove_all(where);
  }
}

// What a power cut leaves: the files as the last sync wrote them, the process gone.
void copyAsSynced(const fs::path& from, const fs::path& to) {
  // The copy is taken while the source spool is still open, so nothing it might do on closing can
  // reach the copy. Permissions are set because the spool refuses a directory that others may
  // write to.
  fs::create_directory(to);
  fs::permissions(to, fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), to / e.path().filename());
}

TEST_F(SpoolTest, DeliveredRecordsAreNotSentAgainAfterARestart) {
  struct row {
    const char* name;
    std::vector<int> sent;  // of twelve records of 200 points, four to a 64 KiB segment
    std::string sentTail;   // garbage after the sent file's last entry
  };
  for (const row& r : std::vector<row>{{"none", {}, ""},
                                       {"the oldest", {0}, ""},
                                       {"out of order, across segments", {1, 3, 4, 7, 10, 11}, ""},
                                       {"a whole segment", {0, 1, 2, 3, 4}, ""},
                                       {"all but the last", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
                                       {"torn entry after", {2, 5}, "\x01\x02\x03\x04\x05"},
                                       {"damaged entry after", {2, 5}, std::string(12, '\x07')}}) {
    SCOPED_TRACE(r.name);
    const fs::path live = dir / "live", cut = dir / "cut";
    auto s = open(live, 1 << 20);
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<DataPoint>> batches;
    for (int i = 0; i < 12; ++i) {
      batches.push_back(batchOf(200, i));
      // The spool gets a copy, so that batches keeps the points to compare with.
      std::vector<DataPoint> b = batches.back();
      auto id = s->append(b, 1);
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
    }
    for (int i : r.sent) s->markSent(ids[static_cast<std::size_t>(i)]);
    // Sent records are on disk only with the next sync; without this call the copy could lack
    // them, and they would load again.
    ASSERT_TRUE(s->sync().has_value());
    copyAsSynced(live, cut);
    if (!r.sentTail.empty()) {
      for (const auto& e : fs::directory_iterator(cut)) {
        // The garbage goes after the last entry of each sent file. Records 2 and 5 lie in
        // different segments, so two such files are put to the test. The entries before the
        // garbage must still count, and the garbage must not mark anything else as sent.
        if (e.path().extension() == ".sent") std::ofstream(e.path(), std::ios::app) << r.sentTail;
      }
    }
    std::vector<std::vector<DataPoint>> want;
    for (int i = 0; i < 12; ++i) {
      // What must come back is exactly what was not marked, in the order it was appended, even
      // where the marks leave gaps within a segment.
      if (std::find(r.sent.begin(), r.sent.end(), i) == r.sent.end()) want.push_back(batches[i]);
    }
    spool::loadReport report;
    auto again = open(cut, 1 << 20, &report);
    ASSERT_TRUE(again);
    EXPECT_EQ(report.records, want.size());
    const auto got = drain(*again);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expectSame(got[i], want[i]);
    again.reset();
    s.reset();
    fs::remove_all(live);
    fs::remove_all(cut);
  }
}

TEST_F(SpoolTest, DeletedDirectoryIsMadeAgainWithEveryRecordNotSent) {
  const fs::path where = dir / "spool";
  auto s = open(where, 1 << 20);
  std::vector<std::uint64_t> ids;
  std::vector<std::vector<DataPoint>> batches;
  // Keeps batches and ids in step, so that a record's number is its index in both. Records with
  // waits false stay with the live path.
  auto add = [&](int i, bool waits) {
    batches.push_back(batchOf(200, i));
    std::vector<DataPoint> b = batches.back();
    auto id = s->append(b, 1);
    ASSERT_TRUE(id.has_value());
    if (waits) s->backlog(*id);
    ids.push_back(*id);
  };
  for (int i = 0; i < 9; ++i) add(i, i % 3 != 0);  // 0, 3, 6 stay with the live path
  // Record 0 is with the live path and record 1 still waits in the backlog; marking takes either
  // out. Record 2 is then the oldest one waiting.
  s->markSent(ids[0]);
  s->markSent(ids[1]);
  auto inFlight = s->takeBacklog();  // record 2
  ASSERT_TRUE(inFlight.has_value() && inFlight->has_value());
  struct stat st {};
  // Five records of 200 points fill a 64 KiB segment: 9 goes into the deleted directory's open
  // segment and the sync finds it gone; 10 to 14 fill the remade open segment and roll over,
  // and the append finds it gone.
  struct phase {
    int from, to;
    std::uint64_t carried;  // points not sent when it was found gone
  };
  // In the first phase records 2 to 9 are unsent, 8 in all. In the second, 10 records are 2 to 11,
  // so the directory was found gone while the append of record 12 was under way; that record and
  // the two after it are not in the count. The notice is still held until the next sync.
  for (const phase& ph : {phase{9, 10, 200 * 8}, phase{10, 15, 200 * 10}}) {
    SCOPED_TRACE(ph.from);
    fs::remove_all(where);
    for (int i = ph.from; i < ph.to; ++i) add(i, true);
    std::string notice;
    ASSERT_TRUE(s->sync(&notice).has_value());
    EXPECT_EQ(notice, "spool: " + where.string() + " was deleted; made it again with the " +
                          std::to_string(ph.carried) + " points not yet sent");
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The remade directory must have mode 0700, like one made at open.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A second sync finds the directory in place and has nothing to tell.
    notice.clear();
    ASSERT_TRUE(s->sync(&notice).has_value());
    EXPECT_EQ(notice, "");
  }
  // 2 in flight; 4, 5, 7, 8, 9 to 14 waiting.
  EXPECT_EQ(s->waitingPoints(), 200u * 11);
  // The id given out before both deletions must still work: the remade files keep the records'
  // ids.
  s->markSent((*inFlight)->id);
  const auto got = drain(*s);
  const std::vector<int> waiting = {4, 5, 7, 8, 9, 10, 11, 12, 13, 14};
  ASSERT_EQ(got.size(), waiting.size());
  for (std::size_t i = 0; i < got.size(); ++i) expectSame(got[i], batches[waiting[i]]);
  ASSERT_TRUE(s->sync().has_value());
  // A crash now: everything not marked sent is still on disk, the live ones included.
  const fs::path cut = dir / "cut";
  copyAsSynced(where, cut);
  spool::loadReport report;
  auto again = open(cut, 1 << 20, &report);
  const auto reread = drain(*again);
  // Records 3 and 6 never waited in the backlog, so they are missing from waiting above, but
  // nobody marked them as sent and a restart has to load them. Records 0, 1 and 2 were marked and
  // stay away.
  const std::vector<int> unsent = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  ASSERT_EQ(reread.size(), unsent.size());
  for (std::size_t i = 0; i < reread.size(); ++i) expectSame(reread[i], batches[unsent[i]]);
}

TEST_F(SpoolTest, DirectoryThatCannotBeMadeAgainIsSaidOnceAndWhatWaitsStillGoesOut) {
  const fs::path where = dir / "spool";
  auto s = open(where, 1 << 20);
  std::vector<std::vector<DataPoint>> batches;
  for (int i = 0; i < 3; ++i) {
    batches.push_back(batchOf(200, i));
    std::vector<DataPoint> b = batches.back();
    auto id = s->append(b, 1);
    ASSERT_TRUE(id.has_value());
    s->backlog(*id);
  }
  fs::remove_all(where);
  // A regular file now holds the spool's path, so the directory cannot be created there again.
  writeFile(where, "not a directory");
  Result<void> first = s->sync();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().what(), "spool: " + where.string() +
                                      " was deleted and cannot be made again: spool: create " +
                                      where.string() + ": Not a directory");
  EXPECT_TRUE(s->sync().has_value());  // said once, not every second
  // The path no longer leads to any segment, yet all three batches must still be read, from the
  // files the spool holds open.
  const auto got = drain(*s);
  ASSERT_EQ(got.size(), batches.size());
  for (std::size_t i = 0; i < got.size(); ++i) expectSame(got[i], batches[i]);
}

TEST_F(SpoolTest, FullSpoolCountsOnlyWhatNobodyStillHolds) {
  struct row {
    const char* name;
    bool backlogged;  // each batch waits in the backlog, or stays with the live path
    bool inFlight;    // the oldest backlog record is taken before the spool fills
  };
  for (const row& r : std::vector<row>{
           {"backlog", true, false}, {"live path", false, false}, {"one in flight", true, true}}) {
    SCOPED_TRACE(r.name);
    const fs::path where = dir / "full";
    auto s = open(where, 256 << 10);
    std::uint64_t dropped = 0, appended = 0;
    std::optional<spool::entry> taken;
    for (int i = 0; i < 60; ++i) {
      std::vector<DataPoint> b = batchOf(200, i);
      auto id = s->append(b, 1, &dropped);
      ASSERT_TRUE(id.has_value());
      appended += 200;
      if (r.backlogged) s->backlog(*id);
      // The first star opens the result, the second the optional in it. Taking record 0 right
      // after its append means it is in flight when the spool starts dropping segments.
      if (r.inFlight && i == 0) taken = std::move(**s->takeBacklog());
    }
    // The sender still holds these batches, so losing their segments loses no points and none may
    // be counted.
    if (!r.backlogged) {
      EXPECT_EQ(dropped, 0u);
    }
    // Every point is dropped, waiting, in flight or with the live path: none twice, none lost.
    const std::uint64_t held = r.backlogged ? s->waitingPoints() : appended;
    EXPECT_EQ(dropped + held, appended);
    if (taken) {
      // Had this returned 0, the link would count too few delivered points after an outage.
      EXPECT_EQ(s->markSent(taken->id), 200u);  // its segment went, the sender still had it
      EXPECT_EQ(s->waitingPoints(), s->backlogPoints());
    }
    s.reset();
    fs::remove_all(where);
  }
}

TEST(SpoolUnencodableTest, DropsOnlyThePointsJSONCannotCarry) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct row {
    const char* name;
    std::vector<int> bad;  // indexes of five points made unencodable
    std::function<void(DataPoint&)> spoil;
    const char* reason;
  };
  // The first row has no bad indexes, so its empty spoil function is never called; calling one
  // would throw.
  for (const row& r : std::vector<row>{{"none", {}, nullptr, ""},
                                       {"NaN altitude error in the middle",
                                        {2},
                                        [&](DataPoint& p) { p.AltErr = nan; },
                                        "AltErr is not a finite number (nan)"},
                                       {"infinite latitude first and last",
                                        {0, 4},
                                        [&](DataPoint& p) { p.Lat = inf; },
                                        "Lat is not a finite number (inf)"},
                                       {"all",
                                        {0, 1, 2, 3, 4},
                                        [&](DataPoint& p) { p.Speed = nan; },
                                        "Speed is not a finite number (nan)"}}) {
    SCOPED_TRACE(r.name);
    std::vector<DataPoint> b = batchOf(5, 1), want;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // batchOf gives every point a NaN here, which would make all five unencodable; only the
      // points listed in bad are spoiled again below.
      b[i].AltErr = 1;
      if (std::count(r.bad.begin(), r.bad.end(), static_cast<int>(i))) {
        r.spoil(b[i]);
      } else {
        want.push_back(b[i]);
      }
    }
    std::string reason;
    EXPECT_EQ(collector::dropUnencodable(b, &reason), r.bad.size());
    // The reason stays empty when nothing was dropped; otherwise it names the field and the value
    // of the first bad point.
    EXPECT_EQ(reason, r.reason);
    expectSame(b, want);
  }
}

// The outage told as it goes, on a clock the test moves: the first refusal, a line a minute
// while points wait, and the delivery with its true count and time. A point that cannot be
// encoded leaves its record's neighbours alone.
TEST_F(SpoolTest, LinkTellsTheOutageWithTrueCounts) {
  const fs::path out = dir / "console.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  console::setFd(fd);
  // Starting an hour past the clock's zero matters: if the time of the last line were left at its
  // default when the wait begins, the first sync would print at once.
  auto t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  {
    auto s = open(dir / "spool");
    collector::SpoolLink link(*s, [&] { return t; });
    std::vector<DataPoint> a = batchOf(5, 1), b = batchOf(3, 2);
    // One of this record's 3 points cannot be encoded, so the two records hold 8 points and send
    // 7.
    b[1].Alt = std::nan("");
    for (auto* batch : {&a, &b}) {
      for (DataPoint& p : *batch) p.AltErr = 1;
      link.handedOver(link.enter(*batch, 1), false);
    }
    // The steps fall at 0, 59, 61 and 91 seconds. Only the one at 61 is a minute past the start
    // and prints; at 91 just 30 seconds have gone by since that line, so it stays silent.
    link.sync();
    t += std::chrono::seconds(59);
    link.sync();
    t += std::chrono::seconds(2);
    link.sync();  // a minute since the start
    t += std::chrono::seconds(30);
    link.sync();
    std::vector<std::uint64_t> ids;
    auto backlog = link.takeBacklog(ids, 100);
    ASSERT_TRUE(backlog.has_value());
    EXPECT_EQ(backlog->size(), 7u);
    link.sync();  // in flight: still waiting
    t += std::chrono::seconds(40);
    // At 131 seconds the last line is 70 seconds old, so a new one is due. It says 8 and not 7,
    // because the unencodable point counts with its record until that is marked sent.
    link.sync();
    link.sent(ids);
    t += std::chrono::milliseconds(500);
    // 131.5 seconds are printed as 131, since the cast drops the fraction. This call also ends the
    // wait, so the next sync has nothing to print.
    link.sync();
    link.sync();
  }
  console::setFd(1);
  ::close(fd);
  EXPECT_EQ(slurp(out),
            "send queue full, keeping batches in the spool: 5 points wait\n"
            "spool: 8 points wait, 61 s into the outage\n"
            "spool: dropped 1 points that cannot be sent: Alt is not a finite number (nan)\n"
            "spool: 8 points wait, 131 s into the outage\n"
            "delivered 7 waiting points after 131 s\n");
}

}  // namespace
}  // namespace roavik
