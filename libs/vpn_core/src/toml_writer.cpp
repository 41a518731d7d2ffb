#include "toml_writer.h"

#include <cstdio>

#include "ovx/utf8.h"

namespace ovx::toml_writer {
namespace {

// TOML's short escapes, or nullptr for a character without one.
const char* short_escape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

void append_escaped_ascii(std::string& out, char c) {
  if (const char* escape = short_escape(c)) {
    out += escape;
    return;
  }
  const auto code = static_cast<unsigned char>(c);
  if (code < 0x20 || code == 0x7f) {
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04X", code);
    out += escape;
    return;
  }
  out += c;
}

}  // namespace

Result<std::string> quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = ovx::utf8_sequence_length(text, i);
    if (length == 0) return Error("String is not valid UTF-8");
    if (length == 1) {
      append_escaped_ascii(out, text[i]);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

void Document::key_line(std::string_view key, std::string_view value) {
  text_.append(key).append(" = ").append(value) += '\n';
}

void Document::string(std::string_view key, std::string_view value) {
  auto quoted = quote(value);
  if (!quoted) {
    errors_.push_back(Error("Cannot write key '" + std::string(key) + "'", quoted.error()));
    return;
  }
  key_line(key, *quoted);
}

void Document::strings(std::string_view key, const std::vector<std::string>& values) {
  std::vector<std::string> elements;
  elements.reserve(values.size());
  for (const auto& value : values) {
    auto quoted = quote(value);
    if (!quoted) {
      errors_.push_back(Error("Cannot write key '" + std::string(key) + "'", quoted.error()));
      return;
    }
    elements.push_back(std::move(quoted).value());
  }
  array(key, elements);
}

void Document::integer(std::string_view key, std::int64_t value) {
  key_line(key, std::to_string(value));
}

void Document::bytes(std::string_view key, std::span<const std::uint8_t> values) {
  std::vector<std::string> elements;
  elements.reserve(values.size());
  for (std::uint8_t v : values) elements.push_back(std::to_string(v));
  array(key, elements);
}

void Document::array(std::string_view key, const std::vector<std::string>& elements) {
  if (elements.size() < 2) {
    key_line(key, elements.empty() ? "[]" : "[" + elements.front() + "]");
    return;
  }
  text_.append(key).append(" = [\n");
  for (const auto& element : elements) text_.append("    ").append(element).append(",\n");
  text_.append("]\n");
}

void Document::table(std::string_view name) { text_.append("\n[").append(name).append("]\n"); }

Result<std::string> Document::finish() && {
  if (!errors_.empty()) return errors_.front();
  return std::move(text_);
}

}  // namespace ovx::toml_writer
