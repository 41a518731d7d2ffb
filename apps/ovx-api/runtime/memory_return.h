// How the process holds and returns heap memory. Left alone, the C library's allocator keeps
// what a burst of large requests freed (it raises its mapping threshold after the first large
// free, and rarely trims its heaps), so the process would stay at its peak size.
//
// Measured with 800 clients posting 2 MB bodies against a 256 MiB budget
// (bench/http/stalled_clients.sh; RSS peak / 6 s after the clients left) and a 1 MiB qutrit
// /encrypt (bench/http/cipher_1mib.sh; server CPU per request):
//   allocator defaults                            326 / 270 MiB    2.0 ms
//   large buffers in own mappings (256 KiB)        283 /  27 MiB   18.8 ms (every buffer
//                                                                           faulted in afresh)
//   trim after the burst                           350 /  25 MiB    2.9 ms
//   both of the above                              275 /  21 MiB   ~20 ms
//   one heap, trim after the burst                 285 /  22 MiB   ~20 ms (the heap's top
//                                                                  given back after each request)
//   one heap, fixed thresholds, trim after         292 /  24 MiB    2.7 ms, authenticated
//                                                                  path ~10% more CPU (store
//                                                                  threads wait for the heap)
//   a heap per thread, fixed thresholds, trim
//     during and after the burst                  276-337 / 42-77 MiB (the last pass came
//                                                                  before late frees)
//   two heaps, fixed thresholds, trim during the
//     burst and again once it has settled          287 /  22 MiB    <- this
// Each heap keeps what it freed for its own threads: with a heap per thread, bodies freed by
// the event loops cannot hold the answers built on the worker pool, and each heap grows to its
// own peak. Two heaps share most of it while the store threads still rarely wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ovx/thread_annotations.h"

namespace ovx::api::runtime {

// Two heaps and fixed thresholds: buffers up to the body limit and beyond come from the heaps
// and stay there (no system call per request) until return_free_memory(). Called first thing
// in main, before any thread starts.
void configure_heap();

// Returns the free memory of every heap to the system; costs time in proportion to the heaps,
// so it runs during and after bursts of large requests only, off the event loops.
void return_free_memory();

// A thread of its own that returns free memory when asked, and once more kSettleTime after
// the last request: connections of a burst go on ending (and freeing their buffers) for a while
// after the bytes in flight have fallen, lingering refused ones included.
class MemoryReturner {
 public:
  static constexpr std::chrono::seconds kSettleTime{3};

  MemoryReturner();
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

  // Any thread; never waits for the work.
  void request();

 private:
  void run();

  Mutex mutex_;
  std::condition_variable wake_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace ovx::api::runtime
