// The keyring through the running server: versions and rotation, retired versions, rewrap, data
// keys, batches, ownership, limits, export and the answers to bad input.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keyring_client.h"
#include "ovx/crypto/xaes_256_gcm.h"

namespace ovx::e2e {
namespace {

const Bytes kText = {'s', 'e', 'c', 'r', 'e', 't', 0x00, 0xff};

class KeyringTest : public KeyedServerTest {
 protected:
  void SetUp() override {
    KeyedServerTest::SetUp();
    client_.emplace(server(), key_.key);
  }
  const KeyringClient& client() const { return *client_; }

  std::optional<KeyringClient> client_;
};

std::string error_of(const HttpResponse& r) {
  rapidjson::Document doc;
  doc.Parse(r.body.c_str());
  return doc.IsObject() && doc.HasMember("error") ? doc["error"].GetString() : "(" + r.body + ")";
}

TEST_F(KeyringTest, EveryVersionKeepsDecryptingAfterRotationsAndRewrapMovesToTheLatest) {
  client().create("orders");
  std::vector<KeyringClient::Sealed> sealed;
  for (int version = 1; version <= 3; ++version) {
    if (version > 1) {
      EXPECT_EQ(client().rotate("orders"), version);
    }
    sealed.push_back(client().encrypt("orders", kText, "Y3R4"));
    EXPECT_EQ(sealed.back().version, version);
    EXPECT_TRUE(sealed.back().ciphertext.starts_with("ovx:v" + std::to_string(version) + ":"));
  }
  for (const auto& s : sealed) {
    EXPECT_EQ(client().opened("orders", s.ciphertext, "Y3R4"), kText) << s.ciphertext;
    const HttpResponse r = client().post("/keyring/orders/rewrap",
                                         "{\"ciphertext\":" + json_text(s.ciphertext) + ",\"context\":\"Y3R4\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    rapidjson::Document doc = parse_json(r.body);
    EXPECT_EQ(doc["key_version"].GetInt64(), 3);
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"ciphertext", "key_version"}));
    EXPECT_EQ(client().opened("orders", doc["ciphertext"].GetString(), "Y3R4"), kText);
  }
  rapidjson::Document doc = client().describe("orders");
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"name", "type", "latest_version",
                                                         "min_decryption_version", "exportable",
                                                         "deletion_allowed", "created_at", "versions"}));
  EXPECT_EQ(doc["latest_version"].GetInt64(), 3);
  ASSERT_EQ(doc["versions"].Size(), 3u);
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["versions"][i]["version"].GetInt64(), i + 1);
    expect_rfc3339_utc(doc["versions"][i]["created_at"].GetString());
  }
}

TEST_F(KeyringTest, MinDecryptionVersionRetiresOlderVersionsUntilLoweredAgain) {
  client().create("retire");
  const auto v1 = client().encrypt("retire", kText);
  client().rotate("retire");
  const auto v2 = client().encrypt("retire", kText);
  const auto patch = [&](std::string_view body) { return client().call("PATCH", "/keyring/retire", body); };

  EXPECT_EQ(patch(R"({"min_decryption_version":2})").status, 200);
  const HttpResponse refused = client().decrypt("retire", v1.ciphertext);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "version_not_available");
  EXPECT_EQ(client().opened("retire", v2.ciphertext), kText);
  const HttpResponse rewrap = client().post("/keyring/retire/rewrap", "{\"ciphertext\":" + json_text(v1.ciphertext) + "}");
  EXPECT_EQ(error_of(rewrap), "version_not_available");

  for (const char* body : {R"({"min_decryption_version":3})", R"({"min_decryption_version":0})",
                           R"({"min_decryption_version":-1})"}) {
    const HttpResponse r = patch(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), "invalid_min_decryption_version") << body;
  }
  EXPECT_EQ(patch(R"({"min_decryption_version":1})").status, 200);
  EXPECT_EQ(client().opened("retire", v1.ciphertext), kText);
  // A version that was never made is unavailable as well.
  const std::string future = "ovx:v9:" + v1.ciphertext.substr(v1.ciphertext.find(':', 4) + 1);
  EXPECT_EQ(error_of(client().decrypt("retire", future)), "version_not_available");
}

