#include "ovx/wg_psk/signal_events.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovx::wg_psk {

Result<SignalEvents> SignalEvents::open() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    return Error("Cannot block the stop signals", Error(std::strerror(errno)));
  }
  const int fd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return Error("Cannot receive the stop signals", Error(std::strerror(errno)));
  ::signal(SIGPIPE, SIG_IGN);
  return SignalEvents(fd);
}

SignalEvents::SignalEvents(SignalEvents&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stop_(other.stop_), exchange_now_(other.exchange_now_) {}

SignalEvents::~SignalEvents() {
  if (fd_ >= 0) ::close(fd_);
}

void SignalEvents::collect() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    if (info.ssi_signo == SIGHUP) {
      exchange_now_ = true;
    } else {
      stop_ = true;
    }
  }
}

bool SignalEvents::take_exchange_request() { return std::exchange(exchange_now_, false); }

}  // namespace ovx::wg_psk
