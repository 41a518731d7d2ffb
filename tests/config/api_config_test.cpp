#include "config/api_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace ovx::api {
namespace {

using testing_support::EnvGuard;
using testing_support::ScratchDir;

constexpr const char* kOverrides[] = {"OVX_HOST",       "OVX_PORT",       "OVX_DB_PATH",
                                      "OVX_DATABASE_URL", "OVX_MASTER_KEY", "OVX_TLS_CERT",
                                      "OVX_TLS_KEY"};

const std::string kValidFile = R"([server]
host = "127.0.0.1"
port = 3000
workers = 4

[database]
path = "data/keys.db"

[rate_limit]
free_rpm = 1
pro_rpm = 2
enterprise_rpm = 3
free_daily = 4
pro_daily = 5
enterprise_daily = 4294967295

[auth]
master_key = "s3cret"
)";

std::string key_text(const AuthConfig& auth) {
  return std::string(auth.master_key.begin(), auth.master_key.end());
}

// Every test runs in an empty working directory with none of the overrides set.
class ConfigTest : public testing::Test {
 protected:
  ConfigTest() {
    for (const char* name : kOverrides) env_.unset(name);
  }
  ScratchDir dir_;
  EnvGuard env_;
};

std::string with_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(ConfigTest, ValidFileFillsEveryField) {
  ScratchDir::write("config.toml", kValidFile);
  auto config = ApiConfig::load("config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->server.host, "127.0.0.1");
  EXPECT_EQ(config->server.port, 3000);
  EXPECT_EQ(config->server.workers, 4u);
  EXPECT_EQ(config->database.path, "data/keys.db");
  const RateLimitConfig& rate = config->rate_limit;
  EXPECT_EQ(rate.free_rpm, 1u);
  EXPECT_EQ(rate.pro_rpm, 2u);
  EXPECT_EQ(rate.enterprise_rpm, 3u);
  EXPECT_EQ(rate.free_daily, 4u);
  EXPECT_EQ(rate.pro_daily, 5u);
  EXPECT_EQ(rate.enterprise_daily, 4294967295u);
  EXPECT_EQ(key_text(config->auth), "s3cret");
}

TEST_F(ConfigTest, AbsentFileGivesDefaults) {
  auto config = ApiConfig::load("config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->server.host, "0.0.0.0");
  EXPECT_EQ(config->server.port, 8080);
  EXPECT_FALSE(config->server.workers.has_value());
  EXPECT_EQ(config->database.path, "ovx_api.db");
  EXPECT_TRUE(config->auth.master_key.empty());
  const RateLimitConfig& rate = config->rate_limit;
  EXPECT_EQ(rate.free_rpm, 10u);
  EXPECT_EQ(rate.pro_rpm, 100u);
  EXPECT_EQ(rate.enterprise_rpm, 1000u);
  EXPECT_EQ(rate.free_daily, 100u);
  EXPECT_EQ(rate.pro_daily, 10000u);
  EXPECT_EQ(rate.enterprise_daily, 0u);
}

// The server's limits keep their defaults unless given; text the TOML library cannot take is
// refused before it, but valid documents that look alike (arrays opened at the end of a line,
// arrays of tables, non-ASCII in strings and comments) still load.
TEST_F(ConfigTest, ServerLimitsAreOptionalAndLookalikesOfRefusedTextLoad) {
  ScratchDir::write("config.toml", kValidFile);
  auto defaults = ApiConfig::load("config.toml");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().describe();
  EXPECT_EQ(defaults->server.head_timeout_ms, 10000u);
  EXPECT_EQ(defaults->server.body_timeout_ms, 10000u);
  EXPECT_EQ(defaults->server.keep_alive_timeout_ms, 60000u);
  EXPECT_EQ(defaults->server.write_timeout_ms, 30000u);
  EXPECT_FALSE(defaults->server.max_connections.has_value());
  EXPECT_EQ(defaults->server.memory_budget_mb, 256u);
  EXPECT_FALSE(defaults->server.worker_threads.has_value());

  ScratchDir::write("config.toml",
                    with_replaced(kValidFile, "workers = 4\n",
                                  "head_timeout_ms = 1\nbody_timeout_ms = 2\nkeep_alive_timeout_ms = 3\n"
                                  "write_timeout_ms = 4\nmax_connections = 5\n"
                                  "memory_budget_mb = 6\nworker_threads = 7\n"
                                  "nested = [\n[\n1, 2],\n  [ 3 ] ]\n# caf\xc3\xa9 [\n"
                                  "text = \"\xcc\x8b [\"\nlines = \"\"\"\n\xcc\x8b\n[\n\"\"\"\n") +
                        "[[list]]\nname = '\xc3\xa9'\n");
  auto given = ApiConfig::load("config.toml");
  ASSERT_TRUE(given.has_value()) << given.error().describe();
  EXPECT_EQ(given->server.head_timeout_ms, 1u);
  EXPECT_EQ(given->server.body_timeout_ms, 2u);
  EXPECT_EQ(given->server.keep_alive_timeout_ms, 3u);
  EXPECT_EQ(given->server.write_timeout_ms, 4u);
  EXPECT_EQ(given->server.max_connections, 5u);
  EXPECT_EQ(given->server.memory_budget_mb, 6u);
  EXPECT_EQ(given->server.worker_threads, 7u);
}

struct FileCase {
  const char* name;
  std::string text;
  const char* error;  // the full description, or nullptr when the file loads
};

TEST_F(ConfigTest, FileVariantsLoadOrFailWithANamedReason) {
  const FileCase cases[] = {
      {"workers absent", with_replaced(kValidFile, "workers = 4\n", ""), nullptr},
      {"unknown key and table ignored",
       with_replaced(kValidFile, "[auth]\n", "[auth]\ncolour = \"blue\"\n") + "[extra]\nx = 1\n",
       nullptr},
      {"tables in another order",
       kValidFile.substr(kValidFile.find("[database]")) +
           kValidFile.substr(0, kValidFile.find("[database]")),
       nullptr},
      {"port at its upper bound", with_replaced(kValidFile, "port = 3000", "port = 65535"),
       nullptr},
      {"missing table", with_replaced(kValidFile, "[rate_limit]", "[rate_limits]"),
       "Config load error: missing field `rate_limit`"},
      {"missing key", with_replaced(kValidFile, "path = \"data/keys.db\"", "file = \"x\""),
       "Config load error: missing field `database.path` at line 6, column 1"},
      {"port as string", with_replaced(kValidFile, "port = 3000", "port = \"8080\""),
       "Config load error: invalid type: string \"8080\", expected an integer 0-65535 for key "
       "`server.port` at line 3, column 8"},
      {"port out of range", with_replaced(kValidFile, "port = 3000", "port = 70000"),
       "Config load error: value 70000 out of range for `server.port` (0-65535) at line 3, "
       "column 8"},
      {"negative quota", with_replaced(kValidFile, "free_daily = 4", "free_daily = -1"),
       "Config load error: value -1 out of range for `rate_limit.free_daily` (0-4294967295) at "
       "line 13, column 14"},
      {"quota above 32 bits",
       with_replaced(kValidFile, "pro_rpm = 2", "pro_rpm = 4294967296"),
       "Config load error: value 4294967296 out of range for `rate_limit.pro_rpm` "
       "(0-4294967295) at line 11, column 11"},
      {"negative workers", with_replaced(kValidFile, "workers = 4", "workers = -4"),
       "Config load error: value -4 out of range for `server.workers` "
       "(0-18446744073709551615) at line 4, column 11"},
      {"float port", with_replaced(kValidFile, "port = 3000", "port = 80.5"),
       "Config load error: invalid type: floating point 80.5, expected an integer 0-65535 for "
       "key `server.port` at line 3, column 8"},
      {"host as integer", with_replaced(kValidFile, "host = \"127.0.0.1\"", "host = 1"),
       "Config load error: invalid type: integer 1, expected a string for key `server.host` at "
       "line 2, column 8"},
      {"section not a table", "server = 5\n" + kValidFile.substr(kValidFile.find("[database]")),
       "Config load error: invalid type: integer 5, expected a table for key `server` at line 1, "
       "column 10"},
  };
  for (const FileCase& c : cases) {
    ScratchDir::write("config.toml", c.text);
    auto config = ApiConfig::load("config.toml");
    if (c.error == nullptr) {
      EXPECT_TRUE(config.has_value()) << c.name << ": " << config.error().describe();
    } else {
      ASSERT_FALSE(config.has_value()) << c.name;
      EXPECT_EQ(config.error().describe(), c.error) << c.name;
    }
  }
}

TEST_F(ConfigTest, TlsTableIsOptionalAndFilledFromFileAndEnvironment) {
  ScratchDir::write("config.toml", kValidFile);
  auto plain = ApiConfig::load("config.toml");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls.has_value());

  ScratchDir::write("config.toml", kValidFile + "[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\n"
                                   "groups = [\"X25519\"]\nmin_version = \"1.3\"\n");
  auto full = ApiConfig::load("config.toml");
  ASSERT_TRUE(full.has_value()) << full.error().describe();
  ASSERT_TRUE(full->tls.has_value());
  EXPECT_EQ(full->tls->cert_file, "c.pem");
  EXPECT_EQ(full->tls->key_file, "k.pem");
  EXPECT_EQ(full->tls->groups, std::vector<std::string>{"X25519"});
  EXPECT_EQ(full->tls->min_version, "1.3");

  // The variables alone switch TLS on, with the default groups and minimum version.
  env_.set("OVX_TLS_CERT", "/etc/ovx/chain.pem");
  env_.set("OVX_TLS_KEY", "/etc/ovx/key.pem");
  ScratchDir::write("config.toml", kValidFile);
  auto from_env = ApiConfig::load("config.toml");
  ASSERT_TRUE(from_env.has_value()) << from_env.error().describe();
  ASSERT_TRUE(from_env->tls.has_value());
  EXPECT_EQ(from_env->tls->cert_file, "/etc/ovx/chain.pem");
  EXPECT_EQ(from_env->tls->key_file, "/etc/ovx/key.pem");
  EXPECT_EQ(from_env->tls->groups,
            (std::vector<std::string>{"X25519MLKEM768", "X25519", "P-256"}));
  EXPECT_EQ(from_env->tls->min_version, "1.2");
}

TEST_F(ConfigTest, MalformedTlsTableFailsWithANamedReason) {
  const std::string files = "[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\n";
  const FileCase cases[] = {
      {"key file missing", kValidFile + "[tls]\ncert_file = \"c.pem\"\n",
       "Config load error: TLS needs both a certificate and a key file (`tls.cert_file` or "
       "OVX_TLS_CERT, `tls.key_file` or OVX_TLS_KEY)"},
      {"min_version unknown", kValidFile + files + "min_version = \"1.1\"\n",
       "Config load error: invalid value: string \"1.1\", expected \"1.2\" or \"1.3\" for key "
       "`tls.min_version` at line 22, column 15"},
      {"groups not a list", kValidFile + files + "groups = \"X25519\"\n",
       "Config load error: invalid type: string \"X25519\", expected a non-empty array of "
       "strings for key `tls.groups` at line 22, column 10"},
      {"groups empty", kValidFile + files + "groups = []\n",
       "Config load error: invalid type: an array, expected a non-empty array of strings for key "
       "`tls.groups` at line 22, column 10"},
      {"tls not a table", "tls = true\n" + kValidFile,
       "Config load error: invalid type: boolean true, expected a table for key `tls` at line "
       "1, column 7"},
  };
  for (const FileCase& c : cases) {
    ScratchDir::write("config.toml", c.text);
    auto config = ApiConfig::load("config.toml");
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().describe(), c.error) << c.name;
  }
}

