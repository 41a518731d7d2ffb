#include <gtest/gtest.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_runner.h"
#include "expect_text.h"

namespace ovx::test {
namespace {

namespace fs = std::filesystem;

class RegisterCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovx-register-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string success_pattern(std::string_view name, std::string_view shown_path) {
    return lit("\n=== Device Registration ===\n\n  Generated device: " + std::string(name) + " (") +
           kUuid +
           lit(")\n  Config saved to: " + std::string(shown_path) + "\n\nDevice '" +
               std::string(name) + "' registered successfully.\n");
  }

  fs::path dir_;
};

TEST_F(RegisterCommandTest, DefaultPathWritesIntoTheWorkingDirectory) {
  const CliRun run = run_cli({"register"}, dir_.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(run.out, m, std::regex(success_pattern("my-device", "ovx-device.toml"))))
      << run.out;

  const toml::table doc = toml::parse_file((dir_ / "ovx-device.toml").string());
  EXPECT_EQ(doc["id"].value<std::string>(), m[1].str());
  EXPECT_EQ(doc["name"].value<std::string>(), "my-device");
  EXPECT_EQ(doc["server_endpoint"].value<std::string>(), "vpn.example.com:51820");
  EXPECT_EQ(doc["public_key"]["kyber_public_key"].as_array()->size(), 1184u);
  EXPECT_EQ(doc["public_key"]["x25519_public_key"].as_array()->size(), 32u);
  EXPECT_EQ(doc["tunnel"]["mtu"].value<std::int64_t>(), 1420);
}

TEST_F(RegisterCommandTest, ConfigPathIsShownExactlyAsTypedAndNameIsKept) {
  fs::create_directory(dir_ / "sub");
  const std::string typed = "./sub/../sub//laptop.toml";
  const std::string name = "quote\" back\\ tab\t";
  const CliRun run = run_cli({"register", name, "--config", typed}, dir_.string());
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(std::regex_match(run.out, std::regex(success_pattern(name, typed)))) << run.out;
  const toml::table doc = toml::parse_file((dir_ / "sub" / "laptop.toml").string());
  EXPECT_EQ(doc["name"].value<std::string>(), name);
}

TEST_F(RegisterCommandTest, MissingDirectoryFailsWithTheOsMessageAndWritesNothing) {
  const CliRun run = run_cli({"register", "-c", "missing/dev.toml"}, dir_.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(lit("\n=== Device Registration ===\n\n  Generated device: my-device (") +
                          kUuid + lit(")\n"))))
      << run.out;
  EXPECT_EQ(run.err, "Error: " + std::string(std::strerror(ENOENT)) + "\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RegisterCommandTest, NameThatIsNotUtf8IsRefusedWithoutWritingAFile) {
  const CliRun run = run_cli({"register", "bad\xff"}, dir_.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("UTF-8"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RegisterCommandTest, ReplacesAnExistingFile) {
  { std::ofstream(dir_ / "ovx-device.toml") << std::string(100000, 'x'); }
  const CliRun run = run_cli({"register", "second"}, dir_.string());
  EXPECT_EQ(run.status, 0);
  const toml::table doc = toml::parse_file((dir_ / "ovx-device.toml").string());
  EXPECT_EQ(doc["name"].value<std::string>(), "second");
}

}  // namespace
}  // namespace ovx::test
