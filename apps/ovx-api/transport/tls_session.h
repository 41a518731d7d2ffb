// One TLS connection up to the point where it is an ordinary HTTP/1.1 connection: the
// plain-HTTP check, the handshake under a deadline, the DEBUG line; then the usual session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "transport/session.h"

namespace ovx::api::transport {

// How long a client may take from connecting to the end of the handshake.
inline constexpr int kHandshakeSeconds = 10;

boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> context,
                                                  const ConnectionServices& services);

}  // namespace ovx::api::transport
