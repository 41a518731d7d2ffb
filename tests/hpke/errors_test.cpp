// What each kind of bad input gives: the kinds a caller can fix told apart, every failure to
// decapsulate or open the same single error.
#include <gtest/gtest.h>

#include <string>

#include "ovx/crypto/hpke.h"
#include "ovx/crypto/xwing.h"
#include "vectors.h"

namespace ovx::hpke {
namespace {

using testing::Buffer;

Buffer text(const std::string& s) { return Buffer(s.begin(), s.end()); }

constexpr Suite kX25519{KemId::kX25519HkdfSha256, KdfId::kHkdfSha256, AeadId::kAes128Gcm};
constexpr Suite kMlKem{KemId::kMlKem768, KdfId::kHkdfSha256, AeadId::kAes256Gcm};
constexpr Suite kXWing{KemId::kXWing, KdfId::kHkdfSha256, AeadId::kChaCha20Poly1305};

// An ML-KEM-768 encapsulation key whose first coefficient is 4095, not reduced modulo q.
Buffer unreduced(Buffer public_key) {
  public_key[0] = 0xFF;
  public_key[1] |= 0x0F;
  return public_key;
}

Buffer public_key(KemId kem) {
  auto keys = derive_key_pair(kem, Buffer(32, 3));
  EXPECT_TRUE(keys.has_value());
  return keys->public_key;
}

TEST(HpkeErrors, UnknownIdsAreUnsupportedSuites) {
  struct Ids {
    std::uint16_t kem, kdf, aead;
  } cases[] = {{0x0010, 1, 1},      {0x0040, 1, 1}, {0x0041, 2, 1},
               {0x0041, 0x0011, 1}, {0x647a, 1, 4}, {0x0020, 1, 0}};
  for (const Ids& c : cases) {
    auto suite = make_suite(c.kem, c.kdf, c.aead);
    ASSERT_FALSE(suite.has_value()) << c.kem << "/" << c.kdf << "/" << c.aead;
    EXPECT_EQ(suite.error().kind(), ErrorKind::kUnsupportedSuite);
  }
  EXPECT_TRUE(make_suite(0x647a, 1, 0xFFFF).has_value());
}

TEST(HpkeErrors, BadPublicKeysAreInvalidPublicKeys) {
  const Buffer x25519 = public_key(KemId::kX25519HkdfSha256);
  const Buffer mlkem = public_key(KemId::kMlKem768);
  const Buffer xwing = public_key(KemId::kXWing);
  Buffer xwing_unreduced = xwing;
  std::copy_n(unreduced(mlkem).begin(), 2, xwing_unreduced.begin());
  Buffer one_point(32, 0);
  one_point[0] = 1;  // u = 1, a point of order 4
  struct Case {
    const char* name;
    Suite suite;
    Buffer key;
  } cases[] = {
      {"X25519 short", kX25519, Buffer(x25519.begin(), x25519.end() - 1)},
      {"X25519 long", kX25519, Buffer(33, 9)},
      {"X25519 zero point", kX25519, Buffer(32, 0)},
      {"X25519 point of order 4", kX25519, one_point},
      {"ML-KEM short", kMlKem, Buffer(mlkem.begin(), mlkem.end() - 1)},
      {"ML-KEM coefficient not reduced", kMlKem, unreduced(mlkem)},
      {"X-Wing short", kXWing, Buffer(xwing.begin(), xwing.end() - 1)},
      {"X-Wing given an ML-KEM key", kXWing, mlkem},
      {"X-Wing coefficient not reduced", kXWing, xwing_unreduced},
      {"empty", kMlKem, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = setup_sender(c.suite, c.key);
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error().kind(), ErrorKind::kInvalidPublicKey);
  }
}

// X-Wing leaves the secret to ML-KEM when the X25519 half is of small order, as its draft
// says: such a key is sealed to, not refused.
TEST(HpkeErrors, XWingWithSmallOrderX25519HalfStillSeals) {
  auto keys = derive_key_pair(KemId::kXWing, Buffer(32, 4));
  ASSERT_TRUE(keys.has_value());
  Buffer key = keys->public_key;
  std::fill(key.end() - 32, key.end(), std::uint8_t{0});
  auto sealed = seal(kXWing, key, {}, {}, text("m"));
  EXPECT_TRUE(sealed.has_value());
}

// Wrong lengths of enc, an enc for another key, and changed ciphertexts all come back as the
// one decryption error, with the same text.
TEST(HpkeErrors, EveryFailureToOpenIsTheSameError) {
  for (const Suite& suite : {kX25519, kMlKem, kXWing}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(suite.kem)));
    auto keys = generate_key_pair(suite.kem);
    auto other = generate_key_pair(suite.kem);
    ASSERT_TRUE(keys.has_value() && other.has_value());
    auto sealed = seal(suite, keys->public_key, {}, text("aad"), text("message"));
    auto for_other = seal(suite, other->public_key, {}, text("aad"), text("message"));
    ASSERT_TRUE(sealed.has_value() && for_other.has_value());
    Buffer flipped_ct = sealed->ciphertext;
    flipped_ct[0] ^= 1;
    Buffer flipped_enc = sealed->enc;
    flipped_enc[5] ^= 1;
    const Buffer long_enc = [&] {
      Buffer b = sealed->enc;
      b.push_back(0);
      return b;
    }();
    struct Case {
      const char* name;
      Buffer enc, ciphertext, aad;
    } cases[] = {
        {"enc one byte short", Buffer(sealed->enc.begin(), sealed->enc.end() - 1),
         sealed->ciphertext, text("aad")},
        {"enc one byte long", long_enc, sealed->ciphertext, text("aad")},
        {"empty enc", {}, sealed->ciphertext, text("aad")},
        {"enc changed", flipped_enc, sealed->ciphertext, text("aad")},
        {"enc made for another key", for_other->enc, for_other->ciphertext, text("aad")},
        {"ciphertext changed", sealed->enc, flipped_ct, text("aad")},
        {"ciphertext shorter than a tag", sealed->enc, Buffer(15, 0), text("aad")},
        {"aad changed", sealed->enc, sealed->ciphertext, text("aae")},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto opened = open(suite, c.enc, keys->private_key, {}, c.aad, c.ciphertext);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), ErrorKind::kDecryptionFailed);
      EXPECT_EQ(opened.error().message(), "Decryption failed");
    }
  }
  // An X25519 enc of small order gives the all-zero secret: refused as undecryptable too.
  auto keys = generate_key_pair(KemId::kX25519HkdfSha256);
  auto opened = open(kX25519, Buffer(32, 0), keys->private_key, {}, {}, Buffer(16, 0));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::kDecryptionFailed);
}

