// Known-answer tests: NIST ACVP ML-KEM-768 vectors and published edge-case vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "mlkem/ml_kem.h"
#include "ovx/crypto/kyber_kem.h"
#include "paths.h"
#include "vectors.h"

namespace ovx::mlkem {
namespace {

using testing::from_hex;
using testing::hex_member;
using testing::read_json;
using testing::read_text;
using testing::text_field;
using Buffer = std::vector<std::uint8_t>;

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Buffer& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const std::uint8_t, N>(b.data(), N);
}

template <typename Container>
Buffer bytes(const Container& c) {
  return Buffer(c.begin(), c.end());
}

class MlKemVectors : public testing::OnEachPath {};
OVX_ON_EACH_PATH(MlKemVectors);
class MlKemEdgeVectors : public testing::OnEachPath {};
OVX_ON_EACH_PATH(MlKemEdgeVectors);

TEST_P(MlKemVectors, KeyGenFromSeedMatchesEkAndDk) {
  OVX_VECTOR_FILE_OR_SKIP(path, "keygen_768.json");
  const auto doc = read_json(path);
  ASSERT_GT(doc.Size(), 0u);
  for (const auto& tc : doc.GetArray()) {
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].GetInt()));
    const Buffer d = hex_member(tc, "d");
    const Buffer z = hex_member(tc, "z");
    const KeyGenOutput keys = KeyGen_internal(fixed<32>(d), fixed<32>(z));
    EXPECT_EQ(bytes(keys.ek), hex_member(tc, "ek"));
    EXPECT_EQ(bytes(keys.dk), hex_member(tc, "dk"));
  }
}

TEST_P(MlKemVectors, EncapsFromMessageAndDecapsBack) {
  OVX_VECTOR_FILE_OR_SKIP(path, "encap_768.json");
  const auto doc = read_json(path);
  ASSERT_GT(doc.Size(), 0u);
  for (const auto& tc : doc.GetArray()) {
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].GetInt()));
    const Buffer ek = hex_member(tc, "ek");
    const Buffer m = hex_member(tc, "m");
    const Buffer expected_c = hex_member(tc, "c");
    const Buffer expected_k = hex_member(tc, "k");
    ASSERT_TRUE(EncapsulationKeyModulusCheck(fixed<kEncapsulationKeyBytes>(ek)));
    const EncapsOutput out = Encaps_internal(fixed<kEncapsulationKeyBytes>(ek), fixed<32>(m));
    EXPECT_EQ(bytes(out.c), expected_c);
    EXPECT_EQ(bytes(out.K), expected_k);

    const Buffer dk = hex_member(tc, "dk");
    EXPECT_EQ(bytes(Decaps_internal(fixed<kDecapsulationKeyBytes>(dk),
                                    fixed<kCiphertextBytes>(expected_c))),
              expected_k);
  }
}

TEST_P(MlKemVectors, DecapsValidAndModifiedCiphertexts) {
  OVX_VECTOR_FILE_OR_SKIP(path, "decap_768.json");
  const auto doc = read_json(path);
  int seeded = 0;
  int rejected = 0;
  for (const auto& tc : doc.GetArray()) {
    if (std::string(tc["function"].GetString()) != "decapsulation") continue;
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].GetInt()));
    const Buffer dk = hex_member(tc, "dk");
    const Buffer c = hex_member(tc, "c");
    const Buffer k = hex_member(tc, "k");
    EXPECT_EQ(bytes(Decaps_internal(fixed<kDecapsulationKeyBytes>(dk), fixed<kCiphertextBytes>(c))),
              k);
    rejected += std::string(tc["reason"].GetString()) == "modified ciphertext";

    if (tc.HasMember("keyFormat") && std::string(tc["keyFormat"].GetString()) == "seed") {
      ++seeded;
      Buffer seed = hex_member(tc, "d");
      const Buffer z = hex_member(tc, "z");
      EXPECT_EQ(bytes(KeyGen_internal(fixed<32>(seed), fixed<32>(z)).dk), dk);
      seed.insert(seed.end(), z.begin(), z.end());
      const auto shared = kyber_kem::decapsulate(c, seed);
      ASSERT_TRUE(shared.has_value()) << shared.error().describe();
      EXPECT_EQ(bytes(shared.value()), k);
    }
  }
  // Both the seed form and implicit rejection must actually have been exercised.
  EXPECT_GT(seeded, 0);
  EXPECT_GT(rejected, 0);
}

