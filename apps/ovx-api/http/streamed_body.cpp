#include "http/streamed_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ovx::api::http {

namespace asio = boost::asio;

void StreamedBody::wake_locked() {
  // One wake in flight is enough: the session reads the latest count when it runs.
  if (!timer_ || wake_pending_) return;
  wake_pending_ = true;
  asio::post(timer_->get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    self->wake_pending_ = false;
    self->timer_->cancel();
  });
}

void StreamedBody::publish(std::size_t ready) {
  std::lock_guard lock(mutex_);
  ready_ = std::max(ready_, std::min(ready, size_));
  wake_locked();
}

void StreamedBody::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  wake_locked();
}

bool StreamedBody::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

asio::awaitable<std::size_t> StreamedBody::wait_beyond(std::size_t sent) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready_ > sent || failed_ || ready_ == size_) co_return ready_;
      if (!timer_) timer_.emplace(executor);
      timer_->expires_at(asio::steady_timer::time_point::max());
    }
    // A wake posted after the check above runs on this executor, so only once this wait has
    // begun: it cannot be lost.
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace ovx::api::http
