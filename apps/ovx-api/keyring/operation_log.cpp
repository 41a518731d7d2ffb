#include "keyring/operation_log.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "ovx/log.h"
#include "ovx/log/line_format.h"
#include "ovx/thread_annotations.h"

namespace ovx::api::keyring {
namespace {

// Bytes of lines waiting at most (about four thousand lines); beyond it callers write their own.
constexpr std::size_t kMostWaiting = 1 << 20;
// A block grown past this by a burst is given back once written.
constexpr std::size_t kKeptBlock = 64 * 1024;

class LineWriter {
 public:
  LineWriter() : thread_([this] { run(); }) {}
  ~LineWriter() { stop(); }

  // False when the writer takes no more lines (full, or stopped): write it yourself then. The
  // line is copied into the waiting block, so a request allocates nothing for it and no thread
  // frees what another allocated.
  bool offer(std::string_view line) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (stopped_ || waiting_.size() + line.size() > kMostWaiting) return false;
    waiting_.append(line);
    return true;
  }

  void stop() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() EXCLUDES(mutex_) {
    std::string block;
    for (;;) {
      bool last = false;
      {
        MutexLock lock(mutex_);
        lock.wait_for(wake_, kFlushInterval, [this]() REQUIRES(mutex_) { return stopped_; });
        block.swap(waiting_);
        last = stopped_;
      }
      if (!block.empty()) {
        block.pop_back();  // write_plain_line ends the block with the last line's break
        ovx::log::write_plain_line(block);
        block.clear();
        if (block.capacity() > kKeptBlock) block = std::string();
      }
      if (last) return;
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::string waiting_ GUARDED_BY(mutex_);  // whole lines, each with its line break
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Made at the first line, so a server that never uses the keyring starts no thread; flushed
// when the process ends.
LineWriter& writer() {
  static LineWriter instance;
  return instance;
}

bool colour() {
  static const bool wanted = ovx::log::colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"));
  return wanted;
}

}  // namespace

void log_operation(const OperationRecord& r) {
  if (!ovx::log::enabled(ovx::log::Level::Info, kKeyringTarget)) return;
  constexpr std::string_view kDash = "-";
  thread_local std::string line;
  line.clear();
  using ovx::log::append_field;
  ovx::log::append_head(line, std::chrono::system_clock::now(), ovx::log::Level::Info,
                        kKeyringTarget, "keyring operation", colour());
  append_field(line, "operation", operation_name(r.operation));
  append_field(line, "key_id", static_cast<long long>(r.owner));
  append_field(line, "name", r.name.empty() ? kDash : r.name);
  if (r.version) {
    append_field(line, "version", static_cast<long long>(*r.version));
  } else {
    append_field(line, "version", kDash);
  }
  append_field(line, "outcome", r.failure ? error_code(*r.failure) : std::string_view("ok"));
  if (r.items != 0) {
    append_field(line, "items", static_cast<long long>(r.items));
    append_field(line, "failed_items", static_cast<long long>(r.failed_items));
  } else {
    append_field(line, "items", kDash);
    append_field(line, "failed_items", kDash);
  }
  append_field(line, "request_id", r.request_id);
  ovx::log::end_line(line);
  if (!writer().offer(line)) {
    line.pop_back();
    ovx::log::write_plain_line(line);
  }
}

void flush_operation_log() { writer().stop(); }

}  // namespace ovx::api::keyring
