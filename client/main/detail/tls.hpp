// TLS 1.3 for the sender's connections (Asio's SSL stream over OpenSSL). Only sender.cpp and
// tls.cpp include it: the SSL headers are slow to compile.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "client/main/detail/asio.hpp"
#include "client/main/ingest_security.hpp"

namespace roavik::collector {

using TLSStream = asio::ssl::stream<asio::ip::tcp::socket&>;

/** The client context: TLS 1.3 only; the CA file or the system's CAs, unless a pin is set. */
Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const ingestSecurity& s);

/** Before the handshake: the name to send (SNI) and to check, unless a pin is set. */
Result<void> prepareHandshake(TLSStream& stream, const std::string& host, const ingestSecurity& s);

/** After the handshake (ec its outcome): the reason it failed, or the pin's check; "tls: ...". */
Result<void> checkHandshake(TLSStream& stream, const error_code& ec, const ingestSecurity& s);

}  // namespace roavik::collector
