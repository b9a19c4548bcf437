// TLS for tests and benchmarks: a certificate authority made with the openssl command line in a
// temporary directory (removed with it), and a blocking TLS 1.3 client that sends like the
// collector: write everything, send close_notify, close without reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roavik::testing {

/** A temporary directory with a test CA and certificates it signed; removed on destruction. */
class testCA {
 public:
  testCA();
  ~testCA();
  testCA(const testCA&) = delete;
  testCA& operator=(const testCA&) = delete;

  bool ok() const { return ok_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  /** ca.pem; localhost.pem/.key (DNS:localhost, IP:127.0.0.1, valid), expired.pem/.key (same
   * names, expired), other.pem/.key (DNS:other.example only), self.pem/.key (self-signed). */
  const std::string& dir() const { return dir_; }
  /** SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal digits. */
  std::string fingerprint(std::string_view certName) const;

 private:
  std::string dir_;
  bool ok_ = false;
};

struct tlsSendOptions {
  std::string caFile;  // empty: no verification
  std::string host = "localhost";
  bool tls12Only = false;
  bool lookForTickets = false;  // read briefly after the handshake (the collector never does)
  bool waitForClose = false;    // after close_notify, read until the server closes (benchmarks)
  bool readReply = false;       // before close_notify, read until the server's (an asking sender)
  bool closeFirst = false;      // with readReply: close_notify first, then read (an old sender)
};

struct tlsSendResult {
  bool handshake = false;  // the handshake completed
  bool sent = false;       // every byte was written
  int tickets = 0;         // session tickets the server sent
  std::string error;       // OpenSSL's reason when something failed
  std::string reply;       // with readReply: what the server sent before its close_notify
};

/** A client context made once (CA loaded once) for many sends, as a collector keeps one. */
class tlsClient {
 public:
  explicit tlsClient(tlsSendOptions o);
  ~tlsClient();
  tlsClient(const tlsClient&) = delete;
  tlsClient& operator=(const tlsClient&) = delete;

  /** Connects to 127.0.0.1:port, handshakes, writes bytes, sends close_notify and closes. */
  tlsSendResult send(std::uint16_t port, std::string_view bytes);

 private:
  tlsSendOptions o_;
  void* ctx_;  // SSL_CTX
};

/** One send with a context of its own. */
tlsSendResult tlsSend(std::uint16_t port, std::string_view bytes, const tlsSendOptions& o = {});

}  // namespace roavik::testing
