// ML-KEM-768 per-operation times, and the parts that decide where the time goes: the
// SHA-3 calls against the arithmetic.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "crypto/mlkem/hash.h"
#include "crypto/mlkem/ntt.h"
#include "crypto/mlkem/sampling.h"
#include "ovx/crypto/kyber_kem.h"

namespace {

using namespace ovx;

void BM_Keygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = kyber_kem::keygen();
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_Keygen);

void BM_Encapsulate(benchmark::State& state) {
  const auto kp = kyber_kem::keygen();
  for (auto _ : state) {
    auto enc = kyber_kem::encapsulate(kp->public_key);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  const auto kp = kyber_kem::keygen();
  const auto enc = kyber_kem::encapsulate(kp->public_key);
  for (auto _ : state) {
    auto shared = kyber_kem::decapsulate(enc->ciphertext, kp->secret_key);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_Decapsulate);

// One SampleNTT: three SHAKE128 blocks plus rejection sampling (9 per operation).
void BM_SampleNTT(benchmark::State& state) {
  std::array<std::uint8_t, 34> seed{};
  for (auto _ : state) {
    seed[0]++;
    auto a = mlkem::SampleNTT(seed);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_SampleNTT);

// One PRF call: one Keccak permutation (7 per encapsulation).
void BM_PRF(benchmark::State& state) {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 128> out;
  std::uint8_t b = 0;
  for (auto _ : state) {
    mlkem::PRF<2>(s, b++, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PRF);

void BM_NTT(benchmark::State& state) {
  mlkem::Poly f{};
  for (int i = 0; i < mlkem::n; ++i) f[i] = static_cast<std::uint16_t>((i * 97) % mlkem::q);
  for (auto _ : state) {
    mlkem::NTT(f);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_NTT);

}  // namespace

BENCHMARK_MAIN();
