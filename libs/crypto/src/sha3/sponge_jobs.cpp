#include "sha3/sponge_jobs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sha3/keccak.h"
#include "sha3/keccak_x4.h"

namespace ovx::sha3 {
namespace {

constexpr std::size_t kMaxRate = kShake128Rate;
// Rounded up to whole 32-byte registers for the four-way copies.
using Block = std::array<std::uint8_t, (kMaxRate + 31) / 32 * 32>;

// Where one job stands.
struct Progress {
  Progress() = default;
  explicit Progress(SpongeJob* j) : job(j) {
    for (const auto& part : job->message) length += part.size();
  }

  SpongeJob* job = nullptr;
  std::size_t length = 0;    // of the whole message
  std::size_t absorbed = 0;  // message bytes absorbed so far
  std::size_t squeezed = 0;  // bytes written to job->out so far
  bool squeezing = false;    // the message and its padding are in
};

// The job's next input block, into `block` (kMaxRate bytes, zero after the rate): up to rate
// message bytes, then pad10*1 with the domain suffix after the last one (a message that ends
// on a block boundary gets a block of padding alone).
void next_input_block(Progress& p, std::span<std::uint8_t> block) {
  const std::size_t rate = p.job->rate;
  std::size_t skip = p.absorbed;
  std::size_t filled = 0;
  for (const auto& part : p.job->message) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    const std::size_t take = std::min(part.size() - skip, rate - filled);
    std::memcpy(block.data() + filled, part.data() + skip, take);
    filled += take;
    skip = 0;
    if (filled == rate) break;
  }
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(filled), block.end(), std::uint8_t{0});
  p.absorbed += filled;
  if (filled < rate) {
    block[filled] ^= p.job->suffix;
    block[rate - 1] ^= 0x80;
    p.squeezing = true;
  }
}

// Whether the job's next input block can be built now (see SpongeJob::ready).
bool next_block_ready(const Progress& p) {
  const SpongeJob& job = *p.job;
  if (job.ready == nullptr) return true;
  return job.ready(job.context, std::min(p.absorbed + job.rate, p.length));
}

// The jobs not started yet, as two queues in the order given: plain jobs, and waiting ones
// (those with a ready hook).
class Unstarted {
 public:
  explicit Unstarted(std::span<SpongeJob> jobs)
      : jobs_(jobs), plain_(skip(0, false)), waiting_(skip(0, true)) {}

  bool empty() const { return plain_ == jobs_.size() && waiting_ == jobs_.size(); }
  bool has_plain() const { return plain_ < jobs_.size(); }
  bool has_waiting() const { return waiting_ < jobs_.size(); }
  bool waiting_ready() const {
    return has_waiting() && next_block_ready(Progress(&jobs_[waiting_]));
  }
  SpongeJob* take_plain() { return take(plain_, false); }
  SpongeJob* take_waiting() { return take(waiting_, true); }

 private:
  std::size_t skip(std::size_t i, bool waiting) const {
    while (i < jobs_.size() && (jobs_[i].ready != nullptr) != waiting) ++i;
    return i;
  }
  SpongeJob* take(std::size_t& next, bool waiting) {
    SpongeJob* job = &jobs_[next];
    next = skip(next + 1, waiting);
    return job;
  }

  std::span<SpongeJob> jobs_;
  std::size_t plain_;
  std::size_t waiting_;
};

// Hands one output block to the job; true once it needs no more.
bool deliver(Progress& p, std::span<const std::uint8_t> block) {
  SpongeJob& job = *p.job;
  if (job.consume != nullptr) return job.consume(job.context, block);
  const std::size_t take = std::min(block.size(), job.out.size() - p.squeezed);
  std::memcpy(job.out.data() + p.squeezed, block.data(), take);
  p.squeezed += take;
  return p.squeezed == job.out.size();
}

// Every lane's block, padded with zeros to the largest rate (XORing zeros into the part of a
// state beyond its job's rate changes nothing), so all lanes are absorbed and extracted
// together; `absorbing` says which lanes take their block in.
struct alignas(32) Blocks {
  std::array<Block, 4> block;
  Block& operator[](int s) { return block[s]; }
  const Block& operator[](int s) const { return block[s]; }
};
constexpr std::size_t kWords = kMaxRate / 8;

// One scalar state: a single lane.
struct OneState {
  static constexpr int kLanes = 1;
  KeccakState A{};

  OneState() = default;
  OneState(const OneState&) = delete;
  OneState& operator=(const OneState&) = delete;
  ~OneState() { OPENSSL_cleanse(A.data(), sizeof(A)); }

  void clear(int) { A.fill(0); }
  void absorb(const Blocks& in, const std::array<bool, 4>&) {
    xor_bytes(A, 0, std::span(in[0]).first(kMaxRate));
  }
  void squeeze(Blocks& out) const { extract_bytes(A, 0, std::span(out[0]).first(kMaxRate)); }
  void permute(const std::array<bool, 4>&) { KeccakF1600(A); }
};

