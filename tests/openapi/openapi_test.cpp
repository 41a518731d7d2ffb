// The OpenAPI description against the server: the same routes as the router table, each
// behind the scheme of its group, and a document that a real OpenAPI validator accepts.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "openapi/openapi_document.h"
#include "routes.h"

namespace ovx::api {
namespace {

using Entry = std::pair<std::string, std::string>;  // path, lower-case method

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string_view text = openapi_document();
    doc_.Parse(text.data(), text.size());
    ASSERT_FALSE(doc_.HasParseError()) << "the compiled-in document is not JSON";
    ASSERT_TRUE(doc_.IsObject() && doc_.HasMember("paths") && doc_["paths"].IsObject());
  }

  rapidjson::Document doc_;
};

TEST_F(OpenApiTest, DocumentsExactlyTheRoutesOfTheRouterBehindTheirGroupsScheme) {
  static const std::set<std::string> kOperations = {"get", "put", "post", "delete", "options",
                                                    "head", "patch", "trace"};
  std::map<Entry, std::string> documented;  // -> security scheme names, joined
  for (const auto& path : doc_["paths"].GetObject()) {
    for (const auto& op : path.value.GetObject()) {
      const std::string method(op.name.GetString());
      if (!kOperations.contains(method)) continue;
      std::string schemes;
      if (op.value.HasMember("security")) {
        for (const auto& requirement : op.value["security"].GetArray()) {
          for (const auto& scheme : requirement.GetObject()) schemes += std::string(scheme.name.GetString()) + " ";
        }
      } else {
        schemes = "(missing)";
      }
      documented[{path.name.GetString(), method}] = schemes;
    }
  }

  std::set<Entry> routed;
  const http::Router router = build_router();
  for (const http::Router::Entry& e : router.entries()) {
    const auto method = boost::beast::http::to_string(e.method);
    const Entry entry{std::string(e.path), lower(std::string_view(method.data(), method.size()))};
    routed.insert(entry);
    SCOPED_TRACE(entry.second + " " + entry.first);
    auto found = documented.find(entry);
    if (found == documented.end()) {
      ADD_FAILURE() << "routed but not documented";
      continue;
    }
    switch (e.group) {
      case http::Group::Public: EXPECT_EQ(found->second, ""); break;
      case http::Group::Protected: EXPECT_EQ(found->second, "ApiKey Bearer "); break;
      case http::Group::Admin: EXPECT_EQ(found->second, "MasterKey "); break;
    }
  }
  for (const auto& [entry, schemes] : documented) {
    EXPECT_TRUE(routed.contains(entry)) << "documented but not routed: " << entry.second << " " << entry.first;
  }
}

// The linter is installed from tools/openapi/package-lock.json by scripts/setup.sh.
TEST_F(OpenApiTest, DocumentPassesTheOpenApiLinter) {
  const std::filesystem::path tools = std::filesystem::path(OVX_SOURCE_DIR) / "tools/openapi";
  const std::filesystem::path linter = tools / "node_modules/.bin/redocly";
  const char* required = std::getenv("OVX_REQUIRE_OPENAPI_LINT");
  if (!std::filesystem::exists(linter) || std::system("command -v node >/dev/null 2>&1") != 0) {
    if (required != nullptr && std::string_view(required) == "1") {
      FAIL() << "OVX_REQUIRE_OPENAPI_LINT=1 but " << linter << " or node is missing (run scripts/setup.sh)";
    }
    GTEST_SKIP() << "the OpenAPI linter is not installed (" << linter
                 << "); scripts/setup.sh installs it with npm";
  }
  const std::filesystem::path document =
      std::filesystem::path(OVX_SOURCE_DIR) / "apps/ovx-api/openapi/openapi.json";
  const std::string command = "cd '" + tools.string() +
                              "' && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_COLOR=1 "
                              "timeout 120 node_modules/.bin/redocly lint '" +
                              document.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Your API description is valid"), std::string::npos) << output;
  EXPECT_EQ(output.find("You have"), std::string::npos) << "warnings or errors: " << output;
}

}  // namespace
}  // namespace ovx::api