// Whatever keeps a ciphertext from opening, the answer is the same: no oracle for which part
// was wrong.
TEST_F(KeyringTest, AnythingThatKeepsACiphertextFromOpeningGetsOneAnswer) {
  client().create("bound");
  client().create("other");
  const auto sealed = client().encrypt("bound", kText, "Y3R4");
  std::string tampered = sealed.ciphertext;
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  const std::vector<HttpResponse> refusals = {
      client().decrypt("bound", sealed.ciphertext, "eHl6"),  // another context
      client().decrypt("bound", sealed.ciphertext),          // no context
      client().decrypt("other", sealed.ciphertext, "Y3R4"),  // another key of the owner
      client().decrypt("bound", tampered, "Y3R4"),
  };
  for (const HttpResponse& r : refusals) {
    expect_error(r, 400, "decryption_failed", "The ciphertext does not open under this key and context");
  }
}

TEST_F(KeyringTest, DataKeysComeWrappedAndOpenThroughDecrypt) {
  client().create("envelope");
  const HttpResponse r = client().post("/keyring/envelope/datakey", R"({"bits":256,"context":"Y3R4"})");
  ASSERT_EQ(r.status, 200) << r.body;
  rapidjson::Document doc = parse_json(r.body);
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"ciphertext", "key_version", "bits", "plaintext"}));
  const Bytes data_key = from_base64(doc["plaintext"].GetString());
  EXPECT_EQ(data_key.size(), 32u);
  EXPECT_EQ(client().opened("envelope", doc["ciphertext"].GetString(), "Y3R4"), data_key);

  const HttpResponse bare = client().post("/keyring/envelope/datakey", R"({"bits":128,"plaintext":false})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  rapidjson::Document wrapped = parse_json(bare.body);
  EXPECT_FALSE(wrapped.HasMember("plaintext"));
  EXPECT_EQ(client().opened("envelope", wrapped["ciphertext"].GetString()).size(), 16u);
  EXPECT_EQ(client().call("POST", "/keyring/envelope/datakey").status, 200) << "the body is optional";
  EXPECT_EQ(error_of(client().post("/keyring/envelope/datakey", R"({"bits":100})")), "invalid_bits");
}

TEST_F(KeyringTest, ABatchAnswersEveryItemInOrderAndABadOneAlone) {
  client().create("batch");
  const auto good = client().encrypt("batch", kText, "Y3R4");
  const HttpResponse sealed = client().post(
      "/keyring/batch/encrypt",
      R"({"batch":[{"plaintext":"AA=="},{"plaintext":"not base64"},{"context":"AA=="},7,{"plaintext":"AQ==","context":"Y3R4"}]})");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  rapidjson::Document doc = parse_json(sealed.body);
  const auto& items = doc["batch"];
  ASSERT_EQ(items.Size(), 5u);
  EXPECT_EQ(client().opened("batch", items[0]["ciphertext"].GetString()), Bytes{0});
  EXPECT_EQ(std::string(items[1]["error"].GetString()), "invalid_plaintext");
  EXPECT_EQ(std::string(items[2]["error"].GetString()), "invalid_request");
  EXPECT_EQ(std::string(items[3]["error"].GetString()), "invalid_request");
  EXPECT_EQ(client().opened("batch", items[4]["ciphertext"].GetString(), "Y3R4"), Bytes{1});

  const std::string decrypt_batch = "{\"batch\":[{\"ciphertext\":" + json_text(good.ciphertext) +
                                    ",\"context\":\"Y3R4\"},{\"ciphertext\":\"ovx:v1:@@\"},{\"ciphertext\":" +
                                    json_text(good.ciphertext) + "},{\"ciphertext\":" + json_text(good.ciphertext) +
                                    ",\"context\":\"Y3R4\"}]}";
  for (const char* route : {"/keyring/batch/decrypt", "/keyring/batch/rewrap"}) {
    SCOPED_TRACE(route);
    const HttpResponse r = client().post(route, decrypt_batch);
    ASSERT_EQ(r.status, 200) << r.body;
    rapidjson::Document answer = parse_json(r.body);
    const auto& out = answer["batch"];
    ASSERT_EQ(out.Size(), 4u);
    EXPECT_FALSE(out[0].HasMember("error"));
    EXPECT_EQ(std::string(out[1]["error"].GetString()), "invalid_ciphertext");
    EXPECT_EQ(std::string(out[2]["error"].GetString()), "decryption_failed");
    EXPECT_FALSE(out[3].HasMember("error"));
  }

  std::string thousand = "{\"batch\":[";
  for (int i = 0; i < 1000; ++i) thousand += std::string(i ? "," : "") + R"({"plaintext":"AA=="})";
  const HttpResponse full = client().post("/keyring/batch/encrypt", thousand + "]}");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(parse_json(full.body)["batch"].Size(), 1000u);
  const HttpResponse over = client().post("/keyring/batch/encrypt", thousand + R"(,{"plaintext":"AA=="}]})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error_of(over), "batch_too_large");
}

// Another owner's key is answered exactly as a key that does not exist, on every route.
TEST_F(KeyringTest, AnotherOwnersKeyIsAnsweredAsAMissingOneOnEveryRoute) {
  client().create("mine", R"("exportable":true,"deletion_allowed":true)");
  const auto sealed = client().encrypt("mine", kText);
  auto other_key = server().issue_key("enterprise", "other");
  ASSERT_TRUE(other_key);
  const KeyringClient other(server(), other_key->key);
  const std::string ciphertext_body = "{\"ciphertext\":" + json_text(sealed.ciphertext) + "}";
  const struct {
    const char* method;
    std::string route;
    std::string body;
  } routes[] = {
      {"GET", "", ""},
      {"PATCH", "", R"({"min_decryption_version":1})"},
      {"DELETE", "", ""},
      {"POST", "/rotate", ""},
      {"POST", "/encrypt", R"({"plaintext":"AA=="})"},
      {"POST", "/decrypt", ciphertext_body},
      {"POST", "/rewrap", ciphertext_body},
      {"POST", "/encrypt", R"({"batch":[{"plaintext":"AA=="}]})"},
      {"POST", "/datakey", "{}"},
      {"GET", "/export", ""},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.route);
    const HttpResponse theirs = other.call(route.method, "/keyring/mine" + route.route, route.body);
    const HttpResponse missing = other.call(route.method, "/keyring/nothing-here" + route.route, route.body);
    expect_error(theirs, 404, "key_not_found", "No key of this name in your keyring");
    EXPECT_EQ(theirs.body, missing.body);
  }
  const HttpResponse listed = other.call("GET", "/keyring");
  EXPECT_EQ(listed.body, R"({"keys":[],"next_after":null})");
  EXPECT_EQ(client().opened("mine", sealed.ciphertext), kText) << "the owner's key is untouched";
  EXPECT_EQ(client().describe("mine")["latest_version"].GetInt64(), 1);
}

