// send_batch HOST PORT < points.json
// Reads a JSON array of DataPoint from standard input and delivers it as one framed ZIP batch
// over one TCP connection, the way the collector does: write, half-close, wait for the server's
// close. Exit status 0 when the server closed the connection, 1 on any failure. With
// ROAVIK_INGEST_KEY=ID:HEX the batch carries its authentication record, as the collector's does.
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "datapoint/batch.hpp"
#include "datapoint/ingest_auth.hpp"
#include "tests/tools/net_client.hpp"

int main(int argc, char** argv) {
  using namespace roavik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT < points.json\n", argv[0]);
    return 2;
  }
  unsigned port = 0;
  const std::string_view portText(argv[2]);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    std::fprintf(stderr, "send_batch: invalid port %s\n", argv[2]);
    return 2;
  }
  const std::string json((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  Result<std::vector<DataPoint>> points = DecodePoints(json);
  if (!points) {
    std::fprintf(stderr, "send_batch: %s\n", points.error().what().c_str());
    return 1;
  }
  Result<std::string> payload = ZipBatch(*points);
  if (!payload) {
    std::fprintf(stderr, "send_batch: %s\n", payload.error().what().c_str());
    return 1;
  }
  std::string wire = EncodeBatchFrame(*payload);
  if (const char* keyText = std::getenv("ROAVIK_INGEST_KEY"); keyText != nullptr) {
    Result<IngestKey> key = ParseIngestKey(keyText);
    if (!key) {
      std::fprintf(stderr, "send_batch: ROAVIK_INGEST_KEY: %s\n", key.error().what().c_str());
      return 2;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    wire +=
        EncodeBatchFrame(MakeAuthRecord(*key, static_cast<std::uint64_t>(now.count()), *payload));
  }
  testing::fd s = testing::connectTCP(argv[1], static_cast<std::uint16_t>(port));
  if (!s) {
    std::fprintf(stderr, "send_batch: connect %s:%u: %s\n", argv[1], port, std::strerror(errno));
    return 1;
  }
  if (!testing::sendAll(s.get(), wire)) {
    std::fprintf(stderr, "send_batch: write: %s\n", std::strerror(errno));
    return 1;
  }
  ::shutdown(s.get(), SHUT_WR);
  if (!testing::waitForClose(s.get(), std::chrono::seconds(30))) {
    std::fprintf(stderr, "send_batch: the server did not close the connection\n");
    return 1;
  }
  return 0;
}
