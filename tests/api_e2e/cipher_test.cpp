// POST /encrypt and POST /decrypt over HTTP. The layered format is checked independently of
// the server: every pass is opened with OpenSSL directly from the returned keys.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api_server.h"
#include "independent_codecs.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

// Empty parts are kept: "" gives one empty part and "abc:" gives "abc" and "". The result thus
// always has one part more than there are separators.
std::vector<std::string> split(const std::string& text, char separator = ':') {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    // For the last part `end` is npos, and the huge count that results is cut by substr to the
    // rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The inverse of split with its default separator; used to build key lists with more or fewer
// entries than the server returned.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Opens one pass: nonce = the 12-byte prefix, tag = the last 16 bytes. Nothing when it fails.
std::optional<Bytes> open_pass(const Bytes& key, const Bytes& pass) {
  // 28 is the 12-byte nonce plus the 16-byte tag. A pass of exactly 28 bytes is allowed and holds
  // an empty plaintext.
  if (key.size() != 32 || pass.size() < 28) return std::nullopt;
  const std::size_t body = pass.size() - 28;
  // The 16 spare bytes keep the buffer from being empty when the body is; the final resize cuts it
  // to the real length.
  Bytes out(body + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, final_len = 0;
  // No nonce length is set, since 12 bytes is OpenSSL's default for GCM. The tag must be set
  // before EVP_DecryptFinal_ex, the step that checks it; the output counts for nothing until that
  // returns 1. The && chain stops at the first failing step.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), pass.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, pass.data() + 12, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(pass.data() + 12 + body)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &final_len) == 1;
  // Freed before the result is looked at, so both ways out release the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + final_len));
  return out;
}

// The answer's members as text: ciphertext is Base64, nonce and key are colon-separated hex lists
// with one entry per pass, innermost pass first. The field order matches the answer's member
// order, which the brace initialisers rely on.
struct Encrypted {
  std::string ciphertext, nonce, key, layer, algorithm;
};

// Sends requests with the fixture's key and builds their JSON by plain concatenation. Nothing is
// escaped, so a caller may pass text that already holds a JSON escape, and must not pass a bare
// quote.
class E2eCipherTest : public KeyedServerTest {
 protected:
  HttpResponse post(std::string_view path, const std::string& body) const {
    return server().with_key(key_.key, "POST", path, body);
  }

  // Encrypts through the API; the layer member is left out when `layer` is empty.
  Encrypted encrypt(const Bytes& plaintext, const std::string& layer = "") const {
    // The object stays open here so that the layer can be added; the closing brace comes with the
    // post.
    std::string body = R"({"data":")" + to_base64(plaintext) + "\"";
    if (!layer.empty()) body += R"(,"layer":")" + layer + "\"";
    const HttpResponse r = post("/encrypt", body + "}");
    // EXPECT and not ASSERT: gtest's fatal checks need a function that returns void.
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    expect_json_headers(r);
    const auto doc = parse_json(r.body);
    // Compares a list, not a set, so the order of the members counts as well as their names.
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"ciphertext", "nonce", "key", "layer", "algorithm"}));
    // The failure is already recorded above; returning empty strings avoids reading members from
    // an error answer. Callers then fail on their own checks.
    if (r.status != 200 || !doc.IsObject()) return {};
    return {doc["ciphertext"].GetString(), doc["nonce"].GetString(), doc["key"].GetString(),
            doc["layer"].GetString(), doc["algorithm"].GetString()};
  }

  // Takes the key before the nonce, the reverse of their order in Encrypted. All three are
  // strings, so swapped arguments would still compile.
  static std::string decrypt_body(const std::string& data, const std::string& key, const std::string& nonce) {
    return R"({"data":")" + data + R"(","key":")" + key + R"(","nonce":")" + nonce + R"("})";
  }
};

