#include "http/deadlines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "ovx/log.h"

namespace ovx::api::http {

namespace asio = boost::asio;

std::chrono::milliseconds Deadlines::shortest() const {
  return std::max(std::chrono::milliseconds(1), std::min({head, body_progress, idle, write_progress}));
}

Watchdog::Watchdog(const asio::any_io_executor& executor, clock::duration resolution)
    : timer_(executor), resolution_(std::max(resolution, clock::duration(std::chrono::milliseconds(1)))) {}

void Watchdog::expire_after(clock::duration span, std::string_view phase) {
  deadline_ = clock::now() + span;
  phase_ = phase;
  // The timer is armed at most one resolution ahead, so a later deadline needs nothing here:
  // the watch loop finds it when the timer fires. Only an earlier one re-arms.
  if (deadline_ < armed_) {
    armed_ = deadline_;
    timer_.cancel();
  }
}

void Watchdog::disarm() { deadline_ = clock::time_point::max(); }

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> Watchdog::watch(std::function<void()> on_expiry) {
  while (!stopped_) {
    const auto now = clock::now();
    if (now >= deadline_) {
      expired_ = true;
      log::debug("ovx_api::http", "connection closed: deadline passed",
                 {{"phase", std::string(phase_)}});
      on_expiry();
      co_return;
    }
    armed_ = std::min(deadline_, now + resolution_);
    timer_.expires_at(armed_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

}  // namespace ovx::api::http
