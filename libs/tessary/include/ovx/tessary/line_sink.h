// Where the security model writes its plain output lines (without the line end).
#pragma once

#include <functional>
#include <string_view>

namespace ovx::tessary {

using LineSink = std::function<void(std::string_view line)>;

// Writes the line and '\n' to standard output with one write and a flush, serialised with
// every other call of this sink so that lines are never cut into each other.
LineSink stdout_line_sink();

}  // namespace ovx::tessary
