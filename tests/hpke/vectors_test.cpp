// Known answers: RFC 9180's DHKEM(X25519) vectors (both AEADs, all four modes), the PQ HPKE
// draft's ML-KEM-768 and X-Wing vectors with HKDF-SHA256, and the X-Wing draft's own; the
// ML-KEM-based ones on both ML-KEM paths.
#include "vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hpke/context.h"
#include "hpke/kem.h"
#include "ovx/crypto/hpke.h"
#include "ovx/crypto/xwing.h"
#include "paths.h"

namespace ovx::hpke {
namespace {

using testing::Buffer;
using testing::bytes;
using testing::field;
using testing::from_hex;
using testing::hex_member;

// The sequence number a vector's nonce stands for: nonce XOR base_nonce, big-endian.
std::uint64_t sequence_of(const Buffer& nonce, const Buffer& base_nonce) {
  std::uint64_t seq = 0;
  for (std::size_t i = 4; i < 12; ++i) seq = seq << 8 | (nonce[i] ^ base_nonce[i]);
  return seq;
}

struct Encryption {
  std::uint64_t seq;
  Buffer pt, aad, ct;
};

struct Export {
  Buffer context;
  std::size_t length;
  Buffer value;
};

// What one vector fixes, whatever its file's layout.
struct Expected {
  Suite suite{};
  Mode mode = Mode::kBase;
  Buffer info, ikmE, ikmR, ikmS, skRm, pkRm, pkSm, psk, psk_id;
  Buffer enc, shared_secret, base_nonce, exporter_secret;
  std::vector<Encryption> encryptions;
  std::vector<Export> exports;
};

// Runs one vector end to end: key derivation, the derandomized sender, the recipient, every
// encryption in order (the messages between the listed sequence numbers sealed and opened too,
// so the counters move as in real use) and every export on both sides.
void check_vector(const Expected& x) {
  const auto recipient_keys = derive_key_pair(x.suite.kem, x.ikmR);
  ASSERT_TRUE(recipient_keys.has_value()) << recipient_keys.error().message();
  EXPECT_EQ(bytes(recipient_keys.value().private_key), x.skRm);
  EXPECT_EQ(recipient_keys.value().public_key, x.pkRm);

  Buffer skS;
  if (!x.ikmS.empty()) {
    auto sender_keys = derive_key_pair(x.suite.kem, x.ikmS);
    ASSERT_TRUE(sender_keys.has_value());
    EXPECT_EQ(sender_keys->public_key, x.pkSm);
    skS = bytes(sender_keys->private_key);
  }

  // The KEM alone, for the shared secret the contexts hide.
  auto encapsulated = internal::Encap(x.suite.kem, x.pkRm, skS, x.ikmE);
  ASSERT_TRUE(encapsulated.has_value()) << encapsulated.error().message();
  EXPECT_EQ(encapsulated->enc, x.enc);
  EXPECT_EQ(bytes(encapsulated->shared_secret), x.shared_secret);
  auto prepared = RecipientKey::create(x.suite.kem, x.skRm);
  ASSERT_TRUE(prepared.has_value());
  auto decapsulated = internal::Decap(x.enc, *prepared, x.pkSm);
  ASSERT_TRUE(decapsulated.has_value());
  EXPECT_EQ(bytes(*decapsulated), x.shared_secret);

  const SenderInputs sender_inputs{x.mode, x.info, x.psk, x.psk_id, skS};
  auto setup = setup_sender_derandomized(x.suite, x.pkRm, sender_inputs, x.ikmE);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_EQ(setup->enc, x.enc);
  SenderContext& sender = setup->context;
  if (!x.base_nonce.empty()) {
    EXPECT_EQ(bytes(ContextAccess::state(sender).base_nonce), x.base_nonce);
  }
  EXPECT_EQ(bytes(ContextAccess::state(sender).exporter_secret), x.exporter_secret);

  const RecipientInputs recipient_inputs{x.mode, x.info, x.psk, x.psk_id, x.pkSm};
  auto recipient = setup_recipient(x.suite, x.enc, x.skRm, recipient_inputs);
  ASSERT_TRUE(recipient.has_value()) << recipient.error().message();

  ASSERT_FALSE(x.encryptions.empty());
  for (const Encryption& e : x.encryptions) {
    SCOPED_TRACE("sequence number " + std::to_string(e.seq));
    ASSERT_LE(sender.sequence_number(), e.seq);
    while (sender.sequence_number() < e.seq) {
      auto filler = sender.seal({}, e.pt);
      ASSERT_TRUE(filler.has_value());
      ASSERT_TRUE(recipient->open({}, *filler).has_value());
    }
    auto ct = sender.seal(e.aad, e.pt);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(*ct, e.ct);
    auto pt = recipient->open(e.aad, e.ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(bytes(*pt), e.pt);
    EXPECT_EQ(recipient->sequence_number(), e.seq + 1);
  }

  ASSERT_FALSE(x.exports.empty());
  for (const Export& e : x.exports) {
    auto from_sender = sender.export_secret(e.context, e.length);
    auto from_recipient = recipient->export_secret(e.context, e.length);
    ASSERT_TRUE(from_sender.has_value() && from_recipient.has_value());
    EXPECT_EQ(bytes(*from_sender), e.value);
    EXPECT_EQ(bytes(*from_recipient), e.value);
  }
}

TEST(HpkeRfc9180Vectors, X25519AllModesBothAeads) {
  const auto vectors = testing::parse_rfc_vectors(testing::read_vector_file("rfc9180-x25519.txt"));
  ASSERT_EQ(vectors.size(), 8u);  // two AEADs times four modes
  for (const testing::RfcVector& v : vectors) {
    SCOPED_TRACE(v.title);
    const testing::Fields& s = v.setup;
    auto suite = make_suite(static_cast<std::uint16_t>(testing::number(s, "kem_id")),
                            static_cast<std::uint16_t>(testing::number(s, "kdf_id")),
                            static_cast<std::uint16_t>(testing::number(s, "aead_id")));
    ASSERT_TRUE(suite.has_value());
    Expected x;
    x.suite = *suite;
    x.mode = static_cast<Mode>(testing::number(s, "mode"));
    x.info = field(s, "info");
    x.ikmE = field(s, "ikmE");
    x.ikmR = field(s, "ikmR");
    x.skRm = field(s, "skRm");
    x.pkRm = field(s, "pkRm");
    if (testing::has_field(s, "ikmS")) {
      x.ikmS = field(s, "ikmS");
      x.pkSm = field(s, "pkSm");
    }
    if (testing::has_field(s, "psk")) {
      x.psk = field(s, "psk");
      x.psk_id = field(s, "psk_id");
    }
    x.enc = field(s, "enc");
    x.shared_secret = field(s, "shared_secret");
    x.base_nonce = field(s, "base_nonce");
    x.exporter_secret = field(s, "exporter_secret");
    // The ephemeral key pair follows from ikmE as the recipient's does from ikmR.
    auto ephemeral = derive_key_pair(x.suite.kem, x.ikmE);
    ASSERT_TRUE(ephemeral.has_value());
    EXPECT_EQ(ephemeral->public_key, field(s, "pkEm"));
    for (const testing::Fields& e : v.encryptions) {
      x.encryptions.push_back(
          {testing::number(e, "sequence number"), field(e, "pt"), field(e, "aad"), field(e, "ct")});
    }
    for (const testing::Fields& e : v.exports) {
      x.exports.push_back(
          {field(e, "exporter_context"), testing::number(e, "L"), field(e, "exported_value")});
    }
    check_vector(x);
  }
}

class HpkePqVectors : public mlkem::testing::OnEachPath {};
OVX_ON_EACH_PATH(HpkePqVectors);

TEST_P(HpkePqVectors, MlKem768AndXWingWithHkdfSha256) {
  const auto doc = testing::read_json_vectors("hpke-pq-test-vectors.json");
  int checked = 0;
  for (const auto& v : doc.GetArray()) {
    if (v["kdf_id"].GetInt() != 1) continue;
    auto suite = make_suite(static_cast<std::uint16_t>(v["kem_id"].GetInt()), 1,
                            static_cast<std::uint16_t>(v["aead_id"].GetInt()));
    if (!suite) continue;  // a KEM of the draft this library does not offer
    SCOPED_TRACE("kem_id " + std::to_string(v["kem_id"].GetInt()));
    Expected x;
    x.suite = *suite;
    x.mode = static_cast<Mode>(v["mode"].GetInt());
    x.info = hex_member(v, "info");
    x.ikmE = hex_member(v, "ikmE");
    x.ikmR = hex_member(v, "ikmR");
    x.skRm = hex_member(v, "skRm");
    x.pkRm = hex_member(v, "pkRm");
    x.enc = hex_member(v, "enc");
    x.shared_secret = hex_member(v, "shared_secret");
    x.base_nonce = hex_member(v, "base_nonce");
    x.exporter_secret = hex_member(v, "exporter_secret");
    for (const auto& e : v["encryptions"].GetArray()) {
      x.encryptions.push_back({sequence_of(hex_member(e, "nonce"), x.base_nonce),
                               hex_member(e, "pt"), hex_member(e, "aad"), hex_member(e, "ct")});
    }
    for (const auto& e : v["exports"].GetArray()) {
      x.exports.push_back({hex_member(e, "exporter_context"),
                           static_cast<std::size_t>(e["L"].GetInt()),
                           hex_member(e, "exported_value")});
    }
    check_vector(x);
    ++checked;
  }
  EXPECT_EQ(checked, 2);  // ML-KEM-768 with AES-128-GCM, X-Wing with ChaCha20-Poly1305
}

class XWingVectors : public mlkem::testing::OnEachPath {};
OVX_ON_EACH_PATH(XWingVectors);

TEST_P(XWingVectors, KeysEncapsulationAndDecapsulation) {
  const auto doc = testing::read_json_vectors("xwing-test-vectors.json");
  ASSERT_GT(doc.Size(), 0u);
  for (const auto& v : doc.GetArray()) {
    const Buffer seed = hex_member(v, "seed");
    EXPECT_EQ(hex_member(v, "sk"), seed);  // the secret key is the seed itself
    auto pk = xwing::public_key_from_seed(seed);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(*pk, hex_member(v, "pk"));
    auto encapsulated = xwing::encapsulate_derandomized(*pk, hex_member(v, "eseed"));
    ASSERT_TRUE(encapsulated.has_value());
    EXPECT_EQ(encapsulated->ciphertext, hex_member(v, "ct"));
    EXPECT_EQ(bytes(encapsulated->shared_secret), hex_member(v, "ss"));
    auto decapsulated = xwing::decapsulate(hex_member(v, "ct"), seed);
    ASSERT_TRUE(decapsulated.has_value());
    EXPECT_EQ(bytes(*decapsulated), hex_member(v, "ss"));
    auto expanded = xwing::DecapsulationKey::create(seed);
    ASSERT_TRUE(expanded.has_value());
    auto from_expanded = expanded->decapsulate(hex_member(v, "ct"));
    ASSERT_TRUE(from_expanded.has_value());
    EXPECT_EQ(bytes(*from_expanded), hex_member(v, "ss"));
  }
}

}  // namespace
}  // namespace ovx::hpke
