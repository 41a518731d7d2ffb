#include "cipher/layered_aes.h"
#include "cipher/pass_split.h"
#include "handlers/handler_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "ovx/encoding/hex.h"

namespace {

using ovx::Bytes;
using namespace ovx::api;

struct Sealed {
  Bytes ciphertext;
  std::string key;
  std::string nonce;
};

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Lays the plaintext out as a request handler does and encrypts it.
Sealed seal(const Bytes& plain, std::size_t passes) {
  Bytes buf(layered_size(plain.size(), passes), 0);
  std::copy(plain.begin(), plain.end(), buf.begin() + layered_plaintext_offset(passes));
  auto secrets = layered_encrypt(passes, buf);
  EXPECT_TRUE(secrets) << secrets.error().message;
  if (!secrets) return {};
  return {buf, std::string(secrets->key.begin(), secrets->key.end()), secrets->nonce};
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t colon; (colon = s.find(':', from)) != std::string::npos; from = colon + 1) {
    parts.push_back(s.substr(from, colon - from));
  }
  parts.push_back(s.substr(from));
  return parts;
}

std::string failure_text(const CipherError& error) {
  return std::to_string(error_response(error).status) + " " +
         std::string(error_code(error.kind)) + ": " + error.message;
}

// Decrypts a copy; returns the plaintext or the failure as "status error: message". With a
// piece size, the ciphertext arrives that many bytes at a time into a buffer whose rest holds
// junk, and goes through an opener when it takes the work on (else through layered_decrypt,
// as a handler does); every byte an opener calls settled must end up as the plaintext's.
std::string open_text(const Bytes& data, std::string_view key, std::string_view nonce,
                      Bytes* plain = nullptr, std::size_t piece = 0) {
  Bytes work(data.size(), 0xEE);
  std::optional<LayeredOpener> opener;
  if (piece != 0) opener = LayeredOpener::create(key, nonce, work);
  if (!opener) {
    work = data;
    auto r = layered_decrypt(key, nonce, work);
    if (!r) return failure_text(r.error());
    if (plain) plain->assign(r->begin(), r->end());
    return "ok";
  }
  Bytes settled;  // what the opener called settled, as it grew
  const std::uint8_t* settled_at = nullptr;
  for (std::size_t placed = 0; placed < data.size();) {
    const std::size_t next = std::min(data.size(), placed + piece);
    std::copy(data.begin() + placed, data.begin() + next, work.begin() + placed);
    placed = next;
    const std::span<std::uint8_t> part = opener->advance(placed);
    if (part.empty()) continue;
    if (settled_at == nullptr) settled_at = part.data();
    EXPECT_EQ(part.data(), settled_at);
    EXPECT_GE(part.size(), settled.size());
    settled.insert(settled.end(), part.begin() + static_cast<long>(settled.size()), part.end());
  }
  auto r = opener->finish();
  if (!r) return failure_text(r.error());
  if (settled_at != nullptr) {
    EXPECT_EQ(settled_at, r->data());
  }
  EXPECT_LE(settled.size(), r->size());
  EXPECT_TRUE(std::equal(settled.begin(), settled.end(), r->begin()));
  if (plain) plain->assign(r->begin(), r->end());
  return "ok";
}

// Whole, and in pieces of odd sizes and of whole cipher blocks.
constexpr std::size_t kPieces[] = {0, 1, 7, 16, 100};

TEST(LayeredAes, LayerTableMatchesNamesExactly) {
  struct Case {
    std::string_view name;
    std::size_t passes;
    std::string_view algorithm;
  };
  const Case known[] = {{"binary", 1, "AES-256-GCM (Binary Layer)"},
                        {"qubit", 2, "AES-256-GCM x2 (Qubit Layer)"},
                        {"qutrit", 3, "AES-256-GCM x3 (Qutrit Layer)"}};
  for (const auto& c : known) {
    auto layer = find_layer(c.name);
    ASSERT_TRUE(layer) << c.name;
    EXPECT_EQ(layer->passes, c.passes);
    EXPECT_EQ(layer->algorithm, c.algorithm);
  }
  for (std::string_view unknown : {"Binary", "QUBIT", "", "qutrit ", "quart"}) {
    EXPECT_FALSE(find_layer(unknown)) << unknown;
  }
}

