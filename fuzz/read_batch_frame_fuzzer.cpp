// ReadBatchFrame on arbitrary streams, handed out in pieces whose sizes the input chooses; the
// incremental decoder fed all at once must agree, and an accepted payload must frame back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datapoint/batch.hpp"

namespace {

class PieceSource : public roavik::ByteSource {
 public:
  PieceSource(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  roavik::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceSource source(stream, piece);
  auto payload = roavik::ReadBatchFrame(source);

  roavik::FrameDecoder whole;
  whole.feed(stream);
  whole.finish();
  if (payload.has_value() != (whole.state() == roavik::FrameDecoder::State::done)) std::abort();
  if (!payload) {
    if (payload.error().what() != whole.error().what()) std::abort();
    return 0;
  }
  if (whole.takePayload() != *payload) std::abort();
  std::string frame = roavik::EncodeBatchFrame(*payload);
  PieceSource again(frame, 4096);
  auto back = roavik::ReadBatchFrame(again);
  if (!back || *back != *payload) std::abort();
  return 0;
}
