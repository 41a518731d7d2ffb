#include "http/memory_return.h"

#include <malloc.h>

namespace ovx::api::http {

void configure_heap() {
  // Fixed (not adaptive) thresholds: no own mapping below 32 MiB, and the heap's free top is
  // only given back on its own past 64 MiB.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void return_free_memory() { malloc_trim(0); }

}  // namespace ovx::api::http