// The four states of the AVX2 permutation.
struct FourStates {
  static constexpr int kLanes = 4;
  KeccakStateX4 A;

  FourStates() = default;
  FourStates(const FourStates&) = delete;
  FourStates& operator=(const FourStates&) = delete;
  ~FourStates() { OPENSSL_cleanse(A.lanes.data(), sizeof(A.lanes)); }

  void clear(int s) { ClearStateX4(A, s); }
  void absorb(const Blocks& in, const std::array<bool, 4>& absorbing) {
    XorBlocksX4(A, {in[0].data(), in[1].data(), in[2].data(), in[3].data()}, kWords, absorbing);
  }
  void squeeze(Blocks& out) const {
    ExtractBlocksX4(A, {out[0].data(), out[1].data(), out[2].data(), out[3].data()}, kWords);
  }
  // The held states keep their values.
  void permute(const std::array<bool, 4>& held) {
    if (!(held[0] || held[1] || held[2] || held[3])) return KeccakF1600x4(A);
    std::array<std::uint64_t, 100> kept;
    for (std::size_t i = 0; i < 100; ++i) kept[i] = A.lanes[i];
    KeccakF1600x4(A);
    for (std::size_t s = 0; s < 4; ++s) {
      if (!held[s]) continue;
      for (std::size_t i = s; i < 100; i += 4) A.lanes[i] = kept[i];
    }
    OPENSSL_cleanse(kept.data(), sizeof(kept));
  }
};

// Steps all lanes through their jobs, each lane taking a job when it is free: the next waiting
// job if its first block is ready (on a single lane, only once no plain job is left), else the
// next plain one. With stop_at_one it returns as soon as only one job is left running, so the
// caller can finish that on the cheaper scalar permutation.
template <typename States>
void run(States& states, std::array<Progress, 4>& lanes, Unstarted& unstarted, Blocks& blocks,
         bool stop_at_one) {
  for (;;) {
    int active = 0;
    for (int s = 0; s < States::kLanes; ++s) {
      if (lanes[s].job == nullptr) {
        SpongeJob* job = nullptr;
        if (States::kLanes > 1 ? unstarted.waiting_ready()
                               : unstarted.has_waiting() && !unstarted.has_plain()) {
          job = unstarted.take_waiting();
        } else if (unstarted.has_plain()) {
          job = unstarted.take_plain();
        }
        if (job != nullptr) {
          lanes[s] = Progress(job);
          states.clear(s);
        }
      }
      active += lanes[s].job != nullptr;
    }
    if (active == 0 && unstarted.empty()) return;
    if (stop_at_one && active == 1 && unstarted.empty()) return;
    std::array<bool, 4> absorbing{};
    std::array<bool, 4> held{};
    bool squeezing = false;
    for (int s = 0; s < States::kLanes; ++s) {
      Progress& p = lanes[s];
      if (p.job == nullptr) continue;
      if (p.squeezing) {
        squeezing = true;
      } else if (next_block_ready(p)) {
        next_input_block(p, std::span(blocks[s]).first(kMaxRate));
        absorbing[s] = true;
        squeezing |= p.squeezing;
      } else {
        held[s] = true;
      }
    }
    // Nothing can move: a ready hook broke its promise. Stopping beats spinning forever.
    if (!squeezing && !(absorbing[0] || absorbing[1] || absorbing[2] || absorbing[3])) std::abort();
    if (absorbing[0] || absorbing[1] || absorbing[2] || absorbing[3]) {
      states.absorb(blocks, absorbing);
    }
    states.permute(held);
    if (!squeezing) continue;
    states.squeeze(blocks);
    for (int s = 0; s < States::kLanes; ++s) {
      Progress& p = lanes[s];
      if (p.job == nullptr || !p.squeezing) continue;
      if (deliver(p, std::span(blocks[s]).first(p.job->rate))) p.job = nullptr;
    }
  }
}

}  // namespace

void RunSpongeJobs(std::span<SpongeJob> jobs, bool four_way) {
  Blocks blocks;
  std::array<Progress, 4> lanes{};
  Unstarted unstarted(jobs);
  OneState one;
  if (four_way) {
    FourStates four;
    run(four, lanes, unstarted, blocks, true);
    for (std::size_t s = 0; s < 4; ++s) {
      if (lanes[s].job == nullptr) continue;
      for (std::size_t i = 0; i < 25; ++i) one.A[i] = four.A.lanes[4 * i + s];
      lanes[0] = lanes[s];
      break;
    }
  }
  run(one, lanes, unstarted, blocks, false);
  OPENSSL_cleanse(&blocks, sizeof(blocks));
}

}  // namespace ovx::sha3
