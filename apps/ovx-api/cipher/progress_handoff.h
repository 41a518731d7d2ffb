// A count that one thread moves forward and another waits on, for work split in two stages
// across threads (the first stage's output is the second's input). The waiting side spins
// briefly, since the next step is usually microseconds away, then sleeps on a futex; the
// publishing side pays a system call only when the other one sleeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ovx::api {

class ProgressHandoff {
 public:
  struct State {
    std::size_t ready = 0;  // what the first stage has made final
    bool ended = false;     // the first stage is done; `ready` will not move again
    bool stopped = false;   // the work is given up: the second stage leaves at once
  };

  // First stage: `ready` never shrinks.
  void publish(std::size_t ready) {
    ready_.store(ready, std::memory_order_release);
    bump();
  }
  void end() {
    ended_.store(true, std::memory_order_release);
    bump();
  }
  void stop() {
    stopped_.store(true, std::memory_order_release);
    bump();
  }

  // Second stage: the state now, without waiting.
  State peek() const {
    State s;
    // The flags first: a count read after them is at least the one published before them.
    s.stopped = stopped_.load(std::memory_order_acquire);
    s.ended = ended_.load(std::memory_order_acquire);
    s.ready = ready_.load(std::memory_order_acquire);
    return s;
  }

  // Second stage: waits until `ready` is beyond `seen`, or the first stage has ended or
  // stopped.
  State wait_beyond(std::size_t seen) {
    for (int spins = 0;; ++spins) {
      const std::uint32_t generation = generation_.load(std::memory_order_acquire);
      const State s = peek();
      if (s.ready > seen || s.ended || s.stopped) return s;
      if (spins < kSpins) {
        pause();
      } else {
        generation_.wait(generation, std::memory_order_acquire);
      }
    }
  }

 private:
  // About 10-20 microseconds of pause instructions.
  static constexpr int kSpins = 512;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  void bump() {
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_one();
  }

  std::atomic<std::size_t> ready_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> generation_{0};
};

}  // namespace ovx::api
