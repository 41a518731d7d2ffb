#include "http/memory_return.h"

#include <malloc.h>

namespace ovx::api::http {

void share_one_heap() { mallopt(M_ARENA_MAX, 1); }

void return_free_memory() { malloc_trim(0); }

}  // namespace ovx::api::http
