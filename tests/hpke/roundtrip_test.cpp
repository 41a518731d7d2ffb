// Seal and open across every suite, and the sequence numbers of a context.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "hpke/context.h"
#include "ovx/crypto/hpke.h"
#include "vectors.h"

namespace ovx::hpke {
namespace {

using testing::Buffer;
using testing::bytes;

Buffer text(const std::string& s) { return Buffer(s.begin(), s.end()); }

const KemId kKems[] = {KemId::kX25519HkdfSha256, KemId::kMlKem768, KemId::kXWing};
const AeadId kAeads[] = {AeadId::kAes128Gcm, AeadId::kAes256Gcm, AeadId::kChaCha20Poly1305,
                         AeadId::kExportOnly};

std::string kem_name(KemId kem) {
  switch (kem) {
    case KemId::kX25519HkdfSha256:
      return "X25519";
    case KemId::kMlKem768:
      return "MlKem768";
    case KemId::kXWing:
      return "XWing";
  }
  return "Unknown";
}

std::string aead_name(AeadId aead) {
  switch (aead) {
    case AeadId::kAes128Gcm:
      return "Aes128Gcm";
    case AeadId::kAes256Gcm:
      return "Aes256Gcm";
    case AeadId::kChaCha20Poly1305:
      return "ChaCha20Poly1305";
    case AeadId::kExportOnly:
      return "ExportOnly";
  }
  return "Unknown";
}

class HpkeEverySuite : public ::testing::TestWithParam<std::tuple<KemId, AeadId>> {
 protected:
  Suite suite() const {
    return {std::get<0>(GetParam()), KdfId::kHkdfSha256, std::get<1>(GetParam())};
  }
};

INSTANTIATE_TEST_SUITE_P(Suites, HpkeEverySuite,
                         ::testing::Combine(::testing::ValuesIn(kKems),
                                            ::testing::ValuesIn(kAeads)),
                         [](const auto& info) {
                           return kem_name(std::get<0>(info.param)) + "_" +
                                  aead_name(std::get<1>(info.param));
                         });

// A fresh key pair, a context of three messages opened in order, and the same exports on both
// sides; in both modes a non-DH KEM has.
TEST_P(HpkeEverySuite, ContextRoundTripInBaseAndPskModes) {
  const Suite s = suite();
  auto keys = generate_key_pair(s.kem);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->public_key.size(), kem_sizes(s.kem).public_key);
  EXPECT_EQ(keys->private_key.size(), kem_sizes(s.kem).private_key);
  const Buffer info = text("round trip"), psk(32, 0x5a), psk_id = text("psk 1");

