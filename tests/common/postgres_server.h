// A real PostgreSQL server for the tests that need one: initdb and pg_ctl of the installed
// PostgreSQL 15 in a temporary directory, listening on a Unix socket in that directory and on a
// free loopback port, run as the `postgres` user when the tests run as root (PostgreSQL refuses
// root), stopped and removed at the end of the test program.
#pragma once

#include <string>
#include <vector>

namespace ovx::testing {

class PostgresServer {
 public:
  // The test program's server, started on first use. Nothing, with `why` set, when PostgreSQL
  // is not installed or cannot start here.
  static PostgresServer* shared(std::string& why);

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  // A new, empty database; returns its name.
  std::string create_database();
  // URLs of a database: over the Unix socket (trusted), and over TCP with the password.
  std::string socket_url(const std::string& database) const;
  std::string tcp_url(const std::string& database) const;
  static constexpr const char* kPassword = "pg-test-secret";

  int port() const { return port_; }

  // Stops the server (fast shutdown: sessions are ended) and starts it again, on the same
  // port and socket. Both wait until done.
  bool stop();
  bool start();

 private:
  PostgresServer() = default;
  std::string set_up();
  int run(const std::string& what, const std::vector<std::string>& argv) const;

  std::string bin_;
  std::string dir_;
  int port_ = 0;
  bool as_postgres_ = false;
  bool running_ = false;
};

// Whether tests must fail instead of skipping when PostgreSQL is absent (OVX_REQUIRE_POSTGRES=1).
bool postgres_required();

}  // namespace ovx::testing

// Skips the test (or fails it when PostgreSQL is required) when no server can be had; otherwise
// sets `server`.
#define OVX_POSTGRES_OR_SKIP(server)                                        \
  do {                                                                      \
    std::string ovx_pg_why;                                                 \
    server = ::ovx::testing::PostgresServer::shared(ovx_pg_why);            \
    if (server == nullptr) {                                                \
      if (::ovx::testing::postgres_required()) FAIL() << ovx_pg_why;        \
      GTEST_SKIP() << ovx_pg_why;                                           \
    }                                                                       \
  } while (0)
