#include "config/toml_guard.h"

#include <cstdint>

namespace ovx::api {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// The characters of an unquoted value (a number, a boolean, a date): whatever a value could
// run on with, so that the whole word is judged, up to the blank, comma, bracket or comment
// after it.
bool is_word_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }
// Control characters are allowed raw nowhere, tab aside (line ends are handled as such).
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A word that begins like a date ("1979-") or a time ("07:").
bool looks_like_date_or_time(std::string_view word) {
  const auto digits = [&](std::size_t n) {
    if (word.size() <= n) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(word[k])) return false;
    }
    return true;
  };
  return (digits(4) && word[4] == '-') || (digits(2) && word[2] == ':');
}

// A word made of a number's characters that has a fraction or an exponent, or is an infinity
// or NaN.
bool looks_like_float(std::string_view word) {
  std::string_view unsigned_word = word;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) unsigned_word.remove_prefix(1);
  if (unsigned_word == "inf" || unsigned_word == "nan") return true;
  if (unsigned_word.empty() || !is_digit(unsigned_word[0])) return false;
  bool fraction_or_exponent = false;
  for (char c : unsigned_word) {
    if (c == '.' || c == 'e' || c == 'E') {
      fraction_or_exponent = true;
    } else if (!is_digit(c) && c != '_' && c != '+' && c != '-') {
      return false;
    }
  }
  return fraction_or_exponent;
}

// Walks the text by the subset's grammar; each rule consumes its text and returns true, or
// records the first fault and returns false.
class SubsetReader {
 public:
  explicit SubsetReader(std::string_view text) : text_(text) {}

