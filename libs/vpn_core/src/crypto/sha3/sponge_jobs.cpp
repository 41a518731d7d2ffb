#include "crypto/sha3/sponge_jobs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/sha3/keccak.h"
#include "crypto/sha3/keccak_x4.h"

namespace ovx::sha3 {
namespace {

constexpr std::size_t kMaxRate = kShake128Rate;
using Block = std::array<std::uint8_t, kMaxRate>;

// Where one job stands.
struct Progress {
  SpongeJob* job = nullptr;
  std::size_t absorbed = 0;  // message bytes absorbed so far
  std::size_t squeezed = 0;  // bytes written to job->out so far
  bool squeezing = false;    // the message and its padding are in
};

// The job's next input block: up to rate message bytes, then pad10*1 with the domain suffix
// after the last one (a message that ends on a block boundary gets a block of padding alone).
void next_input_block(Progress& p, std::span<std::uint8_t> block) {
  std::fill(block.begin(), block.end(), std::uint8_t{0});
  std::size_t skip = p.absorbed;
  std::size_t filled = 0;
  for (const auto& part : p.job->message) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    const std::size_t take = std::min(part.size() - skip, block.size() - filled);
    std::memcpy(block.data() + filled, part.data() + skip, take);
    filled += take;
    skip = 0;
    if (filled == block.size()) break;
  }
  p.absorbed += filled;
  if (filled < block.size()) {
    block[filled] ^= p.job->suffix;
    block[block.size() - 1] ^= 0x80;
    p.squeezing = true;
  }
}

// Hands one output block to the job; true once it needs no more.
bool deliver(Progress& p, std::span<const std::uint8_t> block) {
  SpongeJob& job = *p.job;
  if (job.consume != nullptr) return job.consume(job.context, block);
  const std::size_t take = std::min(block.size(), job.out.size() - p.squeezed);
  std::memcpy(job.out.data() + p.squeezed, block.data(), take);
  p.squeezed += take;
  return p.squeezed == job.out.size();
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  }
  return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int b = 0; b < 8; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
}

// One scalar state: a single lane.
struct OneState {
  static constexpr int kLanes = 1;
  KeccakState A{};

  OneState() = default;
  OneState(const OneState&) = delete;
  OneState& operator=(const OneState&) = delete;
  ~OneState() { OPENSSL_cleanse(A.data(), sizeof(A)); }

  void clear(int) { A.fill(0); }
  void absorb(int, std::span<const std::uint8_t> block) { xor_bytes(A, 0, block); }
  void squeeze(int, std::span<std::uint8_t> block) const { extract_bytes(A, 0, block); }
  void permute() { KeccakF1600(A); }
};

// The four states of the AVX2 permutation. Every rate is a whole number of 64-bit words.
struct FourStates {
  static constexpr int kLanes = 4;
  KeccakStateX4 A;

  FourStates() = default;
  FourStates(const FourStates&) = delete;
  FourStates& operator=(const FourStates&) = delete;
  ~FourStates() { OPENSSL_cleanse(A.lanes.data(), sizeof(A.lanes)); }

  void clear(int s) {
    for (std::size_t i = 0; i < 25; ++i) A.lanes[4 * i + s] = 0;
  }
  void absorb(int s, std::span<const std::uint8_t> block) {
    for (std::size_t i = 0; i < block.size() / 8; ++i) A.lanes[4 * i + s] ^= load64(&block[8 * i]);
  }
  void squeeze(int s, std::span<std::uint8_t> block) const {
    for (std::size_t i = 0; i < block.size() / 8; ++i) store64(&block[8 * i], A.lanes[4 * i + s]);
  }
  void permute() { KeccakF1600x4(A); }
};

// Steps all lanes through their jobs, each lane taking the next unstarted job when it is free.
// With stop_at_one it returns as soon as only one job is left running, so the caller can
// finish that on the cheaper scalar permutation.
template <typename States>
void run(States& states, std::array<Progress, 4>& lanes, std::span<SpongeJob> jobs,
         std::size_t& next, Block& block, bool stop_at_one) {
  for (;;) {
    int active = 0;
    for (int s = 0; s < States::kLanes; ++s) {
      if (lanes[s].job == nullptr && next < jobs.size()) {
        lanes[s] = Progress{.job = &jobs[next++]};
        states.clear(s);
      }
      active += lanes[s].job != nullptr;
    }
    if (active == 0 || (stop_at_one && active == 1 && next == jobs.size())) return;
    for (int s = 0; s < States::kLanes; ++s) {
      Progress& p = lanes[s];
      if (p.job == nullptr || p.squeezing) continue;
      const auto in = std::span(block).first(p.job->rate);
      next_input_block(p, in);
      states.absorb(s, in);
    }
    states.permute();
    for (int s = 0; s < States::kLanes; ++s) {
      Progress& p = lanes[s];
      if (p.job == nullptr || !p.squeezing) continue;
      const auto out = std::span(block).first(p.job->rate);
      states.squeeze(s, out);
      if (deliver(p, out)) p.job = nullptr;
    }
  }
}

}  // namespace

void RunSpongeJobs(std::span<SpongeJob> jobs, bool four_way) {
  Block block;
  std::array<Progress, 4> lanes{};
  std::size_t next = 0;
  OneState one;
  if (four_way) {
    FourStates four;
    run(four, lanes, jobs, next, block, true);
    for (std::size_t s = 0; s < 4; ++s) {
      if (lanes[s].job == nullptr) continue;
      for (std::size_t i = 0; i < 25; ++i) one.A[i] = four.A.lanes[4 * i + s];
      lanes[0] = lanes[s];
      break;
    }
  }
  run(one, lanes, jobs, next, block, false);
  OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace ovx::sha3
