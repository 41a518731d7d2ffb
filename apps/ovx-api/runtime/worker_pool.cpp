#include "runtime/worker_pool.h"

#include <algorithm>

namespace ovx::api::runtime {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  // On one core an assistant could only take turns with the worker it is meant to help.
  const unsigned assistants = std::thread::hardware_concurrency() >= 2 ? threads : 0;
  assistants_.reserve(assistants);
  for (unsigned i = 0; i < assistants; ++i) assistants_.emplace_back([this] { assist(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  ready_.notify_all();
  {
    MutexLock lock(assist_mutex_);  // an assistant between its check and its wait
  }
  assist_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  for (auto& thread : assistants_) thread.join();
  // Dropped jobs destroy their completion handlers here, with the loops still in existence.
  jobs_.clear();
}

void WorkerPool::submit(std::unique_ptr<Job> job) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
}

void WorkerPool::serve() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      MutexLock lock(mutex_);
      lock.wait(ready_, [this]() REQUIRES(mutex_) { return stopping() || !jobs_.empty(); });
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

bool WorkerPool::try_assist(std::function<void()> job) {
  {
    MutexLock lock(assist_mutex_);
    if (idle_assistants_ == 0 || queued() != 0 || stopping()) return false;
    --idle_assistants_;
    assist_jobs_.push_back(std::move(job));
  }
  assist_ready_.notify_one();
  return true;
}

void WorkerPool::assist() {
  MutexLock lock(assist_mutex_);
  for (;;) {
    ++idle_assistants_;
    lock.wait(assist_ready_, [this]() REQUIRES(assist_mutex_) { return stopping() || !assist_jobs_.empty(); });
    // A job taken on has a caller waiting for it: it runs even while stopping.
    if (assist_jobs_.empty()) return;
    std::function<void()> job = std::move(assist_jobs_.front());
    assist_jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace ovx::api::runtime