TEST(HpkeErrors, PrivateKeysOfTheWrongLength) {
  struct Case {
    Suite suite;
    std::size_t length;
  } cases[] = {{kX25519, 31}, {kMlKem, 32}, {kMlKem, 2400}, {kXWing, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto context =
        setup_recipient(c.suite, Buffer(kem_sizes(c.suite.kem).enc, 1), Buffer(c.length, 1));
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().kind(), ErrorKind::kInvalidPrivateKey);
    EXPECT_EQ(public_key_of(c.suite.kem, Buffer(c.length, 1)).error().kind(),
              ErrorKind::kInvalidPrivateKey);
    EXPECT_EQ(RecipientKey::create(c.suite.kem, Buffer(c.length, 1)).error().kind(),
              ErrorKind::kInvalidPrivateKey);
  }
}

TEST(HpkeErrors, ModeInputsThatDoNotFit) {
  const Buffer pk = public_key(KemId::kX25519HkdfSha256);
  const Buffer psk(32, 7), short_psk(31, 7), id = text("id");
  auto sender_keys = derive_key_pair(KemId::kX25519HkdfSha256, Buffer(32, 8));
  ASSERT_TRUE(sender_keys.has_value());
  const Buffer skS(sender_keys->private_key.begin(), sender_keys->private_key.end());
  struct Case {
    const char* name;
    Suite suite;
    SenderInputs inputs;
    ErrorKind kind;
  } cases[] = {
      {"psk without id", kX25519, {Mode::kPsk, {}, psk, {}, {}}, ErrorKind::kInvalidInput},
      {"id without psk", kX25519, {Mode::kPsk, {}, {}, id, {}}, ErrorKind::kInvalidInput},
      {"psk in base mode", kX25519, {Mode::kBase, {}, psk, id, {}}, ErrorKind::kInvalidInput},
      {"psk mode without psk", kX25519, {Mode::kPsk, {}, {}, {}, {}}, ErrorKind::kInvalidInput},
      {"psk under 32 bytes",
       kX25519,
       {Mode::kPsk, {}, short_psk, id, {}},
       ErrorKind::kInvalidInput},
      {"auth without sender key", kX25519, {Mode::kAuth, {}, {}, {}, {}}, ErrorKind::kInvalidInput},
      {"sender key in base mode",
       kX25519,
       {Mode::kBase, {}, {}, {}, skS},
       ErrorKind::kInvalidInput},
      {"unknown mode", kX25519, {static_cast<Mode>(4), {}, {}, {}, {}}, ErrorKind::kInvalidInput},
      {"auth with ML-KEM", kMlKem, {Mode::kAuth, {}, {}, {}, skS}, ErrorKind::kUnsupportedSuite},
      {"auth psk with X-Wing",
       kXWing,
       {Mode::kAuthPsk, {}, psk, id, skS},
       ErrorKind::kUnsupportedSuite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup =
        setup_sender(c.suite, c.suite.kem == kX25519.kem ? pk : public_key(c.suite.kem), c.inputs);
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error().kind(), c.kind);
  }
}

TEST(HpkeErrors, ExportLongerThan255BlocksIsRefused) {
  auto setup = setup_sender(kMlKem, public_key(KemId::kMlKem768));
  ASSERT_TRUE(setup.has_value());
  EXPECT_TRUE(setup->context.export_secret({}, 255 * 32).has_value());
  auto refused = setup->context.export_secret({}, 255 * 32 + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
}

// The plain X-Wing interface keeps to its draft: lengths checked, implicit rejection.
TEST(XWingErrors, LengthsAndImplicitRejection) {
  auto keys = xwing::generate_key_pair();
  ASSERT_TRUE(keys.has_value());
  EXPECT_FALSE(xwing::public_key_from_seed(Buffer(31)).has_value());
  EXPECT_FALSE(xwing::encapsulate(Buffer(xwing::kPublicKeyBytes - 1)).has_value());
  EXPECT_FALSE(xwing::encapsulate_derandomized(keys->public_key, Buffer(63)).has_value());
  EXPECT_FALSE(
      xwing::decapsulate(Buffer(xwing::kCiphertextBytes + 1), keys->secret_key).has_value());
  auto encapsulated = xwing::encapsulate(keys->public_key);
  ASSERT_TRUE(encapsulated.has_value());
  Buffer changed = encapsulated->ciphertext;
  changed[0] ^= 1;
  auto rejected = xwing::decapsulate(changed, keys->secret_key);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_NE(testing::bytes(*rejected), testing::bytes(encapsulated->shared_secret));
}

}  // namespace
}  // namespace ovx::hpke