  for (const Mode mode : {Mode::kBase, Mode::kPsk}) {
    SCOPED_TRACE(mode == Mode::kBase ? "base" : "psk");
    SenderInputs sender_inputs{mode, info, {}, {}, {}};
    RecipientInputs recipient_inputs{mode, info, {}, {}, {}};
    if (mode == Mode::kPsk) {
      sender_inputs.psk = recipient_inputs.psk = psk;
      sender_inputs.psk_id = recipient_inputs.psk_id = psk_id;
    }
    auto setup = setup_sender(s, keys->public_key, sender_inputs);
    ASSERT_TRUE(setup.has_value()) << setup.error().message();
    EXPECT_EQ(setup->enc.size(), kem_sizes(s.kem).enc);
    auto recipient = setup_recipient(s, setup->enc, keys->private_key, recipient_inputs);
    ASSERT_TRUE(recipient.has_value()) << recipient.error().message();

    auto sent = setup->context.export_secret(text("exporter"), 48);
    auto received = recipient->export_secret(text("exporter"), 48);
    ASSERT_TRUE(sent.has_value() && received.has_value());
    EXPECT_EQ(bytes(*sent), bytes(*received));

    if (s.aead == AeadId::kExportOnly) {
      EXPECT_EQ(setup->context.seal({}, text("x")).error().kind(), ErrorKind::kInvalidInput);
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      const Buffer aad = text("aad " + std::to_string(i));
      const Buffer message = text(std::string(static_cast<std::size_t>(i) * 40, 'm'));
      auto ct = setup->context.seal(aad, message);
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(ct->size(), message.size() + ciphertext_overhead(s.aead));
      auto pt = recipient->open(aad, *ct);
      ASSERT_TRUE(pt.has_value()) << "message " << i;
      EXPECT_EQ(bytes(*pt), message);
    }
  }
}

TEST_P(HpkeEverySuite, SingleShotSealOpen) {
  const Suite s = suite();
  auto keys = generate_key_pair(s.kem);
  ASSERT_TRUE(keys.has_value());
  const Buffer info = text("info"), aad = text("aad"), message = text("one message");
  auto sealed = seal(s, keys->public_key, {Mode::kBase, info, {}, {}, {}}, aad, message);
  if (s.aead == AeadId::kExportOnly) {
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().kind(), ErrorKind::kInvalidInput);
    return;
  }
  ASSERT_TRUE(sealed.has_value());
  auto opened = open(s, sealed->enc, keys->private_key, {Mode::kBase, info, {}, {}, {}}, aad,
                     sealed->ciphertext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(bytes(*opened), message);
  // info is bound into the key schedule.
  auto other_info = open(s, sealed->enc, keys->private_key,
                         {Mode::kBase, text("other"), {}, {}, {}}, aad, sealed->ciphertext);
  ASSERT_FALSE(other_info.has_value());
  EXPECT_EQ(other_info.error().kind(), ErrorKind::kDecryptionFailed);
}

// The auth modes, which only DHKEM has, bind the sender's key.
TEST(HpkeAuthModes, X25519SenderKeyIsBound) {
  const Suite s{KemId::kX25519HkdfSha256, KdfId::kHkdfSha256, AeadId::kChaCha20Poly1305};
  auto recipient = generate_key_pair(s.kem);
  auto sender = generate_key_pair(s.kem);
  auto stranger = generate_key_pair(s.kem);
  ASSERT_TRUE(recipient.has_value() && sender.has_value() && stranger.has_value());
  const Buffer psk(32, 1), psk_id = text("id"), none, aad = text("aad"),
                           message = text("from sender");
  for (const Mode mode : {Mode::kAuth, Mode::kAuthPsk}) {
    SCOPED_TRACE(mode == Mode::kAuth ? "auth" : "auth psk");
    const bool with_psk = mode == Mode::kAuthPsk;
    const SenderInputs in{
        mode, {}, with_psk ? psk : none, with_psk ? psk_id : none, sender->private_key};
    auto sealed = seal(s, recipient->public_key, in, aad, message);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    const RecipientInputs right{mode, {}, in.psk, in.psk_id, sender->public_key};
    auto opened = open(s, sealed->enc, recipient->private_key, right, aad, sealed->ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes(*opened), message);
    const RecipientInputs wrong{mode, {}, in.psk, in.psk_id, stranger->public_key};
    auto refused = open(s, sealed->enc, recipient->private_key, wrong, aad, sealed->ciphertext);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::kDecryptionFailed);
  }
}

// DeriveKeyPair is deterministic and spreads different inputs apart.
TEST(HpkeDeriveKeyPair, SameIkmSameKeysOtherIkmOtherKeys) {
  for (const KemId kem : kKems) {
    SCOPED_TRACE(kem_name(kem));
    auto a = derive_key_pair(kem, Buffer(32, 1));
    auto b = derive_key_pair(kem, Buffer(32, 1));
    auto c = derive_key_pair(kem, Buffer(32, 2));
    ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
    EXPECT_EQ(a->public_key, b->public_key);
    EXPECT_EQ(bytes(a->private_key), bytes(b->private_key));
    EXPECT_NE(a->public_key, c->public_key);
    auto pk = public_key_of(kem, a->private_key);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(*pk, a->public_key);
  }
}

