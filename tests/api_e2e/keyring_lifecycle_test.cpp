// The keyring across the life of a server: the root key made at first use, restarts, a root
// key that does not fit, a crash in the middle of rotations, rerolled API keys, and rotating
// the root key with ovx-admin.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "keyring_client.h"

namespace ovx::e2e {
namespace {

namespace fs = std::filesystem;

const Bytes kText = {'k', 'e', 'p', 't'};
const std::string kOtherRootKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n";

std::vector<std::string> server_env(int port) {
  return {"OVX_HOST=127.0.0.1", "OVX_PORT=" + std::to_string(port),
          "OVX_MASTER_KEY=" + std::string(kMasterKey), "NO_COLOR=1"};
}

void write_private(const ScratchDir& dir, std::string_view name, std::string_view text, mode_t mode = 0600) {
  dir.write(name, text);
  ::chmod(dir.file(name).c_str(), mode);
}

// A server of the test's own with a key and a named key "k" holding one ciphertext.
struct Fixture {
  std::unique_ptr<ApiServer> server;
  std::optional<IssuedKey> key;
  KeyringClient::Sealed sealed;

  static Fixture make(std::vector<std::string> env = {}) {
    Fixture f;
    f.server = ApiServer::start(std::move(env));
    if (!f.server) return f;
    f.key = f.server->issue_key("enterprise");
    if (!f.key) return f;
    const KeyringClient client = f.client();
    client.create("k", R"("exportable":true)");
    f.sealed = client.encrypt("k", kText);
    return f;
  }
  KeyringClient client() const { return KeyringClient(*server, key->key); }
};

TEST(KeyringLifecycleTest, TheRootKeyIsMadeAtFirstUseAndEverythingSurvivesARestart) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto key = server->issue_key("enterprise");
  ASSERT_TRUE(key);
  const std::string root_file = server->dir().file("ovx_root.key");
  EXPECT_FALSE(fs::exists(root_file)) << "a server that has not used the keyring writes no root key";