TEST(LayeredAes, RoundTripsForEveryDepthAndSize) {
  for (std::size_t passes = 1; passes <= 3; ++passes) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{4096},
                             std::size_t{2 * 1024 * 1024 - 5}}) {
      const Bytes plain = random_bytes(size, static_cast<unsigned>(size + passes));
      const Sealed s = seal(plain, passes);
      ASSERT_EQ(s.ciphertext.size(), size + 28 * passes);
      for (const std::size_t piece : {std::size_t{0}, std::size_t{4099}}) {
        Bytes back;
        ASSERT_EQ(open_text(s.ciphertext, s.key, s.nonce, &back, piece), "ok") << passes << "/" << size;
        EXPECT_EQ(back, plain) << passes << "/" << size << "/" << piece;
      }
    }
  }
}

TEST(LayeredAes, SecretsAreFreshLowercaseHexPerPass) {
  const Sealed a = seal(Bytes(10, 1), 3);
  const Sealed b = seal(Bytes(10, 1), 3);
  const auto keys = split(a.key), nonces = split(a.nonce);
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(nonces.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i].size(), 64u);
    EXPECT_EQ(nonces[i].size(), 24u);
    EXPECT_EQ(keys[i].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(nonces[i].find_first_not_of("0123456789abcdef"), std::string::npos);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]);
  }
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

// Peels the passes off with OpenSSL directly, outermost first, so the layout is checked
// independently of layered_decrypt.
TEST(LayeredAes, FormatIsNonceThenGcmOutputPerPass) {
  const Bytes plain = random_bytes(1000, 5);
  const Sealed s = seal(plain, 3);
  const auto keys = split(s.key), nonces = split(s.nonce);
  Bytes current = s.ciphertext;
  for (std::size_t i = 3; i-- > 0;) {
    auto key = ovx::hex::decode(keys[i]);
    auto nonce = ovx::hex::decode(nonces[i]);
    ASSERT_TRUE(key && nonce);
    ASSERT_GE(current.size(), 28u);
    ASSERT_TRUE(std::equal(nonce->begin(), nonce->end(), current.begin())) << "pass " << i;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce->data()), 1);
    const std::size_t body = current.size() - 28;
    Bytes inner(body + 1);
    int n = 0, fin = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, inner.data(), &n, current.data() + 12, static_cast<int>(body)),
              1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, current.data() + 12 + body), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, inner.data() + n, &fin), 1) << "pass " << i;
    EVP_CIPHER_CTX_free(ctx);
    inner.resize(body);
    current = inner;
  }
  EXPECT_EQ(current, plain);
}

TEST(LayeredAes, LastKeyAloneUndoesOnlyTheOuterPass) {
  const Bytes plain = random_bytes(100, 9);
  const Sealed three = seal(plain, 3);
  const auto keys = split(three.key), nonces = split(three.nonce);
  Bytes inner;
  ASSERT_EQ(open_text(three.ciphertext, keys[2], nonces[2], &inner), "ok");
  ASSERT_EQ(inner.size(), plain.size() + 56);
  // The inner buffer is the two-pass ciphertext: the first two keys finish the job.
  Bytes back;
  ASSERT_EQ(open_text(inner, keys[0] + ":" + keys[1], nonces[0] + ":" + nonces[1], &back), "ok");
  EXPECT_EQ(back, plain);
}

TEST(LayeredAes, NoncePartsAreOnlyCheckedForHex) {
  const Bytes plain = random_bytes(40, 2);
  const Sealed s = seal(plain, 2);
  Bytes back;
  for (std::string_view nonces : {":", "00:", "ABCDEF:0123", "00000000000000000000000000000000:"}) {
    ASSERT_EQ(open_text(s.ciphertext, s.key, nonces, &back), "ok") << nonces;
    EXPECT_EQ(back, plain);
  }
}

TEST(LayeredAes, SingleFlippedByteAnywhereFailsAuthentication) {
  const Bytes plain = random_bytes(20, 4);
  const Sealed s = seal(plain, 2);
  for (std::size_t at = 0; at < s.ciphertext.size(); ++at) {
    Bytes bad = s.ciphertext;
    bad[at] ^= 0x01;
    for (const std::size_t piece : kPieces) {
      ASSERT_EQ(open_text(bad, s.key, s.nonce, nullptr, piece),
                "400 decryption_failed: Decryption failed (wrong key or corrupted data): aead::Error")
          << at << "/" << piece;
    }
  }
}

