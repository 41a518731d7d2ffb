// POST /keys/generate over HTTP: labels, sizes, and that the public key is the one FIPS 203
// derives from the returned seed.
#include <gtest/gtest.h>

#include <span>

#include "api_server.h"
#include "mlkem/ml_kem.h"
#include "independent_codecs.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

class E2eGenerateKeysTest : public KeyedServerTest {
 protected:
  HttpResponse generate(const std::string& body) const {
    return server().with_key(key_.key, "POST", "/keys/generate", body);
  }
};

TEST_F(E2eGenerateKeysTest, KeyPairMatchesItsSeedForBothTypes) {
  const struct {
    std::string body;
    std::string key_type;
    std::string algorithm;
  } cases[] = {
      {"{}", "hybrid", "ML-KEM-768/X25519"},
      {R"({"key_type":"hybrid"})", "hybrid", "ML-KEM-768/X25519"},
      {R"({"key_type":null})", "hybrid", "ML-KEM-768/X25519"},
      {R"({"key_type":"ml-kem"})", "ml-kem", "ML-KEM-768 (NIST FIPS 203)"},
      {R"({"key_type":"ml-kem","other":[1]})", "ml-kem", "ML-KEM-768 (NIST FIPS 203)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = generate(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    expect_json_headers(r);
    const auto doc = parse_json(r.body);
    EXPECT_EQ(member_names(doc),
              (std::vector<std::string>{"public_key", "secret_key", "key_type", "algorithm", "public_key_bytes"}));
    EXPECT_EQ(doc["key_type"].GetString(), c.key_type);
    EXPECT_EQ(doc["algorithm"].GetString(), c.algorithm);
    ASSERT_TRUE(doc["public_key_bytes"].IsUint());
    EXPECT_EQ(doc["public_key_bytes"].GetUint(), 1184u);

    const std::string public_text = doc["public_key"].GetString(), secret_text = doc["secret_key"].GetString();
    EXPECT_EQ(public_text.size(), 1580u);
    EXPECT_EQ(secret_text.size(), 88u);
    const Bytes public_key = from_base64(public_text), seed = from_base64(secret_text);
    ASSERT_EQ(public_key.size(), 1184u);
    ASSERT_EQ(seed.size(), 64u);
    const auto derived = ovx::mlkem::KeyGen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                                     std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
    EXPECT_TRUE(std::equal(derived.ek.begin(), derived.ek.end(), public_key.begin(), public_key.end()))
        << "the public key is not the one derived from the seed";
  }
}

TEST_F(E2eGenerateKeysTest, EveryRequestDrawsANewPair) {
  const auto a = parse_json(generate("{}").body), b = parse_json(generate("{}").body);
  ASSERT_TRUE(a.IsObject() && b.IsObject());
  EXPECT_NE(std::string(a["public_key"].GetString()), b["public_key"].GetString());
  EXPECT_NE(std::string(a["secret_key"].GetString()), b["secret_key"].GetString());
}

TEST_F(E2eGenerateKeysTest, UnknownKeyTypesAreRefused) {
  for (const char* type : {"ML-KEM", "kyber", "x25519", "Hybrid", ""}) {
    SCOPED_TRACE(type);
    expect_error(generate(std::string(R"({"key_type":")") + type + "\"}"), 400, "invalid_key_type",
                 std::string("Unknown key type '") + type + "'. Use 'hybrid' or 'ml-kem'");
  }
  // The secret never reaches the log.
  const auto doc = parse_json(generate("{}").body);
  ASSERT_TRUE(doc.IsObject());
  const std::string out = server().process().stdout_text();
  EXPECT_EQ(out.find(doc["secret_key"].GetString()), std::string::npos);
  EXPECT_NE(out.find("INFO ovx_api::handlers: Generating keys key=" + key_.prefix + " key_type=hybrid"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace ovx::e2e
