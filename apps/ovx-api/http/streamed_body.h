// An answer's body that heavy work writes on a worker thread while the session sends the part
// that is ready: the client reads the beginning of a large answer while the server is still
// computing the rest, instead of waiting for all of it and then reading.
//
// The length is fixed when the body is made (it goes into the head). The producer fills the
// bytes front to back and publishes how many are final; it ends with finish() or fail(). The
// session waits for more, sends, and cancels when nobody is left to read. Both sides hold the
// body through a shared_ptr, so either may go first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace ovx::api::http {

class StreamedBody : public std::enable_shared_from_this<StreamedBody> {
 public:
  // A body of `size` bytes, not yet written (a large answer is not cleared first only to be
  // overwritten).
  explicit StreamedBody(std::size_t size)
      : text_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

  std::size_t size() const { return size_; }
  const char* data() const { return text_.get(); }
  // Producer: where the bytes go; any byte not yet published may still be written.
  char* mutable_data() { return text_.get(); }

  // Producer: bytes [0, ready) are final (ready never shrinks).
  void publish(std::size_t ready);
  // Producer: every byte is final.
  void finish() { publish(size_); }
  // Producer: no more bytes will come; the session closes the connection after what it sent.
  void fail();
  // Producer: true once the session has stopped sending; the work may stop.
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Session: waits until more than `sent` bytes are final or the producer has failed, and
  // returns how many are final (size() when done). Runs on the session's executor.
  boost::asio::awaitable<std::size_t> wait_beyond(std::size_t sent);
  bool failed() const;
  // Session: it will send no more.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

 private:
  void wake_locked();

  const std::unique_ptr<char[]> text_;
  const std::size_t size_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::size_t ready_ = 0;
  bool failed_ = false;
  bool wake_pending_ = false;
  // Made by the first wait on the session's executor; a wake posts its cancellation there.
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace ovx::api::http
