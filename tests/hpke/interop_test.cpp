// Interoperability with an independent HPKE implementation (tools/hpke-interop, run on Node.js):
// it seals to our keys and we open, we seal to its keys and it opens, and both derive the same
// key pairs from the same ikm. Skipped with a message when Node.js or the package is missing,
// unless OVX_REQUIRE_HPKE_INTEROP=1, where that is a failure.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ovx/crypto/hpke.h"
#include "vectors.h"

namespace ovx::hpke {
namespace {

using testing::Buffer;
using testing::bytes;

namespace fs = std::filesystem;

Buffer text(const std::string& s) { return Buffer(s.begin(), s.end()); }

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

bool interop_required() {
  const char* env = std::getenv("OVX_REQUIRE_HPKE_INTEROP");
  return env != nullptr && std::string(env) == "1";
}

fs::path tool_dir() { return fs::path(OVX_SOURCE_DIR) / "tools" / "hpke-interop"; }

// Output of a shell command, or nullopt when it could not run or exited non-zero.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Why the peer cannot run here, or an empty string when it can.
std::string peer_missing() {
  if (!command_output("node --version >/dev/null 2>&1")) return "Node.js (node) is not installed";
  for (const char* package : {"hpke", "@panva/hpke-noble"}) {
    if (!fs::exists(tool_dir() / "node_modules" / package / "package.json")) {
      return std::string("the npm package ") + package +
             " is not installed (run npm ci in tools/hpke-interop, as scripts/setup.sh does)";
    }
  }
  return {};
}

#define OVX_HPKE_PEER_OR_SKIP()                                                       \
  do {                                                                                \
    const std::string missing = peer_missing();                                       \
    if (!missing.empty()) {                                                           \
      if (interop_required()) FAIL() << missing << " and OVX_REQUIRE_HPKE_INTEROP=1"; \
      GTEST_SKIP() << "HPKE interoperability not tested: " << missing;                \
    }                                                                                 \
  } while (0)

// One job for the peer: {"op":..., "kem":..., ...} with the given hex members.
class Job {
 public:
  Job(const char* op, const Suite& suite) {
    json_ = std::string("{\"op\":\"") + op +
            "\",\"kem\":" + std::to_string(static_cast<int>(suite.kem)) +
            ",\"kdf\":" + std::to_string(static_cast<int>(suite.kdf)) +
            ",\"aead\":" + std::to_string(static_cast<int>(suite.aead));
  }
  Job& add(const char* name, std::span<const std::uint8_t> value) {
    json_ += std::string(",\"") + name + "\":\"" + hex(value) + "\"";
    return *this;
  }
  std::string json() const { return json_ + "}"; }

