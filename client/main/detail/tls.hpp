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

/**
 * Handshakes for host (a name or an IP literal), checking its name and chain, or only the pin.
 * The caller's deadline covers it; errors read "tls: reason".
 */
asio::awaitable<Result<void>> tlsHandshake(TLSStream& stream, const std::string& host,
                                           const ingestSecurity& s);

}  // namespace roavik::collector
