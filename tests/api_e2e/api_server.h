// A running ovx-api for a test suite: its own scratch directory (and so its own database), a
// free port on 127.0.0.1 and a known master key, plus shortcuts for the requests tests repeat.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "key_store_file.h"
#include "server_process.h"

namespace ovx::e2e {

inline constexpr std::string_view kMasterKey = "e2e-master-key";

struct IssuedKey {
  std::string key;
  std::string prefix;
  std::int64_t id = 0;
};

class ApiServer {
 public:
  // Starts the server with OVX_HOST=127.0.0.1, a free OVX_PORT, OVX_MASTER_KEY=master_key and
  // NO_COLOR; `extra_env` entries come after these and so can replace them. Nothing (after
  // recording a test failure) when it does not accept connections within 10 s.
  static std::unique_ptr<ApiServer> start(std::vector<std::string> extra_env = {},
                                          std::string master_key = std::string(kMasterKey));

  // The same, with a complete config.toml whose [server] table holds `server_keys` (lines of
  // TOML) besides host and port, which the environment replaces anyway.
  static std::unique_ptr<ApiServer> start_with_server_keys(std::string_view server_keys,
                                                           std::vector<std::string> extra_env = {});

  // Kills the process (SIGKILL) and starts it again in the same directory on the same port.
  bool restart();

  int port() const { return port_; }
  const ScratchDir& dir() const { return dir_; }
  ServerProcess& process() { return *process_; }
  KeyStoreFile store() const { return KeyStoreFile(dir_.file("ovx_api.db")); }

  // One request on a fresh connection.
  HttpResponse call(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {}) const;

  // A request carrying the API key in x-api-key and, when there is a body, a JSON content type.
  HttpResponse with_key(std::string_view key, std::string_view method, std::string_view target,
                        std::string_view body = {}) const;

  // A request carrying the master key and a JSON content type.
  HttpResponse admin(std::string_view method, std::string_view body = {}) const;

  // Issues a key through POST /admin/keys; nothing (after recording a failure) when that fails.
  std::optional<IssuedKey> issue_key(std::string_view tier = "free", std::string_view name = "e2e") const;

 private:
  ApiServer(std::vector<std::string> env, int port) : env_(std::move(env)), port_(port) {}
  bool launch();

  ScratchDir dir_;
  std::vector<std::string> env_;
  int port_;
  std::unique_ptr<ServerProcess> process_;
};

// A fixture sharing one server among the tests of a suite. Tests that need a state of their
// own (a key's count, a master key, a restart) use keys or servers of their own.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ApiServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the server did not start"; }

  static ApiServer& server() { return *server_; }

 private:
  static inline ApiServer* server_ = nullptr;
};

// The shared server plus a fresh enterprise key (never refused for its quota) per test.
class KeyedServerTest : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    auto issued = server().issue_key("enterprise");
    ASSERT_TRUE(issued);
    key_ = *issued;
  }

  IssuedKey key_;
};

}  // namespace ovx::e2e
