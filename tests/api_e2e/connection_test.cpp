// Connection handling: persistent connections, closing rules, pipelining, and clients that
// misbehave (garbage, disconnecting mid-body, holding idle connections) without hurting others.
#include <gtest/gtest.h>

#include <vector>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

class E2eConnectionTest : public SharedServerTest {
 protected:
  // A fresh connection still gets /status: the server survived what the test did.
  void expect_server_still_answers() {
    const HttpResponse r = server().call("GET", "/status");
    EXPECT_EQ(r.status, 200);
  }
};

TEST_F(E2eConnectionTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpConnection c(server().port());
  for (const char* path : {"/status", "/docs", "/status"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(raw_request("GET", path)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->count("connection"), 0u) << "HTTP/1.1 keeps the connection by default";
  }
}

TEST_F(E2eConnectionTest, ClosingRequestsAreAnsweredThenClosed) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"connection close", raw_request("GET", "/status", {{"connection", "close"}})},
      {"HTTP/1.0", "GET /status HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(server().port());
    ASSERT_TRUE(connection.send(c.request));
    auto r = connection.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    EXPECT_TRUE(connection.peer_closed());
  }
}

TEST_F(E2eConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  HttpConnection c(server().port());
  ASSERT_TRUE(c.send(raw_request("GET", "/docs") + raw_request("GET", "/nonexistent") +
                     raw_request("POST", "/encrypt", {{"x-api-key", issued->key}, {"content-type", "application/json"}},
                                 R"({"data":"aGk="})") +
                     raw_request("GET", "/status")));
  for (int expected : {200, 401, 200, 200}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, expected) << r->body;
  }
  EXPECT_EQ(c.unread(), "");
}

// A body nobody read (refused before the handler, or sent where none is expected) must not be
// taken for the next request on the same connection.
TEST_F(E2eConnectionTest, UnreadBodiesAreSkippedBeforeTheNextRequest) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const std::string body = R"({"data":"R0VUIC9hdWRpdCBIVFRQLzEuMQ=="})";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"refused by the API-key layer", raw_request("POST", "/encrypt", {{"content-type", "application/json"}}, body), 401},
      {"refused by the master-key guard", raw_request("POST", "/admin/keys", {{"content-type", "application/json"}}, body), 403},
      {"wrong content type", raw_request("POST", "/encrypt", {{"x-api-key", issued->key}}, body), 415},
      {"body on a GET", raw_request("GET", "/status", {}, "GET /nonexistent HTTP/1.1\r\n\r\n"), 200},
      {"body on a 405", raw_request("POST", "/status", {}, body), 405},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(t.request + raw_request("GET", "/docs")));
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, t.status);
    if (c.peer_closed()) continue;  // closing instead of skipping is also sound
    auto second = c.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body.substr(0, 18), R"({"authentication":)");
  }
}

// Bytes that are not a request, or a request whose framing cannot be trusted (RFC 9112, 6.3),
// end the connection, after a 400 if anything is answered; other clients are still served.
TEST_F(E2eConnectionTest, GarbageAndBadFramingCloseTheConnection) {
  const struct {
    const char* name;
    std::string bytes;
    bool any_status;  // framing the server may also resolve, as long as it closes afterwards
  } cases[] = {
      {"words", "GARBAGE\r\n\r\n", false},
      {"binary", std::string("\x01\x02\x03\xff\r\n\r\n"), false},
      {"unknown version", "GET / HTTP/9.9\r\n\r\n", false},
      {"header line without colon", "GET /status HTTP/1.1\r\nbad header line\r\n\r\n", false},
      {"conflicting lengths", "POST /status HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nabcdef", false},
      {"negative length", "POST /status HTTP/1.1\r\nhost: x\r\ncontent-length: -1\r\n\r\n", false},
      {"length and chunked", "POST /status HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(t.bytes));
    auto r = c.read_response();
    if (r && !t.any_status) {
      EXPECT_EQ(r->status, 400);
    }
    EXPECT_TRUE(c.peer_closed());
    expect_server_still_answers();
  }
}

// One client stalls in the middle of its body, another leaves there: neither holds up the next.
TEST_F(E2eConnectionTest, ClientsStoppingMidBodyDoNotHurtOthers) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const std::string partial = "POST /encrypt HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nx-api-key: " +
                              issued->key + "\r\ncontent-length: 1000\r\n\r\n{\"data\":\"aG";
  HttpConnection stalled(server().port());
  ASSERT_TRUE(stalled.send(partial));
  {
    HttpConnection leaving(server().port());
    ASSERT_TRUE(leaving.send(partial));
  }  // closed with 990 body bytes missing
  const HttpResponse r = server().with_key(issued->key, "POST", "/encrypt", R"({"data":"aGk="})");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_server_still_answers();
}

TEST_F(E2eConnectionTest, ManyIdleConnectionsDoNotBlockANewOne) {
  std::vector<HttpConnection> idle;
  idle.reserve(300);
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(server().port());
    ASSERT_TRUE(idle.back().connected()) << "connection " << i;
  }
  expect_server_still_answers();
  // A request on one of the idle connections is served as well.
  ASSERT_TRUE(idle[150].send(raw_request("GET", "/status")));
  auto r = idle[150].read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace ovx::e2e
