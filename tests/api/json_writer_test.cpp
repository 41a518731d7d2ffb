// Compact JSON output: escaping and the commas between values at every nesting level.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http/json_writer.h"
#include "http/response.h"

namespace ovx::api::http {
namespace {

TEST(JsonWriter, EscapesWhatJsonRequiresAndLeavesUtf8Alone) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x9a\xa0\xef\xb8\x8f caf\xc3\xa9 \xf0\x9f\x98\x80",
       "\"\xe2\x9a\xa0\xef\xb8\x8f caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& [input, expected] : cases) {
    JsonWriter value;
    value.string(input);
    EXPECT_EQ(value.str(), expected);

    JsonWriter key;
    key.begin_object().key(input).null().end_object();
    EXPECT_EQ(key.str(), "{" + expected + ":null}");
  }
}

TEST(JsonWriter, SeparatesValuesAtEveryNestingLevel) {
  JsonWriter w;
  w.begin_object()
      .key("a")
      .begin_array()
      .number(1)
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .string("x")
      .begin_object()
      .member("k", true)
      .member("m", false)
      .end_object()
      .end_array()
      .key("b")
      .null()
      .key("c")
      .begin_object()
      .key("d")
      .begin_object()
      .member("e", std::int64_t{-1})
      .end_object()
      .member("f", std::numeric_limits<std::uint64_t>::max())
      .end_object()
      .member("g", "last")
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"a":[1,{},[],"x",{"k":true,"m":false}],"b":null,"c":{"d":{"e":-1},)"
            R"("f":18446744073709551615},"g":"last"})");
}

TEST(JsonWriter, ArraysOfObjectsRawStringsAndRawJson) {
  JsonWriter w;
  w.begin_array();
  w.begin_object().member("id", std::numeric_limits<std::int64_t>::min()).end_object();
  w.begin_object().end_object();
  std::string hex = "00ff";
  hex.copy(w.raw_string(hex.size()), hex.size());
  w.begin_object().key("r");
  hex.copy(w.raw_string(hex.size()), hex.size());
  w.member("s", 7u).end_object();
  // The same value in pieces, one of them empty.
  w.open_raw_string();
  for (const std::string_view piece : {"00", "", "f", "f"}) piece.copy(w.raw_piece(piece.size()), piece.size());
  w.close_raw_string();
  // Ready-made JSON: an element between others, a member's value, each with its commas.
  for (const std::string_view json : {R"({"k":1})", "[]"}) json.copy(w.raw_json(json.size()), json.size());
  w.begin_object().key("j");
  std::string_view("[2]").copy(w.raw_json(3), 3);
  w.member("t", 8).end_object();
  w.end_array();
  EXPECT_EQ(w.str(), R"([{"id":-9223372036854775808},{},"00ff",{"r":"00ff","s":7},"00ff",)"
                     R"({"k":1},[],{"j":[2],"t":8}])");
}

TEST(JsonError, WritesErrorThenMessageAsJson) {
  Response r = json_error(401, "missing_api_key", "Set \"x-api-key\"");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"error":"missing_api_key","message":"Set \"x-api-key\""})");
}

}  // namespace
}  // namespace ovx::api::http