  const KeyringClient client(*server, key->key);
  client.create("k");
  struct stat info {};
  ASSERT_EQ(::stat(root_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(server->process().wait_for_stdout("created the keyring's root key; back it up apart from the database"));
  const auto v1 = client.encrypt("k", kText);
  client.rotate("k");
  const auto v2 = client.encrypt("k", kText);

  ASSERT_TRUE(server->restart());
  EXPECT_EQ(client.opened("k", v1.ciphertext), kText);
  EXPECT_EQ(client.opened("k", v2.ciphertext), kText);
  EXPECT_EQ(client.describe("k")["versions"].Size(), 2u);
  EXPECT_EQ(server->process().stdout_text().find("created the keyring's root key"), std::string::npos)
      << "the existing root key is used as it is";
}

TEST(KeyringLifecycleTest, ARootKeyThatDoesNotFitRefusesTheStart) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  f.server->process().kill();
  const ScratchDir& dir = f.server->dir();
  const std::string original = file_bytes(dir.file("ovx_root.key"));
  const std::string moved_away = dir.file("kept.key");
  fs::rename(dir.file("ovx_root.key"), moved_away);

  const struct {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> env;
    std::string mentions;
  } cases[] = {
      {"another key", [&] { write_private(dir, "ovx_root.key", kOtherRootKey); }, {},
       "is not the one the keyring's keys are wrapped under"},
      {"the key missing", [&] { fs::remove(dir.file("ovx_root.key")); }, {}, "is missing: restore it"},
      {"readable by others", [&] { write_private(dir, "ovx_root.key", original, 0644); }, {}, "chmod 600"},
      {"configured file missing", [] {}, {"OVX_ROOT_KEY_FILE=" + dir.file("nowhere.key")}, "nowhere.key"},
      {"configured file another key", [&] { write_private(dir, "other.key", kOtherRootKey); },
       {"OVX_ROOT_KEY_FILE=" + dir.file("other.key")}, "is not the one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::vector<std::string> env = server_env(free_port());
    env.insert(env.end(), c.env.begin(), c.env.end());
    const CompletedRun run = run_to_exit(dir, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    fs::remove(dir.file("ovx_root.key"));
  }
  // The right key, configured under another name, starts the server and opens the old data.
  ::chmod(moved_away.c_str(), 0600);
  const int port = free_port();
  std::vector<std::string> env = server_env(port);
  env.push_back("OVX_ROOT_KEY_FILE=" + moved_away);
  ServerProcess process(dir, env);
  ASSERT_TRUE(process.wait_until_listening("127.0.0.1", port)) << process.stderr_text();
  const HttpResponse r = round_trip(
      port, raw_request("POST", "/keyring/k/decrypt",
                        {{"x-api-key", f.key->key}, {"content-type", "application/json"}},
                        "{\"ciphertext\":" + json_text(f.sealed.ciphertext) + "}"));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(KeyringLifecycleTest, TheDatabaseHoldsNoBytesOfAnExportedKey) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  const KeyringClient client = f.client();
  client.rotate("k");
  client.rotate("k");
  const HttpResponse exported = client.call("GET", "/keyring/k/export");
  ASSERT_EQ(exported.status, 200);
  rapidjson::Document doc = parse_json(exported.body);
  ASSERT_EQ(doc["versions"].Size(), 3u);
  f.server->process().kill();  // what the files hold, WAL included
  const ScratchDir& dir = f.server->dir();
  std::string stored;
  for (const char* name : {"ovx_api.db", "ovx_api.db-wal"}) stored += file_bytes(dir.file(name));
  ASSERT_GT(stored.size(), 4096u);
  for (const auto& version : doc["versions"].GetArray()) {
    const std::string b64 = version["key"].GetString();
    const Bytes raw = from_base64(b64);
    std::string hex;
    for (std::uint8_t b : raw) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(stored.find(std::string(raw.begin(), raw.end())), std::string::npos);
    EXPECT_EQ(stored.find(b64), std::string::npos);
    EXPECT_EQ(stored.find(hex), std::string::npos);
    // Eight bytes of the key anywhere would already be a leak.
    EXPECT_EQ(stored.find(std::string(raw.begin() + 12, raw.begin() + 20)), std::string::npos);
  }
}

// Rotations in flight when the process is killed: the versions that remain have no gap and
// hold every rotation that was answered.
TEST(KeyringLifecycleTest, AKillDuringABurstOfRotationsLeavesConsecutiveVersionsWithEveryAnsweredOne) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  const KeyringClient client = f.client();
  std::mutex mutex;
  std::set<std::int64_t> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> rotators;
  for (int t = 0; t < 4; ++t) {
    rotators.emplace_back([&] {
      while (!stop) {
        const HttpResponse r = client.post("/keyring/k/rotate", "");
        if (r.status != 200) continue;  // refused or cut by the kill
        rapidjson::Document doc;
        doc.Parse(r.body.c_str());
        std::lock_guard lock(mutex);
        answered.insert(doc["latest_version"].GetInt64());
      }
    });
  }
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mutex);
      if (answered.size() >= 30) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(f.server->process().pid(), SIGKILL);
  stop = true;
  for (auto& t : rotators) t.join();
  ASSERT_GE(answered.size(), 30u);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(*answered.rbegin() - *answered.begin() + 1))
      << "answered versions are consecutive too";

