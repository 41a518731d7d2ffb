// Request ids over HTTP: a usable x-request-id is echoed, any other is replaced by a generated
// one, every answer carries one, and the log lines of a failing request name it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

const std::regex kGenerated("[0-9a-f]{32}");

class E2eRequestIdTest : public SharedServerTest {};

TEST_F(E2eRequestIdTest, UsableIdsAreEchoedOthersReplaced) {
  const std::string longest(128, 'a');
  const struct {
    const char* name;
    Headers headers;
    std::optional<std::string> echoed;  // nothing: a generated id is expected
  } cases[] = {
      {"simple", {{"x-request-id", "abc-123"}}, "abc-123"},
      {"all visible ASCII", {{"x-request-id", "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~"}},
       "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~"},
      {"128 characters", {{"X-Request-ID", longest}}, longest},
      {"first of two", {{"x-request-id", "one"}, {"x-request-id", "two"}}, "one"},
      {"absent", {}, std::nullopt},
      {"empty", {{"x-request-id", ""}}, std::nullopt},
      {"129 characters", {{"x-request-id", longest + "a"}}, std::nullopt},
      {"inner space", {{"x-request-id", "a b"}}, std::nullopt},
      {"tab", {{"x-request-id", "a\tb"}}, std::nullopt},
      {"non-ASCII", {{"x-request-id", "caf\xC3\xA9"}}, std::nullopt},
  };
  std::set<std::string> generated;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = server().call("GET", "/status", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("x-request-id"), 1u);
    const std::string id = r.header("x-request-id").value_or("");
    if (c.echoed) {
      EXPECT_EQ(id, *c.echoed);
    } else {
      EXPECT_TRUE(std::regex_match(id, kGenerated)) << id;
      EXPECT_TRUE(generated.insert(id).second) << "generated twice: " << id;
    }
  }
}

TEST_F(E2eRequestIdTest, EveryAnswerButThePreflightCarriesOne) {
  const struct {
    const char* method;
    const char* target;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/status", {}, 200},
      {"POST", "/status", {}, 405},
      {"GET", "/nonexistent", {}, 401},
      {"GET", "/admin/keys", {}, 403},
      {"POST", "/encrypt", {{"x-api-key", "ovx_x"}, {"content-type", "application/json"}}, 401},
      {"DELETE", "/admin/keys/0", {{"x-master-key", std::string(kMasterKey)}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Headers headers = c.headers;
    headers.emplace_back("x-request-id", "every-answer");
    const HttpResponse r = server().call(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("x-request-id"), "every-answer");
  }
  // The preflight answer keeps exactly its CORS headers.
  const HttpResponse preflight = server().call("OPTIONS", "/usage", {{"x-request-id", "every-answer"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_FALSE(preflight.header("x-request-id"));
}

TEST(E2eRequestIdLogTest, LogLinesOfAFailingRequestNameIt) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto issued = server->issue_key();
  ASSERT_TRUE(issued);
  server->store().drop_usage_table();

  const HttpResponse failed = server->call("GET", "/audit", {{"x-api-key", issued->key}, {"x-request-id", "find-me-42"}});
  expect_error(failed, 500, "internal_error", "Rate limit check failed");
  EXPECT_EQ(failed.header("x-request-id"), "find-me-42");

  const HttpResponse generated = server->with_key(issued->key, "GET", "/audit");
  EXPECT_EQ(generated.status, 500);
  const std::string generated_id = generated.header("x-request-id").value_or("");
  EXPECT_TRUE(std::regex_match(generated_id, kGenerated)) << generated_id;

  ASSERT_TRUE(server->process().wait_for_stdout("request_id=" + generated_id));
  const std::string out = server->process().stdout_text();
  for (const std::string& id : {std::string("find-me-42"), generated_id}) {
    SCOPED_TRACE(id);
    int guard_lines = 0, trace_lines = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      const std::string_view line(out.data() + at, (end == std::string::npos ? out.size() : end) - at);
      at = end == std::string::npos ? out.size() : end + 1;
      if (!line.ends_with("request_id=" + id)) continue;
      if (line.find("ERROR ovx_api::auth: DB error checking usage: ") != std::string_view::npos) ++guard_lines;
      if (line.find("ERROR ovx_api::trace: response failed") != std::string_view::npos) ++trace_lines;
    }
    EXPECT_EQ(guard_lines, 1) << out;
    EXPECT_EQ(trace_lines, 1) << out;
  }
}

}  // namespace
}  // namespace ovx::e2e
