// The signals a running exchange answers, received through a descriptor so that every wait of
// the exchange can include them: SIGTERM and SIGINT stop it, SIGHUP asks the connecting side
// for an exchange now.
#pragma once

#include "ovx/error.h"

namespace ovx::wg_psk {

class SignalEvents {
 public:
  // Blocks the three signals in the calling thread (call it before any other thread starts, so
  // that every thread inherits the mask) and opens a signalfd for them. Also sets SIGPIPE to
  // ignored: a peer that goes away must show as a failed write, not end the process.
  static Result<SignalEvents> open();

  SignalEvents(SignalEvents&& other) noexcept;
  SignalEvents& operator=(SignalEvents&&) = delete;
  ~SignalEvents();

  // Readable while a signal waits to be collected; waits poll it beside their own descriptor.
  int fd() const { return fd_; }

  // Takes every waiting signal into the two requests below. Never blocks.
  void collect();

  // A stop was asked for (SIGTERM or SIGINT); it stays asked for.
  bool stop_requested() const { return stop_; }

  // Whether an exchange was asked for (SIGHUP) since the last call.
  bool take_exchange_request();

 private:
  explicit SignalEvents(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool stop_ = false;
  bool exchange_now_ = false;
};

}  // namespace ovx::wg_psk