TEST_F(ConfigTest, UnreadableOrMalformedFileFailsWithConfigLoadError) {
  struct Case {
    const char* name;
    std::string text;    // written to config.toml, unless a directory stands there
    bool directory;
    const char* detail;  // must appear after the prefix
  };
  const Case cases[] = {
      {"syntax error", "[server\nhost = 1\n", false, "at line 1, column 8"},
      {"unterminated string", "[server]\nhost = \"abc\n", false, "at line 2"},
      {"not UTF-8", "[server]\nhost = \"\xff\"\n", false,
       "`config.toml` is not valid UTF-8: invalid byte at line 2, column 9"},
      {"directory", "", true, "failed to read `config.toml`: Is a directory"},
      // Refused before the TOML library sees them: it has no defined behaviour for these.
      {"combining mark outside a string", "[server]\nhost = \"h\" \xcc\x8b\n", false,
       "non-ASCII character outside a string or comment at line 2, column 12"},
      {"non-ASCII bare key", "[server]\nh\xc3\xa9 = 1\n", false, "at line 2, column 2"},
      {"table header left open", "[\nhost = 1\n", false, "table header without a name at line 1, column 1"},
      {"array-of-tables header left open", "[[  \r\n", false, "table header without a name"},
      // Found by fuzzing (fuzz/corpus/config_toml/table_header_then_nul): the library asserted.
      {"table header name starting with a NUL", std::string("[\0\n", 3), false,
       "control character at line 1, column 2"},
      {"table header name starting with '='", "[= 1]\n", false,
       "table header without a name at line 1, column 1"},
      // Found by fuzzing (fuzz/corpus/config_toml/date_time_without_time): the library asserted.
      {"date-time without its time", "a = 1970-01-27T`07:32:00Z\n", false,
       "date-time without its time at line 1, column 5"},
      {"date-time without its time in an array", "a = [1, 1979-05-27t]\n", false,
       "date-time without its time at line 1, column 9"},
      // Found by fuzzing (fuzz/corpus/config_toml/quote_inside_bare_word): the library read
      // past the quote and reached its "unreachable" point on the combining mark.
      {"quote inside a bare word", "a = 1@705-'''x\xcc\x8b'''\n", false,
       "quote inside a bare word at line 1, column 11"},
      {"control character in a string", "[server]\nhost = \"a\x01\"\n", false,
       "control character at line 2, column 10"},
      {"deadline of zero", with_replaced(kValidFile, "workers = 4\n", "head_timeout_ms = 0\n"), false,
       "value 0 out of range for `server.head_timeout_ms` (1 or more) at line 4, column 19"},
      {"memory budget of zero", with_replaced(kValidFile, "workers = 4\n", "memory_budget_mb = 0\n"), false,
       "value 0 out of range for `server.memory_budget_mb` (1 or more) at line 4, column 20"},
      {"no worker threads", with_replaced(kValidFile, "workers = 4\n", "worker_threads = 0\n"), false,
       "value 0 out of range for `server.worker_threads` (1 or more) at line 4, column 18"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("config.toml");
    if (c.directory) {
      std::filesystem::create_directory("config.toml");
    } else {
      ScratchDir::write("config.toml", c.text);
    }
    auto config = ApiConfig::load("config.toml");
    ASSERT_FALSE(config.has_value()) << c.name;
    const std::string description = config.error().describe();
    EXPECT_TRUE(description.starts_with("Config load error: ")) << description;
    EXPECT_NE(description.find(c.detail), std::string::npos) << c.name << ": " << description;
  }
}

TEST_F(ConfigTest, FileWithoutReadPermissionFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir::write("config.toml", kValidFile);
  chmod("config.toml", 0);
  auto config = ApiConfig::load("config.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().describe(),
            "Config load error: failed to read `config.toml`: Permission denied");
}

TEST(PortOverride, AcceptsOnlyPlainDecimalPorts) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"9090", 9090},  {"+9090", 9090}, {"0", 0},          {"65535", 65535},
      {"00080", 80},   {"+0", 0},       {"000000000000000000000443", 443},
      {"65536", {}},   {"70000", {}},   {"99999999999999999999", {}},
      {"-1", {}},      {"80a", {}},     {"", {}},          {"+", {}},
      {" 80", {}},     {"80 ", {}},     {"++1", {}},       {"+-1", {}},
      {"0x50", {}},    {"8 0", {}},     {"\xd9\xa8", {}},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port_override(c.text), c.port) << "'" << c.text << "'";
  }
}

