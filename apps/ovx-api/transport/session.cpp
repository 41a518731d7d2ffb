#include "transport/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <type_traits>

#include "http/json_body.h"
#include "http/request_id.h"
#include "http/trace.h"
#include "ovx/log.h"
#include "ovx/string_buffer.h"
#include "runtime/memory_budget.h"
#include "transport/connection_limits.h"
#include "transport/drain.h"
#include "transport/framing.h"
#include "transport/server_monitor.h"

namespace ovx::api::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using runtime::MemoryBudget;
using runtime::MemoryLease;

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

bool expects_continue(const http::Request& request) {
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
// Every piece is appended with its length known, so no literal is measured per answer.
void serialize_head(std::string& head, const http::Response& response, bool keep_alive,
                    unsigned version) {
  using namespace std::string_view_literals;
  const auto line = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  };
  head.clear();
  head.append("HTTP/1.1 "sv);
  append_number(head, response.status);
  head.append(1, ' ').append(http::reason_phrase(response.status)).append("\r\n"sv);
  if (!response.content_type.empty()) line("content-type"sv, response.content_type);
  for (const auto& [name, value] : response.headers) line(name, value);
  for (const auto& [name, value] : response.owned_headers) line(name, value);
  if (!response.stream) {
    head.append("content-length: "sv);
    append_number(head, response.body.size());
    head.append("\r\n"sv);
  } else if (version >= 11) {
    head.append("transfer-encoding: chunked\r\n"sv);
  }
  if (!keep_alive) {
    head.append("connection: close\r\n"sv);
  } else if (version < 11) {
    head.append("connection: keep-alive\r\n"sv);
  }
  head.append("date: "sv).append(http_date()).append("\r\n\r\n"sv);
}

// Reads of a request head or body ask for this much at a time at least.
constexpr std::size_t kReadChunk = 64 * 1024;
// A body of declared length is read into its string this much at a time at most.
constexpr std::size_t kBodyWindow = 256 * 1024;
// A read that waits for a request head: small, so that many idle connections cost little memory.
constexpr std::size_t kFirstRead = 4 * 1024;
// Room after a body for the JSON reader's 16-byte scan (see parse_json_object).
constexpr std::size_t kBodyPadding = http::kJsonScanPadding;
// After refusing a request whose bytes may still be arriving, the server reads and drops them
// for this long (or this much) before it closes, so that the client reads the answer instead
// of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

// Stream: tcp::socket, or TlsStream for the TLS listener (an instance of its own, so the plain
// path stays free of any indirection). Closing and half-closing act on the TCP socket below:
// over TLS no close_notify is awaited, since every answer carries its length.
template <typename Stream>
class Session final : public http::BodyReader {
 public:
  Session(Stream socket, const Deadlines& deadlines, MemoryBudget* budget)
      : socket_(std::move(socket)),
        deadlines_(deadlines),
        watchdog_(socket_.get_executor(), deadlines.shortest()),
        lease_(budget),
        fd_(beast::get_lowest_layer(socket_).native_handle()) {
    idle_.shed = [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(socket_).close(ignored);
    };
    if constexpr (kPlain) {
      // Writes are tried at once (see write_now), which needs them to return instead of wait.
      beast::error_code ignored;
      socket_.non_blocking(true, ignored);
    }
  }
  ~Session() { IdleConnections::of_this_thread().remove(idle_); }

  asio::awaitable<void> run(const http::RequestHandler& handler, ServerMonitor* monitor);

