#include "runtime/memory_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ovx::api::runtime {

namespace asio = boost::asio;

namespace {
// A burst is over once the bytes in flight have passed the high mark and then fall under the
// low one; both scale with the budget but stay meaningful for small and large ones.
constexpr std::size_t kMiB = 1024 * 1024;
std::size_t high_mark_of(std::size_t capacity) { return std::clamp(capacity / 8, kMiB, 32 * kMiB); }
std::size_t low_mark_of(std::size_t capacity) { return std::clamp(capacity / 64, kMiB / 4, 4 * kMiB); }
}  // namespace

MemoryBudget::MemoryBudget(std::size_t capacity, std::function<void()> return_memory)
    : capacity_(capacity),
      high_mark_(high_mark_of(capacity)),
      low_mark_(low_mark_of(capacity)),
      return_memory_(std::move(return_memory)) {}

bool MemoryBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  if (used + bytes >= high_mark_ && !burst_.load(std::memory_order_relaxed)) {
    burst_.store(true, std::memory_order_relaxed);
  }
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  const std::size_t left = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  if (!return_memory_ || !burst_.load(std::memory_order_relaxed)) return;
  if (left <= low_mark_) {
    if (burst_.exchange(false, std::memory_order_relaxed)) return_memory_();
    return;
  }
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReturnInterval).count();
  std::int64_t last = last_return_.load(std::memory_order_relaxed);
  if (now - last >= interval &&
      last_return_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return_memory_();
  }
}

bool MemoryLease::try_grow(std::size_t bytes) {
  if (budget_ == nullptr || bytes == 0) return true;
  if (!budget_->try_take(bytes)) return false;
  held_ += bytes;
  return true;
}

asio::awaitable<bool> MemoryLease::grow(std::size_t bytes, std::chrono::milliseconds patience) {
  if (try_grow(bytes)) co_return true;
  // Others give room back from any thread without telling anyone: look again after growing
  // pauses, so that a crowd of waiters costs few wake-ups.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto pause = std::chrono::milliseconds(1); std::chrono::steady_clock::now() < give_up;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    timer.expires_after(pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (try_grow(bytes)) co_return true;
  }
  budget_->note_refusal();
  co_return false;
}

void MemoryLease::shrink_to(std::size_t bytes) {
  if (budget_ == nullptr || held_ <= bytes) return;
  budget_->give_back(held_ - bytes);
  held_ = bytes;
}

}  // namespace ovx::api::runtime
