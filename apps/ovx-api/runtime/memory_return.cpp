#include "runtime/memory_return.h"

#include <malloc.h>

namespace ovx::api::runtime {

void configure_heap() {
  mallopt(M_ARENA_MAX, 2);
  // Fixed (not adaptive) thresholds: no own mapping below 32 MiB, and the heap's free top is
  // only given back on its own past 64 MiB.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void return_free_memory() { malloc_trim(0); }

MemoryReturner::MemoryReturner() : thread_([this] { run(); }) {}

MemoryReturner::~MemoryReturner() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MemoryReturner::request() {
  {
    MutexLock lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void MemoryReturner::run() {
  MutexLock lock(mutex_);
  bool settling = false;  // a late pass is due once no request came for kSettleTime
  for (;;) {
    if (settling) {
      lock.wait_for(wake_, kSettleTime, [this]() REQUIRES(mutex_) { return requested_ || stopping_; });
    } else {
      lock.wait(wake_, [this]() REQUIRES(mutex_) { return requested_ || stopping_; });
    }
    if (stopping_) return;
    settling = requested_;  // after a request, one more pass once things settle
    requested_ = false;
    lock.unlock();
    return_free_memory();
    lock.lock();
  }
}

}  // namespace ovx::api::runtime
