// Structured line logging shared by both programs.
//
// One line per event on standard output, flushed as it is written:
//   <RFC 3339 UTC timestamp> <LEVEL> <target>: <message> name=value name=value
// Events are admitted by a filter: a comma-separated list of directives, each `target=level`
// (a target covers the targets below it: `ovx_api` covers `ovx_api::auth`) or a bare level
// that sets the default. Colour codes are written only to a terminal and never when NO_COLOR
// is set.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ovx::log {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the process-wide logger. `filter` is the raw value of the filter variable (nullptr
// when unset); when it is unset or does not parse, `default_filter` applies. Returns false,
// installing nothing, when a logger is already installed.
bool install(const char* filter, std::string_view default_filter);

// True when an event of this level and target would be written. Cheap: call it before
// building expensive fields.
bool enabled(Level level, std::string_view target);

// Writes one event if the filter admits it. Thread-safe; lines never interleave.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Writes a plain line (no timestamp, level or target) to standard output, serialised with the
// log lines so that neither is cut into the other.
void write_plain_line(std::string_view line);

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}

}  // namespace ovx::log
