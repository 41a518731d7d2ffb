// The hash functions of FIPS 203, section 4.1, on our own FIPS 202 sponge. Inputs are given
// as parts so concatenations such as m || H(ek) need no staging buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "mlkem/params.h"
#include "sha3/keccak.h"
#include "sha3/sponge_jobs.h"

namespace ovx::mlkem {

using Bytes32 = std::span<const std::uint8_t, kSeedBytes>;
using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// H(s) = SHA3-256(s).
void H(ByteParts s, std::span<std::uint8_t, kSeedBytes> out);

// G(c) = SHA3-512(c), split by the caller into its two 32-byte halves.
void G(ByteParts c, std::span<std::uint8_t, 64> out);

// J(s) = SHAKE256(s, 32 bytes).
void J(ByteParts s, std::span<std::uint8_t, kSeedBytes> out);

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta bytes).
template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out);

// The functions above as sponge jobs, for HashBatch. Inputs and outputs must stay where they
// are until the batch has run.
sha3::SpongeJob H_job(std::span<const std::uint8_t> s, std::span<std::uint8_t, kSeedBytes> out);
sha3::SpongeJob J_job(Bytes32 z, std::span<const std::uint8_t> c,
                      std::span<std::uint8_t, kSeedBytes> out);
// PRF_eta(s, b), b read from where it points.
template <int eta>
sha3::SpongeJob PRF_job(Bytes32 s, const std::uint8_t& b, std::span<std::uint8_t, 64 * eta> out);
// The same handed to consume as the one block it fits in: the output is the block's first
// 64 eta bytes.
template <int eta>
sha3::SpongeJob PRF_job(Bytes32 s, const std::uint8_t& b,
                        bool (*consume)(void* context, std::span<const std::uint8_t> block),
                        void* context);

// Hash computations collected and then run together: on the AVX2 path side by side in the
// lanes of the four-way Keccak (sha3::RunSpongeJobs), started in the order added, so a long job
// added first overlaps the short ones after it; a waiting job (one with a ready hook) starts as
// soon as its first block is ready. No heap: at most kCapacity jobs.
class HashBatch {
 public:
  static constexpr std::size_t kCapacity = 20;

  void add(const sha3::SpongeJob& job);
  void run();

 private:
  std::array<sha3::SpongeJob, kCapacity> jobs_;
  std::size_t count_ = 0;
};

// XOF = SHAKE128 with the incremental interface of section 4.1: Absorb, then any number of
// Squeeze calls that continue the same output stream.
class XOF {
 public:
  static constexpr std::size_t kBlockBytes = sha3::kShake128Rate;

  XOF() = default;
  void Absorb(std::span<const std::uint8_t> str) { sponge_.absorb(str); }
  void Squeeze(std::span<std::uint8_t> out) { sponge_.squeeze(out); }

 private:
  sha3::Sponge sponge_{sha3::kShake128Rate, sha3::kShakeSuffix};
};

}  // namespace ovx::mlkem