// Each row breaks one thing; where several are broken, the row shows which check comes first.
TEST(LayeredAes, DecryptRefusalsInCheckOrder) {
  const Sealed s = seal(random_bytes(30, 8), 2);
  const auto k = split(s.key), n = split(s.nonce);
  const std::string good_keys = s.key, good_nonces = s.nonce;
  const std::string key62(62, 'a'), key66(66, 'a');
  const Bytes short11(11, 0), short12(12, 0), short27(27, 0), exact28(28, 0);
  const std::string failed =
      "400 decryption_failed: Decryption failed (wrong key or corrupted data): aead::Error";
  const std::string too_short =
      "400 invalid_ciphertext: Ciphertext too short (missing nonce prefix)";
  const std::string key_init = "500 decryption_error: Key init failed: Invalid Length";
  struct Case {
    const char* what;
    Bytes data;
    std::string key, nonce, expected;
  };
  const Case cases[] = {
      {"counts differ", s.ciphertext, good_keys + ":" + k[0], good_nonces,
       "400 mismatched_params: Number of keys and nonces must match"},
      {"counts differ before any hex", s.ciphertext, "zz:zz:zz", "zz:zz",
       "400 mismatched_params: Number of keys and nonces must match"},
      {"odd key", s.ciphertext, k[0] + ":abc", good_nonces,
       "400 invalid_key_hex: Failed to decode key hex: Odd number of digits"},
      {"last position first", s.ciphertext, "zz:" + k[1] + "q0", good_nonces,
       "400 invalid_key_hex: Failed to decode key hex: Invalid character 'q' at position 64"},
      {"key before nonce", s.ciphertext, k[0] + ":zz", n[0] + ":zz",
       "400 invalid_key_hex: Failed to decode key hex: Invalid character 'z' at position 0"},
      {"bad nonce", s.ciphertext, good_keys, n[0] + ":zz",
       "400 invalid_nonce_hex: Failed to decode nonce hex: Invalid character 'z' at position 0"},
      {"bad inner nonce after outer pass", s.ciphertext, good_keys, "0g:" + n[1],
       "400 invalid_nonce_hex: Failed to decode nonce hex: Invalid character 'g' at position 1"},
      {"nonce before length", short11, k[0], "abc",
       "400 invalid_nonce_hex: Failed to decode nonce hex: Odd number of digits"},
      {"empty data", Bytes{}, k[0], n[0], too_short},
      {"11 bytes, before key length", short11, key62, "", too_short},
      {"empty key and nonce, short data", short11, "", "", too_short},
      {"empty key and nonce", short12, "", "", key_init},
      {"62-digit key", s.ciphertext, k[0] + ":" + key62, good_nonces, key_init},
      {"66-digit key", s.ciphertext, key66, n[0], key_init},
      {"nonce without tag room", short12, k[0], n[0], failed},
      {"27 bytes", short27, k[0], n[0], failed},
      {"28 zero bytes", exact28, k[0], n[0], failed},
      {"keys swapped", s.ciphertext, k[1] + ":" + k[0], good_nonces, failed},
      {"one pass too many", s.ciphertext, k[0] + ":" + good_keys, n[0] + ":" + good_nonces, failed},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : kPieces) {
      EXPECT_EQ(open_text(c.data, c.key, c.nonce, nullptr, piece), c.expected) << c.what << "/" << piece;
    }
  }
}

TEST(LayeredAes, ShortBufferAfterInnerPassIsTooShort) {
  // One pass over an empty plaintext leaves 28 bytes; a second key then finds an empty range.
  const Sealed s = seal(Bytes{}, 1);
  const auto k = split(s.key);
  for (const std::size_t piece : kPieces) {
    EXPECT_EQ(open_text(s.ciphertext, k[0] + ":" + k[0], ":", nullptr, piece),
              "400 invalid_ciphertext: Ciphertext too short (missing nonce prefix)");
  }
}

