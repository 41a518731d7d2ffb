// Several servers on one PostgreSQL: keys visible everywhere at once, quotas exact across
// servers, nothing answered that is not committed, and a store outage that fails requests
// promptly without stopping the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <rapidjson/document.h>
#include <regex>
#include <thread>
#include <vector>

#include "api_server.h"
#include "json_expect.h"
#include "postgres_server.h"

namespace ovx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one statement with bound values over the test's own connection; the first column of
// the first row, "NULL", or "" when there is no row.
std::string sql(const std::string& url, const std::string& statement,
                const std::vector<std::string>& values = {}) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::vector<const char*> texts;
  for (const auto& value : values) texts.push_back(value.c_str());
  PGresult* result = PQexecParams(conn, statement.c_str(), static_cast<int>(texts.size()), nullptr,
                                  texts.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
      << statement << ": " << PQerrorMessage(conn);
  std::string out;
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
    out = PQgetisnull(result, 0, 0) ? "NULL" : PQgetvalue(result, 0, 0);
  }
  PQclear(result);
  PQfinish(conn);
  return out;
}

class PostgresServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OVX_POSTGRES_OR_SKIP(pg_);
    database_ = pg_->create_database();
    side_door_ = pg_->socket_url(database_);
  }

  std::unique_ptr<ApiServer> start_server() {
    return ApiServer::start({"OVX_DATABASE_URL=" + pg_->tcp_url(database_)});
  }

  // Issues a key through `server`; returns (key, id).
  std::pair<std::string, std::string> issue(const ApiServer& server, std::string_view tier) {
    const HttpResponse r = server.admin("POST", R"({"name":"pg","tier":")" + std::string(tier) + R"("})");
    rapidjson::Document doc;
    doc.Parse(r.body.c_str());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201 || !doc.IsObject() || !doc.HasMember("key")) return {};
    const std::string key = doc["key"].GetString();
    return {key, sql(side_door_, "SELECT id FROM api_keys WHERE key_prefix = $1", {key.substr(0, 12)})};
  }

  std::int64_t counted_today() {
    const std::string total = sql(side_door_, "SELECT COALESCE(sum(request_count), 0) FROM daily_usage");
    return std::stoll(total);
  }

  ovx::testing::PostgresServer* pg_ = nullptr;
  std::string database_;
  std::string side_door_;
};

