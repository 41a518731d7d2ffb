// Secret random bytes for key generation and encapsulation, from the kernel's source, drawn a
// page at a time per thread instead of one system call per key.
//
// Each thread keeps one page of bytes from getrandom. A byte handed out is wiped at once, so
// no byte is ever handed out twice, and the page is marked to be wiped in a forked child
// (MADV_WIPEONFORK), so a child never repeats what its parent draws next; where the kernel
// cannot mark it, the pool compares the process id on every draw instead. The page is kept
// out of core dumps and wiped and unmapped when its thread ends.
#pragma once

#include <cstdint>
#include <span>

namespace ovx {

// Fills `out` completely; false only when the kernel refuses (never a partial fill). Large
// requests go straight to the kernel.
bool fill_pooled_random(std::span<std::uint8_t> out);

namespace detail {
// For tests: pools made after this call on this thread rely on the process-id check alone.
void random_pool_without_wipe_on_fork_for_testing();
}  // namespace detail

}  // namespace ovx