TEST_F(ConfigTest, EnvironmentOverridesFileValues) {
  ScratchDir::write("config.toml", kValidFile);
  env_.set("OVX_PORT", "+9090");
  env_.set("OVX_HOST", "[::1]");
  env_.set("OVX_DB_PATH", "/var/lib/ovx/other.db");
  env_.set("OVX_MASTER_KEY", "from-env");
  auto config = ApiConfig::load("config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->server.port, 9090);
  EXPECT_EQ(config->server.host, "[::1]");
  EXPECT_EQ(config->database.path, "/var/lib/ovx/other.db");
  EXPECT_EQ(key_text(config->auth), "from-env");
  EXPECT_EQ(config->rate_limit.free_rpm, 1u);  // untouched by the overrides
}

// The URL is optional; the file's is replaced by the environment's, and absent means SQLite.
TEST_F(ConfigTest, DatabaseUrlIsOptionalAndTheEnvironmentWins) {
  const std::string url = "postgresql://ovx:pw@127.0.0.1:5432/ovx";
  auto text_of = [](const ovx::SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); };

  ScratchDir::write("config.toml", kValidFile);
  auto plain = ApiConfig::load("config.toml");
  ASSERT_TRUE(plain.has_value()) << plain.error().describe();
  EXPECT_TRUE(plain->database.url.empty());

  ScratchDir::write("config.toml", with_replaced(kValidFile, "path = \"data/keys.db\"\n",
                                                 "path = \"data/keys.db\"\nurl = \"" + url + "\"\n"));
  auto from_file = ApiConfig::load("config.toml");
  ASSERT_TRUE(from_file.has_value()) << from_file.error().describe();
  EXPECT_EQ(text_of(from_file->database.url), url);

  env_.set("OVX_DATABASE_URL", "postgresql:///other");
  auto from_env = ApiConfig::load("config.toml");
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(text_of(from_env->database.url), "postgresql:///other");

  ScratchDir::write("config.toml", with_replaced(kValidFile, "path = \"data/keys.db\"\n",
                                                 "path = \"data/keys.db\"\nurl = 5\n"));
  auto wrong = ApiConfig::load("config.toml");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().describe().find("database.url"), std::string::npos) << wrong.error().describe();
}

