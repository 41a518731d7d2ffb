#include "crypto/mlkem/k_pke.h"

#include <algorithm>
#include <array>

#include "crypto/mlkem/compress.h"
#include "crypto/mlkem/constant_time.h"
#include "crypto/mlkem/encode.h"
#include "crypto/mlkem/field.h"
#include "crypto/mlkem/hash.h"
#include "crypto/mlkem/ntt.h"
#include "crypto/mlkem/sampling.h"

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

 private:
  std::array<SampleNTTJob, k * k> jobs_;
};

// SamplePolyCBD_eta(PRF_eta(seed, N)) into each of out, N counting up from first_N as in the
// standard's loops: the PRF calls as jobs of a hash batch, the sampling once it has run.
template <int eta, std::size_t Count>
class NoiseSampling {
 public:
  NoiseSampling(std::span<const std::uint8_t, kSeedBytes> seed, std::uint8_t first_N,
                const std::array<Poly*, Count>& out)
      : seed_(seed), out_(out) {
    for (std::size_t i = 0; i < Count; ++i) N_[i] = static_cast<std::uint8_t>(first_N + i);
  }
  NoiseSampling(const NoiseSampling&) = delete;
  NoiseSampling& operator=(const NoiseSampling&) = delete;

  void add_to(HashBatch& batch) {
    for (std::size_t i = 0; i < Count; ++i) batch.add(PRF_job<eta>(seed_, N_[i], prf_output_[i]));
  }
  void sample() {
    for (std::size_t i = 0; i < Count; ++i) *out_[i] = SamplePolyCBD<eta>(prf_output_[i]);
  }

 private:
  std::span<const std::uint8_t, kSeedBytes> seed_;
  std::array<Poly*, Count> out_;
  std::array<std::uint8_t, Count> N_;
  std::array<std::array<std::uint8_t, 64 * eta>, Count> prf_output_;
  WipeOnExit<decltype(prf_output_)> wipe_prf_output_{prf_output_};
};

}  // namespace

void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d, KPkeKeys& keys) {
  std::array<std::uint8_t, 64> rho_sigma;
  const WipeOnExit wipe_rho_sigma(rho_sigma);
  const std::uint8_t k_byte[1] = {static_cast<std::uint8_t>(k)};
  G({d, k_byte}, rho_sigma);  // (rho, sigma) = G(d || k)
  const std::span<const std::uint8_t, kSeedBytes> rho(rho_sigma.data(), kSeedBytes);
  const std::span<const std::uint8_t, kSeedBytes> sigma(rho_sigma.data() + kSeedBytes, kSeedBytes);
  declassify(rho.data(), rho.size());  // published in ek
  std::copy(rho.begin(), rho.end(), keys.rho.begin());

  HashBatch batch;
  MatrixSampling matrix(rho, keys.A_hat);
  matrix.add_to(batch);
  PolyVec e_hat;
  const WipeOnExit wipe_e(e_hat);
  NoiseSampling<eta1, 2 * k> noise(  // lines 8-15
      sigma, 0, {&keys.s_hat[0], &keys.s_hat[1], &keys.s_hat[2], &e_hat[0], &e_hat[1], &e_hat[2]});
  noise.add_to(batch);
  batch.run();
  noise.sample();
  for (int i = 0; i < k; ++i) {
    NTT(keys.s_hat[i]);
    NTT(e_hat[i]);
  }

  // t_hat = A_hat o s_hat + e_hat
  for (int i = 0; i < k; ++i) {
    keys.t_hat[i] = inner_product_ntt(keys.A_hat[i], keys.s_hat);
    add_to(keys.t_hat[i], e_hat[i]);
  }
}

void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE) {
  KPkeKeys keys;
  K_PKE_KeyGen(d, keys);
  EncodeEncryptionKey(keys, ek_PKE);
  for (int i = 0; i < k; ++i) ByteEncode<12>(keys.s_hat[i], block<kPolyBytes>(dk_PKE, i));
}

void EncodeEncryptionKey(const KPkeKeys& keys,
                         std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE) {
  for (int i = 0; i < k; ++i) ByteEncode<12>(keys.t_hat[i], block<kPolyBytes>(ek_PKE, i));
  std::copy(keys.rho.begin(), keys.rho.end(), ek_PKE.begin() + kPolyVecBytes);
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
  NoiseSampling<eta1, 2 * k + 1> noise(  // lines 9-17
      r, 0, {&y_hat[0], &y_hat[1], &y_hat[2], &e1[0], &e1[1], &e1[2], &e2});
  noise.add_to(batch);
  batch.run();
  noise.sample();
  for (auto& p : y_hat) NTT(p);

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