// Undoes every pass with OpenSSL, outermost first, and checks each pass's nonce prefix against
// the returned nonce list.
void expect_layers_open_to(const Encrypted& e, const Bytes& plaintext, std::size_t passes) {
  const auto keys = split(e.key), nonces = split(e.nonce);
  // The loops below index both lists up to `passes`, so the sizes must match first. A failed
  // ASSERT leaves just this helper; the calling test carries on.
  ASSERT_EQ(keys.size(), passes);
  ASSERT_EQ(nonces.size(), passes);
  for (std::size_t i = 0; i < passes; ++i) {
    EXPECT_TRUE(std::regex_match(keys[i], std::regex("[0-9a-f]{64}"))) << keys[i];
    EXPECT_TRUE(std::regex_match(nonces[i], std::regex("[0-9a-f]{24}"))) << nonces[i];
  }
  Bytes buffer = from_base64(e.ciphertext);
  // Each pass adds 28 bytes, nonce and tag: 1000 bytes through three passes give 1084.
  ASSERT_EQ(buffer.size(), plaintext.size() + 28 * passes);
  // The test happens before the decrement, so three passes run as 2, 1, 0 and the unsigned index
  // never wraps inside the loop body.
  for (std::size_t i = passes; i-- > 0;) {
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), from_hex(nonces[i])) << "pass " << i;
    auto inner = open_pass(from_hex(keys[i]), buffer);
    ASSERT_TRUE(inner) << "pass " << i << " does not open";
    // What one pass opens to is the complete next pass, with its own nonce prefix and tag.
    buffer = std::move(*inner);
  }
  EXPECT_EQ(buffer, plaintext);
}

// Runs each layer choice with each size: first the answer is opened with OpenSSL alone, then the
// server has to decrypt it. A fault that encryption and decryption share would pass the second
// check but not the first.
TEST_F(E2eCipherTest, EveryLayerRoundTripsAndMatchesTheLayeredFormat) {
  // Leaving the layer out must give the same result as asking for "binary", hence the two nearly
  // equal rows.
  const struct {
    std::string requested;  // empty: layer left out
    std::string layer;
    std::string algorithm;
    std::size_t passes;
  } layers[] = {
      {"", "binary", "AES-256-GCM (Binary Layer)", 1},
      {"binary", "binary", "AES-256-GCM (Binary Layer)", 1},
      {"qubit", "qubit", "AES-256-GCM x2 (Qubit Layer)", 2},
      {"qutrit", "qutrit", "AES-256-GCM x3 (Qutrit Layer)", 3},
  };
  for (const auto& l : layers) {
    // 100,001 bytes: an answer large enough to be sent while the passes run, in ragged chunks.
    for (std::size_t size : {0u, 1u, 2u, 3u, 1000u, 100'001u}) {
      SCOPED_TRACE("layer '" + l.requested + "', " + std::to_string(size) + " bytes");
      // The sizes 0 to 3 go through every Base64 ending: nothing, "==", "=" and a full group.
      const Bytes plaintext = random_bytes(size);
      const Encrypted e = encrypt(plaintext, l.requested);
      EXPECT_EQ(e.layer, l.layer);
      EXPECT_EQ(e.algorithm, l.algorithm);
      expect_layers_open_to(e, plaintext, l.passes);

      const HttpResponse r = post("/decrypt", decrypt_body(e.ciphertext, e.key, e.nonce));
      EXPECT_EQ(r.status, 200) << r.body;
      expect_json_headers(r);
      // The whole text is compared, which also fixes the member order and the absence of spaces.
      EXPECT_EQ(r.body, R"({"plaintext":")" + to_base64(plaintext) + R"(","verified":true})");
    }
  }
}

TEST_F(E2eCipherTest, EveryEncryptionDrawsFreshKeysAndNonces) {
  const Bytes plaintext = random_bytes(32);
  const Encrypted a = encrypt(plaintext, "qutrit"), b = encrypt(plaintext, "qutrit");
  EXPECT_NE(a.ciphertext, b.ciphertext);
  auto keys = split(a.key), nonces = split(a.nonce);
  for (const auto& k : split(b.key)) keys.push_back(k);
  for (const auto& n : split(b.nonce)) nonces.push_back(n);
  // The set drops duplicates, so 6 means that the three keys of both answers all differ, within
  // one answer and between the two. The same holds for the nonces below.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 6u);
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 6u);
}