TEST_F(KeyringTest, BadInputIsRefusedWithItsOwnCodeAndNeverA500) {
  client().create("target");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/keyring", R"({"name":"Upper"})", 400, "invalid_key_name"},
      {"POST", "/keyring", R"({"name":".dot"})", 400, "invalid_key_name"},
      {"POST", "/keyring", "{\"name\":\"" + std::string(65, 'a') + "\"}", 400, "invalid_key_name"},
      {"POST", "/keyring", R"({"name":"ok","type":"aes-128"})", 400, "invalid_key_type"},
      {"POST", "/keyring", R"({"name":7})", 400, "invalid_request"},
      {"POST", "/keyring", R"({"name":"ok","exportable":"yes"})", 400, "invalid_request"},
      {"POST", "/keyring", R"({})", 400, "invalid_request"},
      {"POST", "/keyring", R"([1])", 400, "invalid_json"},
      {"POST", "/keyring", R"({"name":)", 400, "invalid_json"},
      {"POST", "/keyring", deep, 400, "invalid_json"},
      {"POST", "/keyring", "{\"name\":\"\xff\"}", 400, "invalid_json"},
      {"POST", "/keyring", R"({"name":"target"})", 409, "key_exists"},
      {"GET", "/keyring/BAD", "", 400, "invalid_key_name"},
      {"POST", "/keyring/target/encrypt", R"({"plaintext":"%%%"})", 400, "invalid_plaintext"},
      {"POST", "/keyring/target/encrypt", R"({"plaintext":"AA==","context":"="})", 400, "invalid_context"},
      {"POST", "/keyring/target/encrypt", R"({"plaintext":1e999})", 400, "invalid_json"},
      {"POST", "/keyring/target/encrypt", R"({"plaintext":12})", 400, "invalid_request"},
      {"POST", "/keyring/target/encrypt", R"({"batch":{}})", 400, "invalid_request"},
      {"POST", "/keyring/target/decrypt", R"({"ciphertext":"ovx:v1:AAAA"})", 400, "invalid_ciphertext"},
      {"POST", "/keyring/target/decrypt", R"({"ciphertext":"ovx:vx:AAAA"})", 400, "invalid_ciphertext"},
      {"POST", "/keyring/target/decrypt", R"({"ciphertext":"ovx:v99999999999:AAAA"})", 400, "invalid_ciphertext"},
      {"POST", "/keyring/target/decrypt", R"({"ciphertext":"v1:AAAA"})", 400, "invalid_ciphertext"},
      {"POST", "/keyring/target/decrypt", R"({"ciphertext":""})", 400, "invalid_ciphertext"},
      {"POST", "/keyring/target/decrypt", R"({})", 400, "invalid_request"},
      {"POST", "/keyring/target/datakey", R"({"bits":"256"})", 400, "invalid_request"},
      {"POST", "/keyring/target/datakey", R"({"bits":18446744073709551616})", 400, "invalid_request"},
      {"PATCH", "/keyring/target", R"({"exportable":1})", 400, "invalid_request"},
      {"DELETE", "/keyring/target", "", 409, "deletion_not_allowed"},
      {"GET", "/keyring/target/export", "", 403, "key_not_exportable"},
      {"GET", "/keyring?limit=0", "", 400, "invalid_paging"},
      {"GET", "/keyring?limit=1001", "", 400, "invalid_paging"},
      {"GET", "/keyring?limit=-1", "", 400, "invalid_paging"},
      {"GET", "/keyring?after=%41", "", 400, "invalid_paging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 60));
    const HttpResponse r = client().call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    expect_json_headers(r);
  }
  const HttpResponse plain = client().call("POST", "/keyring/target/encrypt", "");
  EXPECT_EQ(plain.status, 415) << "a body without a JSON content type is refused like on every route";
}

