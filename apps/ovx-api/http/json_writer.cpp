#include "http/json_writer.h"

#include <charconv>

#include "ovx/encoding/hex.h"
#include "ovx/string_buffer.h"

namespace ovx::api::http {

void JsonWriter::begin_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
}

JsonWriter& JsonWriter::begin_object() {
  begin_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  begin_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  append_escaped(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  begin_value();
  append_escaped(value);
  need_comma_ = true;
  return *this;
}

char* JsonWriter::raw_string(std::size_t size) {
  open_raw_string();
  char* at = raw_piece(size);
  close_raw_string();
  return at;
}

char* JsonWriter::raw_json(std::size_t size) {
  begin_value();
  char* at = raw_piece(size);
  need_comma_ = true;
  return at;
}

JsonWriter& JsonWriter::open_raw_string() {
  begin_value();
  out_ += '"';
  return *this;
}

char* JsonWriter::raw_piece(std::size_t size) {
  const std::size_t at = out_.size();
  ovx::resize_for_overwrite(out_, at + size);
  return out_.data() + at;
}

JsonWriter& JsonWriter::close_raw_string() {
  out_ += '"';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  begin_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  begin_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  begin_value();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  begin_value();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// Escapes only what JSON requires: quote, backslash and control characters. Runs without
// anything to escape are appended in one piece.
void JsonWriter::append_escaped(std::string_view text) {
  out_ += '"';
  const char* p = text.data();
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(p + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        char digits[2];
        hex::encode_into({&c, 1}, digits);
        out_ += "\\u00";
        out_.append(digits, 2);
    }
  }
  out_.append(p + run_start, text.size() - run_start);
  out_ += '"';
}

}  // namespace ovx::api::http
