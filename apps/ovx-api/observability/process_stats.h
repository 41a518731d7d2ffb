// The process's own figures as Linux reports them in /proc, for the metrics endpoint.
#pragma once

#include <cstdint>
#include <optional>

namespace ovx::api::observability {

struct ProcessStats {
  double cpu_seconds = 0;               // user + system
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;            // the soft limit
  double start_time_seconds = 0;        // since the Unix epoch
};

// Nothing when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();

}  // namespace ovx::api::observability
