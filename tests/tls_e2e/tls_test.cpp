// ovx-api with TLS switched on, driven by independent clients: OpenSSL's s_client (with our
// provider module for the hybrid group), a small in-test client for certificate rotation, curl
// for plain HTTP on the TLS port, and headless Chromium for the hybrid group's interoperability.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace ovx::e2e {
namespace {

// Compared byte for byte, so key order and version count. The uptime must read 0 even in requests
// sent after a certificate reload.
const std::string kStatusBody =
    R"({"status":"healthy","version":"0.1.0","uptime_seconds":0,"ovx_system":"OrvaneSecurityTessary v0.1.0"})";

// The shell's own lookup decides by exit status. The name is pasted in unquoted, so pass a bare
// program name.
bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command (standard error is discarded unless redirected).
std::string run_output(const std::string& command) {
  // The command's exit status is dropped: a command that fails without output looks the same as
  // one that printed nothing, and both give an empty string.
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A fresh ECDSA P-256 self-signed certificate and key; keys are never kept in the tree.
void make_certificate(const ScratchDir& dir, const std::string& stem, const std::string& cn) {
  // Stem "a" yields a_key.pem and a_cert.pem. The key is written without a passphrase so the
  // server can load it unattended, and -subj keeps openssl from prompting. The common name is what
  // Client::peer_name later reads to tell certificates apart.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                              "-nodes -days 2 -subj /CN=" + cn + " -keyout " +
                              dir.file(stem + "_key.pem") + " -out " +
                              dir.file(stem + "_cert.pem") + " >/dev/null 2>&1";
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The groups text is pasted in as raw TOML, so it must be a whole array such as ["X25519"]. When
// empty, the key is left out and the server uses its default groups.
std::string tls_toml(const std::string& groups = "") {
  std::string text =
      "[server]\nhost = \"127.0.0.1\"\nport = 8080\n[database]\npath = \"ovx_api.db\"\n"
      "[rate_limit]\nfree_rpm = 10\npro_rpm = 100\nenterprise_rpm = 1000\nfree_daily = 100\n"
      "pro_daily = 10000\nenterprise_daily = 0\n[auth]\nmaster_key = \"m\"\n"
      "[tls]\ncert_file = \"a_cert.pem\"\nkey_file = \"a_key.pem\"\n";
  // Lands in the right table only because [tls] is the last one in the text.
  if (!groups.empty()) text += "groups = " + groups + "\n";
  return text;
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!have_program("openssl")) GTEST_SKIP() << "openssl program not installed";
    // Pair "a" is the one the configuration names. Pair "b" waits for the rotation test and serves
    // as the mismatched key in the startup test.
    make_certificate(dir_, "a", "ovx-a");
    make_certificate(dir_, "b", "ovx-b");
  }

  void start(const std::string& groups = "") {
    // The configuration has to be on disk before the process starts. Its port 8080 is a
    // placeholder that OVX_PORT overrides.
    dir_.write("config.toml", tls_toml(groups));
    port_ = free_port();
    // NO_COLOR keeps escape codes out of the log, which the tests search for plain text.
    server_ = std::make_unique<ServerProcess>(
        dir_, std::vector<std::string>{"OVX_PORT=" + std::to_string(port_), "NO_COLOR=1",
                                       "OVX_LOG=ovx_api=debug"});
    ASSERT_TRUE(server_->wait_until_listening("127.0.0.1", port_)) << server_->stderr_text();
  }

  // GET /status through `openssl s_client`; the hybrid group needs our provider module loaded.
  std::string s_client_get(const std::string& groups, bool with_module) {
    // The doubled backslashes leave \r\n for the shell's printf to expand. "connection: close"
    // makes the server end the exchange so that s_client returns, and the timeout bounds a hang.
    std::string command =
        "printf 'GET /status HTTP/1.1\\r\\nhost: localhost\\r\\nconnection: close\\r\\n\\r\\n' | "
        "timeout 20 openssl s_client -quiet -alpn http/1.1 -connect 127.0.0.1:" +
        std::to_string(port_) + " -groups " + groups;
    // Once a provider is named on the command line, OpenSSL no longer loads the default one by
    // itself, so it must be listed too.
    if (with_module) {
      command += std::string(" -provider-path ") + OVX_PQ_MODULE_DIR +
                 " -provider ovxpq -provider default";
    }
    // With error output discarded, a refused handshake comes back as an empty string.
    return run_output(command + " 2>/dev/null");
  }

  // Declared before server_, so it is destroyed after it and the process never outlives its
  // directory object.
  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

bool ends_with_status_body(const std::string& response) {
  // The headers in between are free to vary, but the body must follow the blank line exactly and
  // nothing may come after it.
  return response.starts_with("HTTP/1.1 200 OK\r\n") && response.ends_with("\r\n\r\n" + kStatusBody);
}

TEST_F(TlsServer, HybridGroupServesStatusToOpensslWithOurModule) {
  start();
  const std::string response = s_client_get("X25519MLKEM768", true);
  EXPECT_TRUE(ends_with_status_body(response)) << response;
  // The log line can arrive later than the response, hence a wait instead of a single look.
  EXPECT_TRUE(server_->wait_for_stdout("group=X25519MLKEM768")) << server_->stdout_text();
  EXPECT_NE(server_->stdout_text().find("version=TLSv1.3"), std::string::npos);
}

TEST_F(TlsServer, X25519OnlyClientIsServedByTheDefaultGroups) {
  start();
  const std::string response = s_client_get("X25519", false);
  EXPECT_TRUE(ends_with_status_body(response)) << response;
  // The log spells this group in lower case, unlike the name given to s_client.
  EXPECT_TRUE(server_->wait_for_stdout("group=x25519")) << server_->stdout_text();
}

TEST_F(TlsServer, HybridOnlyServerRefusesAnX25519OnlyClient) {
  start("[\"X25519MLKEM768\"]");
  // No shared group means no handshake, so not a byte of HTTP comes back.
  EXPECT_EQ(s_client_get("X25519", false), "");
  EXPECT_TRUE(server_->wait_for_stdout("TLS handshake failed")) << server_->stdout_text();
  // The refusal harmed nothing: a hybrid client is still served.
  EXPECT_TRUE(ends_with_status_body(s_client_get("X25519MLKEM768", true)));
}

TEST_F(TlsServer, PlainHttpOnTheTlsPortGetsAShortHint) {
  if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
  start();
  // The -i option puts the status line and headers into the output, which the checks below need.
  const std::string response = run_output("curl -s -i --max-time 10 http://127.0.0.1:" +
                                          std::to_string(port_) + "/status");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\nThis port speaks HTTPS only: use https://\n")) << response;
}

// A minimal blocking TLS 1.3 client over X25519 that can keep its connection open.
class Client {
 public:
  // Any failure leaves ssl_ null, so test connected() before using the other methods.
  explicit Client(int port) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // A group that OpenSSL has built in, so this process need not load the provider module.
    SSL_CTX_set1_groups_list(ctx_.get(), "X25519");
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};  // every read and write has a deadline
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_.reset(SSL_new(ctx_.get()));
    // SSL_set_fd does not hand over the descriptor, so the destructor has to close it.
    SSL_set_fd(ssl_.get(), fd_);
    // OpenSSL clients do not verify the peer unless told to, which lets the self-signed
    // certificates through.
    if (SSL_connect(ssl_.get()) != 1) ssl_.reset();
  }
  ~Client() {
    // The TLS object goes first because it still refers to the descriptor.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return ssl_ != nullptr; }

  // The common name of the server's certificate.
  std::string peer_name() const {
    // This call returns a reference of its own, which must be freed. The subject name belongs to
    // the certificate, so the text is copied out before that.
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (cert == nullptr) return "";
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    X509_free(cert);
    return text;
  }

  // One keep-alive GET /status; the body, or "" when the connection failed.
  std::string get_status() {
    // Without "connection: close" the connection stays open for the next call.
    static const std::string request = "GET /status HTTP/1.1\r\nhost: localhost\r\n\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = data.find("content-length: ");
        // The 16 is the length of "content-length: ", matched in lower case. With the blank line
        // at offset 120 and a length of 100, the body is complete once 120 + 4 + 100 = 224 bytes
        // are in. Without the header the length counts as 0.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data.substr(head_end + 4, length);
      }
      const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      // Covers a closed connection, an error and the ten-second deadline alike; a partial response
      // is dropped.
      if (n <= 0) return "";
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Negative means no socket was opened, and the destructor then skips the close.
  int fd_ = -1;
};

TEST_F(TlsServer, HangupRotatesTheCertificateWithoutDroppingConnections) {
  start();
  // Opened under the first certificate and kept open across the reload.
  Client before(port_);
  ASSERT_TRUE(before.connected());
  EXPECT_EQ(before.peer_name(), "ovx-a");
  EXPECT_EQ(before.get_status(), kStatusBody);

  // Both files are swapped before the signal goes out, so the server cannot load a new certificate
  // with the old key.
  ASSERT_EQ(std::rename(dir_.file("b_cert.pem").c_str(), dir_.file("a_cert.pem").c_str()), 0);
  ASSERT_EQ(std::rename(dir_.file("b_key.pem").c_str(), dir_.file("a_key.pem").c_str()), 0);
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  // The signal is handled asynchronously; connecting before this line appears could still meet the
  // old certificate.
  ASSERT_TRUE(server_->wait_for_stdout("TLS certificate reloaded")) << server_->stdout_text();

  EXPECT_EQ(before.get_status(), kStatusBody) << "the open connection survives the reload";
  // Only a new handshake shows the new certificate.
  Client after(port_);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.peer_name(), "ovx-b");

