// The vector blocks against the portable code: same text, same bytes, same refusals, and no
// write outside the room each call is given. Every path this processor runs is checked.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/base64_paths.h"
#include "ovx/encoding/base64.h"

namespace {

using ovx::Bytes;
namespace base64 = ovx::base64;
namespace detail = ovx::base64::detail;
using detail::Blocks;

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

Decoded decode_with(Blocks blocks, const std::string& text) {
  EXPECT_TRUE(detail::use_blocks(blocks));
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

// The text and the guard after it.
std::string encode_with(Blocks blocks, const Bytes& plain) {
  EXPECT_TRUE(detail::use_blocks(blocks));
  std::string out(base64::encoded_length(plain.size()) + 64, '#');
  base64::encode_into(plain, out.data());
  return out;
}

class Base64Paths : public ::testing::TestWithParam<Blocks> {
 protected:
  void SetUp() override {
    initial_ = detail::blocks();
    if (!detail::use_blocks(GetParam())) GTEST_SKIP() << "this processor cannot run these blocks";
  }
  void TearDown() override { detail::use_blocks(initial_); }

  // The path under test agrees with the portable one, and neither writes past its room.
  static void expect_same_decoding(const std::string& text) {
    const Decoded portable = decode_with(Blocks::baseline, text);
    const Decoded vector = decode_with(GetParam(), text);
    ASSERT_EQ(vector.outcome, portable.outcome) << "length " << text.size();
    ASSERT_TRUE(vector.guard_intact) << "length " << text.size();
    ASSERT_TRUE(portable.guard_intact) << "length " << text.size();
  }

 private:
  Blocks initial_ = Blocks::baseline;
};

TEST_P(Base64Paths, EncodeAndDecodeAgreeAtEveryLengthAroundTheBlocks) {
  std::mt19937 gen(1);
  for (std::size_t n = 0; n <= 400; ++n) {
    const Bytes plain = random_bytes(n, gen);
    const std::string portable = encode_with(Blocks::baseline, plain);
    ASSERT_EQ(encode_with(GetParam(), plain), portable) << n;  // the '#' after the text included
    const std::string text = portable.substr(0, base64::encoded_length(n));
    expect_same_decoding(text);
    ASSERT_EQ(decode_with(GetParam(), text).outcome, std::string(plain.begin(), plain.end())) << n;
  }
}

// Every byte value that is not a symbol, at every position of texts that span several
// blocks with tails of every length mod 4, and the padding and trailing-bit faults of the end.
TEST_P(Base64Paths, RefusalsAreTheSameAtEveryPosition) {
  std::mt19937 gen(2);
  std::vector<char> bad;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (!std::isalnum(b) && c != '+' && c != '/') bad.push_back(c);
  }
  for (const std::size_t n : {96u, 97u, 98u, 130u, 200u}) {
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
    EXPECT_NE(decode_with(GetParam(), text).outcome.find("Invalid last symbol"), std::string::npos);
  }
}

// Each of the 256 byte values at each position of the first block: a table that looks bytes up
// by their low bits must not take a byte above 127 for the symbol it aliases.
TEST_P(Base64Paths, EveryByteValueAtEveryPositionOfABlock) {
  std::mt19937 gen(3);
  const std::string good = base64::encode(random_bytes(96, gen));  // 128 symbols, no padding
  for (std::size_t at = 0; at < 64; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string text = good;
      text[at] = static_cast<char>(b);
      expect_same_decoding(text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vector, Base64Paths, ::testing::Values(Blocks::avx2, Blocks::avx512vbmi),
                         [](const ::testing::TestParamInfo<Blocks>& info) {
                           return info.param == Blocks::avx2 ? "Avx2" : "Avx512Vbmi";
                         });

}  // namespace