// A plaintext placed in pieces: each advance names only bytes that keep their value, and the
// result is a layered ciphertext like any other.
TEST(LayeredAes, SealerInPiecesSettlesOnlyFinalBytes) {
  for (std::size_t passes = 1; passes <= 3; ++passes) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{48}, std::size_t{1000}}) {
      const Bytes plain = random_bytes(3000 + passes, static_cast<unsigned>(piece));
      Bytes buf(layered_size(plain.size(), passes), 0xEE);
      auto sealer = LayeredSealer::start(passes, buf);
      ASSERT_TRUE(sealer);
      const std::size_t offset = layered_plaintext_offset(passes);
      std::vector<Bytes> settled;
      for (std::size_t placed = 0; placed < plain.size();) {
        const std::size_t next = std::min(plain.size(), placed + piece);
        std::copy(plain.begin() + placed, plain.begin() + next, buf.begin() + offset + placed);
        placed = next;
        auto final_bytes = sealer->advance(placed);
        ASSERT_TRUE(final_bytes);
        ASSERT_LE(*final_bytes, offset + placed);
        settled.emplace_back(buf.begin(), buf.begin() + *final_bytes);
      }
      auto secrets = sealer->finish();
      ASSERT_TRUE(secrets);
      for (const Bytes& prefix : settled) {
        ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), buf.begin())) << passes << "/" << piece;
      }
      Bytes back;
      ASSERT_EQ(open_text(buf, std::string(secrets->key.begin(), secrets->key.end()), secrets->nonce, &back), "ok");
      EXPECT_EQ(back, plain) << passes << "/" << piece;
    }
  }
}

// Runs the passes of a sealer or opener on two threads as a handler splits them: this one
// places the input `piece` bytes at a time (from `input` at input_at) and runs the first pass,
// another runs the rest. With `late_assistant` (three passes) that thread starts only once
// this one has ended the first pass and taken the middle one over, so the hand-over is sure to
// happen.
// Returns what this thread saw settle, as it grew.
template <typename Passes>
std::vector<std::size_t> run_split(Passes& passes, Bytes& buf, const Bytes& input,
                                   std::size_t input_at, std::size_t piece,
                                   bool late_assistant = false) {
  ovx::api::PassSplit<Passes> split(passes);
  std::vector<std::size_t> settled;
  std::thread assistant;
  const auto start = [&] { assistant = std::thread([&] { split.assist(); }); };
  if (!late_assistant) start();
  for (std::size_t placed = 0; placed < input.size();) {
    const std::size_t next = std::min(input.size(), placed + piece);
    std::copy(input.begin() + placed, input.begin() + next, buf.begin() + input_at + placed);
    placed = next;
    split.advance_first(input_at + placed);
    settled.push_back(split.settled());
  }
  split.finish([&](std::size_t n) {
    if (!assistant.joinable()) start();
    settled.push_back(n);
  });
  assistant.join();
  return settled;
}