  // A broken pair (the key no longer matches) keeps the current certificate in service.
  make_certificate(dir_, "c", "ovx-c");
  // Replaces the certificate alone, so a_key.pem still holds the key of "b" and the pair no longer
  // matches.
  ASSERT_EQ(std::rename(dir_.file("c_cert.pem").c_str(), dir_.file("a_cert.pem").c_str()), 0);
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(server_->wait_for_stdout("TLS certificate reload failed")) << server_->stdout_text();
  // Checks that the failure is logged at error level, not merely that it is mentioned.
  EXPECT_NE(server_->stdout_text().find(" ERROR ovx_api: TLS certificate reload failed"),
            std::string::npos);
  Client kept(port_);
  ASSERT_TRUE(kept.connected());
  EXPECT_EQ(kept.peer_name(), "ovx-b");
  EXPECT_EQ(kept.get_status(), kStatusBody);
}

TEST_F(TlsServer, StartupFailuresNameTheFileOrGroup) {
  dir_.write("garbage.pem", "not a certificate\n");
  const std::string base = tls_toml();
  // Replaces the first occurrence, so the text must be present in the base. The lambda returns a
  // copy, not a reference to its local string.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    return text.replace(text.find(from), from.size(), to);
  };
  // Messages ending in a newline are compared as a full line. The others stop earlier and leave
  // room for further detail.
  const struct {
    const char* name;
    std::string toml;
    std::string message;
  } cases[] = {
      {"missing certificate", with("a_cert.pem", "nowhere.pem"),
       "Error: Cannot read TLS certificate file `nowhere.pem`: No such file or directory\n"},
      {"certificate not PEM", with("a_cert.pem", "garbage.pem"),
       "Error: TLS certificate file `garbage.pem` holds no PEM certificate"},
      {"missing key", with("a_key.pem", "nokey.pem"),
       "Error: Cannot read TLS key file `nokey.pem`: No such file or directory\n"},
      {"key not PEM", with("a_key.pem", "garbage.pem"),
       "Error: TLS key file `garbage.pem` holds no PEM private key"},
      {"key of another certificate", with("a_key.pem", "b_key.pem"),
       "Error: TLS key file `b_key.pem` does not match the certificate in `a_cert.pem`\n"},
      {"unknown group", tls_toml("[\"X25519\", \"X448MLKEM1024\"]"),
       "Error: Unknown TLS group `X448MLKEM1024` in `tls.groups`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("config.toml", c.toml);
    // Each configuration must make the server exit on its own, so nothing here waits for a
    // listening port.
    const CompletedRun run = run_to_exit(dir_, {"OVX_PORT=" + std::to_string(free_port())});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
  }
}

