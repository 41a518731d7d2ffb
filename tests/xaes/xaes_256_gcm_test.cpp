// XAES-256-GCM against the published vectors and the accumulated randomized test.
#include "ovx/crypto/xaes_256_gcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sha3/keccak.h"

namespace ovx::xaes_256_gcm {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer ascii(std::string_view text) { return Buffer(text.begin(), text.end()); }

Buffer from_hex(std::string_view hex) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <typename Container>
Buffer bytes(const Container& c) {
  return Buffer(c.begin(), c.end());
}

struct Vector {
  const char* name;
  std::uint8_t key_byte;
  const char* aad;
  const char* ciphertext;
};

// The two vectors cover both values of the top bit of L (and so both branches of K1).
TEST(Xaes256Gcm, PublishedVectorsSealAndOpen) {
  const Vector vectors[] = {
      {"L with top bit 0", 0x01, "", "ce546ef63c9cc60765923609b33a9a1974e96e52daf2fcf7075e2271"},
      {"L with top bit 1", 0x03, "c2sp.org/XAES-256-GCM",
       "986ec1832593df5443a179437fd083bf3fdb41abd740a21f71eb769d"},
  };
  const Buffer nonce = ascii("ABCDEFGHIJKLMNOPQRSTUVWX");
  const Buffer plaintext = ascii("XAES-256-GCM");
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const Buffer key(kKeyBytes, v.key_byte);
    const Buffer aad = ascii(v.aad);
    auto sealed = seal(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().describe();
    EXPECT_EQ(*sealed, from_hex(v.ciphertext));
    auto opened = open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    EXPECT_EQ(bytes(*opened), plaintext);
  }
}

// Every input drawn from one SHAKE-128 stream with an empty input, every ciphertext absorbed
// into a second SHAKE-128; the expected digests are the published ones (c2sp.org/XAES-256-GCM).
std::string accumulated_digest(int iterations) {
  sha3::Sponge rng(sha3::kShake128Rate, sha3::kShakeSuffix);
  sha3::Sponge hash(sha3::kShake128Rate, sha3::kShakeSuffix);
  Buffer key(kKeyBytes), nonce(kNonceBytes), plaintext, aad;
  std::uint8_t length = 0;
  for (int i = 0; i < iterations; ++i) {
    rng.squeeze(key);
    rng.squeeze(nonce);
    rng.squeeze({&length, 1});
    plaintext.resize(length);
    rng.squeeze(plaintext);
    rng.squeeze({&length, 1});
    aad.resize(length);
    rng.squeeze(aad);
    auto k = Key::create(key);
    EXPECT_TRUE(k.has_value());
    auto ciphertext = k->seal(nonce, plaintext, aad);
    EXPECT_TRUE(ciphertext.has_value());
    auto opened = k->open(nonce, *ciphertext, aad);
    if (!opened.has_value() || bytes(*opened) != plaintext) {
      ADD_FAILURE() << "iteration " << i << " does not open to its plaintext";
      return {};
    }
    hash.absorb(*ciphertext);
  }
  std::uint8_t digest[32];
  hash.squeeze(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

TEST(Xaes256Gcm, AccumulatedTenThousand) {
  EXPECT_EQ(accumulated_digest(10'000),
            "e6b9edf2df6cec60c8cbd864e2211b597fb69a529160cd040d56c0c210081939");
}

// Several seconds of work: run when OVX_XAES_MILLION=1 is set.
TEST(Xaes256Gcm, AccumulatedMillionWhenAsked) {
  const char* asked = std::getenv("OVX_XAES_MILLION");
  if (asked == nullptr || std::string(asked) != "1") {
    GTEST_SKIP() << "set OVX_XAES_MILLION=1 to run the 1,000,000-iteration accumulated test";
  }
  EXPECT_EQ(accumulated_digest(1'000'000),
            "2163ae1445985a30b60585ee67daa55674df06901b890593e824b8a7c885ab15");
}

class Xaes256GcmRejects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = Key::create(Buffer(kKeyBytes, 0x42));
    ASSERT_TRUE(k.has_value());
    key_.emplace_back(std::move(*k));
    auto sealed = key_[0].seal(nonce_, plaintext_, aad_);
    ASSERT_TRUE(sealed.has_value());
    sealed_ = *sealed;
  }
  std::vector<Key> key_;
  Buffer nonce_ = Buffer(kNonceBytes, 0x07);
  Buffer plaintext_ = ascii("sixty-four bytes would do as well as these few");
  Buffer aad_ = ascii("bound to this");
  Buffer sealed_;
};

// Each change to what was sealed fails the same way, and no plaintext comes out.
TEST_F(Xaes256GcmRejects, EveryTamperedInputAlike) {
  const Key& key = key_[0];
  const std::string expected = "XAES-256-GCM decryption failed";
  Buffer flipped = sealed_;
  flipped[3] ^= 1;
  Buffer flipped_tag = sealed_;
  flipped_tag.back() ^= 0x80;
  Buffer other_nonce_first_half = nonce_;
  other_nonce_first_half[0] ^= 1;  // changes the derived key
  Buffer other_nonce_second_half = nonce_;
  other_nonce_second_half[23] ^= 1;  // changes the GCM nonce
  const Buffer truncated(sealed_.begin(), sealed_.end() - 1);
  const Buffer too_short(sealed_.begin(), sealed_.begin() + kTagBytes - 1);
  const Buffer other_aad = ascii("bound to that");
  auto other_key = Key::create(Buffer(kKeyBytes, 0x43));
  ASSERT_TRUE(other_key.has_value());

  struct Case {
    const char* name;
    const Key& key;
    const Buffer& nonce;
    const Buffer& ciphertext;
    const Buffer& aad;
  } cases[] = {
      {"ciphertext bit", key, nonce_, flipped, aad_},
      {"tag bit", key, nonce_, flipped_tag, aad_},
      {"nonce, first half", key, other_nonce_first_half, sealed_, aad_},
      {"nonce, second half", key, other_nonce_second_half, sealed_, aad_},
      {"truncated", key, nonce_, truncated, aad_},
      {"shorter than a tag", key, nonce_, too_short, aad_},
      {"additional data", key, nonce_, sealed_, other_aad},
      {"key", *other_key, nonce_, sealed_, aad_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.key.open(c.nonce, c.ciphertext, c.aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().describe(), expected);
  }
  // open_into leaves nothing of the unauthenticated plaintext behind.
  Buffer out(flipped.size() - kTagBytes, 0xAA);
  EXPECT_FALSE(key.open_into(nonce_, flipped, aad_, out).has_value());
  EXPECT_EQ(out, Buffer(out.size(), 0));
}

// One Key shared by several threads, as a server's cached key is: every message comes out as
// one thread alone seals it.
TEST(Xaes256Gcm, OneKeySealsFromSeveralThreads) {
  auto key = Key::create(Buffer(kKeyBytes, 0x11));
  ASSERT_TRUE(key.has_value());
  const Key& shared = *key;
  constexpr int kThreads = 4, kMessages = 300;
  std::vector<std::vector<Buffer>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, &sealed, t] {
      for (int i = 0; i < kMessages; ++i) {
        Buffer nonce(kNonceBytes, static_cast<std::uint8_t>(t));
        nonce[23] = static_cast<std::uint8_t>(i);
        nonce[0] = static_cast<std::uint8_t>(i >> 8);
        auto ct = shared.seal(nonce, Buffer(64, static_cast<std::uint8_t>(i)), Buffer{});
        sealed[t].push_back(ct.has_value() ? *ct : Buffer{});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; i += 37) {
      Buffer nonce(kNonceBytes, static_cast<std::uint8_t>(t));
      nonce[23] = static_cast<std::uint8_t>(i);
      nonce[0] = static_cast<std::uint8_t>(i >> 8);
      auto again = shared.seal(nonce, Buffer(64, static_cast<std::uint8_t>(i)), Buffer{});
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(sealed[t][i], *again) << "thread " << t << " message " << i;
    }
  }
}

TEST(Xaes256Gcm, WrongLengthsAreErrors) {
  EXPECT_FALSE(Key::create(Buffer(31)).has_value());
  EXPECT_FALSE(Key::create(Buffer(33)).has_value());
  auto key = Key::create(Buffer(kKeyBytes));
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->seal(Buffer(23), {}, {}).has_value());
  EXPECT_FALSE(key->seal(Buffer(25), {}, {}).has_value());
  Buffer out(10);
  EXPECT_FALSE(key->seal_into(Buffer(kNonceBytes), Buffer(5), {}, out).has_value());
}

// Short and long messages take different AES-GCM code; both must give the same keystream from
// the same key and nonce (a message's ciphertext is a prefix of a longer one's), and open.
TEST(Xaes256Gcm, ShortAndLongMessagesAgree) {
  auto key = Key::create(Buffer(kKeyBytes, 0x5c));
  ASSERT_TRUE(key.has_value());
  const Buffer nonce = from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8");
  const Buffer aad = ascii("aad");
  Buffer longest(3000);
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto reference = key->seal(nonce, longest, aad);
  ASSERT_TRUE(reference.has_value());
  for (const std::size_t size : {0, 1, 15, 16, 17, 64, 1023, 1024, 1025, 2048, 3000}) {
    SCOPED_TRACE(size);
    const Buffer plaintext(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(size));
    auto sealed = key->seal(nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), size + kTagBytes);
    EXPECT_TRUE(std::equal(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(size),
                           reference->begin()));
    auto opened = key->open(nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes(*opened), plaintext);
    Buffer tampered = *sealed;
    tampered[size / 2] ^= 0x01;
    EXPECT_FALSE(key->open(nonce, tampered, aad).has_value());
  }
}

// An empty plaintext still carries a tag that authenticates the additional data.
TEST(Xaes256Gcm, EmptyPlaintextIsATagOverTheAad) {
  const Buffer key(kKeyBytes, 9), nonce(kNonceBytes, 1), aad = ascii("header");
  auto sealed = seal(key, nonce, {}, aad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kTagBytes);
  EXPECT_TRUE(open(key, nonce, *sealed, aad).has_value());
  EXPECT_FALSE(open(key, nonce, *sealed, ascii("other")).has_value());
}

}  // namespace
}  // namespace ovx::xaes_256_gcm
