// X-Wing against its two halves done separately (ML-KEM-768 and X25519 through their own
// interfaces) on both ML-KEM paths (argument 0: portable, 1: AVX2), whole HPKE messages, and
// XAES-256-GCM per message under a kept key. run.sh prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "curve25519.h"
#include "mlkem/dispatch.h"
#include "ovx/crypto/hpke.h"
#include "ovx/crypto/kyber_kem.h"
#include "ovx/crypto/x25519.h"
#include "ovx/crypto/xaes_256_gcm.h"
#include "ovx/crypto/xwing.h"

namespace {

using namespace ovx;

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

void BM_XWingEncapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto keys = xwing::generate_key_pair();
  for (auto _ : state) {
    auto e = xwing::encapsulate(keys->public_key);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_XWingEncapsulate)->Apply(paths);

// What X-Wing's encapsulation does, as a caller would with the two KEMs apart: ML-KEM
// encapsulation, a fresh X25519 key pair and its Diffie-Hellman with the recipient's key.
void BM_SeparateEncapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto mlkem_keys = kyber_kem::keygen();
  const auto x25519_keys = x25519::generate_key_pair();
  for (auto _ : state) {
    auto m = kyber_kem::encapsulate(mlkem_keys->public_key);
    auto ephemeral = x25519::generate_key_pair();
    auto x = x25519::shared_secret(ephemeral->secret_key, x25519_keys->public_key);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SeparateEncapsulate)->Apply(paths);

// From the 32-byte seed, as stored: every call expands it again.
void BM_XWingDecapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto keys = xwing::generate_key_pair();
  const auto e = xwing::encapsulate(keys->public_key);
  for (auto _ : state) {
    auto ss = xwing::decapsulate(e->ciphertext, keys->secret_key);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_XWingDecapsulate)->Apply(paths);

// With the seed expanded once (xwing::DecapsulationKey): neither the X25519 public key the
// combiner needs nor the ML-KEM key is computed again for every ciphertext.
void BM_XWingDecapsulateExpanded(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto keys = xwing::generate_key_pair();
  const auto e = xwing::encapsulate(keys->public_key);
  const auto key = xwing::DecapsulationKey::create(keys->secret_key);
  for (auto _ : state) {
    auto ss = key->decapsulate(e->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_XWingDecapsulateExpanded)->Apply(paths);

// ML-KEM decapsulation from its 64-byte seed and one X25519 Diffie-Hellman.
void BM_SeparateDecapsulate(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto mlkem_keys = kyber_kem::keygen();
  const auto m = kyber_kem::encapsulate(mlkem_keys->public_key);
  const auto x25519_keys = x25519::generate_key_pair();
  const auto peer = x25519::generate_key_pair();
  for (auto _ : state) {
    auto k = kyber_kem::decapsulate(m->ciphertext, mlkem_keys->secret_key);
    auto x = x25519::shared_secret(x25519_keys->secret_key, peer->public_key);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SeparateDecapsulate)->Apply(paths);

// The same with the ML-KEM key expanded once (kyber_kem::DecapsulationKey), the peer of the
// X-Wing key expanded once.
void BM_SeparateDecapsulateExpanded(benchmark::State& state) {
  if (!select_path(state)) return;
  const auto mlkem_keys = kyber_kem::keygen();
  const auto m = kyber_kem::encapsulate(mlkem_keys->public_key);
  const auto mlkem_key = kyber_kem::DecapsulationKey::create(mlkem_keys->secret_key);
  const auto x25519_keys = x25519::generate_key_pair();
  const auto peer = x25519::generate_key_pair();
  for (auto _ : state) {
    auto k = mlkem_key->decapsulate(m->ciphertext);
    auto x = x25519::shared_secret(x25519_keys->secret_key, peer->public_key);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SeparateDecapsulateExpanded)->Apply(paths);

// X25519 from the two libraries at hand, for the choice of the one X-Wing uses: libsodium's
// (what x25519.h and X-Wing call) and OpenSSL's through EVP with the secret key imported once,
// as a server holding the key would keep it; each a Diffie-Hellman with a fresh peer share.
void BM_X25519Libsodium(benchmark::State& state) {
  const auto ours = x25519::generate_key_pair();
  const auto peer = x25519::generate_key_pair();
  for (auto _ : state) {
    auto x = x25519::shared_secret(ours->secret_key, peer->public_key);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_X25519Libsodium);

void BM_X25519OpenSsl(benchmark::State& state) {
  const auto ours = x25519::generate_key_pair();
  const auto peer = x25519::generate_key_pair();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours->secret_key.data(),
                                               x25519::kKeyBytes);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    EVP_PKEY* share = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                  peer->public_key.data(), x25519::kKeyBytes);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::size_t length = out.size();
    if (share == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, share) != 1 || EVP_PKEY_derive(ctx, out.data(), &length) != 1) {
      state.SkipWithError("OpenSSL X25519 failed");
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(share);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_X25519OpenSsl);

// X25519(k, 9), the public key of a secret: libsodium's Montgomery ladder against the fixed-base
// Edwards multiple mapped to u (curve25519::X25519Base, what X-Wing and HPKE call). A fresh
// scalar each time, as every key is.
void BM_X25519BaseLadder(benchmark::State& state) {
  std::array<std::uint8_t, 32> k{}, out{};
  k[7] = 0x5a;
  for (auto _ : state) {
    ++k[0];
    (void)crypto_scalarmult_curve25519_base(out.data(), k.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519BaseLadder);

void BM_X25519BaseEdwards(benchmark::State& state) {
  std::array<std::uint8_t, 32> k{}, out{};
  k[7] = 0x5a;
  for (auto _ : state) {
    ++k[0];
    curve25519::X25519Base(k, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519BaseEdwards);

constexpr hpke::Suite kXWingSuite{hpke::KemId::kXWing, hpke::KdfId::kHkdfSha256,
                                  hpke::AeadId::kAes256Gcm};

// A 1 KiB single-shot HPKE message to an X-Wing key, sealed and opened.
void BM_HpkeXWingSeal1KiB(benchmark::State& state) {
  const auto keys = hpke::generate_key_pair(kXWingSuite.kem);
  const std::vector<std::uint8_t> message(1024, 0x61);
  for (auto _ : state) {
    auto sealed = hpke::seal(kXWingSuite, keys->public_key, {}, {}, message);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_HpkeXWingSeal1KiB);

void BM_HpkeXWingOpen1KiB(benchmark::State& state) {
  const auto keys = hpke::generate_key_pair(kXWingSuite.kem);
  const std::vector<std::uint8_t> message(1024, 0x61);
  auto sealed = hpke::seal(kXWingSuite, keys->public_key, {}, {}, message);
  for (auto _ : state) {
    auto opened =
        hpke::open(kXWingSuite, sealed->enc, keys->private_key, {}, {}, sealed->ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeXWingOpen1KiB);

// The same with the recipient's key prepared once, as a server holding the key would.
void BM_HpkeXWingOpen1KiBPreparedKey(benchmark::State& state) {
  const auto keys = hpke::generate_key_pair(kXWingSuite.kem);
  auto prepared = hpke::RecipientKey::create(kXWingSuite.kem, keys->private_key);
  const std::vector<std::uint8_t> message(1024, 0x61);
  auto sealed = hpke::seal(kXWingSuite, keys->public_key, {}, {}, message);
  for (auto _ : state) {
    auto opened = hpke::open(kXWingSuite, sealed->enc, *prepared, {}, {}, sealed->ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeXWingOpen1KiBPreparedKey);

// Seal of a 64-byte message under a kept key, each with its own nonce as a caller would draw.
void BM_XaesSeal64(benchmark::State& state) {
  const std::vector<std::uint8_t> key_bytes(32, 7);
  const auto key = xaes_256_gcm::Key::create(key_bytes);
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 64> plaintext{};
  std::array<std::uint8_t, 48> aad{};
  std::array<std::uint8_t, 64 + 16> out{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&counter), 8, nonce.begin());
    auto sealed = key->seal_into(nonce, plaintext, aad, out);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_XaesSeal64);

// The same with the key set up for every message: what the kept key saves.
void BM_XaesSeal64FreshKey(benchmark::State& state) {
  const std::vector<std::uint8_t> key_bytes(32, 7);
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 64> plaintext{};
  for (auto _ : state) {
    auto sealed = xaes_256_gcm::seal(key_bytes, nonce, plaintext, {});
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_XaesSeal64FreshKey);

}  // namespace

BENCHMARK_MAIN();
