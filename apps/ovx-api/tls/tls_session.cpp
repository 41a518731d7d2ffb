#include "tls/tls_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <string_view>

#include "http/server.h"
#include "http/session.h"
#include "ovx/log.h"

namespace ovx::api::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "ovx_api";
constexpr unsigned char kHandshakeRecord = 0x16;  // the content type every ClientHello starts with

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "content-length: 42\r\n"
    "connection: close\r\n"
    "\r\n"
    "This port speaks HTTPS only: use https://\n";
static_assert(kPlainHttpAnswer.size() - kPlainHttpAnswer.find("\r\n\r\n") - 4 == 42);

std::string peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : http::format_socket_address(endpoint);
}

// A plain-HTTP client gets an answer it can show instead of a TLS alert it cannot read. The
// rest of its request is drained (bounded) so that closing does not reset the answer away.
asio::awaitable<void> refuse_plain_http(tcp::socket& socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kPlainHttpAnswer), kTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < 64 * 1024;) {
    auto [read_ec, read] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    drained += read;
  }
}

void log_connection(SSL* ssl, const std::string& peer) {
  const int group = SSL_get_negotiated_group(ssl);
  const char* group_name = group != 0 ? SSL_group_to_name(ssl, group) : nullptr;
  log::debug(kTarget, "TLS connection",
             {{"peer", peer},
              {"version", SSL_get_version(ssl)},
              {"cipher", SSL_get_cipher_name(ssl)},
              {"group", group_name != nullptr ? group_name : "none"}});
}

}  // namespace

asio::awaitable<void> serve_tls_connection(tcp::socket socket,
                                           std::shared_ptr<asio::ssl::context> context,
                                           const http::Router& router, const AppState& state,
                                           const http::Deadlines& deadlines) {
  // The deadline closes the socket; every pending read or handshake step then fails. `done`
  // keeps a timer that already fired from touching a connection that got through in time.
  auto done = std::make_shared<bool>(false);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(kHandshakeSeconds));
  deadline.async_wait([done, &socket](const boost::system::error_code& ec) {
    if (ec || *done) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  struct Finish {
    std::shared_ptr<bool> done;
    asio::steady_timer& timer;
    ~Finish() {
      *done = true;
      timer.cancel();
    }
  };

  const bool debug = log::enabled(log::Level::Debug, kTarget);
  const std::string peer = debug ? peer_of(socket) : std::string();
  unsigned char first = 0;
  {
    Finish finish_on_exit{done, deadline};
    auto [ec, n] = co_await socket.async_receive(asio::buffer(&first, 1),
                                                 tcp::socket::message_peek, kTuple);
    if (ec || n == 0) co_return;
    if (first != kHandshakeRecord) {
      log::debug(kTarget, "plain HTTP on the TLS port", {{"peer", peer}});
      co_await refuse_plain_http(socket);
      co_return;
    }
  }
  // A fresh deadline for the handshake itself.
  done = std::make_shared<bool>(false);
  deadline.expires_after(std::chrono::seconds(kHandshakeSeconds));
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
  tcp::socket& lower = stream.next_layer();
  deadline.async_wait([done, &lower](const boost::system::error_code& ec) {
    if (ec || *done) return;
    boost::system::error_code ignored;
    lower.close(ignored);
  });
  {
    Finish finish_on_exit{done, deadline};
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      log::debug(kTarget, "TLS handshake failed", {{"peer", peer}, {"error", ec.message()}});
      co_return;
    }
  }
  if (debug) log_connection(stream.native_handle(), peer);
  co_await http::serve_connection(std::move(stream), router, state, deadlines);
}

}  // namespace ovx::api::tls