// 1,572,000 bytes: the decryption request of its three-pass ciphertext still fits the 2 MiB body.
TEST_F(E2eCipherTest, PlaintextNearTheBodyLimitRoundTrips) {
  // Worked out: 1,572,000 + 84 bytes of nonces and tags give 2,096,112 Base64 symbols. With 194
  // characters of keys, 74 of nonces and 31 of JSON the request has 2,096,411 bytes, 741 below the
  // limit.
  const Bytes plaintext = random_bytes(1'572'000);
  const Encrypted e = encrypt(plaintext, "qutrit");
  expect_layers_open_to(e, plaintext, 3);
  const std::string body = decrypt_body(e.ciphertext, e.key, e.nonce);
  ASSERT_LE(body.size(), 2'097'152u);
  const HttpResponse r = post("/decrypt", body);
  // ASSERT, because the lines below read a member that an error answer need not have.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const auto doc = parse_json(r.body);
  EXPECT_TRUE(from_base64(doc["plaintext"].GetString()) == plaintext);
}

// The server undoes as many passes as it is given keys and does not ask for the full list. A
// partial decryption therefore succeeds and returns the next pass inward as its "plaintext".
TEST_F(E2eCipherTest, LastKeyAndNonceAloneUndoTheOuterPass) {
  const Bytes plaintext = random_bytes(40);
  const Encrypted e = encrypt(plaintext, "qutrit");
  const auto keys = split(e.key), nonces = split(e.nonce);
  const HttpResponse r = post("/decrypt", decrypt_body(e.ciphertext, keys[2], nonces[2]));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto inner = open_pass(from_hex(keys[2]), from_base64(e.ciphertext));
  ASSERT_TRUE(inner);
  EXPECT_EQ(r.body, R"({"plaintext":")" + to_base64(*inner) + R"(","verified":true})");

  const auto doc = parse_json(r.body);
  // The two remaining keys stay in their original order, since the last entry of a list is again
  // the outermost pass.
  const HttpResponse rest = post("/decrypt", decrypt_body(doc["plaintext"].GetString(), keys[0] + ":" + keys[1],
                                                          nonces[0] + ":" + nonces[1]));
  EXPECT_EQ(rest.body, R"({"plaintext":")" + to_base64(plaintext) + R"(","verified":true})");
}

// The nonce of each pass is read from the data; the nonce list only has to decode and match in
// length. Keys are accepted in either letter case.
TEST_F(E2eCipherTest, NonceListContentDoesNotMatter) {
  // The cases send empty entries, entries too short for a nonce, upper-case hex and the real
  // nonces swapped. Each list has one colon, hence two entries to match the two keys.
  const Bytes plaintext = random_bytes(20);
  const Encrypted e = encrypt(plaintext, "qubit");
  std::string upper_key = e.key;
  // Digits and colons are left as they are. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string expected = R"({"plaintext":")" + to_base64(plaintext) + R"(","verified":true})";
  for (const auto& [key, nonce] : std::vector<std::pair<std::string, std::string>>{
           {e.key, ":"}, {e.key, "00:ff"}, {e.key, "ABCDEF:"}, {e.key, split(e.nonce)[1] + ":" + split(e.nonce)[0]},
           {upper_key, e.nonce}}) {
    SCOPED_TRACE(nonce);
    const HttpResponse r = post("/decrypt", decrypt_body(e.ciphertext, key, nonce));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(E2eCipherTest, ChangedByteAnywhereFailsAuthentication) {
  const Encrypted e = encrypt(random_bytes(30), "qubit");
  const Bytes original = from_base64(e.ciphertext);
  // 30 bytes through two passes are 86 bytes: outer nonce at 0 to 11, encrypted body at 12 to 69,
  // outer tag at 70 to 85. The offsets hit both ends of the nonce and the body, two places inside
  // the body, and the last tag byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{20}, std::size_t{40},
                         original.size() - 17, original.size() - 1}) {
    SCOPED_TRACE(at);
    // A fresh copy for each offset, so exactly one bit differs from the original.
    Bytes tampered = original;
    tampered[at] ^= 0x01;
    expect_error(post("/decrypt", decrypt_body(to_base64(tampered), e.key, e.nonce)), 400, "decryption_failed",
                 "Decryption failed (wrong key or corrupted data): aead::Error");
  }
}

