#include "transport/server_monitor.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

#include "transport/server.h"

namespace ovx::api::transport {

namespace asio = boost::asio;

void ConnectionList::add(TrackedConnection& connection) {
  connection.prev = nullptr;
  connection.next = head_;
  if (head_ != nullptr) head_->prev = &connection;
  head_ = &connection;
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionList::remove(TrackedConnection& connection) {
  if (connection.prev != nullptr) connection.prev->next = connection.next;
  if (connection.next != nullptr) connection.next->prev = connection.prev;
  if (head_ == &connection) head_ = connection.next;
  connection.prev = connection.next = nullptr;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

ConnectionList::Tally ConnectionList::close_idle() {
  Tally tally;
  for (TrackedConnection* c = head_; c != nullptr; c = c->next) {
    if (c->in_request) {
      ++tally.in_request;
    } else if (c->buffer->size() != 0 || (*c->parser && (*c->parser)->got_some())) {
      ++tally.reading;  // part of a request is in: it gets its answer, then the close
    } else {
      // Cancels the pending read; the session ends as if the client had gone.
      boost::system::error_code ignored;
      c->socket->close(ignored);
      ++tally.closed;
    }
  }
  return tally;
}

std::size_t ConnectionList::close_all() {
  std::size_t closed = 0;
  for (TrackedConnection* c = head_; c != nullptr; c = c->next) {
    if (!c->socket->is_open()) continue;
    boost::system::error_code ignored;
    c->socket->close(ignored);
    ++closed;
  }
  return closed;
}

ServerMonitor::ServerMonitor(const std::vector<std::unique_ptr<asio::io_context>>& loops) {
  for (const auto& loop : loops) lists_.push_back(std::make_unique<ConnectionList>(*loop));
}

ServerMonitor::~ServerMonitor() = default;

ConnectionList* ServerMonitor::list_for(const asio::execution_context& loop) {
  for (auto& list : lists_) {
    if (static_cast<const asio::execution_context*>(&list->loop()) == &loop) return list.get();
  }
  return nullptr;
}

std::size_t ServerMonitor::open_connections() const {
  std::size_t open = 0;
  for (const auto& list : lists_) open += list->size();
  return open;
}

ConnectionScope::ConnectionScope(ServerMonitor* monitor, asio::ip::tcp::socket& socket,
                                 const boost::beast::flat_buffer& buffer,
                                 const std::optional<RequestParser>& parser)
    : monitor_(monitor) {
  if (monitor_ == nullptr) return;
  entry_.socket = &socket;
  entry_.buffer = &buffer;
  entry_.parser = &parser;
  list_ = monitor_->list_for(asio::query(socket.get_executor(), asio::execution::context));
  if (list_ != nullptr) list_->add(entry_);
}

ConnectionScope::~ConnectionScope() {
  if (list_ != nullptr) list_->remove(entry_);
}

void ConnectionScope::request_started(std::size_t header_bytes) {
  if (monitor_ == nullptr) return;
  entry_.in_request = true;
  header_bytes_ = header_bytes;
  if (monitor_->observer_ != nullptr) started_ = std::chrono::steady_clock::now();
}

void ConnectionScope::request_finished(const http::RequestContext& ctx, const http::Response& response,
                                       std::size_t bytes_out) {
  if (monitor_ == nullptr) return;
  entry_.in_request = false;
  if (monitor_->stopping()) {
    monitor_->answered_while_stopping_.fetch_add(1, std::memory_order_relaxed);
  }
  if (monitor_->observer_ == nullptr) return;
  if (!client_) client_.emplace(*entry_.socket);
  monitor_->observer_->request_finished(FinishedRequest{
      ctx, response, std::chrono::steady_clock::now() - started_,
      header_bytes_ + std::max(ctx.body_bytes, ctx.request.body().size()), bytes_out, *client_});
}

std::string_view ClientAddress::text() {
  if (text_.empty()) {
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    text_ = ec ? std::string("-") : format_socket_address(remote);
  }
  return text_;
}

}  // namespace ovx::api::transport
