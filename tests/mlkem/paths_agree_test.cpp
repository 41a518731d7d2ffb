// The AVX2 functions against the portable ones they replace, on random inputs and on the
// extremes their reductions are designed for.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/mlkem/compress.h"
#include "crypto/mlkem/dispatch.h"
#include "crypto/mlkem/hash.h"
#include "crypto/mlkem/ntt.h"
#include "crypto/mlkem/sampling.h"
#include "crypto/sha3/keccak.h"
#include "crypto/sha3/keccak_x4.h"

namespace ovx::mlkem {
namespace {

// f() on the portable path, then on the AVX2 path.
template <typename F>
auto on_both(F f) {
  SetActivePath(Path::kPortable);
  auto portable = f();
  SetActivePath(Path::kAvx2);
  return std::make_pair(portable, f());
}

class PathsAgree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Avx2Supported()) GTEST_SKIP() << "this processor has no AVX2";
  }
  void TearDown() override { SetActivePath(Path::kAvx2); }

  void TestBody() override {}

 public:
  // f() on the portable path, then on the AVX2 path.
  template <typename F>
  auto on_both(F f) {
    SetActivePath(Path::kPortable);
    auto portable = f();
    SetActivePath(Path::kAvx2);
    return std::make_pair(portable, f());
  }

  // Random polynomials, then the extremes: all zero, all q - 1 (the largest sums in every
  // butterfly and product), and alternating 0 / q - 1 and 1 / q - 1.
 protected:
  std::vector<Poly> polys() {
    std::vector<Poly> out;
    std::uniform_int_distribution<int> coefficient(0, q - 1);
    for (int i = 0; i < 20; ++i) {
      Poly f;
      for (auto& c : f) c = static_cast<std::uint16_t>(coefficient(rng_));
      out.push_back(f);
    }
    Poly f;
    f.fill(0);
    out.push_back(f);
    f.fill(q - 1);
    out.push_back(f);
    for (int i = 0; i < n; ++i) f[i] = i % 2 == 0 ? 0 : q - 1;
    out.push_back(f);
    for (int i = 0; i < n; ++i) f[i] = i % 2 == 0 ? q - 1 : 1;
    out.push_back(f);
    return out;
  }

  std::mt19937_64 rng_{5};
};

TEST_F(PathsAgree, FourWayPermutationIsFourSingleOnes) {
  sha3::KeccakStateX4 four;
  std::array<sha3::KeccakState, 4> single;
  for (std::size_t i = 0; i < 25; ++i) {
    for (std::size_t s = 0; s < 4; ++s) single[s][i] = four.lanes[4 * i + s] = rng_();
  }
  for (int round = 0; round < 3; ++round) {  // also from states that are permutation outputs
    sha3::KeccakF1600x4(four);
    for (auto& state : single) sha3::KeccakF1600(state);
    for (std::size_t i = 0; i < 25; ++i) {
      for (std::size_t s = 0; s < 4; ++s) ASSERT_EQ(four.lanes[4 * i + s], single[s][i]);
    }
  }
}

TEST_F(PathsAgree, SampleNTTx4) {
  for (int round = 0; round < 50; ++round) {
    SampleNTTSeeds seeds;
    for (auto& seed : seeds) {
      for (auto& b : seed) b = static_cast<std::uint8_t>(rng_());
    }
    const auto [portable, avx2] = on_both([&] {
      std::array<Poly, 4> a;
      SampleNTTx4(seeds, {&a[0], &a[1], &a[2], &a[3]});
      return a;
    });
    ASSERT_EQ(portable, avx2);
    for (int s = 0; s < 4; ++s) ASSERT_EQ(portable[s], SampleNTT(seeds[s]));
  }
}

TEST_F(PathsAgree, SamplePolyCBD) {
  for (int round = 0; round < 100; ++round) {
    std::array<std::uint8_t, 128> B;
    for (auto& b : B) b = static_cast<std::uint8_t>(rng_());
    const auto [portable, avx2] = on_both([&] { return SamplePolyCBD<2>(B); });
    ASSERT_EQ(portable, avx2);
  }
}

