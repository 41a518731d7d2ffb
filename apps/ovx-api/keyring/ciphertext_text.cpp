#include "keyring/ciphertext_text.h"

#include <fmt/format.h>

#include "ovx/encoding/base64.h"

namespace ovx::api::keyring {
namespace {

constexpr std::string_view kScheme = "ovx:v";
// 4294967295 has ten digits.
constexpr std::size_t kMaxVersionDigits = 10;

KeyringError malformed(std::string_view why) {
  return {KeyringErrorKind::InvalidCiphertext, fmt::format("The ciphertext is not of the form ovx:v<version>:<Base64>: {}", why)};
}

}  // namespace

std::string version_prefix(std::uint32_t version) {
  std::string prefix(kScheme);
  prefix += std::to_string(version);
  prefix += ':';
  return prefix;
}

ovx::Result<CiphertextParts, KeyringError> parse_ciphertext(std::string_view text) {
  if (!text.starts_with(kScheme)) return malformed("it does not start with ovx:v");
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return malformed("no ':' after the version");
  const std::string_view digits = rest.substr(0, colon);
  if (digits.empty() || digits.size() > kMaxVersionDigits) return malformed("the version is not a number");
  if (digits.size() > 1 && digits[0] == '0') return malformed("the version has leading zeros");
  std::uint64_t version = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return malformed("the version is not a number");
    version = version * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (version > UINT32_MAX) return malformed("the version is out of range");

  const std::string_view body = rest.substr(colon + 1);
  auto sealed = ovx::base64::decode(body);
  if (!sealed) return malformed("the data after the version is not Base64");
  if (sealed->size() < kNonceBytes + kTagBytes) return malformed("too short to hold a nonce and a tag");
  CiphertextParts parts;
  parts.version = static_cast<std::uint32_t>(version);
  parts.prefix.assign(text.substr(0, kScheme.size() + colon + 1));
  parts.sealed = std::move(sealed).value();
  return parts;
}

std::string format_ciphertext(std::uint32_t version, std::span<const std::uint8_t> sealed) {
  std::string text = version_prefix(version);
  const std::size_t at = text.size();
  text.resize(at + ovx::base64::encoded_length(sealed.size()));
  ovx::base64::encode_into(sealed, text.data() + at);
  return text;
}

Bytes additional_data(std::string_view prefix, std::int64_t owner, std::string_view name,
                      std::span<const std::uint8_t> context) {
  Bytes ad;
  ad.reserve(prefix.size() + 8 + 1 + name.size() + context.size());
  ad.insert(ad.end(), prefix.begin(), prefix.end());
  const auto id = static_cast<std::uint64_t>(owner);
  for (int shift = 56; shift >= 0; shift -= 8) ad.push_back(static_cast<std::uint8_t>(id >> shift));
  ad.push_back(static_cast<std::uint8_t>(name.size()));
  ad.insert(ad.end(), name.begin(), name.end());
  ad.insert(ad.end(), context.begin(), context.end());
  return ad;
}

}  // namespace ovx::api::keyring
