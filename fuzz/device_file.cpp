// The device file as the VPN CLI writes it (DeviceConfig::to_toml), read back by the TOML
// library: every record whose texts are UTF-8 must give a document that parses and holds
// exactly the record's values; any other record must be refused by the writer.
#include <fuzzer/FuzzedDataProvider.h>
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "ovx/config.h"
#include "ovx/utf8.h"

namespace {

std::vector<std::string> strings(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& s : out) s = in.ConsumeRandomLengthString(64);
  return out;
}

ovx::Bytes bytes(FuzzedDataProvider& in) {
  return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
}

void expect_string(const toml::node_view<const toml::node>& node, const std::string& value) {
  FUZZ_CHECK(node.is_string());
  FUZZ_CHECK(node.as_string()->get() == value);
}

void expect_strings(const toml::node_view<const toml::node>& node, const std::vector<std::string>& values) {
  const toml::array* array = node.as_array();
  FUZZ_CHECK(array != nullptr && array->size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(array->get(i)->is_string() && array->get(i)->as_string()->get() == values[i]);
  }
}

void expect_bytes(const toml::node_view<const toml::node>& node, const ovx::Bytes& values) {
  const toml::array* array = node.as_array();
  FUZZ_CHECK(array != nullptr && array->size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(array->get(i)->is_integer() && array->get(i)->as_integer()->get() == values[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ovx::DeviceConfig config;
  for (auto& b : config.device.id.bytes) b = in.ConsumeIntegral<std::uint8_t>();
  config.device.name = in.ConsumeRandomLengthString(64);
  config.device.created_at = in.ConsumeRandomLengthString(24);
  config.device.public_key.kyber_public_key = bytes(in);
  config.device.public_key.x25519_public_key = bytes(in);
  config.server_public_key = bytes(in);
  config.server_endpoint = in.ConsumeRandomLengthString(64);
  config.tunnel.address = in.ConsumeRandomLengthString(64);
  config.tunnel.dns = strings(in);
  config.tunnel.mtu = in.ConsumeIntegral<std::uint16_t>();
  config.tunnel.endpoint = in.ConsumeRandomLengthString(64);
  config.tunnel.allowed_ips = strings(in);

  bool all_utf8 = ovx::is_valid_utf8(config.device.name) &&
                  ovx::is_valid_utf8(config.device.created_at) &&
                  ovx::is_valid_utf8(config.server_endpoint) &&
                  ovx::is_valid_utf8(config.tunnel.address) &&
                  ovx::is_valid_utf8(config.tunnel.endpoint);
  for (const auto& list : {config.tunnel.dns, config.tunnel.allowed_ips}) {
    for (const auto& s : list) all_utf8 = all_utf8 && ovx::is_valid_utf8(s);
  }

  auto text = config.to_toml();
  FUZZ_CHECK(text.has_value() == all_utf8);
  if (!text) return 0;

  toml::table doc;
  try {
    doc = toml::parse(*text, std::string_view("device.toml"));
  } catch (const toml::parse_error& e) {
    std::fprintf(stderr, "written file does not parse: %s\n%s\n", e.what(), text->c_str());
    FUZZ_CHECK(false);
  }
  const toml::table& root = doc;
  expect_string(root["id"], config.device.id.to_string());
  expect_string(root["name"], config.device.name);
  expect_string(root["created_at"], config.device.created_at);
  expect_bytes(root["server_public_key"], config.server_public_key);
  expect_string(root["server_endpoint"], config.server_endpoint);
  expect_bytes(root["public_key"]["kyber_public_key"], config.device.public_key.kyber_public_key);
  expect_bytes(root["public_key"]["x25519_public_key"], config.device.public_key.x25519_public_key);
  expect_string(root["tunnel"]["address"], config.tunnel.address);
  expect_strings(root["tunnel"]["dns"], config.tunnel.dns);
  FUZZ_CHECK(root["tunnel"]["mtu"].value<std::int64_t>() == config.tunnel.mtu);
  expect_string(root["tunnel"]["endpoint"], config.tunnel.endpoint);
  expect_strings(root["tunnel"]["allowed_ips"], config.tunnel.allowed_ips);
  FUZZ_CHECK(root.size() == 7 && root["public_key"].as_table()->size() == 2 &&
             root["tunnel"].as_table()->size() == 5);
  return 0;
}