  asio::awaitable<std::optional<http::Response>> read_body() override;
  bool client_gone() override;
  // Asked for by the master-key guard and again by the audit trail on the same request, and on
  // every request of a kept-alive connection: one system call per connection is enough.
  std::optional<boost::asio::ip::address> client_address() const override {
    if (!client_address_) {
      tcp::endpoint remote;
      socklen_t length = static_cast<socklen_t>(remote.capacity());
      if (::getpeername(fd_, remote.data(), &length) != 0) return std::nullopt;
      remote.resize(length);
      client_address_ = remote.address();
    }
    return client_address_;
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  asio::awaitable<bool> await_request(bool first);
  std::size_t parse_buffered_head(beast::error_code& ec);
  asio::awaitable<std::optional<http::Response>> receive_body();
  asio::awaitable<bool> discard_unread_body();
  template <typename Buffers>
  bool write_now(beast::buffers_suffix<Buffers>& rest);
  template <typename Buffers>
  asio::awaitable<bool> send_rest(beast::buffers_suffix<Buffers>& rest);
  template <typename Buffers>
  asio::awaitable<bool> send(const Buffers& buffers);
  std::array<asio::const_buffer, 2> answer(const http::Response& response, bool head_only,
                                           bool keep_alive, unsigned version);
  asio::awaitable<void> write(const http::Response& response, bool head_only, bool keep_alive,
                              unsigned version);
  asio::awaitable<std::size_t> write_stream(const http::Response& response, bool head_only,
                                            bool keep_alive, unsigned version);
  asio::awaitable<void> close();

  Stream socket_;
  const Deadlines& deadlines_;
  Watchdog watchdog_;
  IdleConnections::Entry idle_;
  MemoryLease lease_;  // the current request's share of the memory budget
  const int fd_;       // the TCP socket, for looking at its state from a worker thread
  mutable std::optional<boost::asio::ip::address> client_address_;  // once asked for
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string head_;  // the answer's head, kept to reuse its storage
  http::RequestIdStorage request_id_{};  // a generated id, until the answer is written
  bool must_close_ = false;
  bool body_pending_ = false;  // the current request's body is still on the stream
  bool malformed_ = false;     // the stream holds bytes that are not a request
};

// Waits for the next request's first byte, dropping the empty lines a client may send before a
// request line (RFC 9112, 2.2). A new connection must start its head at once; a kept-alive one
// may stay idle for longer. From the first byte on, the head has its own deadline.
template <typename Stream>
asio::awaitable<bool> Session<Stream>::await_request(bool first) {
  bool started = false;
  if (first) {
    watchdog_.expire_after(deadlines_.head, "head");
    started = true;
  } else if (buffer_.size() == 0) {
    watchdog_.expire_after(deadlines_.idle, "idle");
  }
  for (;;) {
    const auto* data = static_cast<const char*>(buffer_.data().data());
    std::size_t blank = 0;
    while (blank < buffer_.size() && (data[blank] == '\r' || data[blank] == '\n')) ++blank;
    buffer_.consume(blank);
    if (buffer_.size() != 0) break;
    // Between requests the connection is idle, and the first to go when connections run short.
    if (!started) IdleConnections::of_this_thread().add(idle_);
    std::size_t n = 0;
    if constexpr (kPlain) {
      auto [ec, got] = co_await socket_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
      IdleConnections::of_this_thread().remove(idle_);
      if (ec) co_return false;
      n = got;
    } else {
      // What has arrived is read at once; a connection left waiting gives its read buffer
      // back first, as OpenSSL gives back its own, so that it keeps next to nothing while idle.
      beast::error_code ec;
      n = socket_.read_now(buffer_.prepare(kFirstRead), ec);
      if (ec == asio::error::would_block) {
        buffer_.shrink_to_fit();
        std::tie(ec) = co_await socket_.async_wait_ready(kTuple);
        if (!ec) continue;
      }
      IdleConnections::of_this_thread().remove(idle_);
      if (ec) co_return false;
    }
    buffer_.commit(n);
    if (!started) {
      watchdog_.expire_after(deadlines_.head, "head");
      started = true;
    }
  }
  if (!started) watchdog_.expire_after(deadlines_.head, "head");
  co_return true;
}

// The bytes that brought the request's first byte usually hold its whole head: parsed here,
// it costs no trip through the event loop (an asynchronous read that needs no I/O still
// completes through one). `ec` is need_more when the head is not all in.
template <typename Stream>
std::size_t Session<Stream>::parse_buffered_head(beast::error_code& ec) {
  const std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  return used;
}

template <typename Stream>
asio::awaitable<void> Session<Stream>::run(const http::RequestHandler& handler, ServerMonitor* monitor) {
  struct StopWatchdog {
    Watchdog& watchdog;
    ~StopWatchdog() { watchdog.stop(); }
  } stop_watchdog{watchdog_};
  watchdog_.start([this] {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).close(ignored);
  });
  ConnectionScope scope(monitor, beast::get_lowest_layer(socket_), buffer_, parser_);
  const std::unique_ptr<http::RequestSlot> slot = handler.connection_slot();

