// Handing freed memory back to the system. The C library's allocator keeps what a burst of
// large requests freed (it raises its mapping threshold after the first large free, and it
// rarely trims its heaps), so without help the process would stay at its peak size.
//
// Measured on 800 clients posting 2 MB bodies against a 256 MiB budget (bench/http/
// stalled_clients.sh): giving large buffers mappings of their own (a fixed M_MMAP_THRESHOLD)
// returns them at once but makes a 1 MiB /encrypt cost about 9 times the CPU, every buffer
// being faulted in afresh; trimming after the burst returns as much (about 20 MiB left) at
// no cost per request. One heap for all threads keeps the peak within the budget: with a heap
// per thread, bodies freed by the event loops could not hold the answers built on the worker
// pool, and each heap grew to its own peak.
#pragma once

namespace ovx::api::http {

// One heap for every thread; called first thing in main, before any thread starts.
void share_one_heap();

// Returns the free memory of the heap to the system; costs time in proportion to the heap, so
// it runs once a burst is over, off the event loops.
void return_free_memory();

}  // namespace ovx::api::http
