// The root key file as operators write it, refused when others may read it; and wraps that
// open only under the root key and the label they were made for.
#include "keyring/root_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ovx::api::keyring {
namespace {

namespace fs = std::filesystem;

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class RootKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovx-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / ("key" + std::to_string(++files_))).string();
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
  int files_ = 0;
};

TEST_F(RootKeyTest, ReadsSixtyFourHexDigitsWithOneOptionalLineBreak) {
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto reference = RootKey::load(write(kHex));
  ASSERT_TRUE(reference.has_value()) << reference.error().describe();
  for (const std::string& text : {kHex + "\n", kHex + "\r\n", upper}) {
    auto loaded = RootKey::load(write(text));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
    EXPECT_EQ(loaded->check_value(), reference->check_value());
  }
  for (const std::string& text : {std::string(), kHex.substr(1), kHex + "0", kHex + "\n\n", kHex + " ",
                                  " " + kHex, "g" + kHex.substr(1), std::string(32, 'x'),
                                  std::string(4096, 'a')}) {
    SCOPED_TRACE(text.substr(0, 80));
    auto loaded = RootKey::load(write(text));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().describe().find("64 hexadecimal digits"), std::string::npos)
        << loaded.error().describe();
  }
}

TEST_F(RootKeyTest, RefusesAFileThatGroupOrOthersMayAccess) {
  for (const mode_t mode : {0640, 0604, 0660, 0644, 0602}) {
    const std::string path = write(kHex, mode);
    auto loaded = RootKey::load(path);
    ASSERT_FALSE(loaded.has_value()) << std::oct << mode;
    EXPECT_NE(loaded.error().describe().find("chmod 600 " + path), std::string::npos)
        << loaded.error().describe();
  }
  EXPECT_TRUE(RootKey::load(write(kHex, 0400)).has_value());
  EXPECT_FALSE(RootKey::load((dir_ / "missing").string()).has_value());
  EXPECT_FALSE(RootKey::load(dir_.string()).has_value());  // a directory
}

TEST_F(RootKeyTest, CreatesAPrivateFileOnceAndReadsItBack) {
  const std::string path = (dir_ / "ovx_root.key").string();
  auto created = RootKey::create(path);
  ASSERT_TRUE(created.has_value()) << created.error().describe();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 65);
  auto loaded = RootKey::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
  EXPECT_EQ(loaded->check_value(), created->check_value());
  EXPECT_FALSE(RootKey::create(path).has_value()) << "an existing key is never replaced";
  auto again = RootKey::load(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->check_value(), created->check_value());
}

TEST_F(RootKeyTest, AWrapOpensOnlyUnderItsRootKeyAndLabel) {
  std::array<std::uint8_t, 32> bytes{};
  auto root = RootKey::from_bytes(bytes);
  bytes[31] = 1;
  auto other = RootKey::from_bytes(bytes);
  ASSERT_TRUE(root.has_value() && other.has_value());
  EXPECT_NE(root->check_value(), other->check_value());
  EXPECT_EQ(root->check_value().size(), 64u);

  const SecretBytes material(32, 0x42);
  const WrapLabel label{7, "orders", "xaes-256-gcm", 3};
  auto wrapped = root->wrap(label, material);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->size(), 24u + 32u + 16u);
  auto unwrapped = root->unwrap(label, *wrapped);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(*unwrapped, material);

  const WrapLabel moved[] = {{8, "orders", "xaes-256-gcm", 3},
                             {7, "orders2", "xaes-256-gcm", 3},
                             {7, "orders", "ml-kem-768", 3},
                             {7, "orders", "xaes-256-gcm", 4}};
  for (const WrapLabel& elsewhere : moved) {
    EXPECT_FALSE(root->unwrap(elsewhere, *wrapped).has_value())
        << elsewhere.owner << " " << elsewhere.name << " " << elsewhere.type << " " << elsewhere.version;
  }
  EXPECT_FALSE(other->unwrap(label, *wrapped).has_value());
  Bytes flipped = *wrapped;
  flipped[30] ^= 1;
  EXPECT_FALSE(root->unwrap(label, flipped).has_value());
}

}  // namespace
}  // namespace ovx::api::keyring