  for (bool first = true;; first = false) {
    // Between requests no parser is alive, so a graceful stop sees the connection as idle.
    parser_.reset();
    if (!co_await await_request(first)) break;
    parser_.emplace();
    parser_->body_limit(boost::none);  // the limit is applied when the body is read
    beast::error_code ec;
    std::size_t n = parse_buffered_head(ec);
    if (ec == bhttp::error::need_more) {
      auto [read_ec, more] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, kTuple);
      ec = read_ec;
      n += more;
    }
    if (ec) {
      if (watchdog_.expired() || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        break;
      }
      malformed_ = true;
      const bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      co_await write(http::plain_text(too_large ? 431 : 400, std::string(http::reason_phrase(too_large ? 431 : 400))),
                     false, false, 11);
      break;
    }
    watchdog_.disarm();
    body_pending_ = !parser_->is_done();
    scope.request_started(n);
    http::Request& request = parser_->get();
    const std::string_view request_id = http::request_id_for(request, request_id_);
    http::RequestTrace trace(request, request_id);
    http::Response response;
    const FramingVerdict framing = check_framing(request);
    if (framing.close_after) must_close_ = true;
    http::RequestContext ctx{request, path_of(request.target()), *this};
    ctx.app = slot.get();
    ctx.request_id = request_id;
    ctx.memory = &lease_;
    if (framing.refusal) {
      response = *framing.refusal;
    } else {
      try {
        response = co_await handler.handle(ctx);
      } catch (const std::exception& e) {
        log::error("ovx_api", "request handler failed",
                   {{"error", e.what()}, {"request_id", std::string(request_id)}});
        response = http::empty_response(500);
        response.headers.emplace_back("x-request-id", request_id);
      }
    }
    trace.finish(response.status);
    if (response.status == http::kClientGoneStatus) {
      // Nobody is left to read an answer.
      must_close_ = true;
      scope.request_finished(ctx, response, 0);
      break;
    }

    // A stopping server answers and closes: the client learns to go elsewhere.
    bool keep_alive = request.keep_alive() && !must_close_ && !scope.stopping();
    if (keep_alive && body_pending_) keep_alive = co_await discard_unread_body();
    // A client slow to read its answer holds the answer's memory, not the request's too.
    ctx.body_bytes = std::max(ctx.body_bytes, request.body().size());
    std::string().swap(request.body());
    lease_.shrink_to(response.body.capacity());
    const bool head_only = request.method() == bhttp::verb::head;
    std::size_t bytes_out = 0;
    if (response.stream) {
      // An HTTP/1.0 client learns where the body ends only from the close.
      if (request.version() < 11) keep_alive = false;
      bytes_out = co_await write_stream(response, head_only, keep_alive, request.version());
    } else {
      beast::buffers_suffix rest(answer(response, head_only, keep_alive, request.version()));
      if (!write_now(rest)) co_await send_rest(rest);
      bytes_out = head_.size() + (head_only ? 0 : response.body.size());
    }
    lease_.release();
    scope.request_finished(ctx, response, bytes_out);
    if (!keep_alive || must_close_) break;
    // The client sends its next request only once this answer has reached it. Reading at once
    // would nearly always find nothing (a wasted recv, then a wait in epoll); the loop first
    // serves the other connections that are ready, by which time the request is often in.
    if (buffer_.size() == 0) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  co_await close();
}

