#include "transport/deadlines.h"

#include <algorithm>
#include <string>

#include "ovx/log.h"

namespace ovx::api::transport {

std::chrono::milliseconds Deadlines::shortest() const {
  return std::max(std::chrono::milliseconds(1), std::min({head, body_progress, idle, write_progress}));
}

Watchdog::Watchdog(const boost::asio::any_io_executor& executor, clock::duration resolution)
    : state_(std::make_shared<State>(
          executor, std::max(resolution, clock::duration(std::chrono::milliseconds(1))))) {}

void Watchdog::start(std::function<void()> on_expiry) {
  state_->on_expiry = std::move(on_expiry);
  check(state_);
}

void Watchdog::expire_after(clock::duration span, std::string_view phase) {
  State& s = *state_;
  s.deadline = clock::now() + span;
  s.phase = phase;
  // The timer is armed at most one resolution ahead, so a later deadline needs nothing here:
  // check() finds it when the timer fires. Only an earlier one re-arms.
  if (s.deadline < s.armed) {
    s.armed = s.deadline;
    s.timer.cancel();
  }
}

void Watchdog::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
}

void Watchdog::check(const std::shared_ptr<State>& state) {
  State& s = *state;
  const auto now = clock::now();
  if (now >= s.deadline) {
    s.expired = true;
    log::debug("ovx_api::http", "connection closed: deadline passed", {{"phase", std::string(s.phase)}});
    s.on_expiry();
    return;
  }
  s.armed = std::min(s.deadline, now + s.resolution);
  s.timer.expires_at(s.armed);
  s.timer.async_wait([state](const boost::system::error_code&) {
    // A cancelled wait is either the end (stopped) or an earlier deadline to arm for.
    if (!state->stopped) check(state);
  });
}

}  // namespace ovx::api::transport