// The passes split between two threads give what one thread gives: a ciphertext that opens,
// a plaintext, every tampered byte refused; what the lead saw settle only grows. Three passes
// also run with the middle one handed over before the assistant has started, and with
// several steps of it, so that the hand-over can fall mid-way.
TEST(LayeredAes, PassesSplitAcrossTwoThreadsAnswerAsOne) {
  struct Case {
    std::size_t passes, piece, size;
    bool late_assistant;
  };
  const std::size_t several_steps = 3 * ovx::api::PassSplit<LayeredSealer>::kStep + 1001;
  for (const Case& c : {Case{2, 1, 20'002, false}, Case{2, 100, 20'002, false},
                        Case{2, 4096, several_steps, false}, Case{3, 1, 20'003, false},
                        Case{3, 100, 20'003, false}, Case{3, 4096, several_steps, false},
                        Case{3, 4096, several_steps, true}, Case{3, 1, 20'003, true}}) {
    const std::size_t passes = c.passes, piece = c.piece;
    SCOPED_TRACE(std::to_string(passes) + " passes, pieces of " + std::to_string(piece) + ", " +
                 std::to_string(c.size) + " bytes" + (c.late_assistant ? ", late assistant" : ""));
    const Bytes plain = random_bytes(c.size, static_cast<unsigned>(piece));
    Bytes buf(layered_size(plain.size(), passes), 0xEE);
    auto sealer = LayeredSealer::start(passes, buf);
    ASSERT_TRUE(sealer);
    const std::vector<std::size_t> sealed =
        run_split(*sealer, buf, plain, layered_plaintext_offset(passes), piece, c.late_assistant);
    EXPECT_TRUE(std::is_sorted(sealed.begin(), sealed.end()));
    auto secrets = sealer->finish();
    ASSERT_TRUE(secrets);
    const std::string keys(secrets->key.begin(), secrets->key.end());
    Bytes back;
    ASSERT_EQ(open_text(buf, keys, secrets->nonce, &back), "ok");
    EXPECT_EQ(back, plain);

    const Bytes ciphertext = buf;
    for (const std::size_t flipped : {std::size_t{0}, ciphertext.size() / 2, ciphertext.size() - 1,
                                      std::numeric_limits<std::size_t>::max()}) {
      Bytes input = ciphertext;
      if (flipped < input.size()) input[flipped] ^= 0x01;
      Bytes work(input.size(), 0xEE);
      auto opener = LayeredOpener::create(keys, secrets->nonce, work);
      ASSERT_TRUE(opener);
      const std::vector<std::size_t> opened = run_split(*opener, work, input, 0, piece, c.late_assistant);
      EXPECT_TRUE(std::is_sorted(opened.begin(), opened.end()));
      auto result = opener->finish();
      if (flipped < input.size()) {
        ASSERT_FALSE(result) << "byte " << flipped;
        EXPECT_EQ(failure_text(result.error()),
                  "400 decryption_failed: Decryption failed (wrong key or corrupted data): aead::Error");
      } else {
        ASSERT_TRUE(result);
        EXPECT_TRUE(std::equal(result->begin(), result->end(), plain.begin(), plain.end()));
      }
    }
    if (passes != 3) continue;
    // Faults that only the middle or the innermost pass finds: the passes outside are whole.
    for (const std::size_t outside : {std::size_t{1}, std::size_t{2}}) {
      Sealed in = seal(plain, passes - outside);
      in.ciphertext[in.ciphertext.size() / 2] ^= 0x01;
      const Sealed out = seal(in.ciphertext, outside);
      Bytes work(out.ciphertext.size(), 0xEE);
      auto opener = LayeredOpener::create(in.key + ":" + out.key, in.nonce + ":" + out.nonce, work);
      ASSERT_TRUE(opener);
      run_split(*opener, work, out.ciphertext, 0, piece, c.late_assistant);
      auto result = opener->finish();
      ASSERT_FALSE(result) << outside << " passes outside the fault";
      EXPECT_EQ(failure_text(result.error()),
                "400 decryption_failed: Decryption failed (wrong key or corrupted data): aead::Error");
    }
  }
}

// Passes stacked far beyond "qutrit" (as a client may send them) decrypt, and a caller that
// asks to stop is heard between passes, not only before the first.
TEST(LayeredAes, ManyPassesDecryptAndStopWhenAbandoned) {
  constexpr std::size_t kPasses = 600;
  const Bytes plain = random_bytes(64 * 1024, 11);
  const std::string key_hex(64, '7');
  const Bytes key(32, 0x77);
  Bytes data(layered_size(plain.size(), kPasses));
  std::copy(plain.begin(), plain.end(), data.begin() + layered_plaintext_offset(kPasses));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (std::size_t pass = 0, begin = layered_plaintext_offset(kPasses), length = plain.size();
       pass < kPasses; ++pass, begin -= 12, length += 28) {
    std::uint8_t* nonce = data.data() + begin - 12;
    std::fill(nonce, nonce + 12, static_cast<std::uint8_t>(pass));
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, data.data() + begin, &n, data.data() + begin, static_cast<int>(length)), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, data.data() + begin + length, &n), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, data.data() + begin + length), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  std::string keys = key_hex;
  for (std::size_t i = 1; i < kPasses; ++i) keys += ":" + key_hex;
  const std::string nonces(kPasses - 1, ':');

  Bytes opened;
  EXPECT_EQ(open_text(data, keys, nonces, &opened), "ok");
  EXPECT_EQ(opened, plain);

  std::size_t asked = 0;
  auto r = layered_decrypt(keys, nonces, data, [&asked] { return ++asked == 3; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CipherErrorKind::Abandoned);
  EXPECT_EQ(error_response(r.error()).status, 499u);
  EXPECT_EQ(asked, 3u);
}

}  // namespace
