#include "config/env_file.h"

#include <cstdlib>
#include <system_error>

#include "config/file_text.h"
#include "ovx/ascii.h"
#include "ovx/utf8.h"

namespace ovx::api {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (char c : name) {
    if (!is_name_start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// What may follow a closing quote: nothing, blanks, or blanks and a comment.
bool is_quote_tail(std::string_view rest) {
  const std::string_view trimmed = ovx::trim_blanks(rest);
  return trimmed.empty() || (trimmed.front() == '#' && rest.front() != '#');
}

std::optional<std::string> parse_single_quoted(std::string_view text) {
  const auto close = text.find('\'', 1);
  if (close == std::string_view::npos || !is_quote_tail(text.substr(close + 1))) {
    return std::nullopt;
  }
  return std::string(text.substr(1, close - 1));
}

std::optional<std::string> parse_double_quoted(std::string_view text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!is_quote_tail(text.substr(i + 1))) return std::nullopt;
      return value;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'n' || next == '"' || next == '\\') {
        value += next == 'n' ? '\n' : next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  return std::nullopt;  // no closing quote
}

std::string parse_bare(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text = text.substr(0, i);
      break;
    }
  }
  return std::string(ovx::trim_blanks(text));
}

std::optional<std::string> parse_value(std::string_view text) {
  text = ovx::trim_blanks(text);
  if (text.starts_with('\'')) return parse_single_quoted(text);
  if (text.starts_with('"')) return parse_double_quoted(text);
  return parse_bare(text);
}

}  // namespace

EnvLine parse_env_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos || !is_valid_utf8(line)) return EnvMalformed{};
  const std::string_view content = ovx::trim_blanks(line);
  if (content.empty() || content.starts_with('#')) return EnvSkip{};

  std::string_view rest = content;
  if (rest.starts_with("export") && rest.size() > 6 && (rest[6] == ' ' || rest[6] == '\t')) {
    rest = ovx::trim_blanks(rest.substr(6));
  }
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return EnvMalformed{};
  const std::string_view name = ovx::trim_blanks(rest.substr(0, eq));
  if (!is_valid_name(name)) return EnvMalformed{};
  auto value = parse_value(rest.substr(eq + 1));
  if (!value) return EnvMalformed{};
  return EnvEntry{std::string(name), std::move(*value)};
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
    const std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_relative_path()) return std::nullopt;  // the root was the last to look in
  }
}

void load_env_text(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const EnvLine line = parse_env_line(text.substr(0, end));
    if (std::holds_alternative<EnvMalformed>(line)) return;
    if (const auto* entry = std::get_if<EnvEntry>(&line)) {
      setenv(entry->name.c_str(), entry->value.c_str(), /*overwrite=*/0);
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void load_env_file() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return;
  const auto file = find_env_file(cwd);
  if (!file) return;
  auto text = read_file_text(file->string());
  if (!text) return;
  load_env_text(*text);
}

}  // namespace ovx::api
