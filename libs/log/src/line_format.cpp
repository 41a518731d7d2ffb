#include "ovx/log/line_format.h"

#include <ctime>

#include <fmt/format.h>

#include "ovx/encoding/hex.h"

namespace ovx::log {
namespace {

constexpr std::string_view kLevelTexts[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                              "\x1b[31m"};
constexpr std::string_view kColourReset = "\x1b[0m";

// gmtime_r for every line would dominate formatting; a thread sees the same second many times.
struct SecondCache {
  std::time_t second = -1;
  char text[20] = {};  // "YYYY-MM-DDTHH:MM:SS"
};

std::string_view date_and_time(std::time_t second) {
  thread_local SecondCache cache;
  if (cache.second != second) {
    std::tm parts{};
    gmtime_r(&second, &parts);
    fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min, parts.tm_sec);
    cache.second = second;
  }
  return {cache.text, sizeof cache.text - 1};
}

// Field values can carry client input (a layer name, a key type): control characters are
// escaped so that one event stays one line and no client can forge a line of its own. Runs of
// characters that need no escape, nearly always the whole value, are appended at once.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

void append_field_value(std::string& out, std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!needs_escape(c)) continue;
    out.append(value.data() + start, i - start);
    start = i + 1;
    out += '\\';
    switch (c) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case '\\': out += '\\'; break;
      default:
        char digits[2];
        hex::encode_into({&c, 1}, digits);
        out += 'x';
        out.append(digits, 2);
    }
  }
  out.append(value.data() + start, value.size() - start);
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when).time_since_epoch().count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: floor, not truncation
    fraction += 1'000'000;
    seconds -= 1;
  }
  // ".uuuuuuZ" written at once: formatting through a back inserter grew the line a character
  // at a time, which cost more than the rest of the line.
  char tail[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  for (std::size_t i = 6; fraction != 0; --i) {
    tail[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out += date_and_time(static_cast<std::time_t>(seconds));
  out.append(tail, sizeof tail);
}

void append_head(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, bool colour) {
  const auto index = static_cast<std::size_t>(level);
  append_timestamp(out, when);
  out += ' ';
  if (colour) out += kLevelColours[index];
  out += kLevelTexts[index];
  if (colour) out += kColourReset;
  out += ' ';
  out += target;
  out += ": ";
  out += message;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  append_field_value(out, value);
}

void append_field(std::string& out, std::string_view name, long long value) {
  out += ' ';
  out += name;
  out += '=';
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool colour) {
  append_head(out, when, level, target, message, colour);
  for (const Field& field : fields) append_field(out, field.name, field.value);
  end_line(out);
}

bool colour_wanted(bool stdout_is_terminal, const char* no_color) {
  return stdout_is_terminal && no_color == nullptr;
}

}  // namespace ovx::log
