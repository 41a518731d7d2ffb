// The building blocks against their definitions: exact rounding, bit layout, ring
// arithmetic and sampling.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mlkem/compress.h"
#include "mlkem/encode.h"
#include "mlkem/field.h"
#include "mlkem/ntt.h"
#include "mlkem/sampling.h"
#include "paths.h"

namespace ovx::mlkem {
namespace {

Poly random_poly(std::mt19937& rng, std::uint32_t bound = q) {
  std::uniform_int_distribution<std::uint32_t> dist(0, bound - 1);
  Poly f;
  for (auto& c : f) c = static_cast<std::uint16_t>(dist(rng));
  return f;
}

// Compress_d and Decompress_d against exact rational rounding, for every input.
template <int d>
void check_compression() {
  SCOPED_TRACE("d = " + std::to_string(d));
  for (std::uint32_t x = 0; x < q; ++x) {
    // round(2^d x / q) = floor((2^(d+1) x + q) / 2q)
    const std::uint32_t expected = (((x << (d + 1)) + q) / (2 * q)) % (1u << d);
    ASSERT_EQ(Compress<d>(static_cast<std::uint16_t>(x)), expected) << "x = " << x;
  }
  for (std::uint32_t y = 0; y < (1u << d); ++y) {
    const std::uint32_t expected = (2 * q * y + (1u << d)) >> (d + 1);
    ASSERT_EQ(Decompress<d>(static_cast<std::uint16_t>(y)), expected) << "y = " << y;
    ASSERT_EQ(Compress<d>(Decompress<d>(static_cast<std::uint16_t>(y))), y) << "y = " << y;
  }
}

TEST(MlKemCompress, MatchesExactRoundingForEveryInput) {
  check_compression<1>();
  check_compression<4>();
  check_compression<5>();
  check_compression<10>();
  check_compression<11>();
}

TEST(MlKemField, ReduceMatchesRemainderAtTheEdges) {
  std::vector<std::uint32_t> inputs = {0,         1,          q - 1,      q,          2 * q - 1,
                                       2 * q,     q * q,      (q - 1) * (q - 1) + q * q,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) inputs.push_back(rng());
  for (const std::uint32_t x : inputs) ASSERT_EQ(reduce(x), x % q) << "x = " << x;
}

template <int d>
void check_encode_round_trip(std::mt19937& rng) {
  SCOPED_TRACE("d = " + std::to_string(d));
  const Poly f = random_poly(rng, d == 12 ? q : (1u << d));
  std::array<std::uint8_t, kEncodedBytes<d>> encoded;
  ByteEncode<d>(f, encoded);
  EXPECT_EQ(ByteDecode<d>(encoded), f);
}

TEST(MlKemEncode, DecodeInvertsEncode) {
  std::mt19937 rng(1);
  check_encode_round_trip<1>(rng);
  check_encode_round_trip<4>(rng);
  check_encode_round_trip<10>(rng);
  check_encode_round_trip<12>(rng);
}

// Coefficient i occupies bits 12i..12i+11, least significant bit first.
TEST(MlKemEncode, TwelveBitLayoutIsLittleEndian) {
  Poly f{};
  f[0] = 0x123;
  f[1] = 0xABC;
  f[255] = 0xCFF;
  std::array<std::uint8_t, kEncodedBytes<12>> encoded;
  ByteEncode<12>(f, encoded);
  EXPECT_EQ(encoded[0], 0x23);
  EXPECT_EQ(encoded[1], 0xC1);
  EXPECT_EQ(encoded[2], 0xAB);
  EXPECT_EQ(encoded[382], 0xF0);
  EXPECT_EQ(encoded[383], 0xCF);
}

TEST(MlKemEncode, TwelveBitDecodeReducesModuloQ) {
  std::array<std::uint8_t, kEncodedBytes<12>> encoded{};
  encoded[0] = 0xFF;  // coefficient 0 = 0xFFF = 4095
  encoded[1] = 0x0F;
  encoded[3] = 0x01;  // coefficient 2 = 3329 = q
  encoded[4] = 0x0D;
  const Poly f = ByteDecode<12>(encoded);
  EXPECT_EQ(f[0], 4095 - q);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[2], 0);
}

// The transforms, products and sampling dispatch to the AVX2 path when it is selected.
class MlKemNtt : public testing::OnEachPath {};
OVX_ON_EACH_PATH(MlKemNtt);
class MlKemSampling : public testing::OnEachPath {};
OVX_ON_EACH_PATH(MlKemSampling);

TEST_P(MlKemNtt, InverseUndoesForward) {
  std::mt19937 rng(2);
  const Poly f = random_poly(rng);
  Poly g = f;
  NTT(g);
  EXPECT_NE(g, f);
  NTT_inv(g);
  EXPECT_EQ(g, f);
}

// Multiplication in T_q must be multiplication in Z_q[X]/(X^256 + 1): checks the zetas,
// the gammas of BaseCaseMultiply and the scaling of NTT_inv together.
TEST_P(MlKemNtt, MultiplyNTTsIsNegacyclicProduct) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3; ++round) {
    const Poly f = random_poly(rng);
    const Poly g = random_poly(rng);
    std::array<std::int64_t, n> schoolbook{};
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const std::int64_t product = static_cast<std::int64_t>(f[i]) * g[j];
        if (i + j < n) {
          schoolbook[i + j] += product;
        } else {
          schoolbook[i + j - n] -= product;  // X^256 = -1
        }
      }
    }
    Poly expected;
    for (int i = 0; i < n; ++i) expected[i] = static_cast<std::uint16_t>(((schoolbook[i] % q) + q) % q);

    Poly f_hat = f;
    Poly g_hat = g;
    NTT(f_hat);
    NTT(g_hat);
    Poly h = MultiplyNTTs(f_hat, g_hat);
    NTT_inv(h);
    EXPECT_EQ(h, expected);
  }
}

// The stream is re-derived longer when it runs out; the result must not depend on where
// that happens.
TEST_P(MlKemSampling, SampleNTTIsIndependentOfFirstSqueezeLength) {
  std::array<std::uint8_t, 34> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 37);
  const Poly expected = SampleNTT(seed);
  for (const std::size_t first : {std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{168}}) {
    SCOPED_TRACE("first squeeze " + std::to_string(first));
    EXPECT_EQ(SampleNTT(seed, first), expected);
  }
  for (const auto c : expected) ASSERT_LT(c, q);
}

// Each coefficient takes four bits: x = b0 + b1, y = b2 + b3, f = x - y mod q.
TEST_P(MlKemSampling, SamplePolyCBDTakesBitDifferences) {
  struct Case {
    std::uint8_t byte;
    std::uint16_t coefficient;
  };
  const Case cases[] = {
      {0x00, 0}, {0xFF, 0}, {0x33, 2}, {0xCC, q - 2}, {0x11, 1}, {0x44, q - 1}, {0x77, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("byte " + std::to_string(tc.byte));
    std::array<std::uint8_t, 128> B;
    B.fill(tc.byte);
    const Poly f = SamplePolyCBD<2>(B);
    for (const auto c : f) ASSERT_EQ(c, tc.coefficient);
  }
}

}  // namespace
}  // namespace ovx::mlkem