TEST_F(E2eCipherTest, FailuresAnswerTheirStatusCodeAndMessage) {
  // Two passes, so that the cases can mix up keys, give too many of them, or make the inner key
  // alone bad.
  const Encrypted e = encrypt(random_bytes(16), "qubit");
  const auto k = split(e.key), n = split(e.nonce);
  const std::string c = e.ciphertext;
  const std::string short_data = to_base64(Bytes(11, 0));  // one byte short of a nonce
  // Valid hex of the wrong length: 62 digits are 31 bytes and 66 are 33, where AES-256 needs 32.
  // They pass the hex decoding and fail at the key setup with a 500.
  const std::string key62(62, 'a'), key66(66, 'a');
  // Symbols are reported by their decimal byte value, so '$' is 36. "YR==" has the right length,
  // but its last symbol R stands for 17, binary 010001, and the four low bits, which carry no
  // data, must be zero.
  const std::string b64 = "Failed to decode base64 data: ";
  const std::string layer_help = ". Use 'binary', 'qubit', or 'qutrit'";
  // Several cases hold two faults to fix which is reported: bad Base64 comes before an unknown
  // layer or unequal counts; bad nonce hex and too short data come before a wrong key length. An
  // empty string counts as one entry: "" against ":" is one key for two nonces, while "" against
  // "" matches and goes on to the key length.
  const struct {
    const char* path;
    std::string body;
    int status;
    std::string error;
    std::string message;
  } cases[] = {
      {"/encrypt", R"({"data":"ab$d"})", 400, "invalid_base64", b64 + "Invalid symbol 36, offset 2."},
      {"/encrypt", R"({"data":"abcde"})", 400, "invalid_base64", b64 + "Invalid input length: 5"},
      {"/encrypt", R"({"data":"ab"})", 400, "invalid_base64", b64 + "Invalid padding"},
      {"/encrypt", R"({"data":"YR=="})", 400, "invalid_base64", b64 + "Invalid last symbol 82, offset 1."},
      {"/encrypt", R"({"data":"aGk=","layer":"Binary"})", 400, "invalid_layer", "Unknown layer 'Binary'" + layer_help},
      {"/encrypt", R"({"data":"aGk=","layer":"QUBIT"})", 400, "invalid_layer", "Unknown layer 'QUBIT'" + layer_help},
      {"/encrypt", R"({"data":"aGk=","layer":""})", 400, "invalid_layer", "Unknown layer ''" + layer_help},
      {"/encrypt", R"({"data":"ab$d","layer":"nope"})", 400, "invalid_base64", b64 + "Invalid symbol 36, offset 2."},
      {"/decrypt", decrypt_body("ab$d", k[0] + ":" + k[1] + ":" + k[0], n[0]), 400, "invalid_base64",
       b64 + "Invalid symbol 36, offset 2."},
      {"/decrypt", decrypt_body(c, join({k[0], k[1], k[0]}), e.nonce), 400, "mismatched_params",
       "Number of keys and nonces must match"},
      {"/decrypt", decrypt_body(c, "", ":"), 400, "mismatched_params", "Number of keys and nonces must match"},
      {"/decrypt", decrypt_body(c, e.key + ":", e.nonce), 400, "mismatched_params", "Number of keys and nonces must match"},
      {"/decrypt", decrypt_body(c, "abc", "00"), 400, "invalid_key_hex", "Failed to decode key hex: Odd number of digits"},
      {"/decrypt", decrypt_body(c, "0g" + key62, "00"), 400, "invalid_key_hex",
       "Failed to decode key hex: Invalid character 'g' at position 1"},
      // The last pass is undone first: a bad first key is reported after the outer pass opened.
      {"/decrypt", decrypt_body(c, "abc:" + k[1], e.nonce), 400, "invalid_key_hex",
       "Failed to decode key hex: Odd number of digits"},
      {"/decrypt", decrypt_body(c, k[1], "zz"), 400, "invalid_nonce_hex",
       "Failed to decode nonce hex: Invalid character 'z' at position 0"},
      {"/decrypt", decrypt_body(c, key62, "zz"), 400, "invalid_nonce_hex",
       "Failed to decode nonce hex: Invalid character 'z' at position 0"},
      {"/decrypt", decrypt_body(c, k[1], "abc"), 400, "invalid_nonce_hex", "Failed to decode nonce hex: Odd number of digits"},
      {"/decrypt", decrypt_body(c, key62, n[1]), 500, "decryption_error", "Key init failed: Invalid Length"},
      {"/decrypt", decrypt_body(c, key66, n[1]), 500, "decryption_error", "Key init failed: Invalid Length"},
      {"/decrypt", decrypt_body(c, "", ""), 500, "decryption_error", "Key init failed: Invalid Length"},
      {"/decrypt", decrypt_body(short_data, k[1], ""), 400, "invalid_ciphertext", "Ciphertext too short (missing nonce prefix)"},
      {"/decrypt", decrypt_body(short_data, key62, ""), 400, "invalid_ciphertext", "Ciphertext too short (missing nonce prefix)"},
      {"/decrypt", decrypt_body(short_data, "", ""), 400, "invalid_ciphertext", "Ciphertext too short (missing nonce prefix)"},
      {"/decrypt", decrypt_body("", "", ""), 400, "invalid_ciphertext", "Ciphertext too short (missing nonce prefix)"},
      {"/decrypt", decrypt_body(c, k[1] + ":" + k[0], e.nonce), 400, "decryption_failed",
       "Decryption failed (wrong key or corrupted data): aead::Error"},
      {"/decrypt", decrypt_body(c, k[0], n[0]), 400, "decryption_failed",
       "Decryption failed (wrong key or corrupted data): aead::Error"},
  };
  for (const auto& t : cases) {
    // Cut to 160 characters, enough to tell the cases apart without printing whole ciphertexts.
    SCOPED_TRACE(std::string(t.path) + " " + t.body.substr(0, 160));
    expect_error(post(t.path, t.body), t.status, t.error, t.message);
  }
}

