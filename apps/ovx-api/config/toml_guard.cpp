#include "config/toml_guard.h"

namespace ovx::api {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What may start a key: a bare key character or a quote.
bool starts_key(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '"' || c == '\'';
}

// Control characters TOML allows nowhere raw, strings and comments included (escapes only).
bool is_forbidden_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What may stand right before a string in TOML: a blank, a line end, or syntax.
bool starts_string_after(char c) {
  return is_blank(c) || c == '\n' || c == '\r' || c == '=' || c == '[' || c == ',' || c == '{' ||
         c == '.';
}

// A value starting "YYYY-MM-DDT" (or "t") must go on with the time's digits: the library
// asserts that it does.
bool is_date_time_without_time(std::string_view text, std::size_t i) {
  if (text.size() - i < 11) return false;
  for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i + k])) return false;
  }
  if (text[i + 4] != '-' || text[i + 7] != '-' || (text[i + 10] != 'T' && text[i + 10] != 't')) {
    return false;
  }
  return text.size() - i == 11 || !is_digit(text[i + 11]);
}

}  // namespace

std::optional<TomlGuardFault> find_toml_guard_fault(std::string_view text) {
  std::size_t i = 0;
  std::size_t array_depth = 0;   // open '[' of array values
  bool line_start = true;        // only blanks so far on this line (outside any value)
  bool after_equals = false;     // the last syntax was '=': a '[' opens an array value
  const auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (is_forbidden_control(text[k])) return TomlGuardFault{k, "control character"};
  }
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {  // comment: anything up to the end of the line
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string starts a token; the library reads a quote inside a bare word as part of
      // that word, so the text after it is not a string for the library either.
      if (i > 0 && !starts_string_after(text[i - 1])) {
        return TomlGuardFault{i, "quote inside a bare word"};
      }
      const bool multi = starts(c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? (c == '"' ? "\"\"\"" : "'''") : std::string_view(&text[i], 1);
      i += multi ? 3 : 1;
      while (i < text.size() && !starts(close)) {
        if (!multi && text[i] == '\n') break;  // unterminated: the library reports it
        if (c == '"' && text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      i += i < text.size() && starts(close) ? close.size() : 0;
      line_start = false;
      after_equals = false;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      return TomlGuardFault{i, "non-ASCII character outside a string or comment"};
    }
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (is_blank(c) || c == '\r') {
      ++i;
      continue;
    }
    if (c == '[') {
      if (array_depth > 0 || after_equals) {
        ++array_depth;
      } else if (line_start) {
        // A table header ("[" or "[["): its name must follow on the same line. The library
        // reports a "]" (an empty name) itself.
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '[') ++j;
        while (j < text.size() && is_blank(text[j])) ++j;
        if (j == text.size() || (!starts_key(text[j]) && text[j] != ']')) {
          return TomlGuardFault{i, "table header without a name"};
        }
      }
      after_equals = false;
      line_start = false;
      ++i;
      continue;
    }
    // The start of a value: after "=", or an element of an array value.
    const bool value_start =
        after_equals || (array_depth > 0 && i > 0 && (text[i - 1] == '[' || text[i - 1] == ',' ||
                                                       is_blank(text[i - 1]) || text[i - 1] == '\n'));
    if (value_start && is_date_time_without_time(text, i)) {
      return TomlGuardFault{i, "date-time without its time"};
    }
    if (c == ']' && array_depth > 0) --array_depth;
    after_equals = c == '=';
    line_start = false;
    ++i;
  }
  return std::nullopt;
}

}  // namespace ovx::api
