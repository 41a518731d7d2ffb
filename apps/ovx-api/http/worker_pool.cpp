#include "http/worker_pool.h"

#include <algorithm>

namespace ovx::api::http {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Dropped jobs destroy their completion handlers here, with the loops still in existence.
  jobs_.clear();
}

void WorkerPool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
}

void WorkerPool::serve() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping() || !jobs_.empty(); });
      if (stopping()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    running_.fetch_add(1, std::memory_order_relaxed);
    (*job)();
    running_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace ovx::api::http