TEST_P(MlKemVectors, EncapsulationKeyCheck) {
  OVX_VECTOR_FILE_OR_SKIP(path, "decap_768.json");
  const auto doc = read_json(path);
  for (const auto& tc : doc.GetArray()) {
    if (std::string(tc["function"].GetString()) != "encapsulationKeyCheck") continue;
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].GetInt()));
    const Buffer ek = hex_member(tc, "ek");
    const bool valid = tc["valid"].GetBool();
    EXPECT_EQ(EncapsulationKeyModulusCheck(fixed<kEncapsulationKeyBytes>(ek)), valid);
    const auto enc = kyber_kem::encapsulate(ek);
    EXPECT_EQ(enc.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(enc.error().message(),
                "Invalid encapsulation key: coefficient not reduced modulo q");
    }
  }
}

TEST_P(MlKemVectors, DecapsulationKeyHashCheck) {
  OVX_VECTOR_FILE_OR_SKIP(path, "decap_768.json");
  const auto doc = read_json(path);
  for (const auto& tc : doc.GetArray()) {
    if (std::string(tc["function"].GetString()) != "decapsulationKeyCheck") continue;
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].GetInt()));
    const Buffer dk = hex_member(tc, "dk");
    EXPECT_EQ(DecapsulationKeyHashCheck(fixed<kDecapsulationKeyBytes>(dk)), tc["valid"].GetBool());
  }
}

// The re-encryption differs from c only after a zero byte: a comparison that stops at the
// first zero would accept it.
TEST_P(MlKemEdgeVectors, StrcmpCiphertextIsRejected) {
  OVX_VECTOR_FILE_OR_SKIP(path, "cctv/strcmp_ML-KEM-768.txt");
  const std::string text = read_text(path);
  const Buffer dk = text_field(text, "dk").value();
  const Buffer c = text_field(text, "c").value();
  EXPECT_EQ(bytes(Decaps_internal(fixed<kDecapsulationKeyBytes>(dk), fixed<kCiphertextBytes>(c))),
            text_field(text, "K").value());
}

// Encaps_internal(ek, m) = (K, c) and Decaps_internal(dk, c) = K for single-case files:
// one whose rho makes SampleNTT read past the first four XOF blocks, one that lists every
// intermediate value (its key-generation values follow an earlier draft's seed expansion,
// so only the part from ek/dk on applies).
TEST_P(MlKemEdgeVectors, EncapsAndDecapsOfSingleCaseFiles) {
  for (const char* name : {"cctv/unluckysample_ML-KEM-768.txt", "cctv/intermediate_ML-KEM-768.txt"}) {
    SCOPED_TRACE(name);
    OVX_VECTOR_FILE_OR_SKIP(path, name);
    const std::string text = read_text(path);
    const Buffer ek = text_field(text, "ek").value();
    const Buffer dk = text_field(text, "dk").value();
    const Buffer m = text_field(text, "m").value();
    const Buffer c = text_field(text, "c").value();
    const Buffer K = text_field(text, "K").value();
    const EncapsOutput out = Encaps_internal(fixed<kEncapsulationKeyBytes>(ek), fixed<32>(m));
    EXPECT_EQ(bytes(out.c), c);
    EXPECT_EQ(bytes(out.K), K);
    EXPECT_EQ(
        bytes(Decaps_internal(fixed<kDecapsulationKeyBytes>(dk), fixed<kCiphertextBytes>(c))), K);
  }
}

// Every position holding every value in [q, 4095] once: each key must be refused.
TEST_P(MlKemEdgeVectors, EveryUnreducedCoefficientIsRefused) {
  OVX_VECTOR_FILE_OR_SKIP(path, "cctv/modulus_ML-KEM-768.txt.gz");
  const std::string command = "gzip -dc '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string line;
  int keys = 0;
  for (int ch = std::fgetc(pipe);; ch = std::fgetc(pipe)) {
    if (ch != '\n' && ch != EOF) {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    if (!line.empty()) {
      ++keys;
      const Buffer ek = from_hex(line);
      ASSERT_EQ(ek.size(), kEncapsulationKeyBytes) << "line " << keys;
      EXPECT_FALSE(EncapsulationKeyModulusCheck(fixed<kEncapsulationKeyBytes>(ek)))
          << "line " << keys;
      line.clear();
    }
    if (ch == EOF) break;
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_GT(keys, 0);
}

}  // namespace
}  // namespace ovx::mlkem
