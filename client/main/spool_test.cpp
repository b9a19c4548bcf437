#include "client/main/spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/main/console.hpp"
#include "client/main/spool_link.hpp"

namespace roavik {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/roavik-spool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<spool> open(const fs::path& where, std::uint64_t maxBytes = 64 << 20,
                              spool::loadReport* report = nullptr) {
    Result<std::unique_ptr<spool>> s = spool::open(where.string(), maxBytes, report);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().what());
    return s ? std::move(*s) : nullptr;
  }

  std::vector<fs::path> segments(const fs::path& where) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(where)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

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

std::vector<DataPoint> batchOf(int n, double lat0, std::uint64_t ts0 = 1766300000000) {
  std::vector<DataPoint> b;
  for (int i = 0; i < n; ++i) b.push_back(pt(lat0 + i * 1e-5, ts0 + static_cast<unsigned>(i)));
  return b;
}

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
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
}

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
  EXPECT_EQ(s->backlogPoints(), 5u);
  auto first = s->takeBacklog();
  ASSERT_TRUE(first.has_value() && first->has_value());
  expectSame((*first)->points, wantA);
  auto second = s->takeBacklog();
  ASSERT_TRUE(second.has_value() && second->has_value());
  expectSame((*second)->points, b);
  EXPECT_FALSE(s->takeBacklog()->has_value());
  // One not sent goes back in its place, ahead of newer ones.
  std::vector<DataPoint> c = batchOf(1, 30);
  auto idC = s->append(c, 1);
  ASSERT_TRUE(idC.has_value());
  s->backlog(*idC);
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
  const std::size_t lastRecord = whole.size() - (8 + 2 * 65);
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
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    std::vector<DataPoint> b = batchOf(200, i);
    auto id = s->append(b, 1);
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  const std::vector<fs::path> before = segments(dir);
  ASSERT_GE(before.size(), 3u);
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
  std::uint64_t dropped = 0;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 60; ++i) {
    std::vector<DataPoint> b = batchOf(200, i);
    auto id = s->append(b, 1, &dropped);
    ASSERT_TRUE(id.has_value());
    s->backlog(*id);
    ids.push_back(*id);
    EXPECT_LE(s->bytes(), 256u << 10);
  }
  EXPECT_GT(dropped, 0u);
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

  std::vector<DataPoint> huge = batchOf(5000, 0);
  auto refused = s->append(huge, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "spool: a batch of 5000 points does not fit in 262144 bytes");
}

TEST_F(SpoolTest, UnusableDirectoryFailsAtOpen) {
  std::ofstream(dir / "file") << "x";
  Result<std::unique_ptr<spool>> s = spool::open((dir / "file" / "spool").string(), 1 << 20);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what().rfind("spool: create " + (dir / "file" / "spool").string() + ": ", 0),
            0u)
      << s.error().what();
  if (geteuid() != 0) {
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    Result<std::unique_ptr<spool>> ro = spool::open((dir / "ro").string(), 1 << 20);
    ASSERT_FALSE(ro.has_value());
    EXPECT_NE(ro.error().what().find("Permission denied"), std::string::npos) << ro.error().what();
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
    auto hand = [&](int n, bool taken, double lat) {
      std::vector<DataPoint> b = batchOf(n, lat);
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
    EXPECT_EQ(s->backlogPoints(), 14u);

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
    backlog = link.takeBacklog(ids, 8);
    ASSERT_TRUE(backlog.has_value());
    EXPECT_EQ(backlog->size(), 4u);
    link.sent(ids);
    EXPECT_FALSE(link.takeBacklog(ids, 8).has_value());
    EXPECT_EQ(s->backlogPoints(), 0u);
  }
  console::setFd(1);
  ::close(fd);
  EXPECT_EQ(slurp(out),
            "send queue full, keeping batches in the spool: 5 points wait\n"
            "send queue full, keeping batches in the spool: 14 points wait\n");
  // Everything was sent: a restart finds nothing to send.
  spool::loadReport report;
  auto again = open(dir / "spool", 64 << 20, &report);
  EXPECT_EQ(report.records, 0u);
}

}  // namespace
}  // namespace roavik
