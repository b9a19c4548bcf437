/*
 * Makes throwaway certificates by running the openssl command in a temporary folder, and drives a
 * blocking TLS client against 127.0.0.1. The folder is removed with its testCA, so paths into it
 * must not be used afterwards. A tlsClient fixes protocol versions and verification once in its
 * SSL_CTX, and each send opens a new connection from it, recording in the result how far it got.
 * New sessions are counted by a callback in a thread-local counter that send clears before the
 * handshake and reads at the end.
 */
#include "tests/tools/tls_tools.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/tools/net_client.hpp"

namespace roavik::testing {

namespace {

// dir goes between single quotes, so it must not contain one itself.
bool run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string lastError() {
  // Takes the oldest queued error off OpenSSL's queue for this thread, so a second call reports
  // the next one.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The callback has no parameter for a result object, but OpenSSL calls it on the thread that is
// inside the handshake or read, so a thread-local reaches the right send.
thread_local int ticketCount = 0;  // per call of tlsSend, on its own thread

int countTicket(SSL*, SSL_SESSION*) {
  ++ticketCount;
  // Returning 0 tells OpenSSL that no reference to the session was kept, so it remains responsible
  // for freeing it.
  return 0;
}

}  // namespace

testCA::testCA() {
  char name[] = "/tmp/roavik-ca-XXXXXX";
  // On failure dir_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(name) == nullptr) return;
  dir_ = name;
  const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  // Makes a new key and request, then has the CA sign it; ca.pem and ca.key must exist by then.
  auto sign = [&](const std::string& cert, const std::string& san, const std::string& days) {
    return run(dir_, key + "-keyout " + cert + ".key -out " + cert + ".csr -subj /CN=" + cert) &&
           run(dir_, "printf 'subjectAltName=" + san + "\\n' > " + cert + ".ext") &&
           run(dir_, "openssl x509 -req -in " + cert + ".csr -CA ca.pem -CAkey ca.key " +
                         "-CAcreateserial -days " + days + " -extfile " + cert + ".ext -out " +
                         cert + ".pem");
  };
  // substr(12) cuts "openssl req " off the shared text so that -x509 can go in front of the key
  // options. The chain stops at the first failure. "expired" gets -1 days, an end date already
  // past, and "self" is signed by its own key instead of the CA's.
  ok_ = run(dir_, "openssl req -x509 " + key.substr(12) +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=roavik-test-ca") &&
        sign("localhost", "DNS:localhost,IP:127.0.0.1", "1") &&
        sign("expired", "DNS:localhost,IP:127.0.0.1", "-1") &&
        sign("other", "DNS:other.example", "1") &&
        run(dir_, "openssl req -x509 " + key.substr(12) +
                      "-keyout self.key -out self.pem -days 1 -subj /CN=self " +
                      "-addext subjectAltName=DNS:self.example");
}

testCA::~testCA() {
  if (dir_.empty()) return;
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string testCA::fingerprint(std::string_view certName) const {
  const std::string out = path("fingerprint.txt");
  if (!run(dir_, "openssl x509 -in " + std::string(certName) +
                     " -outform DER | sha256sum | cut -c1-64 > fingerprint.txt")) {
    return {};
  }
  std::ifstream in(out);
  std::string digits;
  in >> digits;
  return digits;
}

tlsClient::tlsClient(tlsSendOptions o) : o_(std::move(o)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  if (ctx == nullptr) return;
  if (o_.tls12Only) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  // OpenSSL calls this only while client session caching is on, hence the cache mode set above.
  SSL_CTX_sess_set_new_cb(ctx, countTicket);
  // Without a CA file no verification is requested, so the handshake accepts whatever certificate
  // the server shows.
  if (!o_.caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, o_.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
}

tlsClient::~tlsClient() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

tlsSendResult tlsSend(std::uint16_t port, std::string_view bytes, const tlsSendOptions& o) {
  return tlsClient(o).send(port, bytes);
}

tlsSendResult tlsClient::send(std::uint16_t port, std::string_view bytes) {
  const tlsSendOptions& o = o_;
  tlsSendResult r;
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ctx_);
  if (ctx == nullptr) return r;
  fd s = connectTCP("127.0.0.1", port);
  if (!s) {
    r.error = "connect failed";
    return r;
  }
  // The data follows the client's Finished at once; Nagle would hold it for the hub's delayed
  // ACK, since a hub without tickets sends nothing back after the handshake.
  const int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Declared after s, so the SSL object is freed before its socket closes; SSL_set_fd does not
  // hand over ownership of the descriptor.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), s.get());
  // SSL_set_tlsext_host_name, without the macro's C cast.
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(o.host.c_str()));
  // Chain verification alone would accept a certificate issued for another host; this adds the
  // name check.
  if (!o.caFile.empty()) SSL_set1_host(ssl.get(), o.host.c_str());
  ticketCount = 0;
  if (SSL_connect(ssl.get()) != 1) {
    r.error = lastError();
    return r;
  }
  r.handshake = true;
  if (o.lookForTickets) {
    // TLS 1.3 tickets follow the handshake; only a read takes them in.
    pollfd p{s.get(), POLLIN, 0};
    // The poll limits the wait to 300 ms when the server sends nothing, and the peek leaves
    // application data in place for the reply loop.
    if (::poll(&p, 1, 300) > 0) {
      char ignored[1];
      SSL_peek(ssl.get(), ignored, 1);
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl.get(), bytes.data() + done, bytes.size() - done, &n) != 1) {
      r.error = lastError();
      return r;
    }
    done += n;
  }
  r.sent = true;
  // Closes only the sending direction, so the reply can still be read after the server has seen
  // the end of the data.
  if (o.readReply && o.closeFirst) SSL_shutdown(ssl.get());
  if (o.readReply) {
    char buf[512];
    int n = 0;
    // Ends when the server closes or an error occurs, so a server that keeps the connection open
    // also keeps send waiting.
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
      r.reply.append(buf, static_cast<std::size_t>(n));
  }
  SSL_shutdown(ssl.get());
  if (o.waitForClose) {
    char ignored[256];
    while (SSL_read(ssl.get(), ignored, sizeof ignored) > 0) {
    }
  }
  // Read last, because the reads above may still take in tickets.
  r.tickets = ticketCount;
  return r;
}

}  // namespace roavik::testing