// Chromium has its own TLS stack and ML-KEM: a handshake limited to the hybrid group succeeds
// only if our ML-KEM interoperates with an independent implementation.
TEST_F(TlsServer, ChromiumGetsStatusOverTheHybridGroupOnly) {
  const char* required = std::getenv("OVX_REQUIRE_CHROMIUM");
  if (!have_program("chromium")) {
    // With the variable set to 1, a missing browser is a failure instead of a skip, so the check
    // cannot drop out unnoticed.
    if (required != nullptr && std::string(required) == "1") FAIL() << "chromium not installed";
    GTEST_SKIP() << "chromium not installed (set OVX_REQUIRE_CHROMIUM=1 to require it)";
  }
  start("[\"X25519MLKEM768\"]");
  // Certificate errors are ignored because the certificate is self-signed, QUIC is off so the
  // request runs over TCP, and the profile lives in the scratch directory.
  const std::string command =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" + dir_.file("chromium") +
      " --ignore-certificate-errors --dump-dom https://127.0.0.1:" + std::to_string(port_) +
      "/status 2>/dev/null";
  const std::string dom = run_output(command);
  // The browser wraps the body in HTML, so this looks for it inside the page.
  EXPECT_NE(dom.find(kStatusBody), std::string::npos) << dom;
  EXPECT_TRUE(server_->wait_for_stdout("group=X25519MLKEM768")) << server_->stdout_text();
}

}  // namespace
}  // namespace ovx::e2e
