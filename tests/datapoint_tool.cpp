// A command-line face of the batch component for the cross-checks against Python and unzip:
//   numbers  lines of 16 hex digits (a double's bits) in, the written number per line out
//   strings  lines of hex digits (any bytes) in, the JSON string of each line's bytes per line out
//   zip      a JSON list of records in, the ZipBatch archive out
//   unzip    a payload in, the decoded list as JSON out
//   frame    a payload in, its frame out
// Failures print the error text on standard error and exit with status 1.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "datapoint/batch.hpp"

namespace {

std::string readAll() {
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void writeAll(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

int failWith(const roavik::Error& e) {
  std::fprintf(stderr, "%s\n", e.what().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: datapoint_tool numbers|strings|zip|unzip|frame\n");
    return 2;
  }
  std::string_view cmd = argv[1];
  std::string in = readAll();
  if (cmd == "numbers") {
    std::string out;
    std::size_t pos = 0;
    while (pos < in.size()) {
      std::size_t nl = in.find('\n', pos);
      if (nl == std::string::npos) nl = in.size();
      std::uint64_t bits = std::stoull(in.substr(pos, nl - pos), nullptr, 16);
      if (!roavik::json::appendNumber(out, std::bit_cast<double>(bits))) out += "fail";
      out += '\n';
      pos = nl + 1;
    }
    writeAll(out);
    return 0;
  }
  if (cmd == "strings") {
    std::string out;
    std::size_t pos = 0;
    while (pos < in.size()) {
      std::size_t nl = in.find('\n', pos);
      if (nl == std::string::npos) nl = in.size();
      std::string bytes;
      for (std::size_t i = pos; i + 1 < nl; i += 2) {
        bytes += static_cast<char>(std::stoi(in.substr(i, 2), nullptr, 16));
      }
      roavik::json::appendString(out, bytes);
      out += '\n';
      pos = nl + 1;
    }
    writeAll(out);
    return 0;
  }
  if (cmd == "zip") {
    auto points = roavik::DecodePoints(in);
    if (!points) return failWith(points.error());
    auto zip = roavik::ZipBatch(*points);
    if (!zip) return failWith(zip.error());
    writeAll(*zip);
    return 0;
  }
  if (cmd == "unzip") {
    auto points = roavik::UnzipBatch(in);
    if (!points) return failWith(points.error());
    auto json = roavik::EncodePoints(*points);
    if (!json) return failWith(json.error());
    writeAll(*json);
    return 0;
  }
  if (cmd == "frame") {
    writeAll(roavik::EncodeBatchFrame(in));
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
