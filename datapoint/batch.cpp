#include "datapoint/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "datapoint/detail/number.hpp"
#include "datapoint/detail/points.hpp"
#include "datapoint/detail/zip.hpp"
#include "datapoint/json.hpp"

namespace roavik {

namespace {

bool sameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Unicode White_Space, as the payload trimming needs it.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid UTF-8 sequence of length n at p, if it is a space.
bool spaceAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + n > s.size()) return false;
  switch (n) {
    case 1:
      return b(0) < 0x80 && isUnicodeSpace(b(0));
    case 2:
      return (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80 &&
             isUnicodeSpace(static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)));
    case 3:
      return (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
             isUnicodeSpace(static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) |
                                                  (b(2) & 0x3F)));
    default:
      return false;
  }
}

// Every Unicode space is one, two or three bytes long in UTF-8.
std::string_view trimUnicodeSpace(std::string_view s) {
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && !spaceAt(s, 0, n)) ++n;
    if (n > 3) break;
    s.remove_prefix(n);
  }
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && !(n <= s.size() && spaceAt(s, s.size() - n, n))) ++n;
    if (n > 3) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool sameBits(const DataPoint& a, const DataPoint& b) {
  if (a.Speed.has_value() != b.Speed.has_value()) return false;
  if (a.Speed && !sameDouble(*a.Speed, *b.Speed)) return false;
  return a.Timestamp == b.Timestamp && sameDouble(a.Lat, b.Lat) && sameDouble(a.LatErr, b.LatErr) &&
         sameDouble(a.Long, b.Long) && sameDouble(a.LongErr, b.LongErr) &&
         sameDouble(a.Alt, b.Alt) && sameDouble(a.AltErr, b.AltErr);
}

Result<void> AppendPointJSON(std::string& out, const DataPoint& p) {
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
  if (text->size() > MaxBatchJSONBytes) {
    return Error(fmt::format("batch JSON exceeds {} bytes", MaxBatchJSONBytes));
  }
  auto archive = detail::WriteZip(*text);
  if (!archive) return archive.error();
  if (archive->size() > MaxBatchBytes) {
    return Error(fmt::format("ZIP batch exceeds {} bytes", MaxBatchBytes));
  }
  return archive;
}

Result<std::vector<DataPoint>> UnzipBatch(std::string_view payload) {
  if (payload.size() > MaxBatchBytes) {
    return Error(fmt::format("batch exceeds {} bytes", MaxBatchBytes));
  }
  std::string_view trimmed = trimUnicodeSpace(payload);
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
  if (entry.uncompressedSize > MaxBatchJSONBytes) {
    return Error(fmt::format("expanded batch exceeds {} bytes", MaxBatchJSONBytes));
  }
  auto data = detail::OpenEntry(payload, entry);
  if (!data) return wrap("open points.json", data.error());
  // The recorded size caps the expansion: at most MaxBatchJSONBytes, checked above.
  auto text = std::make_unique_for_overwrite<char[]>(std::size_t{entry.uncompressedSize} + 1);
  auto read = detail::ReadEntry(payload, entry, *data, text.get());
  if (!read) return wrap("read points.json", read.error());
  // The text is ours to spoil: the reader runs in place, up to a NUL put after it.
  text[entry.uncompressedSize] = '\0';
  auto points = detail::decodePointsInPlace(text.get(), entry.uncompressedSize);
  if (!points) return wrap("decode points", points.error());
  return points;
}

}  // namespace roavik
