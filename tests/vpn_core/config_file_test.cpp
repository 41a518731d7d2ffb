#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ovx/config.h"

namespace ovx {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovx-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static DeviceConfig registered_config(std::string name) {
    auto device = generate_device(name);
    EXPECT_TRUE(device) << device.error().describe();
    DeviceConfig config{.device = *device,
                        .tunnel = default_tunnel_config(),
                        .server_public_key = {},
                        .server_endpoint = {}};
    config.server_endpoint = config.tunnel.endpoint;
    return config;
  }

  fs::path dir_;
};

TEST(DefaultTunnelConfigTest, HoldsTheDemonstrationDefaults) {
  const TunnelConfig t = default_tunnel_config();
  EXPECT_EQ(t.address, "10.0.0.2/32");
  EXPECT_EQ(t.dns, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(t.mtu, 1420);
  EXPECT_EQ(t.endpoint, "vpn.example.com:51820");
  EXPECT_EQ(t.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
}

TEST(DeviceConfigTomlTest, LayoutPutsTablesLastAndSpreadsOnlyLongerArrays) {
  DeviceConfig config;
  for (std::size_t i = 0; i < 16; ++i)
    config.device.id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  config.device.name = "n";
  config.device.created_at = "1700000000";
  config.device.public_key = {.kyber_public_key = {1, 2, 3}, .x25519_public_key = {9}};
  config.tunnel = {.address = "10.0.0.2/32",
                   .dns = {"1.1.1.1"},
                   .mtu = 1420,
                   .endpoint = "h:1",
                   .allowed_ips = {}};
  config.server_public_key = {255, 0};
  config.server_endpoint = "h:1";

  auto text = config.to_toml();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "id = \"00112233-4455-6677-8899-aabbccddeeff\"\n"
            "name = \"n\"\n"
            "created_at = \"1700000000\"\n"
            "server_public_key = [\n"
            "    255,\n"
            "    0,\n"
            "]\n"
            "server_endpoint = \"h:1\"\n"
            "\n"
            "[public_key]\n"
            "kyber_public_key = [\n"
            "    1,\n"
            "    2,\n"
            "    3,\n"
            "]\n"
            "x25519_public_key = [9]\n"
            "\n"
            "[tunnel]\n"
            "address = \"10.0.0.2/32\"\n"
            "dns = [\"1.1.1.1\"]\n"
            "mtu = 1420\n"
            "endpoint = \"h:1\"\n"
            "allowed_ips = []\n");
}

TEST_F(ConfigFileTest, SavedRegistrationReadsBackFieldByField) {
  const DeviceConfig config = registered_config("office-laptop");
  const fs::path path = dir_ / "ovx-device.toml";
  auto saved = config.save(path.string());
  ASSERT_TRUE(saved) << saved.error().describe();

  const std::string text = read_text(path);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1240u);  // 5 top-level, 2 x (blank + header), 1186 + 34 + 11 lines
  EXPECT_EQ(lines[3], "server_public_key = []");
  EXPECT_EQ(lines[4], "server_endpoint = \"vpn.example.com:51820\"");
  EXPECT_EQ(lines[6], "[public_key]");
  EXPECT_EQ(lines[7], "kyber_public_key = [");
  EXPECT_EQ(lines[1192], "]");
  EXPECT_EQ(lines[1193], "x25519_public_key = [");
  const std::vector<std::string> tail(lines.end() - 13, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "", "[tunnel]", "address = \"10.0.0.2/32\"", "dns = [", "    \"1.1.1.1\",",
                      "    \"1.0.0.1\",", "]", "mtu = 1420", "endpoint = \"vpn.example.com:51820\"",
                      "allowed_ips = [", "    \"0.0.0.0/0\",", "    \"::/0\",", "]"}));

  const toml::table doc = toml::parse(text);
  EXPECT_EQ(doc["id"].value<std::string>(), config.device.id.to_string());
  EXPECT_EQ(doc["name"].value<std::string>(), "office-laptop");
  EXPECT_EQ(doc["created_at"].value<std::string>(), config.device.created_at);
  ASSERT_TRUE(doc["server_public_key"].as_array());
  EXPECT_TRUE(doc["server_public_key"].as_array()->empty());
  EXPECT_EQ(doc["server_endpoint"].value<std::string>(), "vpn.example.com:51820");

  const auto read_bytes = [](const toml::node_view<const toml::node>& node) {
    Bytes out;
    for (const auto& element : *node.as_array()) {
      out.push_back(static_cast<std::uint8_t>(element.value<std::int64_t>().value()));
    }
    return out;
  };
  EXPECT_EQ(read_bytes(doc["public_key"]["kyber_public_key"]),
            config.device.public_key.kyber_public_key);
  EXPECT_EQ(read_bytes(doc["public_key"]["x25519_public_key"]),
            config.device.public_key.x25519_public_key);

  const auto tunnel = doc["tunnel"];
  EXPECT_EQ(tunnel["address"].value<std::string>(), "10.0.0.2/32");
  EXPECT_EQ(tunnel["dns"][0].value<std::string>(), "1.1.1.1");
  EXPECT_EQ(tunnel["dns"][1].value<std::string>(), "1.0.0.1");
  EXPECT_EQ(tunnel["mtu"].value<std::int64_t>(), 1420);
  EXPECT_EQ(tunnel["endpoint"].value<std::string>(), "vpn.example.com:51820");
  EXPECT_EQ(tunnel["allowed_ips"][1].value<std::string>(), "::/0");
}

TEST_F(ConfigFileTest, AnyNameReadsBackAsTheSameText) {
  const std::string names[] = {
      "",
      "plain",
      "quote\"inside",
      "back\\slash\\",
      "\"\\\"",
      std::string("ctl\x01\x08\t\n\x0c\r\x1b\x1f end"),
      "del\x7f",
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
      "'single' \"\"\" '''",
  };
  DeviceConfig config = registered_config("x");
  const fs::path path = dir_ / "names.toml";
  for (const std::string& name : names) {
    config.device.name = name;
    auto saved = config.save(path.string());
    ASSERT_TRUE(saved) << saved.error().describe();
    toml::table doc;
    ASSERT_NO_THROW(doc = toml::parse(read_text(path))) << "name: " << name;
    EXPECT_EQ(doc["name"].value<std::string>(), name);
  }
}

TEST_F(ConfigFileTest, NameThatIsNotUtf8IsRefusedBeforeTouchingTheFile) {
  DeviceConfig config = registered_config("x");
  config.device.name = "bad\xff";
  const fs::path path = dir_ / "never.toml";
  auto saved = config.save(path.string());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFileTest, SavingReplacesALongerFileCompletely) {
  const fs::path path = dir_ / "replace.toml";
  { std::ofstream(path) << std::string(200000, '#'); }
  const DeviceConfig config = registered_config("x");
  ASSERT_TRUE(config.save(path.string()));
  EXPECT_EQ(read_text(path), config.to_toml().value());
}

TEST_F(ConfigFileTest, WriteFailuresCarryTheOperatingSystemDescription) {
  const DeviceConfig config = registered_config("x");
  struct Case {
    fs::path path;
    int error_number;
  };
  const Case cases[] = {
      {dir_ / "missing" / "device.toml", ENOENT},
      {dir_, EISDIR},
      {dir_ / "", EISDIR},
  };
  for (const Case& c : cases) {
    auto saved = config.save(c.path.string());
    ASSERT_FALSE(saved) << c.path;
    EXPECT_EQ(saved.error().describe(), std::strerror(c.error_number)) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));  // no directory is created on the way
}

}  // namespace
}  // namespace ovx
