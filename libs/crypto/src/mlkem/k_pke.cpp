#include "mlkem/k_pke.h"

#include <algorithm>
#include <array>

#include "mlkem/compress.h"
#include "mlkem/constant_time.h"
#include "mlkem/encode.h"
#include "mlkem/field.h"
#include "mlkem/hash.h"
#include "mlkem/ntt.h"
#include "mlkem/sampling.h"

namespace ovx::mlkem {
namespace {

// The index-th block of Size bytes inside s.
template <std::size_t Size, typename T, std::size_t Extent>
std::span<T, Size> block(std::span<T, Extent> s, std::size_t index) {
  return std::span<T, Size>(s.data() + Size * index, Size);
}

void add_to(Poly& f, const Poly& g) {
  for (int i = 0; i < n; ++i) f[i] = add_mod(f[i], g[i]);
}

void sub_from(Poly& f, const Poly& g) {
  for (int i = 0; i < n; ++i) f[i] = sub_mod(f[i], g[i]);
}

// The sum of MultiplyNTTs(a[j], b[j]) over j.
Poly inner_product_ntt(const PolyVec& a, const PolyVec& b) { return MultiplyAccumulateNTTs(a, b); }

// Column i of A_hat, i.e. row i of its transpose.
PolyVec column(const Matrix& A_hat, int i) {
  PolyVec c;
  for (int j = 0; j < k; ++j) c[j] = A_hat[j][i];
  return c;
}

// A_hat[i][j] = SampleNTT(rho || j || i) (lines 3-7 of Algorithm 13, 4-8 of Algorithm 14) as
// nine jobs of a hash batch.
class MatrixSampling {
 public:
  MatrixSampling(std::span<const std::uint8_t, kSeedBytes> rho, Matrix& A_hat) {
    std::array<std::uint8_t, 34> B;
    std::copy(rho.begin(), rho.end(), B.begin());
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        B[32] = static_cast<std::uint8_t>(j);
        B[33] = static_cast<std::uint8_t>(i);
        jobs_[k * i + j] = SampleNTTJob(B, A_hat[i][j]);
      }
    }
  }
  MatrixSampling(const MatrixSampling&) = delete;
  MatrixSampling& operator=(const MatrixSampling&) = delete;

  void add_to(HashBatch& batch) {
    for (auto& job : jobs_) batch.add(job.job());
  }
  void add_entry(HashBatch& batch, int i, int j) { batch.add(jobs_[k * i + j].job()); }
  // How many leading coefficients of every entry of row i are sampled.
  int row_sampled(int i) const {
    int sampled = n;
    for (int j = 0; j < k; ++j) sampled = std::min(sampled, jobs_[k * i + j].sampled());
    return sampled;
  }

 private:
  std::array<SampleNTTJob, k * k> jobs_;
};

// SamplePolyCBD_eta(PRF_eta(seed, N)) into each of out, N counting up from first_N as in the
// standard's loops: the PRF calls as jobs of a hash batch, each output sampled as soon as it is
// squeezed, and the first `transformed` of them then taken into the NTT domain.
template <int eta, std::size_t Count>
class NoiseSampling {
 public:
  NoiseSampling(std::span<const std::uint8_t, kSeedBytes> seed, std::uint8_t first_N,
                const std::array<Poly*, Count>& out, std::size_t transformed = 0)
      : seed_(seed), out_(out), transformed_(transformed) {
    for (std::size_t i = 0; i < Count; ++i) {
      N_[i] = static_cast<std::uint8_t>(first_N + i);
      slots_[i] = {this, i};
    }
  }
  NoiseSampling(const NoiseSampling&) = delete;
  NoiseSampling& operator=(const NoiseSampling&) = delete;

  void add_to(HashBatch& batch) {
    for (std::size_t i = 0; i < Count; ++i) add_one(batch, i);
  }
  void add_one(HashBatch& batch, std::size_t i) {
    batch.add(PRF_job<eta>(seed_, N_[i], &NoiseSampling::consume, &slots_[i]));
  }
  bool done(std::size_t i) const { return done_[i]; }

 private:
  struct Slot {
    NoiseSampling* owner;
    std::size_t index;
  };

  static bool consume(void* context, std::span<const std::uint8_t> block) {
    const Slot& slot = *static_cast<const Slot*>(context);
    NoiseSampling& self = *slot.owner;
    Poly& f = *self.out_[slot.index];
    f = SamplePolyCBD<eta>(block.first<64 * eta>());
    if (slot.index < self.transformed_) NTT(f);
    self.done_[slot.index] = true;
    return true;
  }

  std::span<const std::uint8_t, kSeedBytes> seed_;
  std::array<Poly*, Count> out_;
  std::size_t transformed_;
  std::array<std::uint8_t, Count> N_;
  std::array<Slot, Count> slots_;
  std::array<bool, Count> done_{};
};

