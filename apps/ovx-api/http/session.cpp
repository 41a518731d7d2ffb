#include "http/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <charconv>
#include <ctime>
#include <optional>

#include "app_state.h"
#include "http/request_id.h"
#include "http/router.h"
#include "http/server_monitor.h"
#include "http/trace.h"
#include "ovx/log.h"

namespace ovx::api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The path that routing matches: without the query, and for a target in absolute form
// ("http://host/path") without its scheme and authority.
std::string_view path_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (const auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos && !target.starts_with('/')) {
    const auto path_start = target.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  return target;
}

bool expects_continue(const Request& request) {
  auto it = request.find(bhttp::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue") &&
         request.version() >= 11;
}

// "Tue, 15 Dec 2026 05:48:19 GMT", rebuilt at most once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, length};
}

void append_number(std::string& out, std::size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes the status line and headers into `head`, reusing its storage from earlier answers.
void serialize_head(std::string& head, const Response& response, bool keep_alive,
                    unsigned version) {
  head.clear();
  head += "HTTP/1.1 ";
  append_number(head, response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\n";
  if (!response.content_type.empty()) {
    head += "content-type: ";
    head += response.content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.owned_headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "content-length: ";
  append_number(head, response.body.size());
  head += "\r\n";
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (version < 11) {
    head += "connection: keep-alive\r\n";
  }
  head += "date: ";
  head += http_date();
  head += "\r\n\r\n";
}

class Session final : public BodyReader {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<void> run(const Router& router, const AppState& state);

  asio::awaitable<std::optional<Response>> read_body() override;

 private:
  asio::awaitable<bool> discard_unread_body();
  asio::awaitable<void> write(const Response& response, bool head_only, bool keep_alive,
                              unsigned version);
  asio::awaitable<void> refuse_malformed();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string head_;  // the answer's head, kept to reuse its storage
  RequestIdStorage request_id_{};  // a generated id, until the answer is written
  bool must_close_ = false;
};

asio::awaitable<void> Session::run(const Router& router, const AppState& state) {
  ConnectionScope scope(state.monitor, socket_, buffer_, parser_);
  for (;;) {
    parser_.emplace();
    parser_->body_limit(boost::none);  // the limit is applied when the body is read
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, kTuple);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        co_await refuse_malformed();
      }
      break;
    }
    scope.request_started(n);
    Request& request = parser_->get();
    const std::string_view request_id = request_id_for(request, request_id_);
    RequestTrace trace(request, request_id);
    RequestContext ctx{request, path_of(request.target()), state, *this, std::nullopt};
    ctx.request_id = request_id;
    Response response;
    try {
      response = co_await router.handle(ctx);
    } catch (const std::exception& e) {
      log::error("ovx_api", "request handler failed",
                 {{"error", e.what()}, {"request_id", std::string(request_id)}});
      response = empty_response(500);
      response.headers.emplace_back("x-request-id", request_id);
    }
    trace.finish(response.status);

    // A stopping server answers and closes: the client learns to go elsewhere.
    bool keep_alive = request.keep_alive() && !must_close_ && !scope.stopping();
    if (keep_alive && !parser_->is_done()) keep_alive = co_await discard_unread_body();
    const bool head_only = request.method() == bhttp::verb::head;
    co_await write(response, head_only, keep_alive, request.version());
    scope.request_finished(ctx, response, head_.size() + (head_only ? 0 : response.body.size()));
    if (!keep_alive || must_close_) break;
  }
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::optional<Response>> Session::read_body() {
  static const std::string kPrefix = "Failed to buffer the request body: ";
  if (parser_->is_done()) co_return std::nullopt;
  if (auto length = parser_->content_length(); length && *length > kBodyLimit) {
    must_close_ = true;
    co_return plain_text(413, kPrefix + "length limit exceeded");
  }
  if (expects_continue(parser_->get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    if (ec) {
      must_close_ = true;
      co_return plain_text(400, kPrefix + ec.message());
    }
  }
  parser_->body_limit(kBodyLimit);
  auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, kTuple);
  if (ec == bhttp::error::body_limit) {
    must_close_ = true;
    co_return plain_text(413, kPrefix + "length limit exceeded");
  }
  if (ec) {
    must_close_ = true;
    co_return plain_text(400, kPrefix + ec.message());
  }
  co_return std::nullopt;
}

// A body nobody read must leave the stream before the next request can be parsed. A client
// waiting for "100 Continue" never got it and sends no body: close instead of guessing.
asio::awaitable<bool> Session::discard_unread_body() {
  if (expects_continue(parser_->get())) co_return false;
  auto length = parser_->content_length();
  if (length && *length > kBodyLimit) co_return false;
  parser_->body_limit(kBodyLimit);
  auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, kTuple);
  co_return !ec;
}

asio::awaitable<void> Session::write(const Response& response, bool head_only,
                                        bool keep_alive, unsigned version) {
  serialize_head(head_, response, keep_alive, version);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            asio::buffer(response.body.data(),
                                                         head_only ? 0 : response.body.size())};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  if (ec) must_close_ = true;
}

asio::awaitable<void> Session::refuse_malformed() {
  Response response = plain_text(400, "Bad Request");
  co_await write(response, false, false, 11);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router,
                                       const AppState& state) {
  Session session(std::move(socket));
  co_await session.run(router, state);
}

}  // namespace ovx::api::http
