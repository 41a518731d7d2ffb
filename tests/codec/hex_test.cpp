#include "ovx/encoding/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using ovx::Bytes;
namespace hex = ovx::hex;

std::string decode_error(std::string_view in) {
  auto r = hex::decode(in);
  return r ? "<ok>" : r.error().message();
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex::encode(bytes), "00017f80abcdefff");
  for (std::string_view text : {"00017f80abcdefff", "00017F80ABCDEFFF", "00017f80AbCdEfFf"}) {
    auto r = hex::decode(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, bytes) << text;
  }
  EXPECT_EQ(hex::encode({}), "");
  EXPECT_TRUE(hex::decode("") && hex::decode("")->empty());
}

TEST(Hex, RefusalsNameTheFirstBadCharacter) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"zzz", "Odd number of digits"},  // length is checked before the characters
      {"zz", "Invalid character 'z' at position 0"},
      {"az", "Invalid character 'z' at position 1"},
      {"00g0", "Invalid character 'g' at position 2"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\"", "Invalid character '\"' at position 1"},
      {"0:", "Invalid character ':' at position 1"},
      {"0~", "Invalid character '~' at position 1"},
      // Escaped characters.
      {std::string_view("0\0", 2), "Invalid character '\\0' at position 1"},
      {"0\t", "Invalid character '\\t' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0\r", "Invalid character '\\r' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\\", "Invalid character '\\\\' at position 1"},
      {"0\x01", "Invalid character '\\u{1}' at position 1"},
      {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      {"0\x80", "Invalid character '\\u{80}' at position 1"},
      {"0\x9f", "Invalid character '\\u{9f}' at position 1"},
      {"0\xa0", "Invalid character '\\u{a0}' at position 1"},
      {"0\xad", "Invalid character '\\u{ad}' at position 1"},
      // Other bytes from 0xA1 up are shown as the Latin-1 character, in UTF-8.
      {"0\xa1", "Invalid character '\xc2\xa1' at position 1"},
      {"0\xc3", "Invalid character '\xc3\x83' at position 1"},
      {"0\xff", "Invalid character '\xc3\xbf' at position 1"},
      {"00\xc3\xa9", "Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << '"' << c.in << '"';
}

TEST(Hex, DecodeExactChecksParityThenLengthThenCharacters) {
  std::uint8_t out[2] = {};
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"ab", "Invalid string length"},
      {"zzzzzz", "Invalid string length"},
      {"zzzz", "Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode_exact(c.in, out);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
  ASSERT_TRUE(hex::decode_exact("BEef", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(out[1], 0xef);
}

TEST(Hex, DecodesKeyMaterialIntoWipedBuffers) {
  const std::string text(64, 'a');
  ovx::SecretArray<32> key;
  ASSERT_TRUE(hex::decode_exact(text, key.span()));
  EXPECT_EQ(key[31], 0xaa);
  auto secret = hex::decode_secret(text);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_TRUE(std::equal(secret->begin(), secret->end(), key.begin()));
}

}  // namespace
