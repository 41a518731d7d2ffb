// Base64 and hex: decoding arbitrary text into destinations of exactly the documented size
// (so that a write past them is caught), and the round trips both ways. Decoding is strict,
// so a Base64 text that decodes must be the one encoding of its bytes; hex reads either case.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ovx/encoding/base64.h"
#include "ovx/encoding/hex.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void base64_text(std::string_view text) {
  const std::size_t room = ovx::base64::decoded_length(text.size());
  auto out = std::make_unique<std::uint8_t[]>(room);
  auto n = ovx::base64::decode_into(text, out.get());
  auto whole = ovx::base64::decode(text);
  FUZZ_CHECK(n.has_value() == whole.has_value());
  if (!n) return;
  FUZZ_CHECK(*n <= room && *n == whole->size());
  FUZZ_CHECK(std::equal(whole->begin(), whole->end(), out.get()));
  FUZZ_CHECK(ovx::base64::encode(*whole) == text);
}

void hex_text(std::string_view text) {
  auto out = std::make_unique<std::uint8_t[]>(text.size() / 2);
  auto n = ovx::hex::decode_into(text, out.get());
  auto whole = ovx::hex::decode(text);
  auto secret = ovx::hex::decode_secret(text);
  FUZZ_CHECK(n.has_value() == whole.has_value() && n.has_value() == secret.has_value());
  if (!n) return;
  FUZZ_CHECK(*n == text.size() / 2 && *n == whole->size());
  FUZZ_CHECK(std::equal(whole->begin(), whole->end(), out.get()));
  FUZZ_CHECK(std::equal(whole->begin(), whole->end(), secret->begin(), secret->end()));
  const std::string again = ovx::hex::encode(*whole);
  FUZZ_CHECK(again.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i) FUZZ_CHECK(again[i] == lower(text[i]));
  // A fixed-size destination takes exactly that many bytes and no other count.
  auto exact = std::make_unique<std::uint8_t[]>(*n);
  FUZZ_CHECK(ovx::hex::decode_exact(text, std::span(exact.get(), *n)).has_value());
  if (*n > 0) FUZZ_CHECK(!ovx::hex::decode_exact(text, std::span(exact.get(), *n - 1)).has_value());
}

void bytes_round_trip(std::span<const std::uint8_t> bytes) {
  const std::string b64 = ovx::base64::encode(bytes);
  FUZZ_CHECK(b64.size() == ovx::base64::encoded_length(bytes.size()));
  auto back = ovx::base64::decode(b64);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  const std::string hex = ovx::hex::encode(bytes);
  auto hex_back = ovx::hex::decode(hex);
  FUZZ_CHECK(hex_back && std::equal(hex_back->begin(), hex_back->end(), bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer hands over an allocation of exactly `size` bytes: a read past the input is a
  // read past it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base64_text(text);
  hex_text(text);
  bytes_round_trip(std::span(data, size));
  return 0;
}
