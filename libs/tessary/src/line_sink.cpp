/*
 * Supplies the sink that prints whole lines to standard output.
 */
#include "ovx/tessary/line_sink.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace ovx::tessary {

LineSink stdout_line_sink() {
  return [](std::string_view line) {
    // Static, so all sinks returned here, and their copies, share one mutex.
    static std::mutex mutex;
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace ovx::tessary