  ASSERT_TRUE(f.server->restart());
  rapidjson::Document doc = client.describe("k");
  ASSERT_TRUE(doc.IsObject());
  const std::int64_t latest = doc["latest_version"].GetInt64();
  EXPECT_GE(latest, *answered.rbegin());
  const auto& versions = doc["versions"];
  ASSERT_EQ(versions.Size(), static_cast<rapidjson::SizeType>(latest));
  for (rapidjson::SizeType i = 0; i < versions.Size(); ++i) EXPECT_EQ(versions[i]["version"].GetInt64(), i + 1);
  EXPECT_EQ(client.opened("k", f.sealed.ciphertext), kText);
  EXPECT_EQ(client.encrypt("k", kText).version, latest);
}

// More rotations of one key at once than a rotation retries when it loses a race: each still
// gets a version of its own.
TEST(KeyringLifecycleTest, ABurstOfRotationsOfOneKeyAllSucceedWithConsecutiveVersions) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  const KeyringClient client = f.client();
  constexpr int kRotations = 96;
  std::mutex mutex;
  std::set<std::int64_t> versions;
  std::vector<int> failures;
  std::atomic<int> ready{0};
  std::vector<std::thread> rotators;
  for (int t = 0; t < kRotations; ++t) {
    rotators.emplace_back([&] {
      ++ready;
      while (ready < kRotations) std::this_thread::yield();
      const HttpResponse r = client.post("/keyring/k/rotate", "");
      std::lock_guard lock(mutex);
      if (r.status != 200) {
        failures.push_back(r.status);
        return;
      }
      rapidjson::Document doc;
      doc.Parse(r.body.c_str());
      versions.insert(doc["latest_version"].GetInt64());
    });
  }
  for (auto& t : rotators) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " rotations failed, the first with " << failures.front();
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kRotations - failures.size()));
  EXPECT_EQ(*versions.begin(), 2);
  EXPECT_EQ(*versions.rbegin(), kRotations + 1);
}

TEST(KeyringLifecycleTest, ARerolledApiKeyKeepsItsNamedKeysAndTheOldSecretOnlyThroughItsGrace) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  const ApiServer& server = *f.server;
  const auto reroll = [&](std::int64_t id, std::string_view body) {
    return server.call("POST", "/admin/keys/" + std::to_string(id) + "/reroll",
                       {{"x-master-key", std::string(kMasterKey)}, {"content-type", "application/json"}}, body);
  };
  const HttpResponse first = reroll(f.key->id, "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  rapidjson::Document doc = parse_json(first.body);
  EXPECT_EQ(doc["id"].GetInt64(), f.key->id);
  EXPECT_TRUE(doc["previous_key_valid_until"].IsNull());
  const std::string second_key = doc["key"].GetString();
  EXPECT_EQ(KeyringClient(server, f.key->key).decrypt("k", f.sealed.ciphertext).status, 401)
      << "the old secret is refused at once";
  const KeyringClient second(server, second_key);
  EXPECT_EQ(second.opened("k", f.sealed.ciphertext), kText) << "the named keys stay with the id";

  const HttpResponse graced = reroll(f.key->id, R"({"grace_seconds":3600})");
  ASSERT_EQ(graced.status, 200) << graced.body;
  rapidjson::Document graced_doc = parse_json(graced.body);
  expect_rfc3339_utc(graced_doc["previous_key_valid_until"].GetString());
  const KeyringClient third(server, graced_doc["key"].GetString());
  EXPECT_EQ(second.opened("k", f.sealed.ciphertext), kText) << "within its grace";
  EXPECT_EQ(third.opened("k", f.sealed.ciphertext), kText);

  EXPECT_EQ(reroll(f.key->id, R"({"grace_seconds":86401})").status, 400);
  EXPECT_EQ(reroll(f.key->id, R"({"grace_seconds":-1})").status, 400);
  EXPECT_EQ(reroll(f.key->id + 1000, "{}").status, 404);
  EXPECT_EQ(server.call("DELETE", "/admin/keys/" + std::to_string(f.key->id),
                        {{"x-master-key", std::string(kMasterKey)}}).status, 200);
  EXPECT_EQ(second.decrypt("k", f.sealed.ciphertext).status, 401) << "revocation ends the grace";
  EXPECT_EQ(third.decrypt("k", f.sealed.ciphertext).status, 401);
  const HttpResponse revoked = reroll(f.key->id, "{}");
  expect_error(revoked, 409, "key_revoked", "A revoked key cannot be rerolled");
}

