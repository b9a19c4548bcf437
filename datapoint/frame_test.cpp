/*
 * Pins the wire format of a batch frame and the decoder's behaviour on cut, malformed and overlong
 * streams. Encoded frames are compared byte for byte and read back through ReadBatchFrame, while
 * FrameDecoder is also fed by hand to show its states between reads. In-memory sources and sinks
 * replace the connection, so a test chooses how the stream is cut and can count the bytes taken.
 * Failure texts are part of what is checked, so rewording one in the decoder means changing it
 * here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "datapoint/batch.hpp"

namespace roavik {
namespace {

// Ints let bytes above 0x7F and zero bytes be listed as they are; a plain literal converted to
// std::string would end at its first zero.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Hands out its bytes in pieces of a chosen size, then the end of the stream.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t piece = 7)
      : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Once the data is used up this minimum is 0, and ReadBatchFrame takes a read of 0 bytes as
    // the end of the stream.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    taken_ += n;
    return n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t taken_ = 0;
};

// Fails at once with a text and a cause, so a test can see that both reach the caller.
class FailingSource : public ByteSource {
 public:
  Result<std::size_t> read(std::span<char>) override {
    return Error("read: i/o timeout", std::make_error_code(std::errc::timed_out));
  }
};

class StringSink : public ByteSink {
 public:
  Result<void> write(std::string_view b) override {
    // Calls are counted apart from the bytes, since the joined output alone would not show a frame
    // split over several writes.
    ++writes;
    out += b;
    return {};
  }
  std::string out;
  int writes = 0;
};

TEST(EncodeBatchFrame, WorkedExamples) {
  struct Row {
    std::size_t size;
    std::string head;  // the bytes before the payload
  };
  // The sizes sit where an integer changes width. With 124 bytes the body is 2 + 1 + 124 = 127,
  // the last length that fits one byte; with 125 it is 128 and becomes 0xFF 0x80, where 0xFF is
  // the negated count of one value byte. For 300 the count is 0xFE 0x01 0x2C, three bytes, so the
  // body is 2 + 3 + 300 = 305, or 0xFE 0x01 0x31.
  const Row rows[] = {
      {0, bytes({0x03, 0x0A, 0x00, 0x00})},
      {3, bytes({0x06, 0x0A, 0x00, 0x03})},
      {124, bytes({0x7F, 0x0A, 0x00, 0x7C})},
      {125, bytes({0xFF, 0x80, 0x0A, 0x00, 0x7D})},
      {128, bytes({0xFF, 0x84, 0x0A, 0x00, 0xFF, 0x80})},
      {300, bytes({0xFE, 0x01, 0x31, 0x0A, 0x00, 0xFE, 0x01, 0x2C})},
      {4194304, bytes({0xFD, 0x40, 0x00, 0x06, 0x0A, 0x00, 0xFD, 0x40, 0x00, 0x00})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    std::string payload(r.size, 'p');
    std::string frame = EncodeBatchFrame(payload);
    EXPECT_EQ(frame, r.head + payload);
    // Pieces of 1000 bytes make the largest frame arrive over thousands of reads, so the decoder
    // has to resume inside the payload.
    StringSource src(frame, 1000);
    auto back = ReadBatchFrame(src);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, payload);
  }
  EXPECT_EQ(EncodeBatchFrame("abc"), bytes({0x06, 0x0A, 0x00, 0x03, 'a', 'b', 'c'}));
  // The head is 10 bytes here: 4 for the message length, 2 for type and delta, 4 for the count.
  EXPECT_EQ(EncodeBatchFrame(std::string(4194304, 'x')).size(), 4194314u);
}

TEST(WriteBatchFrame, OneWrite) {
  StringSink sink;
  ASSERT_TRUE(WriteBatchFrame(sink, "abc"));
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.out, bytes({0x06, 0x0A, 0x00, 0x03, 'a', 'b', 'c'}));
}

TEST(ReadBatchFrame, Streams) {
  // A type definition: identifier -1 (unsigned 1), then whatever body it has.
  const std::string typeDef = bytes({0x04, 0x01, 0x02, 0x03, 0x04});
  // The length 6 covers type, delta, count and three payload bytes, but not itself.
  const std::string abc = bytes({0x06, 0x0A, 0x00, 0x03, 'a', 'b', 'c'});
  struct Row {
    const char* name;
    std::string in;
    const char* want;  // payload, or the failure when error is set
    bool error;
  };
  // Some rows turn on a single byte. In "longer message" the length is 7 but the count is 3, and
  // the spare byte is skipped. Type 0x0C is 12, which is even and so a value of type 12 / 2 = 6.
  // 0xF7 would announce 256 - 247 = 9 value bytes, one more than fits. 0xFB announces five, giving
  // 2 * 2^32 = 8589934592, the first length refused, and that happens before any body arrives.
  const Row rows[] = {
      {"abc", abc, "abc", false},
      {"bytes after the frame", abc + "trailing", "abc", false},
      {"longer message", bytes({0x07, 0x0A, 0x00, 0x03, 'a', 'b', 'c', 0xFF}), "abc", false},
      {"leading zero bytes",
       bytes({0xFD, 0x00, 0x00, 0x08, 0x0A, 0x00, 0xFE, 0x00, 0x03, 'a', 'b', 'c'}), "abc", false},
      {"after type definitions", typeDef + typeDef + abc, "abc", false},
      {"empty payload", bytes({0x03, 0x0A, 0x00, 0x00}), "", false},
      {"empty stream", "", "stream ended before any message", true},
      {"type definition only", typeDef, "stream ended inside a message", true},
      {"inside the length", bytes({0xFE, 0x01}), "stream ended inside a message", true},
      {"inside the payload", abc.substr(0, 5), "stream ended inside a message", true},
      {"type 6", bytes({0x06, 0x0C, 0x00, 0x03, 'a', 'b', 'c'}),
       "type identifier 6 is not the byte string (5)", true},
      {"type 0", bytes({0x01, 0x00}), "type identifier 0 is not the byte string (5)", true},
      {"field delta 1", bytes({0x06, 0x0A, 0x01, 0x03, 'a', 'b', 'c'}), "field delta 1 is not 0",
       true},
      {"count past the message", bytes({0x06, 0x0A, 0x00, 0x09, 'a', 'b', 'c'}),
       "byte count 9 exceeds the 3 bytes left in the message", true},
      {"invalid count byte", bytes({0xF7, 0x00}), "invalid unsigned integer in the message length",
       true},
      {"count byte 0x80", bytes({0x80}), "invalid unsigned integer in the message length", true},
      {"8 GiB", bytes({0xFB, 0x02, 0x00, 0x00, 0x00, 0x00}),
       "message length 8589934592 is too large", true},
      {"empty body", bytes({0x00}), "invalid type identifier", true},
      {"no field delta", bytes({0x01, 0x0A}), "invalid field delta", true},
      {"no byte count", bytes({0x02, 0x0A, 0x00}), "invalid byte count", true},
      {"count runs past the body", bytes({0x03, 0x0A, 0x00, 0xFF, 0x80}), "invalid byte count",
       true},
      {"malformed type definition", bytes({0x01, 0xF0}), "invalid type identifier", true},
  };
  for (const Row& r : rows) {
    // Single bytes stop the decoder at every possible point, pieces of three cut across field
    // borders, and 65536 delivers a whole row in one read. The outcome must not depend on the cut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(r.name) + " in pieces of " + std::to_string(piece));
      StringSource src(r.in, piece);
      auto got = ReadBatchFrame(src);
      if (r.error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().what(), r.want);
      } else {
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, r.want);
      }
    }
  }
}

TEST(ReadBatchFrame, ByteLimit) {
  // 4195318 payload bytes make a frame of exactly MaxBatchFrameBytes.
  std::string frame = EncodeBatchFrame(std::string(4195318, 'z'));
  // The head is again 10 bytes, so 4195318 + 10 = 4195328.
  ASSERT_EQ(frame.size(), MaxBatchFrameBytes);
  StringSource whole(frame + "more", 65536);
  auto got = ReadBatchFrame(whole);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->size(), 4195318u);
  // ReadBatchFrame asks for no more than room() bytes, so a source holding more data is not
  // drained past the limit.
  EXPECT_LE(whole.taken(), MaxBatchFrameBytes);

  // One byte over: the room runs out with the body one byte short, and the decoder then fails with
  // the limit in its text instead of waiting for more.
  std::string longer = EncodeBatchFrame(std::string(4195319, 'z'));
  ASSERT_EQ(longer.size(), MaxBatchFrameBytes + 1);
  StringSource past(longer, 65536);
  auto refused = ReadBatchFrame(past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "stream ended inside a message at the limit of 4195328 bytes");
  EXPECT_EQ(past.taken(), MaxBatchFrameBytes);

  // Type definitions count against the limit too.
  std::string defs;
  while (defs.size() < MaxBatchFrameBytes) defs += bytes({0x02, 0x01, 0x00});
  // The definitions alone fill the limit at three bytes apiece, so the value message behind them
  // is never reached. Skipped definitions leave the buffer but stay in the count of bytes fed.
  StringSource many(defs + EncodeBatchFrame("abc"), 65536);
  EXPECT_FALSE(ReadBatchFrame(many));
  EXPECT_EQ(many.taken(), MaxBatchFrameBytes);
}

TEST(ReadBatchFrame, SourceErrorPassesThrough) {
  FailingSource src;
  auto got = ReadBatchFrame(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "read: i/o timeout");
  // The cause survives next to the text, so a caller can test for a timeout without comparing
  // strings.
  EXPECT_EQ(got.error().cause(), std::errc::timed_out);
}

TEST(FrameDecoder, Incremental) {
  FrameDecoder d;
  EXPECT_EQ(d.room(), MaxBatchFrameBytes);
  EXPECT_EQ(d.feed(bytes({0x06, 0x0A})), FrameDecoder::State::needMore);
  EXPECT_EQ(d.room(), MaxBatchFrameBytes - 2);
  EXPECT_EQ(d.feed(bytes({0x00, 0x03, 'a', 'b'})), FrameDecoder::State::needMore);
  // The "c" completes the message; "def" lies behind it and must not show up in the payload.
  EXPECT_EQ(d.feed("cdef"), FrameDecoder::State::done);
  // After done, finish changes nothing, so a caller may report the end of the stream without
  // checking the state first.
  EXPECT_EQ(d.finish(), FrameDecoder::State::done);
  EXPECT_EQ(d.takePayload(), "abc");

  FrameDecoder e;
  EXPECT_EQ(e.feed(bytes({0x06, 0x0A, 0x00})), FrameDecoder::State::needMore);
  // Three of seven bytes are no error while more may come; finish is what turns the wait into a
  // failure.
  EXPECT_EQ(e.finish(), FrameDecoder::State::failed);
  EXPECT_EQ(e.error().what(), "stream ended inside a message");
}

// A second frame follows the first on the same stream (the authentication record): the bytes
// after the value message are handed on, and the second frame has a limit of its own.
TEST(FrameDecoder, RestAndOwnLimit) {
  FrameDecoder d;
  const std::string second = EncodeBatchFrame("rec");
  // The first three bytes of the second frame arrive in the same feed, as they can on a stream,
  // and have to come back from takeRest.
  EXPECT_EQ(d.feed(EncodeBatchFrame("abc") + second.substr(0, 3)), FrameDecoder::State::done);
  EXPECT_EQ(d.takePayload(), "abc");
  // The limit equals the second frame's size, so feed cuts off "ignored" and the frame still
  // completes.
  FrameDecoder r(second.size());
  EXPECT_EQ(r.feed(d.takeRest()), FrameDecoder::State::needMore);
  EXPECT_EQ(r.feed(second.substr(3) + "ignored"), FrameDecoder::State::done);
  EXPECT_EQ(r.takePayload(), "rec");

  // The frame of "abc" is 7 bytes, one more than this limit. feed drops the last byte and keeps
  // asking for more, so a caller has to look at room() and call finish to get the failure.
  FrameDecoder small(6);
  EXPECT_EQ(small.feed(EncodeBatchFrame("abc")), FrameDecoder::State::needMore);
  EXPECT_EQ(small.room(), 0u);
  EXPECT_EQ(small.finish(), FrameDecoder::State::failed);
  EXPECT_EQ(small.error().what(), "stream ended inside a message at the limit of 6 bytes");
}

// An empty payload frames and reads back, and is then no archive.
TEST(ReadBatchFrame, EmptyPayloadIsRefusedByUnzip) {
  StringSource src(EncodeBatchFrame(""));
  auto payload = ReadBatchFrame(src);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "");
  auto points = UnzipBatch(*payload);
  ASSERT_FALSE(points);
  // The test fixes just the prefix that names the step; the reason after it may change.
  EXPECT_EQ(points.error().what().rfind("open ZIP batch: ", 0), 0u);
}

}  // namespace
}  // namespace roavik
