/*
 * Computes one HMAC-SHA256 tag through OpenSSL's EVP_MAC interface. The fetched algorithm is
 * shared by the whole process, while each call owns its context, so no running state passes from
 * one tag to the next.
 */
#include "datapoint/detail/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace roavik::detail {

namespace {

struct macDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The HMAC algorithm is looked up once; a context is made per tag.
EVP_MAC* hmacAlgorithm() {
  // The fetch runs on first use. If it fails, the null is kept as well, and every later call takes
  // the early return in hmacSha256.
  static const std::unique_ptr<EVP_MAC, macDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

}  // namespace

std::array<unsigned char, 32> hmacSha256(std::string_view secret,
                                         std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, 32> out{};
  std::unique_ptr<EVP_MAC_CTX, macDeleter> ctx(
      hmacAlgorithm() == nullptr ? nullptr : EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) return out;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The parameter points at digest, which must
  // therefore outlive EVP_MAC_init.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  std::size_t length = 0;
  bool ok = EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                         secret.size(), params) == 1;
  for (std::string_view part : parts) {
    ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                              part.size()) == 1;
  }
  if (!ok || EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 ||
      length != out.size()) {
    // A failed final step may have written some bytes; clear them.
    out.fill(0);
  }
  return out;
}

}  // namespace roavik::detail
