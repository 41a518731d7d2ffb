// ML-KEM-768 per-operation times on both implementation paths in one run (argument 0: the
// portable path, 1: AVX2), and the parts that decide where the time goes. Compare paths with
//   bench_mlkem --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//               --benchmark_report_aggregates_only=true
// so the rounds alternate and medians are reported.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "mlkem/dispatch.h"
#include "mlkem/hash.h"
#include "mlkem/k_pke.h"
#include "mlkem/ml_kem.h"
#include "mlkem/ntt.h"
#include "mlkem/sampling.h"
#include "sha3/keccak.h"
#include "sha3/keccak_x4.h"
#include "ovx/crypto/kyber_kem.h"

namespace {

using namespace ovx;

// Selects the path named by the benchmark's argument; false (and the benchmark skipped)
// when this processor has no AVX2.
bool select_path(benchmark::State& state) {
  const auto path = state.range(0) == 1 ? mlkem::Path::kAvx2 : mlkem::Path::kPortable;
  if (!mlkem::SetActivePath(path)) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  state.SetLabel(state.range(0) == 1 ? "avx2" : "portable");
  return true;
}

void paths(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1); }

void BM_Keygen(benchmark::State& state) {
  if (!select_path(state)) return;
  for (auto _ : state) {
    auto kp = kyber_kem::keygen();
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_Keygen)->Apply(paths);

// The same from a given seed, without drawing it: what key generation costs apart from the
// system's randomness. The seed changes per key, as A_hat's rejection sampling varies with it.
void BM_KeygenFromSeed(benchmark::State& state) {
  if (!select_path(state)) return;
  std::array<std::uint8_t, 32> d{};
  for (auto _ : state) {
    ++d[0];
    auto ek = mlkem::EncapsulationKeyFromSeed(d);
    benchmark::DoNotOptimize(ek);
  }
}
BENCHMARK(BM_KeygenFromSeed)->Apply(paths);

void BM_Encapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto kp = kyber_kem::keygen();
  for (auto _ : state) {
    auto enc = kyber_kem::encapsulate(kp->public_key);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_Encapsulate)->Apply(paths);

// The public decapsulation: re-derives the key from the 64-byte seed on every call.
void BM_Decapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto kp = kyber_kem::keygen();
  const auto enc = kyber_kem::encapsulate(kp->public_key);
  for (auto _ : state) {
    auto shared = kyber_kem::decapsulate(enc->ciphertext, kp->secret_key);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_Decapsulate)->Apply(paths);

// With the seed expanded once into the key decapsulation works on (kyber_kem::DecapsulationKey).
void BM_DecapsulateExpanded(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto kp = kyber_kem::keygen();
  const auto enc = kyber_kem::encapsulate(kp->public_key);
  const auto key = kyber_kem::DecapsulationKey::create(kp->secret_key);
  for (auto _ : state) {
    auto shared = key->decapsulate(enc->ciphertext);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_DecapsulateExpanded)->Apply(paths);

// Decapsulation with the expanded 2400-byte key, the yardstick for the seed form above.
void BM_DecapsInternal(benchmark::State& state) {
  if (!select_path(state)) return;
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  d[0] = 1;
  const auto keys = mlkem::KeyGen_internal(d, z);
  const auto enc = mlkem::Encaps_internal(keys.ek, m);
  for (auto _ : state) {
    auto K = mlkem::Decaps_internal(keys.dk.span(), enc.c);
    benchmark::DoNotOptimize(K);
  }
}
BENCHMARK(BM_DecapsInternal)->Apply(paths);

// t_hat decoded and A_hat sampled from an encapsulation key (lines 2-8 of K-PKE.Encrypt).
void BM_ExpandEncryptionKey(benchmark::State& state) {
  if (!select_path(state)) return;
  std::array<std::uint8_t, 32> d{};
  const auto ek = mlkem::EncapsulationKeyFromSeed(d);
  mlkem::PkeEncryptionKey key;
  for (auto _ : state) {
    mlkem::ExpandEncryptionKey(ek, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ExpandEncryptionKey)->Apply(paths);

void BM_SamplePolyCBD(benchmark::State& state) {
  if (!select_path(state)) return;
  std::array<std::uint8_t, 128> B;
  for (std::size_t i = 0; i < B.size(); ++i) B[i] = static_cast<std::uint8_t>(i * 37);
  for (auto _ : state) {
    B[0]++;
    auto f = mlkem::SamplePolyCBD<2>(B);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_SamplePolyCBD)->Apply(paths);

void BM_NTT(benchmark::State& state) {
  if (!select_path(state)) return;
  mlkem::Poly f{};
  for (int i = 0; i < mlkem::n; ++i) f[i] = static_cast<std::uint16_t>((i * 97) % mlkem::q);
  for (auto _ : state) {
    mlkem::NTT(f);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_NTT)->Apply(paths);

void BM_KeccakF1600(benchmark::State& state) {
  sha3::KeccakState A{};
  for (auto _ : state) {
    sha3::KeccakF1600(A);
    benchmark::DoNotOptimize(A);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600x4(benchmark::State& state) {
  if (!mlkem::Avx2Supported()) return state.SkipWithError("no AVX2 on this processor");
  sha3::KeccakStateX4 A;
  for (auto _ : state) {
    sha3::KeccakF1600x4(A);
    benchmark::DoNotOptimize(A);
  }
}
BENCHMARK(BM_KeccakF1600x4);

// The AVX2 form alone, which KeccakF1600x4 leaves for the AVX-512VL one where it can.
void BM_KeccakF1600x4Avx2(benchmark::State& state) {
  if (!mlkem::Avx2Supported()) return state.SkipWithError("no AVX2 on this processor");
  sha3::KeccakStateX4 A;
  for (auto _ : state) {
    sha3::KeccakF1600x4Avx2(A);
    benchmark::DoNotOptimize(A);
  }
}
BENCHMARK(BM_KeccakF1600x4Avx2);

}  // namespace

BENCHMARK_MAIN();
