#include "ovx/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "ovx/log/filter.h"
#include "ovx/log/line_format.h"

namespace ovx::log {
namespace {

// Lines arrive fully formatted; the sink only has to copy them out.
class VerbatimFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<VerbatimFormatter>();
  }
};

// The stdout sink writes each line under the console mutex with fwrite and flushes it, so
// lines from different threads never mix and a pipe or file sees every line at once. Going
// through stdio keeps log lines in order with other output the program prints.
spdlog::sinks::stdout_sink_mt& stdout_sink() {
  static spdlog::sinks::stdout_sink_mt* sink = [] {
    auto* s = new spdlog::sinks::stdout_sink_mt();  // lives as long as the process
    s->set_formatter(std::make_unique<VerbatimFormatter>());
    return s;
  }();
  return *sink;
}

void emit(std::string_view text) {
  // The line carries its own timestamp; the message's time is never read.
  spdlog::details::log_msg msg(spdlog::log_clock::time_point{}, spdlog::source_loc{},
                               spdlog::string_view_t(), spdlog::level::info,
                               spdlog::string_view_t(text.data(), text.size()));
  stdout_sink().log(msg);
}

struct Logger {
  Filter filter;
  bool colour = false;
};

std::atomic<bool> claimed{false};
// Set once and never freed: threads may still log while the process exits.
std::atomic<const Logger*> active{nullptr};

}  // namespace

bool install(const char* filter, std::string_view default_filter) {
  bool expected = false;
  if (!claimed.compare_exchange_strong(expected, true)) return false;

  std::optional<Filter> parsed;
  if (filter != nullptr) parsed = Filter::parse(filter);
  if (!parsed) parsed = Filter::parse(default_filter);
  if (!parsed) parsed = Filter::parse("off");

  stdout_sink();  // built before any thread can log
  const auto* logger = new Logger{
      std::move(*parsed), colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"))};
  active.store(logger, std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = active.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Logger* logger = active.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;

  thread_local std::string line;  // keeps its capacity: no allocation once warmed up
  line.clear();
  append_line(line, std::chrono::system_clock::now(), level, target, message, fields,
              logger->colour);
  emit(line);
}

void write_plain_line(std::string_view line) {
  thread_local std::string text;
  text.assign(line);
  text += '\n';
  emit(text);
}

}  // namespace ovx::log