// Every operation is counted by kind and outcome; a batch counts each item.
TEST(KeyringLifecycleTest, OperationsAreCountedByOperationAndOutcome) {
  const int metrics_port = free_port();
  Fixture f = Fixture::make({"OVX_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(f.server && f.key);
  const KeyringClient client = f.client();
  client.post("/keyring/k/encrypt", R"({"batch":[{"plaintext":"AA=="},{"plaintext":"!"},{"plaintext":"AQ=="}]})");
  client.decrypt("nothing", f.sealed.ciphertext);
  const std::string text = round_trip(metrics_port, raw_request("GET", "/metrics")).body;
  for (const char* line : {"ovx_keyring_operations_total{operation=\"create\",outcome=\"ok\"} 1\n",
                           "ovx_keyring_operations_total{operation=\"encrypt\",outcome=\"ok\"} 3\n",
                           "ovx_keyring_operations_total{operation=\"encrypt\",outcome=\"invalid_plaintext\"} 1\n",
                           "ovx_keyring_operations_total{operation=\"decrypt\",outcome=\"key_not_found\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(KeyringLifecycleTest, RotatingTheRootKeyRewrapsEveryVersionAndOnlyTheNewKeyStartsTheServer) {
  Fixture f = Fixture::make();
  ASSERT_TRUE(f.server && f.key);
  const KeyringClient client = f.client();
  client.rotate("k");
  const auto v2 = client.encrypt("k", kText);
  client.create("second");
  const auto other = client.encrypt("second", kText);
  f.server->process().signal(SIGTERM);
  ASSERT_TRUE(f.server->process().wait_for_exit(std::chrono::seconds(10)));

  const ScratchDir& dir = f.server->dir();
  write_private(dir, "new.key", kOtherRootKey);
  const std::string old_key = file_bytes(dir.file("ovx_root.key"));
  const std::vector<std::string> env = server_env(free_port());

  const CompletedRun same = run_admin(dir, env, "rotate-root-key --new ovx_root.key");
  EXPECT_EQ(same.status, 1) << same.err;
  const CompletedRun usage = run_admin(dir, env, "rotate-root-key");
  EXPECT_NE(usage.status, 0);
  const CompletedRun done = run_admin(dir, env, "rotate-root-key --new new.key");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("Rewrapped 3 versions of 2 named keys"), std::string::npos) << done.out;
  const CompletedRun again = run_admin(dir, env, "rotate-root-key --new new.key");
  EXPECT_EQ(again.status, 1) << "the old root key no longer fits";
  EXPECT_NE(again.err.find("not the one the keyring's keys are wrapped under"), std::string::npos) << again.err;

  const CompletedRun refused = run_to_exit(dir, server_env(free_port()));
  EXPECT_EQ(refused.status, 1) << "the old root key no longer starts the server";
  write_private(dir, "ovx_root.key", file_bytes(dir.file("new.key")));
  const int port = free_port();
  ServerProcess process(dir, server_env(port));
  ASSERT_TRUE(process.wait_until_listening("127.0.0.1", port)) << process.stderr_text();
  for (const auto& [name, sealed] : {std::pair{"k", f.sealed}, std::pair{"k", v2}, std::pair{"second", other}}) {
    const HttpResponse r = round_trip(
        port, raw_request("POST", std::string("/keyring/") + name + "/decrypt",
                          {{"x-api-key", f.key->key}, {"content-type", "application/json"}},
                          "{\"ciphertext\":" + json_text(sealed.ciphertext) + "}"));
    EXPECT_EQ(r.status, 200) << name << " " << r.body;
  }
  EXPECT_NE(old_key, file_bytes(dir.file("ovx_root.key")));
}

}  // namespace
}  // namespace ovx::e2e
