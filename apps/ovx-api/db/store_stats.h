// What the writer counts about its transactions, for the metrics endpoint. Updated by the writer
// thread with relaxed atomics; read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "ovx/atomic_histogram.h"

namespace ovx::api {

struct StoreStats {
  static constexpr std::array<std::uint64_t, 11> kBatchSizeBounds{1,  2,   4,   8,   16,  32,
                                                                  64, 128, 256, 512, 1024};
  // Nanoseconds: 100 us to 5 s.
  static constexpr std::array<std::uint64_t, 12> kCommitBounds{
      100'000,    250'000,     500'000,     1'000'000,   2'500'000,     5'000'000,
      10'000'000, 25'000'000,  50'000'000,  100'000'000, 1'000'000'000, 5'000'000'000};

  std::atomic<std::uint64_t> batches{0};        // batches taken from the queue
  std::atomic<std::uint64_t> failed_commits{0};  // transactions that did not commit
  AtomicHistogram batch_size{kBatchSizeBounds};  // jobs per batch
  AtomicHistogram commit_ns{kCommitBounds};      // BEGIN to COMMIT of one transaction
};

}  // namespace ovx::api
