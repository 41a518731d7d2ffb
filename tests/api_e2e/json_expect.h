// Checks on JSON answers shared by the suites.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"

namespace ovx::e2e {

inline rapidjson::Document parse_json(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  EXPECT_FALSE(doc.HasParseError()) << "not JSON: " << text;
  return doc;
}

// Member names of an object in their written order.
inline std::vector<std::string> member_names(const rapidjson::Value& object) {
  std::vector<std::string> names;
  if (!object.IsObject()) return names;
  for (const auto& m : object.GetObject()) names.emplace_back(m.name.GetString(), m.name.GetStringLength());
  return names;
}

// The headers every JSON answer carries: the JSON content type and the CORS origin.
inline void expect_json_headers(const HttpResponse& r) {
  EXPECT_EQ(r.header("content-type"), "application/json") << r.body;
  EXPECT_EQ(r.header("access-control-allow-origin"), "*") << r.body;
}

// An ErrorResponse-shaped answer with exactly these members.
inline void expect_error(const HttpResponse& r, int status, std::string_view error, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body;
  expect_json_headers(r);
  EXPECT_EQ(r.body, R"({"error":")" + std::string(error) + R"(","message":")" + std::string(message) + R"("})");
}

// RFC 3339 in UTC with +00:00 and 0, 3, 6 or 9 fraction digits, the fewest that show the value.
inline void expect_rfc3339_utc(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  const auto dot = text.find('.');
  if (dot != std::string::npos) {
    const std::string fraction = text.substr(dot + 1, text.find('+') - dot - 1);
    EXPECT_FALSE(fraction.ends_with("000")) << "more fraction digits than needed: " << text;
  }
}

inline const std::string kForbiddenBody =
    R"({"error":"forbidden","message":"Master key required for admin operations"})";
inline const std::string kMissingKeyBody =
    R"({"error":"missing_api_key","message":"API key required. Set x-api-key header or Authorization: Bearer <key>"})";

}  // namespace ovx::e2e