TEST_F(ConfigTest, EmptyOverridesReplaceTextButNotThePort) {
  ScratchDir::write("config.toml", kValidFile);
  env_.set("OVX_PORT", "");
  env_.set("OVX_HOST", "");
  env_.set("OVX_MASTER_KEY", "");
  auto config = ApiConfig::load("config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->server.port, 3000);
  EXPECT_EQ(config->server.host, "");
  EXPECT_TRUE(config->auth.master_key.empty());
}

TEST_F(ConfigTest, OverridesApplyOnDefaultsAndInvalidValuesAreIgnored) {
  env_.set("OVX_PORT", "70000");
  env_.set("OVX_HOST", "bad\xff");  // not UTF-8: as if unset
  env_.set("OVX_DB_PATH", "here.db");
  auto config = ApiConfig::load("config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->server.port, 8080);
  EXPECT_EQ(config->server.host, "0.0.0.0");
  EXPECT_EQ(config->database.path, "here.db");
}

TEST_F(ConfigTest, BrokenFileFailsEvenWhenOverridesWouldFillTheGap) {
  ScratchDir::write("config.toml", with_replaced(kValidFile, "port = 3000\n", ""));
  env_.set("OVX_PORT", "9090");
  auto config = ApiConfig::load("config.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().describe(),
            "Config load error: missing field `server.port` at line 1, column 1");
}

}  // namespace
}  // namespace ovx::api
