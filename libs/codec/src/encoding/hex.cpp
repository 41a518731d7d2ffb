#include "ovx/encoding/hex.h"

#include <array>
#include <string>

namespace ovx::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::uint8_t kNotADigit = 0xFF;

constexpr std::array<std::uint8_t, 256> kDigitValue = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotADigit);
  for (std::uint8_t v = 0; v < 10; ++v) table['0' + v] = v;
  for (std::uint8_t v = 0; v < 6; ++v)
    table['a' + v] = table['A' + v] = static_cast<std::uint8_t>(10 + v);
  return table;
}();

// Code points among U+0000..U+00FF that are shown as an escape rather than as themselves.
bool is_unprintable(unsigned char b) {
  return b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xA0 || b == 0xAD;
}

// The byte read as the code point U+0000..U+00FF, quoted, with control characters escaped, so
// a client sees which character was wrong even when it is invisible.
std::string quoted_character(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (is_unprintable(b)) {
        out += "\\u{";
        if (b >= 0x10) out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += '}';
      } else if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        out += static_cast<char>(0xC0 | b >> 6);
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
  }
  out += '\'';
  return out;
}

Error invalid_character(unsigned char b, std::size_t index) {
  return Error("Invalid character " + quoted_character(b) + " at position " +
               std::to_string(index));
}

}  // namespace

void encode_into(std::span<const std::uint8_t> in, char* out) {
  for (const std::uint8_t b : in) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0F];
  }
}

std::string encode(std::span<const std::uint8_t> in) {
  std::string out(in.size() * 2, '\0');
  encode_into(in, out.data());
  return out;
}

Result<std::size_t> decode_into(std::string_view in, std::uint8_t* out) {
  if (in.size() % 2 != 0) return Error("Odd number of digits");
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t i = 0; i < in.size(); i += 2) {
    const std::uint8_t hi = kDigitValue[p[i]];
    const std::uint8_t lo = kDigitValue[p[i + 1]];
    if (hi == kNotADigit) return invalid_character(p[i], i);
    if (lo == kNotADigit) return invalid_character(p[i + 1], i + 1);
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return in.size() / 2;
}

Result<void> decode_exact(std::string_view in, std::span<std::uint8_t> out) {
  if (in.size() % 2 != 0) return Error("Odd number of digits");
  if (in.size() / 2 != out.size()) return Error("Invalid string length");
  if (auto n = decode_into(in, out.data()); !n) return n.error();
  return {};
}

Result<Bytes> decode(std::string_view in) {
  Bytes out(in.size() / 2);
  if (auto n = decode_into(in, out.data()); !n) return n.error();
  return out;
}

Result<SecretBytes> decode_secret(std::string_view in) {
  SecretBytes out(in.size() / 2);
  if (auto n = decode_into(in, out.data()); !n) return n.error();
  return out;
}

}  // namespace ovx::hex
