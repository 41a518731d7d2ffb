// How the process holds and returns heap memory. Left alone, the C library's allocator keeps
// what a burst of large requests freed (it raises its mapping threshold after the first large
// free, and rarely trims its heaps), so the process would stay at its peak size.
//
// Measured with 800 clients posting 2 MB bodies against a 256 MiB budget
// (bench/http/stalled_clients.sh; RSS peak / 6 s after the clients left), a 1 MiB qutrit
// /encrypt (bench/http/cipher_1mib.sh; server CPU per request) and the authenticated path
// (bench/http/compare_builds.sh):
//   allocator defaults                            326 / 270 MiB    2.0 ms
//   large buffers in own mappings (256 KiB)        283 /  27 MiB   18.8 ms (every buffer
//                                                                           faulted in afresh)
//   trim after the burst                           350 /  25 MiB    2.9 ms
//   both of the above                              275 /  21 MiB   ~20 ms
//   one heap for all threads, fixed thresholds,
//     trim after the burst                         292 /  24 MiB    2.7 ms, but the
//                                                  authenticated path 10% slower (the store
//                                                  threads contend for the one heap)
//   fixed thresholds, trim every 250 ms during
//     the burst and after it                       see bench/README.md   <- this
// The loops' heaps hold the bodies and the worker pool's heap the buffers and answers, and
// neither can reuse what the other freed; trimming while the burst lasts keeps what they hold
// free from staying resident.
#pragma once

namespace ovx::api::http {

// Fixed thresholds: buffers up to the body limit and beyond come from the heaps and stay there
// (no system call per request) until return_free_memory(). Called first thing in main.
void configure_heap();

// Returns the free memory of every heap to the system; costs time in proportion to the heaps,
// so it runs during and after bursts of large requests only, off the event loops.
void return_free_memory();

}  // namespace ovx::api::http