TEST_F(PostgresServersTest, KeyIssuedOnOneServerWorksOnTheOtherAndTheQuotaIsExactAcrossBoth) {
  auto a = start_server();
  auto b = start_server();
  ASSERT_TRUE(a && b);
  const auto [key, id] = issue(*a, "free");
  ASSERT_FALSE(key.empty());

  EXPECT_EQ(b->with_key(key, "GET", "/nonexistent").status, 404) << "known at once on the other server";
  const HttpResponse listing = b->admin("GET");
  ASSERT_EQ(listing.status, 200);
  const auto doc = parse_json(listing.body);
  ASSERT_EQ(doc.Size(), 1u);
  EXPECT_EQ(doc[0]["id"].GetInt64(), std::stoll(id));
  EXPECT_EQ(std::string(doc[0]["tier"].GetString()), "free");
  EXPECT_TRUE(std::regex_match(std::string(doc[0]["created_at"].GetString()),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  EXPECT_TRUE(doc[0]["last_used_at"].IsString());

  sql(side_door_, "UPDATE daily_usage SET request_count = 80 WHERE api_key_id = $1", {id});
  std::atomic<int> passed{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i, key = key] {
      const int status = (i % 2 ? *a : *b).with_key(key, "GET", "/nonexistent").status;
      (status == 404 ? passed : status == 429 ? refused : other)++;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(passed.load(), 20);
  EXPECT_EQ(refused.load(), 30);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(counted_today(), 130);
}

// Requests pass the guard (answered 404 on an unknown path after being counted) on both
// servers while one of them is killed; the other goes on, and every passed request is counted.
TEST_F(PostgresServersTest, KillOfOneServerUnderLoadLeavesTheOtherServingAndLosesNoAnsweredCount) {
  auto a = start_server();
  auto b = start_server();
  ASSERT_TRUE(a && b);
  const auto [key, id] = issue(*a, "enterprise");
  ASSERT_FALSE(key.empty());

  std::atomic<bool> killed{false}, stop{false};
  std::atomic<int> passed{0}, passed_on_b_after_kill{0}, failed_on_b{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i, key = key] {
      for (int n = 0; !stop; ++n) {
        const bool to_a = (i + n) % 2 == 0;
        if (to_a && killed) continue;
        const int status = (to_a ? *a : *b).with_key(key, "GET", "/nonexistent").status;
        if (status == 404) {
          ++passed;
          if (!to_a && killed) ++passed_on_b_after_kill;
        } else if (!to_a) {
          ++failed_on_b;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  a->process().kill();
  killed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stop = true;
  for (auto& client : clients) client.join();

  EXPECT_GT(passed_on_b_after_kill.load(), 0);
  EXPECT_EQ(failed_on_b.load(), 0);
  EXPECT_GE(counted_today(), passed.load());
  // What the killed server had in flight may be counted without an answer, but no more.
  EXPECT_LE(counted_today(), passed.load() + 64);
  EXPECT_EQ(b->with_key(key, "GET", "/nonexistent").status, 404);
}

TEST_F(PostgresServersTest, StoppedPostgresFailsStoreRequestsPromptlyAndTheServerRecovers) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto [key, id] = issue(*server, "pro");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(server->with_key(key, "GET", "/nonexistent").status, 404);

  ASSERT_TRUE(pg_->stop());
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    expect_error(server->with_key(key, "GET", "/nonexistent"), 500, "internal_error", "Database error");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(server->call("GET", "/status").status, 200);
  }
  EXPECT_EQ(server->admin("GET").status, 500);

  ASSERT_TRUE(pg_->start());
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && status != 404) {
    status = server->with_key(key, "GET", "/nonexistent").status;
    if (status != 404) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 404) << "the store reconnects by itself";
  EXPECT_EQ(server->admin("GET").status, 200);
  const std::string out = server->process().stdout_text();
  EXPECT_NE(out.find("ERROR ovx_api::auth: DB error validating API key: "), std::string::npos) << out;
}

// A store connection the server closed while it sat idle (a terminated backend here; a restart
// or an idle timeout in the field) is replaced before the next batch, so no request pays for it.
TEST_F(PostgresServersTest, AConnectionClosedWhileIdleIsReplacedBeforeTheNextRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto [key, id] = issue(*server, "pro");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(server->with_key(key, "GET", "/nonexistent").status, 404);

  std::unique_ptr<PGconn, decltype(&PQfinish)> side(PQconnectdb(side_door_.c_str()), PQfinish);
  PGresult* ended = PQexec(side.get(),
                           "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM "
                           "pg_stat_activity WHERE application_name = 'ovx-api') t");
  ASSERT_EQ(PQresultStatus(ended), PGRES_TUPLES_OK) << PQerrorMessage(side.get());
  EXPECT_NE(std::string(PQgetvalue(ended, 0, 0)), "0");
  PQclear(ended);
  // The terminated backends have said their last words once they are gone from the view.
  for (int i = 0; i < 50; ++i) {
    PGresult* left = PQexec(side.get(),
                            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ovx-api'");
    const bool gone = std::string(PQgetvalue(left, 0, 0)) == "0";
    PQclear(left);
    if (gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  EXPECT_EQ(server->with_key(key, "GET", "/nonexistent").status, 404);
  EXPECT_EQ(server->admin("GET").status, 200);
}

// The readiness probe is one cheap query on the store's connections, bounded to a second:
// a stopped server and one that holds the key table locked both turn it to 503 within that
// bound, /status answers meanwhile, and it is 200 again once the store answers.
TEST_F(PostgresServersTest, ReadinessFollowsTheStoreWithinItsOneSecondBound) {
  auto server = start_server();
  ASSERT_TRUE(server);
  ASSERT_EQ(server->call("GET", "/health/ready").status, 200);

  auto ready_within = [&](int expected, Clock::duration bound) {
    const auto start = Clock::now();
    const HttpResponse r = server->call("GET", "/health/ready");
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, expected) << r.body;
    EXPECT_LT(took, bound) << r.body;
    return r;
  };

  {
    std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(side_door_.c_str()), PQfinish);
    PGresult* locked = PQexec(holder.get(), "BEGIN; LOCK TABLE api_keys IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
    PQclear(locked);
    const HttpResponse r = ready_within(503, std::chrono::milliseconds(1500));
    EXPECT_NE(r.body.find("within the deadline"), std::string::npos) << r.body;
    EXPECT_EQ(server->call("GET", "/status").status, 200);
    PQclear(PQexec(holder.get(), "ROLLBACK"));
  }
  // The probe queued behind the lock may have cost its connection; the next one reconnects.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = server->call("GET", "/health/ready").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);

  ASSERT_TRUE(pg_->stop());
  ready_within(503, std::chrono::milliseconds(1500));
  EXPECT_EQ(server->call("GET", "/status").status, 200);
  ASSERT_TRUE(pg_->start());
  status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && status != 200) {
    status = server->call("GET", "/health/ready").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(PostgresServersTest, StartupNamesTheStoreWithThePasswordMaskedAndFailsClearly) {
  {
    auto server = start_server();
    ASSERT_TRUE(server);
    const std::string out = server->process().stdout_text();
    const std::string shown = "postgresql://postgres:****@127.0.0.1:" + std::to_string(pg_->port()) +
                              "/" + database_;
    EXPECT_NE(out.find("PostgreSQL key store at " + shown), std::string::npos) << out;
    EXPECT_EQ(out.find(ovx::testing::PostgresServer::kPassword), std::string::npos) << out;
  }

  const std::string port = std::to_string(pg_->port());
  const struct {
    const char* name;
    std::string url;
    std::string mentions;
  } cases[] = {
      {"malformed URI", "postgresql://u:hidden@[::1/db", "malformed database URL"},
      {"wrong password", "postgresql://postgres:hidden@127.0.0.1:" + port + "/" + database_,
       "password authentication failed"},
      {"unknown database", pg_->tcp_url("absent_db"), "does not exist"},
      {"nothing listening", "postgresql://postgres:hidden@127.0.0.1:" + std::to_string(free_port()) + "/x",
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const CompletedRun run = run_to_exit(
        dir, {"OVX_HOST=127.0.0.1", "OVX_PORT=" + std::to_string(free_port()), "NO_COLOR=1",
              "OVX_DATABASE_URL=" + c.url});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hidden"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("hidden"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace ovx::e2e