// The client has gone when its side is closed (a read would see the end of the stream) or the
// connection broke; bytes waiting to be read (a pipelined request) mean it is still there.
template <typename Stream>
bool Session<Stream>::client_gone() {
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

template <typename Stream>
asio::awaitable<std::optional<http::Response>> Session<Stream>::read_body() {
  static const std::string kPrefix = "Failed to buffer the request body: ";
  if (!body_pending_) co_return std::nullopt;
  if (auto length = parser_->content_length(); length && *length > kBodyLimit) {
    must_close_ = true;
    co_return http::plain_text(413, kPrefix + "length limit exceeded");
  }
  // Room for the whole body is taken before any of it is read (a chunked body may grow to
  // the limit), so that many large bodies at once wait or are refused instead of growing the
  // process. The refused body is never read, so the connection closes after the answer.
  const auto length = parser_->content_length();
  if (!co_await lease_.grow((length ? *length : kBodyLimit) + kBodyPadding)) {
    must_close_ = true;
    co_return http::memory_busy_response();
  }
  if (expects_continue(parser_->get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await send(asio::buffer(kContinue))) {
      co_return http::plain_text(400, kPrefix + "the client stopped reading");
    }
  }
  co_return co_await receive_body();
}

// Reads the body off the stream. A declared length is read straight into the body's own
// storage, in as few reads as the network allows; a chunked body goes through the parser in
// large reads. Every read must make progress within the body deadline.
template <typename Stream>
asio::awaitable<std::optional<http::Response>> Session<Stream>::receive_body() {
  static const std::string kPrefix = "Failed to buffer the request body: ";
  std::string& body = parser_->get().body();
  if (auto length = parser_->content_length()) {
    body.reserve(std::max<std::size_t>(*length + kBodyPadding, 32));
    std::size_t got = std::min<std::size_t>(buffer_.size(), *length);
    ovx::resize_for_overwrite(body, got);
    std::memcpy(body.data(), buffer_.data().data(), got);
    buffer_.consume(got);
    while (got < *length) {
      // The string grows a window at a time, each filled by the socket before the next; the
      // bytes are never cleared first, since the socket writes every one of them.
      ovx::resize_for_overwrite(body, std::min<std::size_t>(*length, got + kBodyWindow));
      watchdog_.expire_after(deadlines_.body_progress, "body");
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(body.data() + got, body.size() - got), kTuple);
      if (ec) {
        must_close_ = true;
        body.clear();
        co_return http::plain_text(400, kPrefix + (ec == asio::error::eof ? "partial message" : ec.message()));
      }
      got += n;
    }
  } else {
    parser_->body_limit(kBodyLimit);
    if (buffer_.capacity() < kReadChunk) buffer_.reserve(kReadChunk);
    while (!parser_->is_done()) {
      watchdog_.expire_after(deadlines_.body_progress, "body");
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, kTuple);
      if (ec) {
        must_close_ = true;
        co_return http::plain_text(ec == bhttp::error::body_limit ? 413 : 400,
                             kPrefix + (ec == bhttp::error::body_limit ? "length limit exceeded"
                                                                       : ec.message()));
      }
    }
    body.reserve(body.size() + kBodyPadding);
    lease_.shrink_to(lease_.held() - std::min(lease_.held(), kBodyLimit + kBodyPadding) +
                     body.capacity());
  }
  watchdog_.disarm();
  body_pending_ = false;
  co_return std::nullopt;
}

// A body nobody read must leave the stream before the next request can be parsed. A client
// waiting for "100 Continue" never got it and sends no body: close instead of guessing.
template <typename Stream>
asio::awaitable<bool> Session<Stream>::discard_unread_body() {
  if (expects_continue(parser_->get())) co_return false;
  auto length = parser_->content_length();
  if (length && *length > kBodyLimit) co_return false;
  if (!lease_.try_grow((length ? *length : kBodyLimit) + kBodyPadding)) co_return false;
  auto refusal = co_await receive_body();
  std::string().swap(parser_->get().body());
  co_return !refusal;
}

// Writes what the socket takes without waiting; true when nothing is left to send, or the
// write failed (must_close_ then tells). Most answers fit the socket's send buffer, so they
// leave here with no deadline armed and no trip through the event loop.
template <typename Stream>
template <typename Buffers>
bool Session<Stream>::write_now(beast::buffers_suffix<Buffers>& rest) {
  if constexpr (kPlain) {
    beast::error_code ec;
    rest.consume(socket_.write_some(rest, ec));
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      must_close_ = true;
      return true;
    }
    return beast::buffer_bytes(rest) == 0;
  } else {
    beast::error_code ec;
    while (beast::buffer_bytes(rest) != 0) {
      rest.consume(socket_.write_now(rest, ec));
      if (ec == asio::error::would_block) return false;
      if (ec) {
        must_close_ = true;
        return true;
      }
    }
    return true;
  }
}

