// The AVX2 blocks against the portable code: same text, same bytes, same refusals.
#include <gtest/gtest.h>

#include <random>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/base64_paths.h"
#include "ovx/encoding/base64.h"

namespace {

using ovx::Bytes;
namespace base64 = ovx::base64;
namespace detail = ovx::base64::detail;

Bytes random_bytes(std::size_t n, std::mt19937& gen) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Decoded bytes or error text, with a guard region after the room decode_into may use.
struct Decoded {
  std::string outcome;
  bool guard_intact;
};

Decoded decode_with(bool avx2, const std::string& text) {
  EXPECT_TRUE(detail::set_avx2_enabled(avx2));
  constexpr std::uint8_t kGuard = 0x5A;
  std::vector<std::uint8_t> out(base64::decoded_length(text.size()) + 64, kGuard);
  auto n = base64::decode_into(text, out.data());
  std::string outcome = n ? std::string(out.begin(), out.begin() + static_cast<long>(*n))
                          : "error: " + n.error().message();
  bool intact = true;
  for (std::size_t i = base64::decoded_length(text.size()); i < out.size(); ++i) {
    intact &= out[i] == kGuard;
  }
  return {outcome, intact};
}

class Base64Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::set_avx2_enabled(true)) GTEST_SKIP() << "this processor has no AVX2";
  }
  void TearDown() override { detail::set_avx2_enabled(true); }

  // Both paths agree on text, and neither writes past the room it was given.
  static void expect_same_decoding(const std::string& text) {
    const Decoded portable = decode_with(false, text);
    const Decoded avx2 = decode_with(true, text);
    ASSERT_EQ(avx2.outcome, portable.outcome) << "length " << text.size();
    ASSERT_TRUE(avx2.guard_intact) << "length " << text.size();
    ASSERT_TRUE(portable.guard_intact) << "length " << text.size();
  }
};

TEST_F(Base64Paths, EncodeAndDecodeAgreeAtEveryLengthAroundTheBlocks) {
  std::mt19937 gen(1);
  for (std::size_t n = 0; n <= 400; ++n) {
    const Bytes plain = random_bytes(n, gen);
    std::string portable(base64::encoded_length(n) + 32, '#');
    std::string avx2 = portable;
    detail::set_avx2_enabled(false);
    base64::encode_into(plain, portable.data());
    detail::set_avx2_enabled(true);
    base64::encode_into(plain, avx2.data());
    ASSERT_EQ(avx2, portable) << n;  // the '#' after the text included
    const std::string text = portable.substr(0, base64::encoded_length(n));
    expect_same_decoding(text);
    ASSERT_EQ(decode_with(true, text).outcome, std::string(plain.begin(), plain.end())) << n;
  }
}

// Every byte value that is not a symbol, at every position of texts that span several
// blocks with tails of every length mod 4, and the padding and trailing-bit faults of the end.
TEST_F(Base64Paths, RefusalsAreTheSameAtEveryPosition) {
  std::mt19937 gen(2);
  std::vector<char> bad;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (!std::isalnum(b) && c != '+' && c != '/') bad.push_back(c);
  }
  for (const std::size_t n : {96u, 97u, 98u, 130u}) {
    const std::string good = base64::encode(random_bytes(n, gen));
    for (const std::size_t cut : {0u, 1u, 2u, 3u}) {
      const std::string base = good.substr(0, good.size() - cut);
      for (std::size_t at = 0; at < base.size(); ++at) {
        std::string text = base;
        text[at] = bad[(at * 7 + cut) % bad.size()];
        expect_same_decoding(text);
        text[at] = '=';
        expect_same_decoding(text);
      }
      expect_same_decoding(base);
    }
  }
  // Non-canonical trailing bits: the last symbol before the padding one step up.
  for (const std::size_t n : {97u, 98u}) {
    std::string text = base64::encode(random_bytes(n, gen));
    const std::size_t last = text.find('=') - 1;
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text[last] = kAlphabet[kAlphabet.find(text[last]) + 1];  // its unused low bits were zero
    expect_same_decoding(text);
    EXPECT_NE(decode_with(true, text).outcome.find("Invalid last symbol"), std::string::npos);
  }
}

}  // namespace
