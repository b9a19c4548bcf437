/*
 * Turns position records into the compact JSON text and ZIP archive of a batch, and reads such a
 * batch back. Writing runs from AppendPointJSON through EncodePoints to ZipBatch, which tests the
 * size before and after compression. UnzipBatch reverses this, but also takes bare JSON, and
 * checks the recorded sizes before it allocates memory for the expanded text. Errors gain context
 * on the way out, such as the number of the point, counted from 1.
 */
#include "datapoint/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/detail/number.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "datapoint/detail/points.hpp"
#include "datapoint/detail/zip.hpp"
#include "datapoint/error.hpp"

namespace roavik {

namespace {

bool sameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool sameBits(const DataPoint& a, const DataPoint& b) {
  // Presence is compared first, so that the next line may dereference both speeds once one is
  // known to be set.
  if (a.Speed.has_value() != b.Speed.has_value()) return false;
  if (a.Speed && !sameDouble(*a.Speed, *b.Speed)) return false;
  return a.Timestamp == b.Timestamp && sameDouble(a.Lat, b.Lat) && sameDouble(a.LatErr, b.LatErr) &&
         sameDouble(a.Long, b.Long) && sameDouble(a.LongErr, b.LongErr) &&
         sameDouble(a.Alt, b.Alt) && sameDouble(a.AltErr, b.AltErr);
}

Result<void> AppendPointJSON(std::string& out, const DataPoint& p) {
  // The length on entry is the rollback point: a failure at a later field cuts off the whole
  // partial object and leaves what the caller had already written.
  std::size_t start = out.size();
  auto number = [&](std::string_view key, double v) {
    out += key;
    if (json::appendNumber(out, v)) return true;
    out.resize(start);
    return false;
  };
  auto notFinite = [](std::string_view name, double v) {
    return Error(fmt::format("{} is not a finite number ({})", name, v));
  };
  out += "{\"Speed\":";
  if (p.Speed) {
    if (!json::appendNumber(out, *p.Speed)) {
      out.resize(start);
      return notFinite("Speed", *p.Speed);
    }
  } else {
    out += "null";
  }
  out += ",\"Timestamp\":";
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the conversion's error
  // code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p.Timestamp);
  (void)ec;
  out.append(buf, end);
  if (!number(",\"Lat\":", p.Lat)) return notFinite("Lat", p.Lat);
  if (!number(",\"LatErr\":", p.LatErr)) return notFinite("LatErr", p.LatErr);
  if (!number(",\"Long\":", p.Long)) return notFinite("Long", p.Long);
  if (!number(",\"LongErr\":", p.LongErr)) return notFinite("LongErr", p.LongErr);
  if (!number(",\"Alt\":", p.Alt)) return notFinite("Alt", p.Alt);
  if (!number(",\"AltErr\":", p.AltErr)) return notFinite("AltErr", p.AltErr);
  out += '}';
  return {};
}

Result<std::string> EncodePoints(std::span<const DataPoint> points) {
  std::string out;
  // A typical record takes 130 to 170 bytes; one reservation spares the regrowth.
  out.reserve(2 + points.size() * 168);
  out += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i != 0) out += ',';
    auto r = AppendPointJSON(out, points[i]);
    if (!r) return wrap(fmt::format("point {}", i + 1), r.error());
  }
  out += ']';
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> ZipBatch(std::span<const DataPoint> points) {
  auto text = EncodePoints(points);
  if (!text) return wrap("encode points", text.error());
  // Testing the text first spares compressing a list that the reader would refuse for its expanded
  // size.
  if (text->size() > MaxBatchJSONBytes) {
    return Error(fmt::format("batch JSON exceeds {} bytes", MaxBatchJSONBytes),
                 batch_error::json_too_large);
  }
  auto archive = detail::WriteZip(*text);
  if (!archive) return archive.error();
  if (archive->size() > MaxBatchBytes) {
    return Error(fmt::format("ZIP batch exceeds {} bytes", MaxBatchBytes),
                 batch_error::zip_too_large);
  }
  return archive;
}

Result<std::vector<DataPoint>> UnzipBatch(std::string_view payload) {
  if (payload.size() > MaxBatchBytes) {
    return Error(fmt::format("batch exceeds {} bytes", MaxBatchBytes),
                 batch_error::payload_too_large);
  }
  // The trimmed view only chooses the format. The decoder gets the untrimmed payload, so the
  // offsets in its errors count from the payload's first byte. An archive starting with "PK" can't
  // be mistaken for either JSON form.
  std::string_view trimmed = text::trimSpace(payload);
  if (trimmed.starts_with('[') || trimmed == "null") {
    auto points = DecodePoints(payload);
    if (!points) return wrap("decode points", points.error());
    return points;
  }

  auto dir = detail::OpenZip(payload);
  if (!dir) return wrap("open ZIP batch", dir.error());
  if (dir->count != 1 || dir->first.name != "points.json") {
    return Error("ZIP batch must contain only points.json");
  }
  const detail::ZipEntry& entry = dir->first;
  // The size recorded in the directory decides the allocation below, so it must be tested before
  // that.
  if (entry.uncompressedSize > MaxBatchJSONBytes) {
    return Error(fmt::format("expanded batch exceeds {} bytes", MaxBatchJSONBytes),
                 batch_error::expanded_too_large);
  }
  auto data = detail::OpenEntry(payload, entry);
  if (!data) return wrap("open points.json", data.error());
  // The recorded size caps the expansion: at most MaxBatchJSONBytes, checked above.
  auto text = std::make_unique_for_overwrite<char[]>(std::size_t{entry.uncompressedSize} + 1);
  // The buffer holds exactly the recorded size plus one byte, which is kept for the NUL.
  auto read = detail::ReadEntry(payload, entry, *data, text.get());
  if (!read) return wrap("read points.json", read.error());
  // The text is ours to spoil: the reader runs in place, up to a NUL put after it.
  text[entry.uncompressedSize] = '\0';
  bool again = false;
  auto points = detail::decodePointsInPlace(text.get(), entry.uncompressedSize, &again);
  if (again) {
    // A number RapidJSON refused lies within range: the spoilt text is inflated once more and
    // read with those numbers shielded.
    read = detail::ReadEntry(payload, entry, *data, text.get());
    // The second read can fail like the first, and its text must not be parsed then.
    if (!read) return wrap("read points.json", read.error());
    points = DecodePoints(std::string_view(text.get(), entry.uncompressedSize));
  }
  if (!points) return wrap("decode points", points.error());
  return points;
}

}  // namespace roavik