// Bodies of several hundred kilobytes are worked through in pieces; a fault anywhere in them
// answers as it does in a small body, named at its offset in the whole text.
TEST_F(E2eCipherTest, FaultsDeepInLargeBodiesAnswerAsInSmallOnes) {
  const Bytes plaintext = random_bytes(300'001);  // 400,004 symbols, the last quad padded
  const std::string text = to_base64(plaintext);
  const std::string b64 = "Failed to decode base64 data: ";
  // Overwrites as many characters as the replacement has, so the text keeps its length and all
  // other symbols their offsets.
  const auto with = [&text](std::size_t at, std::string_view replacement) {
    return std::string(text).replace(at, replacement.size(), replacement);
  };
  // Holds two faults, '$' at 200,000 and '!' at the very end. The expected message names the later
  // one.
  std::string stray_end = with(200'000, "$");
  stray_end += "!";  // a stray final byte is named before anything else
  std::string non_canonical = text;
  // The text ends in two data symbols and "==", so size - 3 is the last data symbol, at 400,001.
  // 'B' stands for 1, which sets one of the bits that must be zero.
  non_canonical[non_canonical.size() - 3] = 'B';  // unused bits set before the padding
  // The first offsets lie on either side of 65,536. "==" at 65,534 fills the end of a group of
  // four and would look like proper final padding to a decoder that saw just the text up to there.
  // "\\n" is a JSON escape of two characters that becomes one symbol, value 10. The cut at 131,074
  // leaves two symbols over without padding.
  const struct {
    std::string data;
    std::string message;
  } encrypt_faults[] = {
      {with(65'535, "="), b64 + "Invalid symbol 61, offset 65535."},
      {with(65'534, "=="), b64 + "Invalid symbol 61, offset 65534."},
      {with(65'536, "="), b64 + "Invalid symbol 61, offset 65536."},
      {with(262'143, "$"), b64 + "Invalid symbol 36, offset 262143."},
      {with(399'999, "\\n"), b64 + "Invalid symbol 10, offset 399999."},
      {stray_end, b64 + "Invalid symbol 33, offset 400004."},
      {non_canonical, b64 + "Invalid last symbol " + std::to_string(int{'B'}) + ", offset " +
                          std::to_string(non_canonical.size() - 3) + "."},
      {text.substr(0, 131'074), b64 + "Invalid padding"},
  };
  for (const auto& f : encrypt_faults) {
    SCOPED_TRACE(f.message);
    expect_error(post("/encrypt", R"({"data":")" + f.data + R"(","layer":"qutrit"})"), 400,
                 "invalid_base64", f.message);
  }
  // The data is valid here, so the unknown layer is the fault to report, even for a large body.
  expect_error(post("/encrypt", R"({"data":")" + text + R"(","layer":"qutrits"})"), 400, "invalid_layer",
               "Unknown layer 'qutrits'. Use 'binary', 'qubit', or 'qutrit'");

  const Encrypted e = encrypt(plaintext, "qutrit");
  // Makes sure the ciphertext is good before the copies below are damaged; otherwise their
  // failures would prove nothing.
  expect_layers_open_to(e, plaintext, 3);
  const auto k = split(e.key), n = split(e.nonce);
  const Bytes sealed = from_base64(e.ciphertext);
  // Returns a damaged copy as Base64 and leaves `sealed` unchanged, as it is encrypted once more
  // further down.
  const auto flipped = [&sealed](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x80;
    return to_base64(b);
  };
  const std::string failed = "Decryption failed (wrong key or corrupted data): aead::Error";
  // `sealed` has 300,085 bytes. Offset 30 and the one 40 from the end lie in what becomes the
  // innermost nonce and tag, but the outer tag covers them too, so the outer pass already fails.
  // The bad first keys are used last, so their errors appear only after the two outer passes have
  // opened.
  const struct {
    std::string body;
    int status;
    std::string error, message;
  } decrypt_faults[] = {
      {decrypt_body(flipped(150'000), e.key, e.nonce), 400, "decryption_failed", failed},
      {decrypt_body(flipped(sealed.size() - 1), e.key, e.nonce), 400, "decryption_failed", failed},
      {decrypt_body(flipped(sealed.size() - 40), e.key, e.nonce), 400, "decryption_failed", failed},
      {decrypt_body(flipped(30), e.key, e.nonce), 400, "decryption_failed", failed},
      {decrypt_body(e.ciphertext, "abc:" + k[1] + ":" + k[2], e.nonce), 400, "invalid_key_hex",
       "Failed to decode key hex: Odd number of digits"},
      {decrypt_body(e.ciphertext, std::string(62, 'a') + ":" + k[1] + ":" + k[2], e.nonce), 500,
       "decryption_error", "Key init failed: Invalid Length"},
      // The outer pass fails before the inner key is looked at.
      {decrypt_body(flipped(200'000), "abc:" + k[1] + ":" + k[2], e.nonce), 400, "decryption_failed", failed},
      {decrypt_body(std::string(e.ciphertext).replace(300'000, 1, "*"), e.key, e.nonce), 400,
       "invalid_base64", b64 + "Invalid symbol 42, offset 300000."},
  };
  for (const auto& f : decrypt_faults) {
    SCOPED_TRACE(f.message);
    expect_error(post("/decrypt", f.body), f.status, f.error, f.message);
  }
  // `text` is the Base64 of the plaintext, so it can be compared with the answer as it stands.
  const std::string expected = R"({"plaintext":")" + text + R"(","verified":true})";
  EXPECT_EQ(post("/decrypt", decrypt_body(e.ciphertext, e.key, e.nonce)).body, expected);
  // Four passes: the qutrit ciphertext sealed once more.
  const Encrypted outer = encrypt(sealed, "binary");
  // The added key and nonce go to the end of the lists because the new pass is the outermost. The
  // result must equal the three-pass one, although no layer makes four passes itself.
  const HttpResponse four = post("/decrypt", decrypt_body(outer.ciphertext, e.key + ":" + outer.key,
                                                          e.nonce + ":" + outer.nonce));
  EXPECT_EQ(four.body, expected);
}

// Large answers, made by two threads sharing the passes: on a kept-alive connection the
// requests after them are answered as usual, and clients that leave mid-work trouble nobody.
TEST_F(E2eCipherTest, LargeAnswersKeepTheConnectionUsableAndLeavingClientsTroubleNobody) {
  // 1,048,576 bytes become 1,398,104 Base64 symbols, large but still within the body limit. The
  // request is built once and used for the kept connection and for the leaving clients.
  const Bytes plaintext = random_bytes(1 << 20);
  const std::string request = raw_request(
      "POST", "/encrypt", {{"x-api-key", key_.key}, {"content-type", "application/json"}},
      R"({"data":")" + to_base64(plaintext) + R"(","layer":"qubit"})");
  {
    HttpConnection c(server().port());
    // The second round shows that the first large answer ended cleanly and the connection can take
    // the same work again.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send(request));
      auto r = c.read_response();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
      // The declared length must agree with the bytes received; a mismatch would shift the start
      // of the next answer on this connection.
      EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
      const auto doc = parse_json(r->body);
      expect_layers_open_to({doc["ciphertext"].GetString(), doc["nonce"].GetString(), doc["key"].GetString(),
                             doc["layer"].GetString(), doc["algorithm"].GetString()},
                            plaintext, 2);
    }
    // A small request after the large ones must get its own answer, with nothing left over in
    // front of it.
    ASSERT_TRUE(c.send(raw_request("GET", "/status")));
    auto status = c.read_response();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    HttpConnection leaving(server().port());
    ASSERT_TRUE(leaving.send(request));
    leaving.close();  // before the answer, or while it arrives
  }
  // After three clients have gone, a full three-pass encryption must still come out right, which
  // shows the server is running and its passes are not mixed up.
  const Bytes small = random_bytes(10);
  expect_layers_open_to(encrypt(small, "qutrit"), small, 3);
}

// The log names the caller's key prefix and the layer, and never the data or the secrets.
TEST_F(E2eCipherTest, LogLinesCarryKeyPrefixAndLayerButNoSecrets) {
  const Bytes plaintext = random_bytes(48);
  const Encrypted e = encrypt(plaintext, "qubit");
  ASSERT_EQ(post("/decrypt", decrypt_body(e.ciphertext, e.key, e.nonce)).status, 200);
  // The 62-digit key is valid hex but 31 bytes long, which gives the 500 whose log line is looked
  // for below.
  ASSERT_EQ(post("/decrypt", decrypt_body(e.ciphertext, std::string(62, 'a'), "")).status, 500);

  const std::string out = server().process().stdout_text();
  // The first 12 characters of the key may appear in the log; the whole key is among the secrets
  // below. The prefix goes into the patterns unescaped, so it must hold no characters special to a
  // regex.
  const std::string prefix = key_.key.substr(0, 12);
  EXPECT_TRUE(std::regex_search(out, std::regex(" INFO ovx_api::handlers: Encrypting data key=" + prefix +
                                                " layer=qubit request_id=[0-9a-f]{32}\n")))
      << out;
  // Unlike the encryption line, this one has no layer: a decryption request does not name one.
  EXPECT_TRUE(std::regex_search(out, std::regex(" INFO ovx_api::handlers: Decrypting data key=" + prefix +
                                                " request_id=[0-9a-f]{32}\n")))
      << out;
  EXPECT_NE(out.find("Status code: 500 Internal Server Error"), std::string::npos) << "5xx answers are logged";
  // The first 40 characters of the ciphertext are enough, since a log line with the whole text
  // would contain them too.
  std::vector<std::string> secrets = {to_base64(plaintext), e.ciphertext.substr(0, 40), key_.key};
  // The parts are added one by one, so a single key or nonce in the log is found even where the
  // full list does not appear.
  for (const auto& part : split(e.key)) secrets.push_back(part);
  for (const auto& part : split(e.nonce)) secrets.push_back(part);
  for (const auto& secret : secrets) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "the log shows " << secret;
  }
}

}  // namespace
}  // namespace ovx::e2e
