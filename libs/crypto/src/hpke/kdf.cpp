// HMAC-SHA256 comes from libsodium, whose streaming interface takes the labelled inputs part by
// part on the stack; the state is wiped after each use since it holds the key.
#include "hpke/kdf.h"

#include <sodium.h>

#include <algorithm>

#include "sha3/keccak.h"

namespace ovx::hpke::internal {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";

class Hmac {
 public:
  // An empty key (HKDF's default salt) still gets a valid pointer.
  explicit Hmac(ByteView key) {
    static const std::uint8_t kNone = 0;
    crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNone : key.data(), key.size());
  }
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView part) { crypto_auth_hmacsha256_update(&state_, part.data(), part.size()); }
  void update(ByteParts parts) {
    for (ByteView part : parts) update(part);
  }
  void finish(std::span<std::uint8_t, kNh> out) {
    crypto_auth_hmacsha256_final(&state_, out.data());
  }

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace

void LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteParts ikm,
                    Prk& prk) {
  // HKDF-Extract(salt, IKM) = HMAC-Hash(salt, IKM); an empty salt stands for Nh zero bytes,
  // which HMAC's key padding makes the same as the empty key.
  Hmac hmac(salt);
  hmac.update({label_bytes(kVersionLabel), suite_id, label_bytes(label)});
  hmac.update(ikm);
  hmac.finish(prk.span());
}

void LabeledExpand(const Prk& prk, ByteView suite_id, std::string_view label, ByteParts info,
                   std::span<std::uint8_t> out) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size())};
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty; the output is T(1) || T(2) || ...
  SecretArray<kNh> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac hmac(prk.span());
    if (counter > 1) hmac.update(block.span());
    hmac.update({length, label_bytes(kVersionLabel), suite_id, label_bytes(label)});
    hmac.update(info);
    hmac.update({&counter, 1});
    hmac.finish(block.span());
    const std::size_t n = std::min(kNh, out.size() - done);
    std::copy_n(block.data(), n, out.data() + done);
    done += n;
  }
}

void Shake256LabeledDerive(ByteView suite_id, ByteView ikm, std::string_view label,
                           ByteView context, std::span<std::uint8_t> out) {
  const std::uint8_t label_length[2] = {static_cast<std::uint8_t>(label.size() >> 8),
                                        static_cast<std::uint8_t>(label.size())};
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size())};
  sha3::SHAKE256({ikm, label_bytes(kVersionLabel), suite_id, label_length, label_bytes(label),
                  length, context},
                 out);
}

}  // namespace ovx::hpke::internal
