// Large and heavy requests cannot grow the server without bound or stall it: bodies, buffers and
// answers in flight stay under the configured memory budget (a request that finds no room is
// refused with 503), heavy decryptions run off the event loops so that light requests are
// answered meanwhile, and work for a client that has gone is dropped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "api_server.h"
#include "independent_codecs.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of a process in KiB; 0 when it cannot be read.
std::size_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string encrypt_body(std::size_t plaintext_bytes) {
  Bytes data(plaintext_bytes);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  return R"({"data":")" + to_base64(data) + R"(","layer":"qutrit"})";
}

// A DecryptRequest of `layers` passes under one key, built here with OpenSSL: the format lets a
// client stack passes far beyond "qutrit", and each pass authenticates everything inside it.
// The nonce parts are empty, which the format allows (the nonces travel inside the data).
std::string many_layers_body(std::size_t layers, const Bytes& plaintext) {
  Bytes key(32);
  RAND_bytes(key.data(), 32);
  Bytes buffer(plaintext.size() + 28 * layers);
  std::size_t begin = 12 * layers;
  std::size_t length = plaintext.size();
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + static_cast<long>(begin));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (std::size_t pass = 0; pass < layers; ++pass) {
    std::uint8_t* nonce = buffer.data() + begin - 12;
    RAND_bytes(nonce, 12);
    int written = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, buffer.data() + begin, &written, buffer.data() + begin, static_cast<int>(length));
    EVP_EncryptFinal_ex(ctx, buffer.data() + begin + length, &written);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buffer.data() + begin + length);
    begin -= 12;
    length += 28;
  }
  EVP_CIPHER_CTX_free(ctx);
  std::string key_hex;
  for (std::uint8_t b : key) {
    key_hex += "0123456789abcdef"[b >> 4];
    key_hex += "0123456789abcdef"[b & 15];
  }
  std::string keys;
  keys.reserve(layers * 65);
  for (std::size_t i = 0; i < layers; ++i) keys += (i ? ":" : "") + key_hex;
  return R"({"data":")" + to_base64(buffer) + R"(","key":")" + keys + R"(","nonce":")" +
         std::string(layers - 1, ':') + R"("})";
}

