// Handing freed memory back to the system. The C library's allocator keeps what a burst of
// large requests freed (it raises its mapping threshold after the first large free, and
// thread heaps are rarely trimmed), so without help the process stays at its peak size.
#pragma once

#include <cstddef>

namespace ovx::api::http {

// Allocations of this size or more get mappings of their own, returned when freed.
inline constexpr std::size_t kOwnMappingBytes = 256 * 1024;

// Fixes the mapping threshold at kOwnMappingBytes (once, at start, before serving).
void map_large_buffers();

// Returns the free memory of every heap to the system; costs time in proportion to the heaps,
// so it runs after a burst, off the event loops.
void return_free_memory();

}  // namespace ovx::api::http
