// The ciphertext text and the additional data are a published format: a user with an exported
// key decrypts offline from the README alone, so both are pinned byte for byte.
#include "keyring/ciphertext_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyring/key_name.h"
#include "ovx/encoding/base64.h"

namespace ovx::api::keyring {
namespace {

TEST(CiphertextTextTest, AdditionalDataIsPrefixOwnerNameLengthNameContext) {
  const std::vector<std::uint8_t> context = {0x00, 0xff};
  const Bytes ad = additional_data("ovx:v3:", 0x0102030405060708, "ab", context);
  const Bytes expected = {'o', 'v', 'x', ':', 'v', '3', ':', 0x01, 0x02, 0x03, 0x04, 0x05,
                          0x06, 0x07, 0x08, 0x02, 'a', 'b', 0x00, 0xff};
  EXPECT_EQ(ad, expected);
}

TEST(CiphertextTextTest, FormatThenParseGivesVersionPrefixAndBytes) {
  Bytes sealed(24 + 5 + 16);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = format_ciphertext(4294967295u, sealed);
  EXPECT_EQ(text, "ovx:v4294967295:" + ovx::base64::encode(sealed));
  auto parts = parse_ciphertext(text);
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  EXPECT_EQ(parts->version, 4294967295u);
  EXPECT_EQ(parts->prefix, "ovx:v4294967295:");
  EXPECT_EQ(parts->sealed, sealed);
}

TEST(CiphertextTextTest, EveryMalformedTextIsInvalidCiphertext) {
  const std::string body = ovx::base64::encode(Bytes(40, 0x5a));  // nonce and tag, no data
  const std::string short_body = ovx::base64::encode(Bytes(39, 0x5a));
  const std::vector<std::string> cases = {
      "",
      "ovx:" + body,
      "OVX:v1:" + body,
      "ovx:v:" + body,
      "ovx:v01:" + body,            // leading zero: the prefix is part of the additional data
      "ovx:v1a:" + body,
      "ovx:v-1:" + body,
      "ovx:v+1:" + body,
      "ovx:v4294967296:" + body,    // above 32 bits
      "ovx:v12345678901:" + body,
      "ovx:v1" + body,              // no colon after the version
      "ovx:v1:" + short_body,       // too short for nonce and tag
      "ovx:v1:" + body + "=",       // not canonical Base64
      "ovx:v1:" + body.substr(0, body.size() - 1),
      "ovx:v1: " + body,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parts = parse_ciphertext(text);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().kind, KeyringErrorKind::InvalidCiphertext);
  }
  // Version 0 is well formed; that no key has it is decided where the key is known.
  EXPECT_TRUE(parse_ciphertext("ovx:v0:" + body).has_value());
  EXPECT_TRUE(parse_ciphertext("ovx:v1:" + body).has_value());
}

TEST(KeyNameTest, LowerCaseDigitsAndThreeMarksAfterALetterOrDigit) {
  for (const std::string& name : std::vector<std::string>{"a", "0", "orders", "a.b-c_d", "9z", std::string(64, 'k')}) {
    EXPECT_TRUE(is_valid_key_name(name)) << name;
  }
  for (const std::string& name : std::vector<std::string>{"", "A", "Orders", ".a", "-a", "_a", "a b", "a/b",
                                                         "a%2f", "é", std::string(65, 'k'),
                                                         std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_key_name(name)) << name;
  }
}

}  // namespace
}  // namespace ovx::api::keyring
