#include "mlkem/hash.h"

#include <cstdlib>

#include "mlkem/dispatch.h"

namespace ovx::mlkem {

void H(ByteParts s, std::span<std::uint8_t, kSeedBytes> out) { sha3::SHA3_256(s, out); }

void G(ByteParts c, std::span<std::uint8_t, 64> out) { sha3::SHA3_512(c, out); }

void J(ByteParts s, std::span<std::uint8_t, kSeedBytes> out) { sha3::SHAKE256(s, out); }

template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out) {
  const std::uint8_t b_byte[1] = {b};
  sha3::SHAKE256({s, b_byte}, out);
}

sha3::SpongeJob H_job(std::span<const std::uint8_t> s, std::span<std::uint8_t, kSeedBytes> out) {
  return {.message = {s}, .rate = sha3::kSha3_256Rate, .suffix = sha3::kSha3Suffix, .out = out};
}

sha3::SpongeJob J_job(Bytes32 z, std::span<const std::uint8_t> c,
                      std::span<std::uint8_t, kSeedBytes> out) {
  return {.message = {z, c}, .rate = sha3::kShake256Rate, .suffix = sha3::kShakeSuffix, .out = out};
}

template <int eta>
sha3::SpongeJob PRF_job(Bytes32 s, const std::uint8_t& b, std::span<std::uint8_t, 64 * eta> out) {
  return {.message = {s, std::span(&b, 1)},
          .rate = sha3::kShake256Rate,
          .suffix = sha3::kShakeSuffix,
          .out = out};
}

template <int eta>
sha3::SpongeJob PRF_job(Bytes32 s, const std::uint8_t& b,
                        bool (*consume)(void* context, std::span<const std::uint8_t> block),
                        void* context) {
  static_assert(64 * eta <= sha3::kShake256Rate);
  return {.message = {s, std::span(&b, 1)},
          .rate = sha3::kShake256Rate,
          .suffix = sha3::kShakeSuffix,
          .out = {},
          .consume = consume,
          .context = context};
}

void HashBatch::add(const sha3::SpongeJob& job) {
  if (count_ == kCapacity) std::abort();  // a fixed number of jobs per caller; never reached
  jobs_[count_++] = job;
}

void HashBatch::run() {
  sha3::RunSpongeJobs(std::span(jobs_).first(count_), UseAvx2());
  count_ = 0;
}

template void PRF<2>(Bytes32, std::uint8_t, std::span<std::uint8_t, 128>);
template sha3::SpongeJob PRF_job<2>(Bytes32, const std::uint8_t&, std::span<std::uint8_t, 128>);
template sha3::SpongeJob PRF_job<2>(Bytes32, const std::uint8_t&,
                                    bool (*)(void*, std::span<const std::uint8_t>), void*);

}  // namespace ovx::mlkem