std::string keyed_post(std::string_view target, const std::string& key, std::string_view body,
                       const Headers& extra = {}) {
  Headers headers{{"x-api-key", key}, {"content-type", "application/json"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return raw_request("POST", target, headers, body);
}

// A 2 MB body against a budget smaller than one request: refused before the body is read,
// with the service's JSON error shape, while small requests go on being served.
TEST(E2eMemoryBudgetTest, ARequestLargerThanTheBudgetIsRefusedWith503) {
  auto server = ApiServer::start_with_server_keys("memory_budget_mb = 1\n");
  ASSERT_TRUE(server);
  auto key = server->issue_key("enterprise");
  ASSERT_TRUE(key);

  HttpConnection c(server->port());
  ASSERT_TRUE(c.send(keyed_post("/encrypt", key->key, encrypt_body(1'500'000))));
  auto refused = c.read_response();
  ASSERT_TRUE(refused);
  expect_error(*refused, 503, "server_busy",
               "The server holds as much request data as it may; retry shortly");
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_TRUE(c.peer_closed()) << "the unread body must not be taken as the next request";

  const HttpResponse small = round_trip(server->port(), keyed_post("/encrypt", key->key, encrypt_body(1000)));
  EXPECT_EQ(small.status, 200) << small.body;
}

// 100 clients post 2 MB bodies at once and leave their answers unread for a while: the
// server's resident memory stays within its budget plus 64 MiB, and every client gets either
// its answer or a 503.
TEST(E2eMemoryBudgetTest, ManyLargeStalledClientsStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing here";
#endif
#endif
  constexpr std::size_t kBudgetMiB = 16;
  constexpr std::size_t kClients = 100;
  auto server = ApiServer::start_with_server_keys("memory_budget_mb = 16\nwrite_timeout_ms = 10000\n");
  ASSERT_TRUE(server);
  auto key = server->issue_key("enterprise");
  ASSERT_TRUE(key);
  const std::string request = keyed_post("/encrypt", key->key, encrypt_body(1'500'000));

  std::atomic<bool> sampling{true};
  std::size_t peak_kib = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak_kib = std::max(peak_kib, rss_kib(server->process().pid()));
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<HttpConnection> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.emplace_back(server->port(), "127.0.0.1", 15s);
  std::vector<std::thread> senders;
  for (auto& c : clients) senders.emplace_back([&c, &request] { (void)c.send(request); });
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(1500ms);  // nobody reads yet

  std::size_t answered = 0, refused = 0;
  for (auto& c : clients) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << "a client got neither its answer nor a refusal";
    if (r->status == 200) ++answered;
    if (r->status == 503) ++refused;
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered + refused, kClients);
  EXPECT_GT(answered, 0u);
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
#ifndef OVX_SANITIZE  // the sanitizers' shadow memory and quarantine make RSS meaningless
  EXPECT_LE(peak_kib, (kBudgetMiB + 64) * 1024) << "peak RSS " << peak_kib / 1024 << " MiB";
#endif
}

class E2eHeavyWorkTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kLayers = 12'000;

  static void SetUpTestSuite() {
    server_ = ApiServer::start_with_server_keys("worker_threads = 1\n", {"OVX_LOG=ovx_api=debug"}).release();
    plaintext_ = new Bytes(4096);
    RAND_bytes(plaintext_->data(), static_cast<int>(plaintext_->size()));
    heavy_body_ = new std::string(many_layers_body(kLayers, *plaintext_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete plaintext_;
    delete heavy_body_;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    auto issued = server_->issue_key("enterprise");
    ASSERT_TRUE(issued);
    key_ = issued->key;
  }

  // Sends the heavy decryption on a connection of its own and leaves the answer to the caller.
  HttpConnection send_heavy(const Headers& extra = {}) {
    HttpConnection c(server_->port(), "127.0.0.1", 60s);
    EXPECT_TRUE(c.send(keyed_post("/decrypt", key_, *heavy_body_, extra)));
    return c;
  }

  void expect_plaintext(HttpConnection& c) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_NE(r->body.find(to_base64(*plaintext_)), std::string::npos);
  }

  static inline ApiServer* server_ = nullptr;
  static inline Bytes* plaintext_ = nullptr;
  static inline std::string* heavy_body_ = nullptr;
  std::string key_;
};

// Two decryptions of many passes run at once (each takes the pool's one thread for a good
// while); /status, on new connections spread over every event loop, is answered meanwhile.
TEST_F(E2eHeavyWorkTest, StatusIsAnsweredWhileHeavyDecryptionsRun) {
  HttpConnection first = send_heavy();
  HttpConnection second = send_heavy();
  std::this_thread::sleep_for(100ms);  // both bodies are in and their work has begun
  for (int i = 0; i < 20; ++i) {
    const HttpResponse r = server_->call("GET", "/status");
    ASSERT_EQ(r.status, 200);
  }
  // Neither decryption has answered yet: the status requests did not wait for them.
  EXPECT_FALSE(first.readable());
  EXPECT_FALSE(second.readable());
  expect_plaintext(first);
  expect_plaintext(second);
}

// A client that leaves while its heavy work waits for (or holds) the pool's one thread: the
// work is dropped and the thread goes on to the next client.
TEST_F(E2eHeavyWorkTest, WorkForAClientThatLeftIsAbandoned) {
  HttpConnection busy = send_heavy();
  {
    HttpConnection leaving = send_heavy({{"x-request-id", "client-that-left"}});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(server_->process().wait_for_stdout("work abandoned: the client has gone", 20s));
  const std::string out = server_->process().stdout_text();
  const std::size_t line = out.find("work abandoned: the client has gone");
  EXPECT_NE(out.find("request_id=client-that-left", line), std::string::npos) << out.substr(line, 200);
  expect_plaintext(busy);
  // The connection of the client that left is neither answered nor logged as failed.
  EXPECT_EQ(out.find("response failed"), std::string::npos);
}

}  // namespace
}  // namespace ovx::e2e
