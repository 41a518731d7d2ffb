// /docs is written by hand; every endpoint it lists must be one the route table serves.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "../common/await_helpers.h"
#include "handlers/handlers.h"
#include "routes.h"
#include "scratch_state.h"

namespace ovx::api {
namespace {

TEST(DocsRoutes, EveryListedEndpointIsInTheRouteTable) {
  testing::ScratchState state;
  http::Request request{boost::beast::http::verb::get, "/docs", 11};
  testing::UnreadBody reader;
  ApiRequestContext ctx = state.context(request, "/docs", reader);
  const http::Response answer = testing::run_await(docs(ctx));
  rapidjson::Document doc;
  doc.Parse(answer.body.c_str());
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("endpoints"));

  const http::Router router = build_router();
  const auto served = router.entries();
  int listed = 0;
  for (const auto& endpoint : doc["endpoints"].GetObject()) {
    const std::string_view text(endpoint.name.GetString(), endpoint.name.GetStringLength());
    const auto space = text.find(' ');
    ASSERT_NE(space, std::string_view::npos) << text;
    const std::string_view method = text.substr(0, space);
    const std::string_view path = text.substr(text.find_first_not_of(' ', space));
    bool found = false;
    for (const auto& entry : served) {
      if (entry.path == path && boost::beast::http::to_string(entry.method) == method) found = true;
    }
    EXPECT_TRUE(found) << "/docs lists " << text << ", which no route serves";
    ++listed;
  }
  EXPECT_GT(listed, 0);
}

}  // namespace
}  // namespace ovx::api