// Lines 18-19 of Algorithm 13, t_hat = A_hat o s_hat + e_hat encoded into ek_PKE, sixteen
// coefficients at a time as the samples they need come in, so that a hash of ek_PKE can run in
// the sampling's own batch (the ready hook of a waiting job) a few blocks behind it.
class EncryptionKeyRows {
 public:
  using Noise = NoiseSampling<eta1, 2 * k>;  // s_hat[0..k), then e_hat[0..k)

  EncryptionKeyRows(KPkeKeys& keys, const PolyVec& e_hat, const MatrixSampling& matrix,
                    const Noise& noise, std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE)
      : keys_(keys), e_hat_(e_hat), matrix_(matrix), noise_(noise), ek_PKE_(ek_PKE) {}
  EncryptionKeyRows(const EncryptionKeyRows&) = delete;
  EncryptionKeyRows& operator=(const EncryptionKeyRows&) = delete;

  // `job`, whose message is ek_PKE, as a waiting job fed by the rows.
  sha3::SpongeJob feed(sha3::SpongeJob job) {
    job.ready = &EncryptionKeyRows::ready;
    job.context = this;
    return job;
  }

  // Everything not computed yet; all samplings must be done.
  void finish() { compute_up_to(kPolyVecBytes); }

 private:
  static constexpr int kPieces = n / 16;  // per row
  static constexpr std::size_t kPieceBytes = kPolyBytes / kPieces;

  static bool ready(void* self, std::size_t bytes) {
    return static_cast<EncryptionKeyRows*>(self)->compute_up_to(bytes);
  }

  // Computes pieces until the first `bytes` bytes of ek_PKE are written (and whatever else
  // of the row is possible, for fewer calls); false when the samples the next piece needs are
  // not all in yet.
  bool compute_up_to(std::size_t bytes) {
    const auto wanted =
        static_cast<int>((std::min(bytes, kPolyVecBytes) + kPieceBytes - 1) / kPieceBytes);
    while (pieces_ < wanted) {
      const int row = pieces_ / kPieces;
      const int first = pieces_ % kPieces;
      const int last = available(row);
      if (last <= first) return false;
      MultiplyAccumulateNTTs(keys_.A_hat[row], keys_.s_hat, e_hat_[row], keys_.t_hat[row], first,
                             last);
      ByteEncode12Part(keys_.t_hat[row], first, last, block<kPolyBytes>(ek_PKE_, row));
      pieces_ += last - first;
    }
    return true;
  }

  // The pieces of row i whose inputs are all in.
  int available(int i) const {
    for (int j = 0; j < k; ++j) {
      if (!noise_.done(j)) return 0;
    }
    return noise_.done(k + i) ? matrix_.row_sampled(i) / 16 : 0;
  }

  KPkeKeys& keys_;
  const PolyVec& e_hat_;
  const MatrixSampling& matrix_;
  const Noise& noise_;
  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE_;
  int pieces_ = 0;  // of all rows, in order
};

}  // namespace

void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d, KPkeKeys& keys,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<const sha3::SpongeJob> alongside, const sha3::SpongeJob* hash_ek) {
  std::array<std::uint8_t, 64> rho_sigma;
  const WipeOnExit wipe_rho_sigma(rho_sigma);
  const std::uint8_t k_byte[1] = {static_cast<std::uint8_t>(k)};
  G({d, k_byte}, rho_sigma);  // (rho, sigma) = G(d || k)
  const std::span<const std::uint8_t, kSeedBytes> rho(rho_sigma.data(), kSeedBytes);
  const std::span<const std::uint8_t, kSeedBytes> sigma(rho_sigma.data() + kSeedBytes, kSeedBytes);
  declassify(rho.data(), rho.size());  // published in ek
  std::copy(rho.begin(), rho.end(), ek_PKE.begin() + kPolyVecBytes);  // line 19's tail

  MatrixSampling matrix(rho, keys.A_hat);
  PolyVec e_hat;
  const WipeOnExit wipe_e(e_hat);
  EncryptionKeyRows::Noise noise(  // lines 8-17
      sigma, 0, {&keys.s_hat[0], &keys.s_hat[1], &keys.s_hat[2], &e_hat[0], &e_hat[1], &e_hat[2]},
      2 * k);
  EncryptionKeyRows rows(keys, e_hat, matrix, noise, ek_PKE);

  // The four-way lanes start the jobs in this order (the hash of ek_PKE as soon as its first
  // block is ready). It was chosen by simulating the lanes with the fourth SHAKE128 block at
  // each of the nine entries and without: for most keys (287 of 300 tried) the hash of ek_PKE
  // starts in round 6 and never waits, and J(z || c) (alongside) ends with it, for 13 four-way
  // rounds and one scalar one; the jobs' 51 blocks need at least 13. Any order gives the same
  // results.
  HashBatch batch;
  if (hash_ek != nullptr) batch.add(rows.feed(*hash_ek));
  const auto add_entry = [&](int i, int j) { matrix.add_entry(batch, i, j); };
  const auto add_s = [&](int i) { noise.add_one(batch, i); };
  const auto add_e = [&](int i) { noise.add_one(batch, k + i); };
  add_e(0);
  add_entry(1, 0);
  add_entry(0, 1);
  add_s(1);
  add_entry(0, 0);
  add_entry(1, 1);
  add_entry(0, 2);
  add_e(1);
  add_s(2);
  add_s(0);
  for (const auto& job : alongside) batch.add(job);
  add_e(2);
  add_entry(2, 1);
  add_entry(1, 2);
  add_entry(2, 2);
  add_entry(2, 0);
  batch.run();
  rows.finish();
}

