#include "http/memory_return.h"

#include <malloc.h>

namespace ovx::api::http {

void map_large_buffers() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)); }

void return_free_memory() { malloc_trim(0); }

}  // namespace ovx::api::http
