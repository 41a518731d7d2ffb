// The HTTP layer's refusals of unusable JSON bodies: plain-text answers that come after the
// guard (so they are counted), the 2 MiB limit exactly at its edge, and Expect: 100-continue.
#include <gtest/gtest.h>

#include <thread>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

// The tests below build bodies of exactly this size (accepted) and of one byte more (refused with
// 413), so a changed server limit has to be changed here too.
constexpr std::size_t kBodyLimit = 2'097'152;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Goes with status 400: the text is not valid JSON. kTypePrefix goes with 422: valid JSON of the
// wrong shape. Both are compared as prefixes because a position or member name follows.
constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kTypePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";

// An encryption request of exactly `size` bytes: Base64 of zero bytes, padded with spaces
// after the object (JSON allows trailing whitespace).
std::string encrypt_body_of_size(std::size_t size) {
  const std::string head = R"({"data":")", tail = R"("})";
  // `size` must be at least 11, the 9 bytes of head plus the 2 of tail, or this unsigned
  // subtraction wraps round.
  const std::size_t room = size - head.size() - tail.size();
  // Rounding down to whole groups of four keeps the Base64 valid without '='. For 2,097,152 bytes,
  // room is 2,097,141, so 2,097,140 'A's are written.
  std::string body = head + std::string(room / 4 * 4, 'A') + tail;
  // Fills the 0 to 3 bytes lost by the rounding; at the limit size that is one space.
  body.append(size - body.size(), ' ');
  return body;
}

// Adds a hand-written request head to the keyed server fixture, so a test can declare a length and
// decide for itself when, or whether, the body follows.
class E2eBodyRulesTest : public KeyedServerTest {
 protected:
  // The head of a POST /encrypt declaring `length` body bytes.
  std::string head_for(std::size_t length, bool expect_continue, bool with_key = true) const {
    std::string head = "POST /encrypt HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                       "content-length: " + std::to_string(length) + "\r\n";
    if (with_key) head += "x-api-key: " + key_.key + "\r\n";
    if (expect_continue) head += "expect: 100-continue\r\n";
    // The blank line ends the head. No body is added, so the server sees a complete head with its
    // body still outstanding.
    return head + "\r\n";
  }
};

// Sends every case with a valid key through the same running server, then reads the usage counter
// straight from the store to see that the refused request was counted.
TEST_F(E2eBodyRulesTest, UnusableBodiesGetPlainTextAnswersAfterCounting) {
  // A content type of nullopt sends no such header at all. An empty `mentions` matches every
  // answer, since find("") returns 0 and not npos.
  const struct {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string prefix;     // the answer starts with this
    std::string mentions;   // and contains this
  } cases[] = {
      {std::nullopt, R"({"data":"aGk="})", 415, "Expected request with `Content-Type: application/json`", ""},
      {"text/plain", R"({"data":"aGk="})", 415, "Expected request with `Content-Type: application/json`", ""},
      {"application/jsonx", R"({"data":"aGk="})", 415, "Expected request with `Content-Type: application/json`", ""},
      {"application/json", "{", 400, std::string(kParsePrefix), "line 1 column"},
      {"application/json", "", 400, std::string(kParsePrefix), "line 1 column"},
      {"application/json", R"({"data":"aGk="} x)", 400, std::string(kParsePrefix), "line 1 column"},
      {"application/json", "5", 422, std::string(kTypePrefix), "line 1 column"},
      {"application/json", "{}", 422, std::string(kTypePrefix), "data"},
      {"application/json", R"({"layer":"qubit"})", 422, std::string(kTypePrefix), "data"},
      {"application/json", R"({"data":5})", 422, std::string(kTypePrefix) + "data: ", "line 1 column"},
      {"application/json", R"({"data":null})", 422, std::string(kTypePrefix) + "data: ", "line 1 column"},
      {"application/json", R"({"data":"aGk=","layer":7})", 422, std::string(kTypePrefix) + "layer: ", ""},
  };
  // Assumes the key has not been used before this loop: the first case must leave the counter at
  // 1, the twelfth at 12.
  std::int64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    Headers headers = {{"x-api-key", key_.key}};
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    const HttpResponse r = server().call("POST", "/encrypt", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), kPlainText);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    EXPECT_NE(r.body.find(c.mentions), std::string::npos) << r.body;
    // The counter is compared after each request, not once at the end, so the trace names the case
    // that was not counted or was counted twice.
    EXPECT_EQ(server().store().usage_today(key_.id), ++counted);
  }
}

