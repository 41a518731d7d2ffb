// Compact JSON output, written straight into one string (no DOM, no reformatting): members
// come out in the order the caller writes them, non-ASCII text stays UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovx::api::http {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // Writes `"name":` (with the comma before it when needed).
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& unsigned_number(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // A string value whose bytes the caller fills in place: returns where `size` raw bytes go
  // (between the quotes), which the caller must write every one of (they are not cleared
  // first). Only for text that needs no escaping (Base64, hex).
  char* raw_string(std::size_t size);

  // The same in pieces: after open_raw_string(), each raw_piece(size) returns where its `size`
  // bytes go, and close_raw_string() ends the value. The text grows by one piece at a time, so
  // a large value is written once, piece by piece, while each piece is in the cache.
  JsonWriter& open_raw_string();
  char* raw_piece(std::size_t size);
  JsonWriter& close_raw_string();

  // Room for one value of `size` bytes of JSON that the caller writes in place, every byte
  // (for answers whose constant parts are made once and reused, such as a batch's items).
  char* raw_json(std::size_t size);

  // Shorthands for `key(name).string(value)` etc.
  JsonWriter& member(std::string_view name, std::string_view value) { return key(name).string(value); }
  JsonWriter& member(std::string_view name, const char* value) { return key(name).string(value); }
  JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }
  JsonWriter& member(std::string_view name, std::int64_t value) { return key(name).number(value); }
  JsonWriter& member(std::string_view name, std::uint64_t value) { return key(name).unsigned_number(value); }
  JsonWriter& member(std::string_view name, int value) { return key(name).number(value); }
  JsonWriter& member(std::string_view name, unsigned value) { return key(name).unsigned_number(value); }

  std::string take() { return std::move(out_); }
  const std::string& str() const { return out_; }

 private:
  void begin_value();
  void append_escaped(std::string_view text);

  std::string out_;
  bool need_comma_ = false;  // a value precedes at this nesting level
  bool after_key_ = false;   // the next value belongs to the key just written
};

}  // namespace ovx::api::http
