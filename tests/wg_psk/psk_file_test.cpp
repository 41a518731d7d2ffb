// The key file: WireGuard's format, private whatever the umask, and replaced so that a reader
// sees one whole key or the other.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ovx/wg_psk/psk_file.h"

namespace ovx::wg_psk {
namespace {

namespace fs = std::filesystem;

class PskFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovx-psk-file.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static PresharedKey key_of(std::uint8_t seed) {
    PresharedKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return key;
  }

  // The file's text as WireGuard's tools print a key, built with OpenSSL's encoder.
  static std::string wg_text(const PresharedKey& key) {
    unsigned char out[45] = {};
    EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<char*>(out), 44) + "\n";
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(PskFile, IsWrittenAsWgGenpskPrintsKeysAndIsPrivateWhateverTheUmask) {
  const std::string path = dir_ + "/wg.psk";
  std::ofstream(path) << "old\n";
  fs::permissions(path, fs::perms(0644));
  const mode_t umask_before = ::umask(0);
  const auto written = write_psk_file(path, key_of(1));
  ::umask(umask_before);
  ASSERT_TRUE(written.has_value()) << written.error().describe();

  EXPECT_EQ(read(path), wg_text(key_of(1)));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "a temporary file was left behind";

  // WireGuard's own parser of keys takes the file (`wg pubkey` reads a key as `wg set` does).
  if (std::system("command -v wg >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wg (wireguard-tools) not installed: its check of the format is skipped";
  }
  EXPECT_EQ(std::system(("wg pubkey < " + path + " >/dev/null").c_str()), 0);
}

TEST_F(PskFile, AReaderNeverSeesAPartOfAKey) {
  const std::string path = dir_ + "/wg.psk";
  ASSERT_TRUE(write_psk_file(path, key_of(0)).has_value());
  const std::string keys[] = {wg_text(key_of(0)), wg_text(key_of(1))};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= 100; ++i) {
      if (!write_psk_file(path, key_of(static_cast<std::uint8_t>(i % 2)))) break;
    }
    writing = false;
  });
  int reads = 0;
  int torn = 0;
  while (writing) {
    const std::string seen = read(path);
    torn += seen != keys[0] && seen != keys[1];
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 10);
  EXPECT_EQ(read(path), keys[0]);
}

TEST_F(PskFile, PathsThatCannotHoldTheFileAreRefusedAndNothingIsLeft) {
  fs::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/plain") << "x";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/missing/wg.psk", "Cannot use the directory `" + dir_ + "/missing`"},
      {dir_ + "/plain/wg.psk", "is not a directory"},
      {dir_ + "/sub", "is a directory"},
      {dir_ + "/sub/", "does not name a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_psk_path(c.path);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().describe().find(c.message), std::string::npos)
        << checked.error().describe();
  }
  // A write that fails leaves the directory as it was.
  EXPECT_FALSE(write_psk_file(dir_ + "/missing/wg.psk", key_of(2)).has_value());
  EXPECT_FALSE(write_psk_file(dir_ + "/sub", key_of(2)).has_value());
  EXPECT_TRUE(fs::is_empty(dir_ + "/sub"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace ovx::wg_psk
