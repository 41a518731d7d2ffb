#include "postgres_server.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace ovx::testing {
namespace {

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<PostgresServer>& shared_slot() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

}  // namespace

bool postgres_required() {
  const char* value = std::getenv("OVX_REQUIRE_POSTGRES");
  return value != nullptr && std::string(value) == "1";
}

PostgresServer* PostgresServer::shared(std::string& why) {
  static std::mutex mutex;
  static std::string failure;
  std::lock_guard lock(mutex);
  auto& slot = shared_slot();
  if (!slot && failure.empty()) {
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    failure = server->set_up();
    if (failure.empty()) slot = std::move(server);
  }
  why = failure;
  return slot.get();
}

std::string PostgresServer::set_up() {
  const char* bin = std::getenv("OVX_PG_BIN");
  bin_ = bin != nullptr ? bin : "/usr/lib/postgresql/15/bin";
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    if (access((bin_ + "/" + tool).c_str(), X_OK) != 0) {
      return "PostgreSQL 15 is not installed (no " + bin_ + "/" + tool + "); install postgresql";
    }
  }
  std::string pattern = "/tmp/ovx-pg-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  dir_ = pattern;
  if (geteuid() == 0) {
    // PostgreSQL refuses to run as root: the directory and the server belong to `postgres`.
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) return "running as root and there is no `postgres` user to run PostgreSQL";
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return "chown of " + dir_ + " failed";
    as_postgres_ = true;
  }
  port_ = free_loopback_port();
  if (port_ == 0) return "no free loopback port";

  const std::string password_file = dir_ + "/password";
  { std::ofstream(password_file) << kPassword << "\n"; }
  if (as_postgres_) {
    const passwd* user = getpwnam("postgres");
    if (chown(password_file.c_str(), user->pw_uid, user->pw_gid) != 0) return "chown failed";
  }
  // Trusted over the socket (the tests' side door), a password over TCP (the URL form).
  if (run("initdb", {bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--pwfile",
                     password_file, "--auth-local=trust", "--auth-host=scram-sha-256", "-E",
                     "UTF8", "--locale=C", "--no-sync"}) != 0) {
    return "initdb failed; see " + dir_ + "/initdb.log";
  }
  std::filesystem::remove(password_file);
  if (!start()) return "PostgreSQL did not start; see " + dir_ + "/server.log";
  return "";
}

PostgresServer::~PostgresServer() {
  if (running_) stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int PostgresServer::run(const std::string& what, const std::vector<std::string>& argv) const {
  std::vector<std::string> full;
  if (as_postgres_) full = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& arg : full) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/" + what + ".log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PostgresServer::start() {
  const std::string options = "-k " + dir_ + " -p " + std::to_string(port_) +
                              " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200";
  running_ = run("pg_ctl", {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                            "-w", "-t", "60", "-o", options, "start"}) == 0;
  return running_;
}

bool PostgresServer::stop() {
  const bool stopped = run("pg_ctl", {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w",
                                      "-t", "60", "stop"}) == 0;
  if (stopped) running_ = false;
  return stopped;
}

std::string PostgresServer::create_database() {
  static std::atomic<int> next{0};
  const std::string name = "ovx_test_" + std::to_string(getpid()) + "_" + std::to_string(++next);
  PGconn* conn = PQconnectdb(socket_url("postgres").c_str());
  std::string sql = "CREATE DATABASE " + name;  // a name made here, not input
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  const std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + message);
  return name;
}

std::string PostgresServer::socket_url(const std::string& database) const {
  return "postgresql://postgres@/" + database + "?host=" + dir_ + "&port=" + std::to_string(port_);
}

std::string PostgresServer::tcp_url(const std::string& database) const {
  return "postgresql://postgres:" + std::string(kPassword) + "@127.0.0.1:" +
         std::to_string(port_) + "/" + database;
}

}  // namespace ovx::testing
