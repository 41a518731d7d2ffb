// Independent sponge computations run side by side. With the four-way permutation each of its
// lanes takes the next job as soon as its own is done, so a long hash and a row of short
// samplings share permutations instead of each paying for whole ones of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ovx::sha3 {

struct SpongeJob {
  // The message is the concatenation of the parts (any of them may be empty); the spans must
  // stay valid until the run ends.
  std::array<std::span<const std::uint8_t>, 3> message;
  std::size_t rate;  // at most kShake128Rate
  std::uint8_t suffix;
  // The output: either squeezed into `out` (its whole length) ...
  std::span<std::uint8_t> out;
  // ... or, when `consume` is set, handed to it block by block (rate bytes each) until it
  // returns true.
  bool (*consume)(void* context, std::span<const std::uint8_t> block) = nullptr;
  // When set, the message is still being written while the run goes on (a waiting job): before
  // each input block `ready` is asked whether the message's first `bytes` bytes hold their
  // final values, and the block waits until they do. It must answer true once every job
  // without this hook has finished.
  bool (*ready)(void* context, std::size_t bytes) = nullptr;
  void* context = nullptr;  // passed to consume and ready
};

// Runs every job. four_way: in the lanes of the AVX2 four-way permutation (the caller has
// checked the processor), jobs started in order, except that a waiting job takes the first
// free lane once its first block is ready, and its lane idles (state kept) while its next
// block is not; otherwise one after another on the scalar permutation, the waiting jobs last.
// The outputs, and the order of the blocks each consumer sees, are the same. Which job a lane
// runs when depends only on the jobs' lengths and the answers of consumers and ready hooks,
// never on the data itself. All states and staging buffers are wiped before returning.
void RunSpongeJobs(std::span<SpongeJob> jobs, bool four_way);

}  // namespace ovx::sha3
