#include "ovx/crypto/hybrid.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace ovx::hybrid {
namespace {

SessionKey sha512_of(const Bytes& input) {
  SessionKey out;
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &length, EVP_sha512(), nullptr), 1);
  return out;
}

void append(Bytes& out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

void append(Bytes& out, std::string_view label) {
  out.insert(out.end(), label.begin(), label.end());
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool same(const SessionKey& a, const SessionKey& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

kyber_kem::SharedSecret counting_secret() {
  kyber_kem::SharedSecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

class HybridExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = kyber_kem::keygen();
    ASSERT_TRUE(pair) << pair.error().describe();
    server_ = std::move(pair).value();
  }
  kyber_kem::KeyPair server_;
};

TEST(HybridDerivation, InitiatorHashesSecretThenLabelAndWipesTheSecret) {
  kyber_kem::SharedSecret s = counting_secret();
  Bytes input;
  append(input, s.span());
  append(input, "ovx-hybrid-init");
  ASSERT_EQ(input.size(), 47u);

  const SessionKey key = derive_initiator_key(s);
  EXPECT_TRUE(same(key, sha512_of(input)));
  EXPECT_TRUE(all_zero(s.span()));
}

TEST(HybridDerivation, ResponderHashesPublicKeySecretAndLabelAndWipesTheSecret) {
  kyber_kem::SharedSecret s = counting_secret();
  std::array<std::uint8_t, 32> responder_public{};
  responder_public.fill(0xa5);
  Bytes input;
  append(input, responder_public);
  append(input, s.span());
  append(input, "ovx-responder");
  ASSERT_EQ(input.size(), 77u);

  const SessionKey key = derive_responder_key(responder_public, s);
  EXPECT_TRUE(same(key, sha512_of(input)));
  EXPECT_TRUE(all_zero(s.span()));
}

TEST_F(HybridExchangeTest, InitiatorMessageHasWireSizesAndKeyFromEncapsulatedSecret) {
  auto initiated = initiator_key_exchange(server_.public_key);
  ASSERT_TRUE(initiated) << initiated.error().describe();
  EXPECT_EQ(initiated->message.x25519_public_key.size(), 32u);
  EXPECT_EQ(initiated->message.kyber_ciphertext.size(), kyber_kem::kCiphertextBytes);

  // The server, holding the matching secret key, recovers s and so the initiator's key.
  auto s = kyber_kem::decapsulate(initiated->message.kyber_ciphertext, server_.secret_key);
  ASSERT_TRUE(s);
  Bytes input;
  append(input, s->span());
  append(input, "ovx-hybrid-init");
  EXPECT_TRUE(same(initiated->session_key, sha512_of(input)));
}

TEST_F(HybridExchangeTest, EveryRunIsFreshOnBothSides) {
  auto first = initiator_key_exchange(server_.public_key);
  auto second = initiator_key_exchange(server_.public_key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->message.x25519_public_key, second->message.x25519_public_key);
  EXPECT_NE(first->message.kyber_ciphertext, second->message.kyber_ciphertext);
  EXPECT_FALSE(same(first->session_key, second->session_key));

  auto answer_a = responder_key_exchange(first->message);
  auto answer_b = responder_key_exchange(first->message);
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_EQ(answer_a->response.size(), kResponseBytes);
  EXPECT_NE(answer_a->response, answer_b->response);
  EXPECT_FALSE(same(answer_a->session_key, answer_b->session_key));
  EXPECT_FALSE(same(answer_a->session_key, first->session_key));
  EXPECT_FALSE(all_zero(answer_a->session_key.span()));
}

TEST_F(HybridExchangeTest, ResponderIgnoresTheInitiatorX25519Key) {
  auto initiated = initiator_key_exchange(server_.public_key);
  ASSERT_TRUE(initiated);
  InitiateMessage odd = initiated->message;
  odd.x25519_public_key.clear();  // not even 32 bytes: never read
  auto answer = responder_key_exchange(odd);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(answer->response.size(), 32u);
}

TEST_F(HybridExchangeTest, FailuresWrapTheKemErrorUnderTheirOwnMessage) {
  const Bytes short_key(server_.public_key.begin(), server_.public_key.end() - 1);
  auto initiated = initiator_key_exchange(short_key);
  ASSERT_FALSE(initiated);
  EXPECT_EQ(initiated.error().message(), "Kyber encapsulation failed");
  EXPECT_NE(initiated.error().cause(), nullptr);

  auto good = initiator_key_exchange(server_.public_key);
  ASSERT_TRUE(good);
  InitiateMessage truncated = good->message;
  truncated.kyber_ciphertext.pop_back();
  auto answer = responder_key_exchange(truncated);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Kyber decapsulation failed");
  EXPECT_NE(answer.error().cause(), nullptr);
}

}  // namespace
}  // namespace ovx::hybrid
