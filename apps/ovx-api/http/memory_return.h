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
//   one heap, trim after the burst                 285 /  22 MiB   ~20 ms (heap top given back
//                                                                           after each request)
//   one heap, fixed thresholds, trim after burst   292 /  24 MiB    2.7 ms   <- this
// With a heap per thread, bodies freed by the event loops cannot hold the answers built on the
// worker pool, and each heap grows to its own peak; one heap with fixed thresholds reuses the
// freed buffers without a system call, and the trim after a burst returns them.
#pragma once

namespace ovx::api::http {

// One heap for every thread; buffers up to the body limit and beyond come from it and stay
// there until return_free_memory(). Called first thing in main, before any thread starts.
void configure_heap();

// Returns the free memory of the heap to the system; costs time in proportion to the heap, so
// it runs once a burst is over, off the event loops.
void return_free_memory();

}  // namespace ovx::api::http
