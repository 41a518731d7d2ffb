// The bytes of request bodies, work buffers and answers in flight, across the whole process,
// held under one budget. A request takes its share before it allocates (the declared body
// length before reading the body, the handler's buffers and answer before the work) and gives
// it back when its answer is written or its connection ends, so a crowd of large requests
// waits or is refused instead of growing the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ovx::api::runtime {

class MemoryBudget {
 public:
  // `return_memory` (may be empty) runs on the thread that gave bytes back, when freed memory
  // is worth handing back to the system: while the bytes in flight are high (a burst of large
  // requests, whose freed buffers the heaps of other threads cannot reuse), at most every
  // kReturnInterval, and once they fall to a low level after the burst.
  explicit MemoryBudget(std::size_t capacity, std::function<void()> return_memory = {});

  static constexpr std::chrono::milliseconds kReturnInterval{250};

  // Takes `bytes` if they fit; false (nothing taken) otherwise. Any thread.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // Requests refused for want of room so far.
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }
  void note_refusal() { refusals_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  const std::size_t high_mark_;
  const std::size_t low_mark_;
  std::function<void()> return_memory_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> burst_{false};
  std::atomic<std::int64_t> last_return_{0};  // steady-clock ticks
  std::atomic<std::uint64_t> refusals_{0};
};

// How long a request waits for room before it is refused.
inline constexpr std::chrono::milliseconds kBudgetPatience{1000};

// One request's share of a budget; all of it goes back on release() or destruction. Without
// a budget (nullptr) every request fits. Used on one thread at a time.
class MemoryLease {
 public:
  explicit MemoryLease(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ~MemoryLease() { release(); }
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  // Takes `bytes` more, waiting up to `patience` for others to give room back. False when
  // there was none in time (the lease is unchanged); must run on the caller's event loop.
  boost::asio::awaitable<bool> grow(std::size_t bytes,
                                    std::chrono::milliseconds patience = kBudgetPatience);
  // Takes `bytes` more at once or not at all.
  bool try_grow(std::size_t bytes);
  // Gives back what is held beyond `bytes` (a lease never grows here).
  void shrink_to(std::size_t bytes);
  void release() { shrink_to(0); }

  std::size_t held() const { return held_; }
  MemoryBudget* budget() const { return budget_; }

 private:
  MemoryBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace ovx::api::runtime