TEST_F(PathsAgree, HAndJ) {
  std::array<std::uint8_t, kEncapsulationKeyBytes> ek;
  std::array<std::uint8_t, 32> z;
  std::array<std::uint8_t, kCiphertextBytes> c;
  for (auto& b : ek) b = static_cast<std::uint8_t>(rng_());
  for (auto& b : z) b = static_cast<std::uint8_t>(rng_());
  for (auto& b : c) b = static_cast<std::uint8_t>(rng_());
  const auto [portable, avx2] = on_both([&] {
    std::array<std::uint8_t, 32> h, K_bar;
    H_and_J(ek, z, c, h, K_bar);
    return std::make_pair(h, K_bar);
  });
  EXPECT_EQ(portable, avx2);
  std::array<std::uint8_t, 32> h, K_bar;
  H({ek}, h);
  J({z, c}, K_bar);
  EXPECT_EQ(avx2.first, h);
  EXPECT_EQ(avx2.second, K_bar);
}

TEST_F(PathsAgree, PRFx4) {
  std::array<std::uint8_t, 32> seed;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rng_());
  for (const int count : {1, 3, 4}) {
    SCOPED_TRACE("count " + std::to_string(count));
    const auto [portable, avx2] = on_both([&] {
      std::array<std::array<std::uint8_t, 128>, 4> out{};
      PRFx4<2>(seed, 254, count, {out[0], out[1], out[2], out[3]});  // b wraps past 255
      return out;
    });
    EXPECT_EQ(portable, avx2);
    for (int i = 0; i < 4; ++i) {
      std::array<std::uint8_t, 128> expected{};
      if (i < count) PRF<2>(seed, static_cast<std::uint8_t>(254 + i), expected);
      EXPECT_EQ(avx2[i], expected) << "output " << i;
    }
  }
}

TEST_F(PathsAgree, NttAndInverse) {
  for (const Poly& f : polys()) {
    const auto [portable, avx2] = on_both([&] {
      Poly forward = f;
      NTT(forward);
      Poly inverse = f;
      NTT_inv(inverse);
      return std::make_pair(forward, inverse);
    });
    ASSERT_EQ(portable.first, avx2.first);
    ASSERT_EQ(portable.second, avx2.second);
  }
}

// Every input value of Compress_d and Decompress_d, sixteen polynomials' worth.
template <int d>
void check_compression_agrees() {
  SCOPED_TRACE("d = " + std::to_string(d));
  for (int first = 0; first < q; first += n) {
    Poly x;
    Poly y;
    for (int i = 0; i < n; ++i) {
      x[i] = static_cast<std::uint16_t>((first + i) % q);
      y[i] = static_cast<std::uint16_t>((first + i) % (1 << d));
    }
    const auto [portable, avx2] =
        on_both([&] { return std::make_pair(Compress<d>(x), Decompress<d>(y)); });
    ASSERT_EQ(portable.first, avx2.first);
    ASSERT_EQ(portable.second, avx2.second);
  }
}

TEST_F(PathsAgree, CompressionForEveryInput) {
  check_compression_agrees<1>();
  check_compression_agrees<4>();
  check_compression_agrees<10>();
}

TEST_F(PathsAgree, ProductsInTq) {
  const std::vector<Poly> p = polys();
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    SCOPED_TRACE("polynomials " + std::to_string(i) + "...");
    const PolyVec a = {p[i], p[i + 1], p[i + 2]};
    const PolyVec b = {p[p.size() - 1 - i], p[(i + 5) % p.size()], p[i + 2]};
    const auto [portable, avx2] = on_both([&] {
      return std::make_pair(MultiplyNTTs(a[0], b[0]), MultiplyAccumulateNTTs(a, b));
    });
    ASSERT_EQ(portable.first, avx2.first);
    ASSERT_EQ(portable.second, avx2.second);
  }
  // The sum over products is the sum of the single products.
  SetActivePath(Path::kPortable);
  const PolyVec a = {p[0], p[1], p[2]};
  const PolyVec b = {p[3], p[4], p[5]};
  Poly sum{};
  for (int j = 0; j < k; ++j) {
    const Poly product = MultiplyNTTs(a[j], b[j]);
    for (int i = 0; i < n; ++i) sum[i] = static_cast<std::uint16_t>((sum[i] + product[i]) % q);
  }
  EXPECT_EQ(MultiplyAccumulateNTTs(a, b), sum);
}

}  // namespace
}  // namespace ovx::mlkem
