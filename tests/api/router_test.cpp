// Dispatch through the route table: preflight first, then the group's guard, then 404, 405 or
// the handler; CORS headers on every answer.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../common/await_helpers.h"
#include "http/router.h"
#include "scratch_state.h"

namespace ovx::api::http {
namespace {

namespace beast_http = boost::beast::http;
using beast_http::verb;

// Each handler answers with its own name, so the answer shows which one ran.
template <const char* Name>
boost::asio::awaitable<Response> named_handler(RequestContext&) {
  co_return plain_text(200, Name);
}
// Answers with the route's {id}.
boost::asio::awaitable<Response> id_handler(RequestContext& ctx) {
  co_return plain_text(200, "id=" + std::string(ctx.params.get("id").value_or("?")));
}
constexpr char kStatus[] = "status";
constexpr char kEncrypt[] = "encrypt";
constexpr char kAudit[] = "audit";
constexpr char kCreate[] = "create";
constexpr char kList[] = "list";

std::optional<std::string> header_value(const Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

// A guard that lets through requests carrying `header: value` and counts every call.
Guard counting_guard(int& calls, std::string header, std::string value, unsigned refusal) {
  return [&calls, header, value, refusal](RequestContext& ctx)
             -> boost::asio::awaitable<std::optional<Response>> {
    ++calls;
    if (header_value(ctx.request, header) == value) co_return std::nullopt;
    co_return json_error(refusal, "refused", "guard");
  };
}

std::vector<std::string> values_of(const Response& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    if (n == name) out.emplace_back(v);
  }
  return out;
}

// The comma-separated tokens of every occurrence of a header.
std::multiset<std::string> tokens_of(const Response& r, std::string_view name) {
  std::multiset<std::string> out;
  for (const std::string& value : values_of(r, name)) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(start, end - start);
      token.erase(0, token.find_first_not_of(' '));
      token.erase(token.find_last_not_of(' ') + 1);
      out.insert(token);
      start = end + 1;
    }
  }
  return out;
}

const std::multiset<std::string> kVary = {"origin", "access-control-request-method",
                                          "access-control-request-headers"};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.route(Group::Public, "/status", verb::get, named_handler<kStatus>)
        .route(Group::Protected, "/encrypt", verb::post, named_handler<kEncrypt>)
        .route(Group::Protected, "/audit", verb::get, named_handler<kAudit>)
        .route(Group::Admin, "/admin/keys", verb::post, named_handler<kCreate>)
        .route(Group::Admin, "/admin/keys", verb::get, named_handler<kList>)
        .route(Group::Admin, "/admin/keys/{id}", verb::delete_, id_handler)
        .route(Group::Admin, "/admin/keys/{id}/usage", verb::get, id_handler)
        .guard(Group::Protected, counting_guard(api_key_calls_, "x-api-key", "ovx_ok", 401))
        .guard(Group::Admin, counting_guard(master_key_calls_, "x-master-key", "m", 403));
  }

  Response answer(verb method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    Request request{method, path, 11};
    for (const auto& [name, value] : headers) request.insert(name, value);
    testing::UnreadBody reader;
    ApiRequestContext ctx = state_.context(request, path, reader);
    return testing::run_await(router_.handle(ctx));
  }

  testing::ScratchState state_;
  Router router_;
  int api_key_calls_ = 0;
  int master_key_calls_ = 0;
};

struct RouteCase {
  verb method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status;
  std::string body;
  int api_key_calls;
  int master_key_calls;
  std::multiset<std::string> allow;  // expected for 405
};