  std::optional<TomlGuardFault> fault() {
    if (text_.starts_with("\xef\xbb\xbf")) pos_ = 3;
    while (pos_ < text_.size() && line()) {
    }
    return fault_;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  bool at_line_end() const { return pos_ == text_.size() || at('\n') || at("\r\n"); }

  bool fail(std::string_view reason) {
    fault_ = TomlGuardFault{pos_, reason};
    return false;
  }
  bool fail_at(std::size_t offset, std::string_view reason) {
    pos_ = offset;
    return fail(reason);
  }
  // `expected` did not come: the byte found is named instead when it can never be right here.
  bool refuse(std::string_view expected) {
    if (pos_ < text_.size() && is_non_ascii(text_[pos_])) {
      return fail("non-ASCII character outside a string or comment");
    }
    if (pos_ < text_.size() && is_control(text_[pos_]) && !at_line_end()) {
      return fail("control character");
    }
    return fail(expected);
  }
  bool expect(char c, std::string_view expected) {
    if (!at(c)) return refuse(expected);
    ++pos_;
    return true;
  }

  void blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  // One line: a table header, a key/value pair or nothing, then an optional comment and the
  // line end.
  bool line() {
    blanks();
    if (at('[')) {
      if (!table_header()) return false;
    } else if (pos_ < text_.size() && !at('#') && !at_line_end()) {
      if (!key_value()) return false;
    }
    blanks();
    if (at('#') && !comment()) return false;
    return line_end();
  }

  bool line_end() {
    if (pos_ == text_.size()) return true;
    if (at('\n')) {
      ++pos_;
      return true;
    }
    if (at("\r\n")) {
      pos_ += 2;
      return true;
    }
    return refuse("expected the end of the line");
  }

  // "#" up to the line end, which it leaves.
  bool comment() {
    ++pos_;
    while (!at_line_end()) {
      if (is_control(text_[pos_])) return fail("control character");
      ++pos_;
    }
    return true;
  }

  bool table_header() {
    ++pos_;
    if (at('[')) return fail("arrays of tables are not supported");
    blanks();
    if (!key()) return false;
    blanks();
    return expect(']', "expected ']'");
  }

  bool key_value() {
    if (!key()) return false;
    blanks();
    if (!expect('=', "expected '='")) return false;
    blanks();
    return value(0);
  }

  // Simple keys joined by dots, blanks allowed around each dot.
  bool key() {
    if (!simple_key()) return false;
    while (true) {
      const std::size_t before_blanks = pos_;
      blanks();
      if (!at('.')) {
        pos_ = before_blanks;
        return true;
      }
      ++pos_;
      blanks();
      if (!simple_key()) return false;
    }
  }

  bool simple_key() {
    if (at('"')) return basic_string();
    if (at('\'')) return literal_string();
    if (pos_ >= text_.size() || !is_bare_key_char(text_[pos_])) return refuse("expected a key");
    while (pos_ < text_.size() && is_bare_key_char(text_[pos_])) ++pos_;
    return true;
  }

  // `depth`: how many arrays enclose the value.
  bool value(std::size_t depth) {
    if (at('"')) return basic_string();
    if (at('\'')) return literal_string();
    if (at('[')) return array(depth + 1);
    if (at('{')) return fail("inline tables are not supported");
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_word_char(text_[pos_])) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word.empty()) return refuse("expected a value");
    if (word == "true" || word == "false") return true;
    if (looks_like_date_or_time(word)) return fail_at(start, "dates and times are not supported");
    if (looks_like_float(word)) return fail_at(start, "floating-point numbers are not supported");
    return decimal_integer(start, word);
  }

  bool decimal_integer(std::size_t start, std::string_view word) {
    std::size_t k = 0;
    const bool negative = word[0] == '-';
    if (word[0] == '+' || negative) ++k;
    if (k < word.size() && word[k] == '0' && k + 1 < word.size()) {
      const char next = word[k + 1];
      if (next == 'x' || next == 'o' || next == 'b') {
        return fail_at(start, "hexadecimal, octal and binary integers are not supported");
      }
      return fail_at(start + k, "leading zero in an integer");
    }
    if (k == word.size() || !is_digit(word[k])) return fail_at(start + k, "expected a value");
    // The magnitude, against 2^63 - 1 (2^63 when negative).
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; k < word.size(); ++k) {
      if (word[k] == '_' && k + 1 < word.size() && is_digit(word[k - 1]) && is_digit(word[k + 1])) {
        continue;
      }
      if (!is_digit(word[k])) return fail_at(start + k, "invalid integer");
      const auto digit = static_cast<std::uint64_t>(word[k] - '0');
      if (magnitude > (limit - digit) / 10) {
        return fail_at(start, "integer outside the 64-bit range");
      }
      magnitude = magnitude * 10 + digit;
    }
    return true;
  }

  // "[", values separated by commas (one may follow the last), "]"; line ends and comments
  // may come between any two of these.
  bool array(std::size_t depth) {
    if (depth > kMaxTomlArrayDepth) return fail("arrays nested too deep");
    ++pos_;
    while (true) {
      if (!gap()) return false;
      if (at(']')) break;
      if (!value(depth) || !gap()) return false;
      if (at(']')) break;
      if (!expect(',', "expected ',' or ']'")) return false;
    }
    ++pos_;
    return true;
  }

  // Blanks, comments and line ends, inside an array.
  bool gap() {
    while (true) {
      blanks();
      if (at('#') && !comment()) return false;
      if (pos_ == text_.size() || !at_line_end()) return true;
      pos_ += at('\n') ? 1 : 2;
    }
  }

  bool basic_string() {
    if (at("\"\"\"")) return fail("multi-line strings are not supported");
    ++pos_;
    while (!at('"')) {
      if (at_line_end()) return fail("unterminated string");
      if (at('\\')) {
        if (!escape()) return false;
      } else if (is_control(text_[pos_])) {
        return fail("control character");
      } else {
        ++pos_;
      }
    }
    ++pos_;
    return true;
  }

  bool escape() {
    const std::size_t start = pos_;
    ++pos_;
    const char kind = pos_ < text_.size() ? text_[pos_] : '\0';
    std::size_t digits = 0;
    switch (kind) {
      case 'b': case 't': case 'n': case 'f': case 'r': case '"': case '\\':
        ++pos_;
        return true;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return fail_at(start, "invalid escape sequence");
    }
    ++pos_;
    std::uint32_t code_point = 0;
    for (std::size_t k = 0; k < digits; ++k, ++pos_) {
      if (pos_ == text_.size() || !is_hex_digit(text_[pos_])) {
        return fail_at(start, "invalid escape sequence");
      }
      const char c = text_[pos_];
      const std::uint32_t nibble = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      code_point = (code_point << 4) | nibble;
    }
    if ((code_point >= 0xd800 && code_point <= 0xdfff) || code_point > 0x10ffff) {
      return fail_at(start, "escape names no Unicode scalar value");
    }
    return true;
  }

  bool literal_string() {
    if (at("'''")) return fail("multi-line strings are not supported");
    ++pos_;
    while (!at('\'')) {
      if (at_line_end()) return fail("unterminated string");
      if (is_control(text_[pos_])) return fail("control character");
      ++pos_;
    }
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<TomlGuardFault> fault_;
};

}  // namespace

std::optional<TomlGuardFault> find_toml_guard_fault(std::string_view text) {
  return SubsetReader(text).fault();
}

}  // namespace ovx::api
