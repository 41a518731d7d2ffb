// Throughput of the wire codecs and of the layered cipher against bare AES-256-GCM.
//
//   bench_codec --benchmark_counters_tabular=true
//
// bytes_per_second is counted on the binary side for Base64 and hex (the plaintext bytes), and
// on the plaintext for the cipher runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <string>

#include "cipher/layered_aes.h"
#include "ovx/encoding/base64.h"
#include "ovx/encoding/hex.h"

namespace {

using ovx::Bytes;

constexpr std::size_t kMiB = 1024 * 1024;

Bytes random_bytes(std::size_t n) {
  std::mt19937_64 gen(n);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void Base64Encode(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  std::string out(ovx::base64::encoded_length(in.size()), '\0');
  for (auto _ : state) {
    ovx::base64::encode_into(in, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(Base64Encode)->Arg(kMiB)->Arg(kMiB * 14 / 10);

void Base64Decode(benchmark::State& state) {
  const Bytes plain = random_bytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = ovx::base64::encode(plain);
  Bytes out(ovx::base64::decoded_length(text.size()));
  for (auto _ : state) {
    auto n = ovx::base64::decode_into(text, out.data());
    if (!n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.counters["text_GB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * text.size()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(Base64Decode)->Arg(kMiB)->Arg(kMiB * 14 / 10);

void HexEncodeKey(benchmark::State& state) {
  const Bytes key = random_bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(ovx::hex::encode(key));
}
BENCHMARK(HexEncodeKey);

void HexDecodeKey(benchmark::State& state) {
  const std::string text = ovx::hex::encode(random_bytes(32));
  ovx::SecretArray<32> key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ovx::hex::decode_exact(text, key.span()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(HexDecodeKey);

// The floor: three in-place AES-256-GCM passes with fixed keys, no layout or bookkeeping.
void BareAesGcmThreePasses(benchmark::State& state) {
  Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char key[32], iv[12], tag[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) {
      int n = 0;
      EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
      EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
      EVP_EncryptFinal_ex(ctx, data.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BareAesGcmThreePasses)->Arg(kMiB);

void LayeredEncryptQutrit(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain = random_bytes(size);
  Bytes buf(ovx::api::layered_size(size, 3));
  for (auto _ : state) {
    // The copy stands in for the Base64 decode that places the plaintext in a real request.
    state.PauseTiming();
    std::copy(plain.begin(), plain.end(), buf.begin() + ovx::api::layered_plaintext_offset(3));
    state.ResumeTiming();
    auto r = ovx::api::layered_encrypt(3, buf);
    if (!r) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(LayeredEncryptQutrit)->Arg(kMiB);

void LayeredDecryptQutrit(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes sealed(ovx::api::layered_size(size, 3));
  const Bytes plain = random_bytes(size);
  std::copy(plain.begin(), plain.end(), sealed.begin() + ovx::api::layered_plaintext_offset(3));
  auto secrets = ovx::api::layered_encrypt(3, sealed);
  const std::string key(secrets->key.begin(), secrets->key.end());
  Bytes buf(sealed.size());
  for (auto _ : state) {
    state.PauseTiming();
    buf = sealed;
    state.ResumeTiming();
    auto r = ovx::api::layered_decrypt(key, secrets->nonce, buf);
    if (!r) state.SkipWithError("decrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(LayeredDecryptQutrit)->Arg(kMiB);

// A whole /encrypt request's core without JSON: decode the Base64 body into the layered buffer,
// three passes, encode the answer.
void EncryptRequestCore(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string body = ovx::base64::encode(random_bytes(size));
  for (auto _ : state) {
    Bytes buf(ovx::api::layered_size(ovx::base64::decoded_length(body.size()), 3));
    auto m = ovx::base64::decode_into(body, buf.data() + ovx::api::layered_plaintext_offset(3));
    std::span<std::uint8_t> bn(buf.data(), ovx::api::layered_size(*m, 3));
    auto secrets = ovx::api::layered_encrypt(3, bn);
    std::string out(ovx::base64::encoded_length(bn.size()), '\0');
    ovx::base64::encode_into(bn, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(EncryptRequestCore)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
