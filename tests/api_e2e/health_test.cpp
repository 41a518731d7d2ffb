// GET /health/live and GET /health/ready: public, cheap, and ready follows the store.
#include <gtest/gtest.h>

#include <cstdio>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

class E2eHealthTest : public SharedServerTest {};

TEST_F(E2eHealthTest, LiveAndReadyAnswerWithoutAKey) {
  const struct {
    const char* target;
    const char* body;
  } cases[] = {{"/health/live", R"({"status":"live"})"}, {"/health/ready", R"({"status":"ready"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = server().call("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    expect_json_headers(r);
    EXPECT_EQ(server().call("POST", c.target).status, 405);
  }
}

// The database file goes away (as with a lost or unmounted disk) and comes back.
TEST_F(E2eHealthTest, ReadyTurns503WhileTheDatabaseIsUnreadableAnd200After) {
  const std::string db = server().dir().file("ovx_api.db");
  const std::string aside = server().dir().file("moved.db");
  ASSERT_EQ(std::rename(db.c_str(), aside.c_str()), 0);
  const HttpResponse down = server().call("GET", "/health/ready");
  ASSERT_EQ(std::rename(aside.c_str(), db.c_str()), 0);
  EXPECT_EQ(down.status, 503);
  const auto doc = parse_json(down.body);
  EXPECT_STREQ(doc["error"].GetString(), "not_ready");
  EXPECT_NE(std::string(doc["message"].GetString()).find("key store"), std::string::npos) << down.body;
  EXPECT_EQ(server().call("GET", "/health/live").status, 200);

  const HttpResponse up = server().call("GET", "/health/ready");
  EXPECT_EQ(up.status, 200) << up.body;
}

}  // namespace
}  // namespace ovx::e2e