// Writes the rest; each write must make progress within the write deadline, or the client is
// taken as not reading and the connection closes.
template <typename Stream>
template <typename Buffers>
asio::awaitable<bool> Session<Stream>::send_rest(beast::buffers_suffix<Buffers>& rest) {
  while (beast::buffer_bytes(rest) != 0) {
    watchdog_.expire_after(deadlines_.write_progress, "write");
    auto [ec, n] = co_await socket_.async_write_some(rest, kTuple);
    if (ec) {
      must_close_ = true;
      co_return false;
    }
    rest.consume(n);
  }
  watchdog_.disarm();
  co_return true;
}

template <typename Stream>
template <typename Buffers>
asio::awaitable<bool> Session<Stream>::send(const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  if (write_now(rest)) co_return !must_close_;
  co_return co_await send_rest(rest);
}

// The answer's head (serialized into head_) and body, as written.
template <typename Stream>
std::array<asio::const_buffer, 2> Session<Stream>::answer(const http::Response& response, bool head_only,
                                                          bool keep_alive, unsigned version) {
  serialize_head(head_, response, keep_alive, version);
  return {asio::buffer(head_), asio::buffer(response.body.data(), head_only ? 0 : response.body.size())};
}

template <typename Stream>
asio::awaitable<void> Session<Stream>::write(const http::Response& response, bool head_only,
                                     bool keep_alive, unsigned version) {
  co_await send(answer(response, head_only, keep_alive, version));
}

// Writes an answer made while it is written: the head, then each piece as its own chunk (or as
// it is, for HTTP/1.0, whose body ends with the connection). One piece is held at a time, and
// each write has the write deadline. A stream that fails leaves the body without its last
// chunk and the connection closes. Returns the bytes written.
template <typename Stream>
asio::awaitable<std::size_t> Session<Stream>::write_stream(const http::Response& response, bool head_only,
                                                           bool keep_alive, unsigned version) {
  serialize_head(head_, response, keep_alive, version);
  std::size_t written = head_.size();
  if (!co_await send(asio::const_buffer(head_.data(), head_.size())) || head_only) co_return written;
  const bool chunked = version >= 11;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::string piece;
  char size_line[24];
  for (;;) {
    piece.clear();
    auto more = co_await response.stream->next(piece);
    if (!more) {
      log::error("ovx_api", "answer cut short", {{"error", more.error().describe()}});
      must_close_ = true;
      co_return written;
    }
    if (piece.empty()) break;
    std::size_t line = 0;
    if (chunked) {
      auto r = std::to_chars(size_line, size_line + sizeof size_line - 2, piece.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      line = static_cast<std::size_t>(r.ptr + 2 - size_line);
    }
    const std::array<asio::const_buffer, 3> parts = {
        asio::const_buffer(size_line, line), asio::const_buffer(piece.data(), piece.size()),
        asio::const_buffer(kCrlf.data(), chunked ? kCrlf.size() : 0)};
    if (!co_await send(parts)) co_return written;
    written += line + piece.size() + (chunked ? kCrlf.size() : 0);
  }
  if (chunked) {
    if (!co_await send(asio::const_buffer(kLastChunk.data(), kLastChunk.size()))) co_return written;
    written += kLastChunk.size();
  }
  co_return written;
}

// Ends the connection, draining first when the client may still be sending (drain.h).
template <typename Stream>
asio::awaitable<void> Session<Stream>::close() {
  beast::error_code ignored;
  if (watchdog_.expired()) co_return;
  if (body_pending_ || malformed_ || buffer_.size() != 0) {
    watchdog_.expire_after(kLingerTime, "linger");
    co_await drain_before_close(socket_, kLingerBytes);
  } else {
    beast::get_lowest_layer(socket_).shutdown(tcp::socket::shutdown_send, ignored);
  }
  beast::get_lowest_layer(socket_).close(ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const ConnectionServices& services) {
  Session<tcp::socket> session(std::move(socket), services.deadlines, services.memory);
  co_await session.run(services.handler, services.monitor);
}

asio::awaitable<void> serve_connection(TlsStream stream, const ConnectionServices& services) {
  Session<TlsStream> session(std::move(stream), services.deadlines, services.memory);
  co_await session.run(services.handler, services.monitor);
}

}  // namespace ovx::api::transport
