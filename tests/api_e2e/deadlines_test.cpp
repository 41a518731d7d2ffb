// Every wait on a client has a deadline: a client that sends nothing, sends its head or body
// too slowly, stays idle too long or stops reading its answers is disconnected, while clients
// within their deadlines are served. The server runs with short deadlines so the test is quick.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api_server.h"

namespace ovx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHead = 600ms;
constexpr auto kBody = 600ms;
constexpr auto kIdle = 2000ms;
constexpr auto kWrite = 800ms;

class E2eDeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = ApiServer::start_with_server_keys(
                  "head_timeout_ms = 600\nbody_timeout_ms = 600\nkeep_alive_timeout_ms = 2000\n"
                  "write_timeout_ms = 800\n",
                  {"OVX_LOG=ovx_api=debug"})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static ApiServer& server() { return *server_; }

  // How long after `since` the server closed the connection; nothing when it is still open
  // after `limit`.
  static std::optional<std::chrono::milliseconds> closed_after(HttpConnection& c, Clock::time_point since) {
    if (!c.peer_closed()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

 private:
  static inline ApiServer* server_ = nullptr;
};

// A client that never completes its head is closed at the head deadline, counted from its
// first byte (or from the accept), however steadily it trickles bytes.
TEST_F(E2eDeadlineTest, IncompleteHeadsAreClosedAtTheHeadDeadline) {
  const struct {
    const char* name;
    std::string first_bytes;
    bool trickle;  // one more header byte every 100 ms
  } cases[] = {
      {"silent connection", "", false},
      {"half-sent head", "GET /status HTTP/1.1\r\nhost: x\r\n", false},
      {"trickling head", "GET /status HTTP/1.1\r\n", true},
      {"empty lines only", "\r\n\r\n", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    HttpConnection c(server().port());
    ASSERT_TRUE(c.connected());
    const auto start = Clock::now();
    if (!t.first_bytes.empty()) {
      ASSERT_TRUE(c.send(t.first_bytes));
    }
    if (t.trickle) {
      const std::string filler = t.first_bytes == "\r\n\r\n" ? "\r\n" : "x";
      bool refused = false;
      for (int i = 0; i < 30 && !refused; ++i) {
        std::this_thread::sleep_for(100ms);
        refused = !c.send(filler);
      }
    }
    const auto after = closed_after(c, start);
    ASSERT_TRUE(after) << "still open";
    EXPECT_GE(*after, kHead - 50ms);
    EXPECT_LT(*after, kHead + 1500ms);
  }
}

// The head deadline does not apply between requests: a kept-alive connection may stay idle
// longer than a head may take, and is closed at the idle deadline.
TEST_F(E2eDeadlineTest, KeptAliveConnectionsCloseAtTheIdleDeadline) {
  HttpConnection c(server().port());
  ASSERT_TRUE(c.send(raw_request("GET", "/status")));
  ASSERT_TRUE(c.read_response());
  std::this_thread::sleep_for(kHead + 400ms);
  ASSERT_TRUE(c.send(raw_request("GET", "/status")));
  auto again = c.read_response();
  ASSERT_TRUE(again) << "closed before the idle deadline";
  EXPECT_EQ(again->status, 200);
  const auto start = Clock::now();
  const auto after = closed_after(c, start);
  ASSERT_TRUE(after) << "still open";
  EXPECT_GE(*after, kIdle - 100ms);
  EXPECT_LT(*after, kIdle + 1500ms);
}

// A body must keep arriving: a pause longer than the body deadline closes the connection,
// shorter pauses do not.
TEST_F(E2eDeadlineTest, StalledBodiesAreClosedAtTheBodyDeadline) {
  const std::string head = "POST /admin/keys HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nx-master-key: " +
                           std::string(kMasterKey) + "\r\n";
  const std::string body = R"({"name":"slow","tier":"free"})";
  {
    SCOPED_TRACE("slow but steady");
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n"));
    for (char byte : body) {
      std::this_thread::sleep_for(kBody / 6);
      ASSERT_TRUE(c.send(std::string(1, byte)));
    }
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
  }
  {
    SCOPED_TRACE("promised body never sent");
    HttpConnection c(server().port());
    ASSERT_TRUE(c.send(head + "content-length: 100\r\n\r\n{\"na"));
    const auto start = Clock::now();
    const auto after = closed_after(c, start);
    ASSERT_TRUE(after) << "still open";
    EXPECT_GE(*after, kBody - 50ms);
    EXPECT_LT(*after, kBody + 1500ms);
  }
}

// A client that stops reading its answers holds the server's write; it is dropped at the write
// deadline, while another client is served meanwhile.
TEST_F(E2eDeadlineTest, ClientsThatStopReadingAreDropped) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server().port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Far more answers than the socket buffers on both sides hold; the server stops reading
  // requests while its write is stuck, so the send may stop short as well.
  const std::string one = raw_request("GET", "/docs");
  std::string requests;
  for (int i = 0; i < 10000; ++i) requests += one;
  timeval send_wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  std::size_t sent = 0;
  while (sent < requests.size()) {
    const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::this_thread::sleep_for(kWrite + 1000ms);
  EXPECT_EQ(server().call("GET", "/status").status, 200);

  // Reading now finds the answers the server got out before it gave up, then the end.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string received;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection is still open";
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t answers = 0;
  for (auto at = received.find("HTTP/1.1 200"); at != std::string::npos; at = received.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_LT(answers, sent / one.size());
}

// Deadlines are an ordinary way to end a connection: reported at DEBUG only.
TEST_F(E2eDeadlineTest, ClosedDeadlinesAreLoggedAtDebugOnly) {
  {
    HttpConnection c(server().port());
    ASSERT_TRUE(c.peer_closed());
  }
  const std::string out = server().process().stdout_text();
  EXPECT_NE(out.find("DEBUG ovx_api::http: connection closed: deadline passed phase=head"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  // The only WARN is the start-up one about the fixture's short master key.
  const std::string_view startup_warning = "WARN ovx_api: the master key is shorter";
  for (std::size_t at = out.find("WARN"); at != std::string::npos; at = out.find("WARN", at + 1)) {
    EXPECT_EQ(std::string_view(out).substr(at, startup_warning.size()), startup_warning) << out;
  }
}

}  // namespace
}  // namespace ovx::e2e