void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE) {
  KPkeKeys keys;
  K_PKE_KeyGen(d, keys, ek_PKE);
  for (int i = 0; i < k; ++i) ByteEncode<12>(keys.s_hat[i], block<kPolyBytes>(dk_PKE, i));
}

void K_PKE_Encrypt(std::span<const std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                   std::span<const std::uint8_t, kSeedBytes> m, std::span<const std::uint8_t, kSeedBytes> r,
                   std::span<std::uint8_t, kCiphertextBytes> c) {
  PkeEncryptionKey key;
  ExpandEncryptionKey(ek_PKE, key);
  K_PKE_Encrypt(key.A_hat, key.t_hat, m, r, c);
}

void ExpandEncryptionKey(std::span<const std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                         PkeEncryptionKey& key, std::span<const sha3::SpongeJob> alongside) {
  for (int i = 0; i < k; ++i) key.t_hat[i] = ByteDecode<12>(block<kPolyBytes>(ek_PKE, i));
  HashBatch batch;
  for (const auto& job : alongside) batch.add(job);  // first: they are the long ones
  MatrixSampling matrix(ek_PKE.subspan<kPolyVecBytes, 32>(), key.A_hat);
  matrix.add_to(batch);
  batch.run();
}

void K_PKE_Encrypt(const Matrix& A_hat, const PolyVec& t_hat, std::span<const std::uint8_t, kSeedBytes> m,
                   std::span<const std::uint8_t, kSeedBytes> r,
                   std::span<std::uint8_t, kCiphertextBytes> c) {
  static_assert(eta1 == eta2);  // one batch of PRF calls covers y, e1 and e2
  PolyVec y_hat;
  const WipeOnExit wipe_y(y_hat);
  PolyVec e1;
  const WipeOnExit wipe_e1(e1);
  Poly e2;
  const WipeOnExit wipe_e2(e2);
  HashBatch batch;
  NoiseSampling<eta1, 2 * k + 1> noise(  // lines 9-18
      r, 0, {&y_hat[0], &y_hat[1], &y_hat[2], &e1[0], &e1[1], &e1[2], &e2}, k);
  noise.add_to(batch);
  batch.run();

  // u = NTT_inv(A_hat^T o y_hat) + e1
  PolyVec u;
  const WipeOnExit wipe_u(u);
  for (int i = 0; i < k; ++i) {
    u[i] = inner_product_ntt(column(A_hat, i), y_hat);
    NTT_inv(u[i]);
    add_to(u[i], e1[i]);
  }

  // v = NTT_inv(t_hat^T o y_hat) + e2 + mu
  Poly mu = Decompress<1>(ByteDecode<1>(m));
  const WipeOnExit wipe_mu(mu);
  Poly v = inner_product_ntt(t_hat, y_hat);
  const WipeOnExit wipe_v(v);
  NTT_inv(v);
  add_to(v, e2);
  add_to(v, mu);

  for (int i = 0; i < k; ++i) ByteEncode<du>(Compress<du>(u[i]), block<kEncodedBytes<du>>(c, i));
  ByteEncode<dv>(Compress<dv>(v), c.subspan<kCiphertextU, kEncodedBytes<dv>>());
}

void K_PKE_Decrypt(std::span<const std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE,
                   std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, kSeedBytes> m) {
  PolyVec s_hat;
  const WipeOnExit wipe_s(s_hat);
  for (int i = 0; i < k; ++i) s_hat[i] = ByteDecode<12>(block<kPolyBytes>(dk_PKE, i));
  K_PKE_Decrypt(s_hat, c, m);
}

void K_PKE_Decrypt(const PolyVec& s_hat, std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, kSeedBytes> m) {
  PolyVec u_hat;  // u' transformed
  for (int i = 0; i < k; ++i) {
    u_hat[i] = Decompress<du>(ByteDecode<du>(block<kEncodedBytes<du>>(c, i)));
    NTT(u_hat[i]);
  }
  const Poly v_prime = Decompress<dv>(ByteDecode<dv>(c.subspan<kCiphertextU, kEncodedBytes<dv>>()));

  // w = v' - NTT_inv(s_hat^T o NTT(u'))
  Poly product = inner_product_ntt(s_hat, u_hat);
  const WipeOnExit wipe_product(product);
  NTT_inv(product);
  Poly w = v_prime;
  const WipeOnExit wipe_w(w);
  sub_from(w, product);

  Poly compressed = Compress<1>(w);
  const WipeOnExit wipe_compressed(compressed);
  ByteEncode<1>(compressed, m);
}

}  // namespace ovx::mlkem
