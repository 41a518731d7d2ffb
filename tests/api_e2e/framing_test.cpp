// Framing per RFC 9112: a request whose body length cannot be trusted is refused and its
// connection closed, so its body is never answered as a second request; refusals of a body
// reach the client even when it is still sending.
#include <gtest/gtest.h>

#include "api_server.h"

namespace ovx::e2e {
namespace {

class E2eFramingTest : public SharedServerTest {};

// The smuggling shape: a body that looks like a request, behind framing the server must not
// guess at. Only the first answer may come, then the end of the connection.
TEST_F(E2eFramingTest, UntrustworthyTransferEncodingIsRefusedAndCloses) {
  const std::string smuggled = "GET /docs HTTP/1.1\r\nhost: x\r\n\r\n";
  const struct {
    const char* coding;
    int status;
  } cases[] = {
      {"chunked, identity", 400}, {"identity", 400}, {"gzip", 400}, {"xchunked", 400},
      {"chunked, chunked", 400},  {"gzip, chunked", 501},
      // Several lines form one list, in the order they came.
      {"gzip\r\ntransfer-encoding: chunked", 501}, {"chunked\r\nTransfer-Encoding: gzip", 400},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.coding);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send("POST /status HTTP/1.1\r\nhost: x\r\ntransfer-encoding: " + std::string(t.coding) +
                       "\r\n\r\n" + smuggled));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.peer_closed()) << "a second answer came: " << c.unread();
  }
}

TEST_F(E2eFramingTest, HeadRulesOfHttp11) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    bool closes;
  } cases[] = {
      {"HTTP/1.1 without host", "GET /status HTTP/1.1\r\n\r\n", 400, true},
      {"two hosts", "GET /status HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n", 400, true},
      {"two hosts, names in other cases", "GET /status HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", 400, true},
      {"HTTP/1.0 without host", "GET /status HTTP/1.0\r\n\r\n", 200, true},
      {"transfer-encoding in HTTP/1.0", "POST /status HTTP/1.0\r\nconnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 405, true},
      {"empty lines before the request line", "\r\n\r\n\nGET /status HTTP/1.1\r\nhost: x\r\n\r\n", 200, false},
      {"head over the limit", "GET /status HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n", 431, true},
      {"chunked body", "POST /status HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 405, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(t.bytes));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.status);
    if (t.closes) {
      EXPECT_TRUE(c.peer_closed());
    } else {
      ASSERT_TRUE(c.send(raw_request("GET", "/status")));
      auto next = c.read_response();
      ASSERT_TRUE(next) << "the connection did not stay open";
      EXPECT_EQ(next->status, 200);
    }
  }
}

// A body over the limit, sent whole without waiting for "100 Continue": the 413 must arrive,
// not a reset caused by closing on the unread rest of the body.
TEST_F(E2eFramingTest, TooLargeBodiesAreAnsweredNotReset) {
  auto issued = server().issue_key("enterprise");
  ASSERT_TRUE(issued);
  const std::string request = raw_request("POST", "/encrypt",
                                          {{"x-api-key", issued->key}, {"content-type", "application/json"}},
                                          std::string(3 * 1024 * 1024, 'a'));
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(request)) << "the server reset the connection";
    auto r = c.read_response();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.peer_closed());
  }
}

}  // namespace
}  // namespace ovx::e2e
