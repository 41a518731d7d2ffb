#include "observability/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>

#include <fmt/format.h>

#include "observability/exposition.h"
#include "ovx/log.h"

namespace ovx::api::observability {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kReadDeadline = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

std::string answer(unsigned status, std::string_view reason, std::string_view content_type,
                   std::string_view body, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n"
                                "connection: close\r\n\r\n",
                                status, reason, content_type, body.size());
  if (!head_only) out += body;
  return out;
}

asio::awaitable<void> serve_scrape(tcp::socket socket, const MetricsListener::Render& render) {
  asio::steady_timer deadline(socket.get_executor(), kReadDeadline);
  deadline.async_wait([&socket](const boost::system::error_code& ec) {
    if (!ec) socket.close();
  });
  boost::beast::flat_buffer buffer(kHeaderLimit);
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
  if (ec) co_return;
  const auto& request = parser.get();
  const std::string_view target(request.target().data(), request.target().size());
  const bool head_only = request.method() == bhttp::verb::head;
  std::string reply;
  if ((request.method() == bhttp::verb::get || head_only) &&
      target.substr(0, target.find('?')) == "/metrics") {
    reply = answer(200, "OK", kMetricsContentType, render(), head_only);
  } else {
    reply = answer(404, "Not Found", "text/plain; charset=utf-8", "Not Found\n", head_only);
  }
  co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  deadline.cancel();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_scrapes(tcp::acceptor& acceptor, const MetricsListener::Render& render) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(executor, serve_scrape(std::move(socket), render), asio::detached);
  }
}

}  // namespace

ovx::Result<std::unique_ptr<MetricsListener>> MetricsListener::bind(asio::io_context& loop,
                                                                   const tcp::endpoint& endpoint,
                                                                   Render render) {
  tcp::acceptor acceptor(loop);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ovx::Error(ec.message());
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(acceptor), std::move(render)));
}

void MetricsListener::start() {
  asio::co_spawn(acceptor_.get_executor(), accept_scrapes(acceptor_, render_), asio::detached);
}

}  // namespace ovx::api::observability