// A prepared recipient key opens what the key's bytes open, and only under its own KEM.
TEST(HpkeRecipientKey, PreparedKeyOpensLikeTheBytes) {
  for (const KemId kem : kKems) {
    SCOPED_TRACE(kem_name(kem));
    const Suite s{kem, KdfId::kHkdfSha256, AeadId::kAes256Gcm};
    auto keys = generate_key_pair(kem);
    ASSERT_TRUE(keys.has_value());
    auto prepared = RecipientKey::create(kem, keys->private_key);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->kem(), kem);
    for (int i = 0; i < 2; ++i) {
      const Buffer message = text("message " + std::to_string(i));
      auto sealed = seal(s, keys->public_key, {}, {}, message);
      ASSERT_TRUE(sealed.has_value());
      auto opened = open(s, sealed->enc, *prepared, {}, {}, sealed->ciphertext);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(bytes(*opened), message);
    }
    const Suite other{kem == KemId::kXWing ? KemId::kMlKem768 : KemId::kXWing, KdfId::kHkdfSha256,
                      AeadId::kAes256Gcm};
    auto mismatched = setup_recipient(other, Buffer(kem_sizes(other.kem).enc), *prepared);
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().kind(), ErrorKind::kInvalidInput);
  }
}

class HpkeSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = derive_key_pair(suite_.kem, Buffer(32, 9));
    ASSERT_TRUE(keys.has_value());
    auto setup = setup_sender(suite_, keys->public_key);
    ASSERT_TRUE(setup.has_value());
    auto recipient = setup_recipient(suite_, setup->enc, keys->private_key);
    ASSERT_TRUE(recipient.has_value());
    sender_.emplace_back(std::move(setup->context));
    recipient_.emplace_back(std::move(*recipient));
  }
  SenderContext& sender() { return sender_[0]; }
  RecipientContext& recipient() { return recipient_[0]; }
  Buffer seal(const std::string& message) {
    auto ct = sender().seal({}, text(message));
    EXPECT_TRUE(ct.has_value());
    return ct.has_value() ? *ct : Buffer{};
  }

  const Suite suite_{KemId::kXWing, KdfId::kHkdfSha256, AeadId::kAes256Gcm};
  std::vector<SenderContext> sender_;
  std::vector<RecipientContext> recipient_;
};

// Each message has its own nonce, so the recipient takes them only in the order sealed; a
// failed open leaves the counter where it was.
TEST_F(HpkeSequence, MessagesOpenOnlyInOrder) {
  EXPECT_EQ(sender().sequence_number(), 0u);
  const Buffer first = seal("first"), second = seal("second");
  EXPECT_EQ(sender().sequence_number(), 2u);
  EXPECT_NE(Buffer(first.end() - 16, first.end()), Buffer(second.end() - 16, second.end()));

  auto early = recipient().open({}, second);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), ErrorKind::kDecryptionFailed);
  EXPECT_EQ(recipient().sequence_number(), 0u);
  ASSERT_TRUE(recipient().open({}, first).has_value());
  EXPECT_FALSE(recipient().open({}, first).has_value());  // a replay no longer opens
  ASSERT_TRUE(recipient().open({}, second).has_value());
  EXPECT_EQ(recipient().sequence_number(), 2u);
}

// The last sequence number is refused on both sides, before a nonce could come round again.
TEST_F(HpkeSequence, LimitIsAnErrorBeforeTheNonceRepeats) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  ContextAccess::state(sender()).seq = kLast - 1;
  ContextAccess::state(recipient()).seq = kLast - 1;
  const Buffer final_message = seal("the last one");
  auto refused = sender().seal({}, text("one too many"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kMessageLimitReached);
  EXPECT_EQ(sender().sequence_number(), kLast);

  ASSERT_TRUE(recipient().open({}, final_message).has_value());
  auto closed = recipient().open({}, final_message);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::kMessageLimitReached);
  // Exports do not depend on the counter.
  EXPECT_TRUE(sender().export_secret({}, 32).has_value());
}

}  // namespace
}  // namespace ovx::hpke
