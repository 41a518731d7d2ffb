#include "ovx/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using ovx::Bytes;
namespace base64 = ovx::base64;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string decode_error(std::string_view in) {
  auto r = base64::decode(in);
  return r ? "<ok>" : r.error().message();
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    const Bytes plain = bytes_of(c.plain);
    EXPECT_EQ(base64::encode(plain), c.encoded) << c.plain;
    auto decoded = base64::decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain) << c.encoded;
  }
}

// Lengths around the 12/16-byte vector blocks and their tails, all 256 byte values.
TEST(Base64, RoundTripsEveryLengthAcrossBlockBoundaries) {
  for (std::size_t n = 0; n <= 200; ++n) {
    const Bytes plain = random_bytes(n, static_cast<unsigned>(n));
    const std::string text = base64::encode(plain);
    ASSERT_EQ(text.size(), base64::encoded_length(n));
    ASSERT_GE(base64::decoded_length(text.size()), n);
    ASSERT_LE(base64::decoded_length(text.size()), n + 2);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << n << ": " << back.error().message();
    ASSERT_EQ(*back, plain) << n;
  }
}

TEST(Base64, LargeRoundTripMatchesScalarReference) {
  const Bytes plain = random_bytes(1 << 20 | 7, 42);
  const std::string text = base64::encode(plain);
  // Every 4th symbol checked against a plain per-group computation.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t g = 0; g + 3 <= plain.size(); g += 3 * 97) {
    const std::uint32_t v = plain[g] << 16 | plain[g + 1] << 8 | plain[g + 2];
    ASSERT_EQ(text[g / 3 * 4], kAlphabet[v >> 18]);
    ASSERT_EQ(text[g / 3 * 4 + 3], kAlphabet[v & 63]);
  }
  auto back = base64::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

TEST(Base64, EncodeIntoWritesExactlyTheEncodedLength) {
  const Bytes plain = bytes_of("hello, world");
  std::string out(base64::encoded_length(plain.size()) + 4, '#');
  base64::encode_into(plain, out.data());
  EXPECT_EQ(out, "aGVsbG8sIHdvcmxk####");
}

TEST(Base64, DecodeIntoLeavesRoomAfterThePlaintextUntouched) {
  const Bytes plain = random_bytes(300, 7);
  const std::string text = base64::encode(plain);
  Bytes out(base64::decoded_length(text.size()) + 16, 0xAA);
  auto n = base64::decode_into(text, out.data());
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
  for (std::size_t i = plain.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
}

TEST(Base64, RefusalsNameTheFirstFault) {
  struct Case {
    std::string_view in, error;
  };
  const std::string long_prefix(64, 'A');
  const Case cases[] = {
      // Padding must be present and canonical.
      {"QQ=", "Invalid padding"},
      {"QQ", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUJDQQ", "Invalid padding"},
      {"QUJDQQ=", "Invalid padding"},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"=", "Invalid symbol 61, offset 0."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QU=D", "Invalid symbol 61, offset 2."},
      {"QU=\n", "Invalid symbol 61, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJ=RA==", "Invalid symbol 61, offset 3."},
      {"QQ==Q", "Invalid symbol 61, offset 2."},
      // Lengths that cannot hold a byte.
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDQUJDR", "Invalid input length: 9"},
      // Unused bits of the last symbol must be zero.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUK", "Invalid padding"},
      {"AAAAQUJ=", "Invalid last symbol 74, offset 6."},
      // Non-symbols, reported by byte value and offset.
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU\nD", "Invalid symbol 10, offset 2."},
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"QU JQUJD!", "Invalid symbol 33, offset 8."},  // a stray last byte wins
      {"QU JQUJDQ", "Invalid symbol 32, offset 2."},
      {"QUJD-_==", "Invalid symbol 45, offset 4."},
      {"QUJD\xc3\xa9==", "Invalid symbol 195, offset 4."},
      {"QUJDQU\x80=", "Invalid symbol 128, offset 6."},
      {std::string_view("QU\0D", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << '"' << c.in << '"';
}

// Faults deep inside long input are found by the vectorised path's fallback at their exact offset.
TEST(Base64, FaultAtEveryOffsetOfALongInputIsReportedThere) {
  const std::string good = base64::encode(random_bytes(3 * 40, 3));
  for (std::size_t at = 0; at + 4 < good.size(); ++at) {
    for (const char bad : {'*', '=', '\x7f', '\xff'}) {
      std::string text = good;
      text[at] = bad;
      const std::string expected = "Invalid symbol " +
                                   std::to_string(static_cast<unsigned char>(bad)) + ", offset " +
                                   std::to_string(at) + ".";
      ASSERT_EQ(decode_error(text), expected) << at;
    }
  }
}

TEST(Base64, EveryByteValueIsSymbolOrRefused) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    // 32 symbols so the byte lands inside a vector block, followed by a valid final quad.
    std::string text(32, 'A');
    text[17] = static_cast<char>(b);
    text += "AAAA";
    auto r = base64::decode(text);
    const std::size_t value = kAlphabet.find(static_cast<char>(b));
    if (value == std::string_view::npos) {
      ASSERT_FALSE(r) << b;
      EXPECT_EQ(r.error().message(), "Invalid symbol " + std::to_string(b) + ", offset 17.");
    } else {
      ASSERT_TRUE(r) << b;
      // Offset 17 is the second symbol of the quad at 16: it holds bits 4..5 of byte 12 and
      // the high nibble of byte 13.
      EXPECT_EQ((*r)[12] & 0x03, value >> 4) << b;
      EXPECT_EQ((*r)[13] >> 4, value & 0x0F) << b;
    }
  }
}

}  // namespace