// JSON details the body reader must get right: escapes, null for an optional member,
// duplicate members, invalid UTF-8.
TEST_F(E2eBodyRulesTest, JsonTextIsReadByTheJsonRules) {
  const struct {
    std::string body;
    int status;
    std::string starts_with;
  } cases[] = {
      {R"({"data":"aGk\u003d","layer":"q\u0075bit"})", 200, R"({"ciphertext":")"},
      {R"({"data":"aGk=","layer":null})", 200, R"({"ciphertext":")"},
      {R"( {"layer":"binary","ignored":{"a":[1,2,{"b":null}]},"data":"aGk="} )", 200, R"({"ciphertext":")"},
      {R"({"data":"aGk=","data":"aGk="})", 422, std::string(kTypePrefix)},
      {"{\"data\":\"\xff\"}", 400, std::string(kParsePrefix)},
      {R"(["aGk="])", 422, std::string(kTypePrefix)},
      {R"("aGk=")", 422, std::string(kTypePrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = server().with_key(key_.key, "POST", "/encrypt", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts_with)) << r.body;
  }
  const HttpResponse qubit = server().with_key(key_.key, "POST", "/encrypt", cases[0].body);
  EXPECT_NE(qubit.body.find(R"("layer":"qubit")"), std::string::npos) << qubit.body;
  // A null layer must act like a missing one and fall back to binary.
  const HttpResponse null_layer = server().with_key(key_.key, "POST", "/encrypt", cases[1].body);
  EXPECT_NE(null_layer.body.find(R"("layer":"binary")"), std::string::npos) << null_layer.body;
}

// The body {"data":"aGk="} arrives as chunks of 5, 9 and 1 bytes, cut in the middle of the member
// name, so it parses only if the chunks are joined first.
TEST_F(E2eBodyRulesTest, ChunkedBodyWithinTheLimitIsRead) {
  const std::string request = "POST /encrypt HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                              "transfer-encoding: chunked\r\nx-api-key: " + key_.key +
                              "\r\n\r\n5\r\n{\"dat\r\n9\r\na\":\"aGk=\"\r\n1\r\n}\r\n0\r\n\r\n";
  HttpConnection c(server().port());
  // The second request is sent right behind the first. It is answered properly only if the server
  // consumed the chunked body up to and including its final zero chunk.
  ASSERT_TRUE(c.send(request + raw_request("GET", "/status")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// The accepting counterpart of the 415 cases above: a parameter, a +json suffix and other letter
// case pass, while "application/jsonx" does not.
TEST_F(E2eBodyRulesTest, JsonContentTypesWithSuffixOrParametersAreAccepted) {
  for (const char* type : {"application/json", "application/json; charset=utf-8", "application/vnd.x+json",
                           "Application/JSON"}) {
    SCOPED_TRACE(type);
    const HttpResponse r = server().call("POST", "/encrypt", {{"x-api-key", key_.key}, {"content-type", type}},
                                         R"({"data":"aGk="})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(E2eBodyRulesTest, BodyOfExactlyTheLimitIsReadAndOneMoreByteIsRefused) {
  const std::string body = encrypt_body_of_size(kBodyLimit);
  // Without the exact size the test would miss the edge it is about, so it stops here.
  ASSERT_EQ(body.size(), kBodyLimit);
  HttpConnection c(server().port(), "127.0.0.1", 20s);
  ASSERT_TRUE(c.send(head_for(body.size(), false) + body));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  // The answer to a body of this size is itself very long; a failure prints its first 200
  // characters.
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);

  // The declared length alone decides: the answer comes before any body byte is sent.
  HttpConnection over(server().port());
  ASSERT_TRUE(over.send(head_for(kBodyLimit + 1, false)));
  auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->header("content-type"), kPlainText);
  EXPECT_EQ(refused->body, kTooLarge);

  // The content type is checked before the length.
  HttpConnection untyped(server().port());
  // Breaks two rules at once: no content type, and 3,000,000 declared bytes, above the limit. The
  // 415 shows which check comes first.
  ASSERT_TRUE(untyped.send("POST /encrypt HTTP/1.1\r\nhost: x\r\nx-api-key: " + key_.key +
                           "\r\ncontent-length: 3000000\r\n\r\n"));
  auto unsupported = untyped.read_response();
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->status, 415);
}

// A chunked body has no declared length: the limit applies to the bytes as they arrive.
TEST_F(E2eBodyRulesTest, ChunkedBodyOverTheLimitIsRefused) {
  // The extra byte is a space after a complete object, which JSON allows, so the length is the one
  // reason to refuse this body.
  const std::string body = encrypt_body_of_size(kBodyLimit) + " ";
  std::string request = "POST /encrypt HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                        "transfer-encoding: chunked\r\nx-api-key: " + key_.key + "\r\n\r\n";
  char size_line[32];
  // Chunk sizes are written in hexadecimal without a prefix: 2,097,153 bytes become "200001".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  request += size_line + body + "\r\n0\r\n\r\n";
  HttpConnection c(server().port(), "127.0.0.1", 20s);
  // Writing runs on its own thread because the server may answer before it has taken the whole
  // body; the main thread must already be reading then. The result of send is ignored, as the
  // refusal may cut the writing short.
  std::thread writer([&] { c.send(request); });
  auto r = c.read_response();
  // Must come before the ASSERT: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process. The thread also uses `c` and `request` by reference.
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, kTooLarge);
}

TEST_F(E2eBodyRulesTest, ExpectContinueIsAnsweredOnlyWhenTheBodyWillBeRead) {
  // Within the limit: "100 Continue", then the answer for the body.
  const std::string body = encrypt_body_of_size(kBodyLimit);
  HttpConnection c(server().port(), "127.0.0.1", 20s);
  // Just the head goes out. The body is held back until the interim answer has been read, as a
  // client using Expect does.
  ASSERT_TRUE(c.send(head_for(body.size(), true)));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(body));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);

  // Over the limit: 413 straight away, no "100 Continue".
  HttpConnection over(server().port());
  ASSERT_TRUE(over.send(head_for(kBodyLimit + 1, true)));
  auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, kTooLarge);

  // Refused by the guard: 401 straight away, no "100 Continue".
  HttpConnection anonymous(server().port());
  // Ten bytes are well within the limit, so the missing key is the one reason for refusal.
  ASSERT_TRUE(anonymous.send(head_for(10, true, /*with_key=*/false)));
  auto unauthorized = anonymous.read_response();
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_EQ(unauthorized->body, kMissingKeyBody);
}

}  // namespace
}  // namespace ovx::e2e