TEST(KeyringTierTest, AFreeKeyHoldsFiveNamedKeys) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto issued = server->issue_key("free");
  ASSERT_TRUE(issued);
  const KeyringClient client(*server, issued->key);
  for (int i = 0; i < 5; ++i) client.create("k" + std::to_string(i), i == 0 ? R"("deletion_allowed":true)" : "");
  const HttpResponse over = client.post("/keyring", R"({"name":"k5"})");
  expect_error(over, 403, "keyring_limit", "The free tier holds at most 5 named keys");
  EXPECT_EQ(client.call("DELETE", "/keyring/k0").status, 200);
  client.create("k5");
}

TEST_F(KeyringTest, AnExportedKeyOpensItsCiphertextsOfflineWithTheDocumentedAdditionalData) {
  client().create("portable");
  EXPECT_EQ(error_of(client().call("GET", "/keyring/portable/export")), "key_not_exportable");
  EXPECT_EQ(client().call("PATCH", "/keyring/portable", R"({"exportable":true})").status, 200);
  const auto v1 = client().encrypt("portable", kText, "Y3R4");
  client().rotate("portable");
  const auto v2 = client().encrypt("portable", kText);
  const HttpResponse exported = client().call("GET", "/keyring/portable/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  rapidjson::Document doc = parse_json(exported.body);
  ASSERT_EQ(doc["versions"].Size(), 2u);

  // The README's recipe: AD = "ovx:v<n>:" || owner id (8 bytes, big-endian) || name length
  // (1 byte) || name || context; nonce the first 24 bytes, ciphertext and tag the rest.
  const auto open_offline = [&](const KeyringClient::Sealed& sealed, const Bytes& context) {
    const std::string prefix = "ovx:v" + std::to_string(sealed.version) + ":";
    const Bytes body = from_base64(sealed.ciphertext.substr(prefix.size()));
    Bytes ad(prefix.begin(), prefix.end());
    for (int shift = 56; shift >= 0; shift -= 8) ad.push_back(static_cast<std::uint8_t>(key_.id >> shift));
    const std::string name = "portable";
    ad.push_back(static_cast<std::uint8_t>(name.size()));
    ad.insert(ad.end(), name.begin(), name.end());
    ad.insert(ad.end(), context.begin(), context.end());
    const Bytes key = from_base64(doc["versions"][static_cast<rapidjson::SizeType>(sealed.version - 1)]["key"].GetString());
    auto opened = xaes_256_gcm::open(key, std::span(body).first(24), std::span(body).subspan(24), ad);
    EXPECT_TRUE(opened.has_value()) << sealed.ciphertext;
    return opened.has_value() ? Bytes(opened->begin(), opened->end()) : Bytes{};
  };
  EXPECT_EQ(open_offline(v1, Bytes{'c', 't', 'x'}), kText);
  EXPECT_EQ(open_offline(v2, Bytes{}), kText);
  EXPECT_EQ(error_of(client().call("PATCH", "/keyring/portable", R"({"exportable":false})")),
            "exportable_is_final");
}

TEST_F(KeyringTest, ADeletedKeyNeverDecryptsAgainEvenUnderItsNameRecreated) {
  client().create("brief");
  const auto sealed = client().encrypt("brief", kText);
  EXPECT_EQ(client().call("PATCH", "/keyring/brief", R"({"deletion_allowed":true})").status, 200);
  const HttpResponse deleted = client().call("DELETE", "/keyring/brief");
  EXPECT_EQ(deleted.body, R"({"name":"brief","deleted":true,"versions_destroyed":1})");
  EXPECT_EQ(client().decrypt("brief", sealed.ciphertext).status, 404);
  client().create("brief");
  EXPECT_EQ(error_of(client().decrypt("brief", sealed.ciphertext)), "decryption_failed");
}

TEST_F(KeyringTest, TheListPagesByNameWithTheNextCursor) {
  for (const char* name : {"p-c", "p-a", "p-b"}) client().create(name);
  const HttpResponse first = client().call("GET", "/keyring?limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  rapidjson::Document page = parse_json(first.body);
  ASSERT_EQ(page["keys"].Size(), 2u);
  EXPECT_EQ(std::string(page["keys"][0]["name"].GetString()), "p-a");
  EXPECT_FALSE(page["keys"][0].HasMember("versions"));
  ASSERT_TRUE(page["next_after"].IsString());
  const HttpResponse second = client().call("GET", std::string("/keyring?limit=2&after=") + page["next_after"].GetString());
  rapidjson::Document rest = parse_json(second.body);
  ASSERT_EQ(rest["keys"].Size(), 1u);
  EXPECT_EQ(std::string(rest["keys"][0]["name"].GetString()), "p-c");
  EXPECT_TRUE(rest["next_after"].IsNull());
}

TEST_F(KeyringTest, TheMasterKeyListsEveryOwnersKeysWithoutMaterial) {
  client().create("listed");
  const HttpResponse r = server().call("GET", "/admin/keyring?owner_key_id=" + std::to_string(key_.id),
                                       {{"x-master-key", std::string(kMasterKey)}});
  ASSERT_EQ(r.status, 200) << r.body;
  rapidjson::Document doc = parse_json(r.body);
  ASSERT_EQ(doc["keys"].Size(), 1u);
  EXPECT_EQ(member_names(doc["keys"][0]),
            (std::vector<std::string>{"id", "owner_key_id", "name", "type", "latest_version",
                                      "min_decryption_version", "exportable", "deletion_allowed",
                                      "created_at"}));
  EXPECT_EQ(doc["keys"][0]["owner_key_id"].GetInt64(), key_.id);
  EXPECT_EQ(server().call("GET", "/admin/keyring").status, 403);
  EXPECT_EQ(server().call("GET", "/admin/keyring?limit=x", {{"x-master-key", std::string(kMasterKey)}}).status, 400);
}

// One INFO line per operation names who, which key and version and how it ended; nothing of
// the data goes into the log.
TEST_F(KeyringTest, EachOperationLogsOneLineWithoutMaterialOrData) {
  client().create("logged");
  const Bytes marker = {'l', 'o', 'g', '-', 'm', 'a', 'r', 'k', 'e', 'r', '-', '4', '2'};
  const auto sealed = client().encrypt("logged", marker);
  EXPECT_EQ(client().opened("logged", sealed.ciphertext), marker);
  ASSERT_TRUE(server().process().wait_for_stdout("operation=decrypt key_id=" + std::to_string(key_.id) +
                                                 " name=logged version=1 outcome=ok"));
  const std::string out = server().process().stdout_text();
  EXPECT_NE(out.find("operation=encrypt key_id=" + std::to_string(key_.id) + " name=logged version=1 outcome=ok"),
            std::string::npos);
  EXPECT_EQ(out.find(to_base64(marker)), std::string::npos);
  EXPECT_EQ(out.find(sealed.ciphertext.substr(7, 20)), std::string::npos);
}

}  // namespace
}  // namespace ovx::e2e