 private:
  std::string json_;
};

// Runs the jobs in one Node.js process; the results in the same order.
rapidjson::Document run_peer(const std::vector<Job>& jobs) {
  std::string input = "[";
  for (std::size_t i = 0; i < jobs.size(); ++i) input += (i ? "," : "") + jobs[i].json();
  input += "]";
  const fs::path file =
      fs::temp_directory_path() / ("ovx-hpke-interop-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << input;
  const auto output = command_output("node '" + (tool_dir() / "interop.mjs").string() + "' < '" +
                                     file.string() + "'");
  fs::remove(file);
  rapidjson::Document doc;
  EXPECT_TRUE(output.has_value()) << "the interop script failed";
  doc.Parse(output ? output->c_str() : "[]");
  EXPECT_TRUE(!doc.HasParseError() && doc.IsArray() && doc.Size() == jobs.size());
  return doc;
}

Buffer member(const rapidjson::Value& v, const char* name) {
  EXPECT_TRUE(v.IsObject() && v.HasMember(name)) << "no " << name << " in the peer's answer";
  return v.IsObject() && v.HasMember(name) ? testing::from_hex(v[name].GetString()) : Buffer{};
}

// One suite per KEM, the three AEADs spread over them.
const Suite kSuites[] = {
    {KemId::kX25519HkdfSha256, KdfId::kHkdfSha256, AeadId::kAes128Gcm},
    {KemId::kMlKem768, KdfId::kHkdfSha256, AeadId::kAes256Gcm},
    {KemId::kXWing, KdfId::kHkdfSha256, AeadId::kChaCha20Poly1305},
};

const Buffer kInfo = text("ovx interop"), kAad = text("header"), kPsk = Buffer(32, 0x42),
             kPskId = text("shared psk"), kNone;

Buffer message_for(const Suite& suite, bool psk) {
  return text("sealed for KEM " + std::to_string(static_cast<int>(suite.kem)) +
              (psk ? " with a PSK" : ""));
}

TEST(HpkeInterop, PeerSealsWeOpen) {
  OVX_HPKE_PEER_OR_SKIP();
  std::vector<KeyPair> ours;
  std::vector<Job> jobs;
  for (const Suite& suite : kSuites) {
    auto keys = generate_key_pair(suite.kem);
    ASSERT_TRUE(keys.has_value());
    for (const bool psk : {false, true}) {
      Job job("seal", suite);
      job.add("pk", keys->public_key).add("info", kInfo).add("aad", kAad);
      job.add("pt", message_for(suite, psk));
      if (psk) job.add("psk", kPsk).add("psk_id", kPskId);
      jobs.push_back(job);
    }
    ours.push_back(std::move(*keys));
  }
  const auto results = run_peer(jobs);
  ASSERT_EQ(results.Size(), 2 * std::size(kSuites));
  for (std::size_t i = 0; i < std::size(kSuites); ++i) {
    const Suite& suite = kSuites[i];
    for (const bool psk : {false, true}) {
      SCOPED_TRACE("KEM " + std::to_string(static_cast<int>(suite.kem)) + (psk ? " psk" : ""));
      const auto& sealed = results[static_cast<rapidjson::SizeType>(2 * i + (psk ? 1 : 0))];
      const RecipientInputs inputs{
          psk ? Mode::kPsk : Mode::kBase, kInfo, psk ? kPsk : kNone, psk ? kPskId : kNone, {}};
      auto opened = open(suite, member(sealed, "enc"), ours[i].private_key, inputs, kAad,
                         member(sealed, "ct"));
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(bytes(*opened), message_for(suite, psk));
    }
  }
}

TEST(HpkeInterop, WeSealPeerOpensAndKeysDeriveAlike) {
  OVX_HPKE_PEER_OR_SKIP();
  // 64 bytes of ikm: the peer wants at least Nsk, which is 64 for ML-KEM-768.
  std::vector<Job> derive;
  for (const Suite& suite : kSuites) {
    derive.push_back(
        Job("derive", suite).add("ikm", Buffer(64, static_cast<std::uint8_t>(suite.aead))));
  }
  const auto peer_keys = run_peer(derive);
  ASSERT_EQ(peer_keys.Size(), std::size(kSuites));

  std::vector<Job> opens;
  for (std::size_t i = 0; i < std::size(kSuites); ++i) {
    const Suite& suite = kSuites[i];
    SCOPED_TRACE("KEM " + std::to_string(static_cast<int>(suite.kem)));
    const auto& theirs = peer_keys[static_cast<rapidjson::SizeType>(i)];
    const Buffer pk = member(theirs, "pk"), sk = member(theirs, "sk");
    auto ours = derive_key_pair(suite.kem, Buffer(64, static_cast<std::uint8_t>(suite.aead)));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->public_key, pk);
    EXPECT_EQ(bytes(ours->private_key), sk);
    for (const bool psk : {false, true}) {
      const SenderInputs inputs{
          psk ? Mode::kPsk : Mode::kBase, kInfo, psk ? kPsk : kNone, psk ? kPskId : kNone, {}};
      auto sealed = seal(suite, pk, inputs, kAad, message_for(suite, psk));
      ASSERT_TRUE(sealed.has_value());
      Job job("open", suite);
      job.add("sk", sk).add("enc", sealed->enc).add("ct", sealed->ciphertext);
      job.add("info", kInfo).add("aad", kAad);
      if (psk) job.add("psk", kPsk).add("psk_id", kPskId);
      opens.push_back(job);
    }
    // A changed ciphertext must fail on the other side too.
    auto sealed = seal(suite, pk, {Mode::kBase, kInfo, {}, {}, {}}, kAad, text("tampered"));
    ASSERT_TRUE(sealed.has_value());
    sealed->ciphertext[0] ^= 1;
    opens.push_back(Job("open", suite)
                        .add("sk", sk)
                        .add("enc", sealed->enc)
                        .add("ct", sealed->ciphertext)
                        .add("info", kInfo)
                        .add("aad", kAad));
  }
  const auto opened = run_peer(opens);
  ASSERT_EQ(opened.Size(), 3 * std::size(kSuites));
  for (std::size_t i = 0; i < std::size(kSuites); ++i) {
    SCOPED_TRACE("KEM " + std::to_string(static_cast<int>(kSuites[i].kem)));
    for (const bool psk : {false, true}) {
      EXPECT_EQ(member(opened[static_cast<rapidjson::SizeType>(3 * i + (psk ? 1 : 0))], "pt"),
                message_for(kSuites[i], psk));
    }
    const auto& tampered = opened[static_cast<rapidjson::SizeType>(3 * i + 2)];
    EXPECT_TRUE(tampered.HasMember("error") && !tampered.HasMember("pt"));
  }
}

}  // namespace
}  // namespace ovx::hpke
