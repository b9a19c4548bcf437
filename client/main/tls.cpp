/*
 * Builds a TLS 1.3 client context and wraps each handshake in two steps: prepareHandshake sets the
 * expected peer name on the stream beforehand, checkHandshake turns the outcome into a Result
 * afterwards. With a pin, the handshake itself accepts any certificate, so checkHandshake must
 * succeed before application data is exchanged.
 */
#include "client/main/detail/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace roavik::collector {

Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const ingestSecurity& s) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  error_code ec;
  if (s.pin) {
    // The pin names the one certificate to accept: its chain and names do not matter.
    ctx->set_verify_mode(asio::ssl::verify_none, ec);
    return ctx;
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!s.caFile.empty()) {
    ctx->load_verify_file(s.caFile, ec);
    if (ec) return Error("ROAVIK_INGEST_TLS_CA: " + s.caFile + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("ROAVIK_INGEST_TLS: the system's CAs: " + ec.message());
  }
  return ctx;
}

Result<void> prepareHandshake(TLSStream& stream, const std::string& host, const ingestSecurity& s) {
  SSL* ssl = stream.native_handle();
  error_code aec;
  asio::ip::make_address(host, aec);
  const bool numeric = !aec;
  // Server name indication carries DNS names only, so an IP literal is not sent.
  if (!numeric) {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }
  if (s.pin) return {};
  // An IP literal is matched against the certificate's IP address entries, a DNS name against its
  // host names.
  const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                         : SSL_set1_host(ssl, host.c_str());
  if (ok != 1) return Error("tls: cannot check the name " + host);
  return {};
}

Result<void> checkHandshake(TLSStream& stream, const error_code& ec, const ingestSecurity& s) {
  SSL* ssl = stream.native_handle();
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    // With a pin, the verify result may hold a chain error that did not stop the handshake, so ec
    // is reported instead.
    if (!s.pin && verify != X509_V_OK) {
      return Error(std::string("tls: ") + X509_verify_cert_error_string(verify));
    }
    return Error("tls: " + ec.message());
  }
  if (s.pin) {
    // The get0 call lends the certificate without adding a reference, so it is not freed here.
    X509* cert = SSL_get0_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The order matters: length is set by X509_digest and must equal the pin's size before
    // CRYPTO_memcmp reads that many bytes from both.
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1 ||
        length != s.pin->size() || CRYPTO_memcmp(digest, s.pin->data(), length) != 0) {
      return Error("tls: certificate does not match ROAVIK_INGEST_TLS_PIN");
    }
  }
  return {};
}

}  // namespace roavik::collector