TEST_F(RouterTest, GuardsThenAnswersWithHandlerNotFoundOrMethodNotAllowed) {
  const std::pair<std::string, std::string> key{"x-api-key", "ovx_ok"};
  const std::pair<std::string, std::string> master{"x-master-key", "m"};
  const std::string refused = R"({"error":"refused","message":"guard"})";
  const RouteCase cases[] = {
      {verb::get, "/status", {}, 200, "status", 0, 0, {}},
      {verb::head, "/status", {}, 200, "status", 0, 0, {}},
      {verb::post, "/status", {}, 405, "", 0, 0, {"GET", "HEAD"}},
      {verb::post, "/encrypt", {key}, 200, "encrypt", 1, 0, {}},
      {verb::post, "/encrypt", {}, 401, refused, 1, 0, {}},
      {verb::get, "/encrypt", {}, 401, refused, 1, 0, {}},
      {verb::get, "/encrypt", {key}, 405, "", 1, 0, {"POST"}},
      {verb::head, "/encrypt", {key}, 405, "", 1, 0, {"POST"}},
      {verb::head, "/audit", {key}, 200, "audit", 1, 0, {}},
      {verb::get, "/nonexistent", {}, 401, refused, 1, 0, {}},
      {verb::get, "/nonexistent", {key}, 404, "", 1, 0, {}},
      {verb::get, "/status/", {key}, 404, "", 1, 0, {}},
      {verb::get, "/STATUS", {}, 401, refused, 1, 0, {}},
      {verb::get, "/admin", {key}, 404, "", 1, 0, {}},
      {verb::get, "/admin/", {master}, 401, refused, 1, 0, {}},
      {verb::get, "/admin/keys", {key}, 403, refused, 0, 1, {}},
      {verb::get, "/admin/keys", {master}, 200, "list", 0, 1, {}},
      {verb::head, "/admin/keys", {master}, 200, "list", 0, 1, {}},
      {verb::post, "/admin/keys", {master}, 200, "create", 0, 1, {}},
      {verb::delete_, "/admin/keys", {}, 403, refused, 0, 1, {}},
      {verb::delete_, "/admin/keys", {master}, 405, "", 0, 1, {"POST", "GET", "HEAD"}},
      {verb::delete_, "/admin/keys/7", {master}, 200, "id=7", 0, 1, {}},
      {verb::delete_, "/admin/keys/7", {key}, 403, refused, 0, 1, {}},
      {verb::get, "/admin/keys/x1/usage", {master}, 200, "id=x1", 0, 1, {}},
      {verb::get, "/admin/keys/7", {master}, 405, "", 0, 1, {"DELETE"}},
      {verb::delete_, "/admin/keys/", {master}, 401, refused, 1, 0, {}},
      {verb::get, "/admin/keys//usage", {key}, 404, "", 1, 0, {}},
      {verb::get, "/admin/keys/7/usage/", {key}, 404, "", 1, 0, {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + c.path);
    api_key_calls_ = master_key_calls_ = 0;
    Response r = answer(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(api_key_calls_, c.api_key_calls);
    EXPECT_EQ(master_key_calls_, c.master_key_calls);
    EXPECT_EQ(tokens_of(r, "allow"), c.allow);
    EXPECT_EQ(values_of(r, "access-control-allow-origin"), std::vector<std::string>{"*"});
    EXPECT_EQ(tokens_of(r, "vary"), kVary);
  }
}

TEST_F(RouterTest, OptionsIsAnsweredBeforeAnyGuardOnEveryPath) {
  for (const std::string path : {"/encrypt", "/admin/keys", "/nonexistent", "/status"}) {
    SCOPED_TRACE(path);
    api_key_calls_ = master_key_calls_ = 0;
    Response r = answer(verb::options, path,
                        {{"origin", "https://example.test"},
                         {"access-control-request-method", "POST"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(api_key_calls_ + master_key_calls_, 0);
    for (const char* name : {"access-control-allow-origin", "access-control-allow-methods",
                             "access-control-allow-headers"}) {
      EXPECT_EQ(values_of(r, name), std::vector<std::string>{"*"}) << name;
    }
    EXPECT_EQ(tokens_of(r, "vary"), kVary);
    for (const char* name : {"access-control-allow-credentials", "access-control-max-age",
                             "access-control-expose-headers"}) {
      EXPECT_TRUE(values_of(r, name).empty()) << name;
    }
  }
}

// The per-request headers: x-request-id on every answer but the preflight, the rate-limit
// headers wherever the guard counted the request against a limit (refusal included).
TEST_F(RouterTest, RequestIdAndQuotaHeadersFollowTheContext) {
  Router router;
  router.route(Group::Public, "/status", verb::get, named_handler<kStatus>)
      .route(Group::Protected, "/audit", verb::get, named_handler<kAudit>)
      .guard(Group::Protected, [](RequestContext& ctx) -> boost::asio::awaitable<std::optional<Response>> {
        const auto limit = header_value(ctx.request, "limit");
        if (!limit) co_return json_error(401, "refused", "guard");
        ctx.quota = QuotaUse{static_cast<std::uint32_t>(std::stoul(*limit)), 150};
        if (ctx.quota->limit != 0 && ctx.quota->used > ctx.quota->limit) co_return json_error(429, "x", "y");
        co_return std::nullopt;
      });
  const struct {
    verb method;
    std::string path;
    std::optional<std::string> limit;
    unsigned status;
    bool quota_headers;
  } cases[] = {
      {verb::get, "/status", "100", 200, false}, {verb::get, "/audit", std::nullopt, 401, false},
      {verb::get, "/audit", "0", 200, false},    {verb::get, "/audit", "1000", 200, true},
      {verb::get, "/nope", "1000", 404, true},   {verb::post, "/audit", "1000", 405, true},
      {verb::get, "/audit", "100", 429, true},   {verb::options, "/audit", "1000", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + c.path);
    Request request{c.method, c.path, 11};
    if (c.limit) request.insert("limit", *c.limit);
    testing::UnreadBody reader;
    ApiRequestContext ctx = state_.context(request, c.path, reader);
    ctx.request_id = "rid-1";
    Response r = testing::run_await(router.handle(ctx));
    EXPECT_EQ(r.status, c.status);
    const bool preflight = c.method == verb::options;
    EXPECT_EQ(values_of(r, "x-request-id"), preflight ? std::vector<std::string>{} : std::vector<std::string>{"rid-1"});
    EXPECT_EQ(r.owned_headers.empty(), !c.quota_headers);
    EXPECT_EQ(values_of(r, "access-control-expose-headers").size(), c.quota_headers ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ovx::api::http
