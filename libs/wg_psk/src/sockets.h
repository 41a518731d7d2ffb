// Non-blocking TCP sockets whose every wait has a deadline and also ends on a stop request.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "ovx/error.h"
#include "ovx/wg_psk/endpoint.h"
#include "ovx/wg_psk/signal_events.h"

namespace ovx::wg_psk {

using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A listening socket on the address (SO_REUSEADDR, so a restart finds the port free at once).
Result<UniqueFd> listen_on(const ListenAddress& address);

enum class WaitResult { Ready, TimedOut, Stopped };

// Waits until `fd` shows one of `events` (errors and hang-ups count as ready), the deadline
// passes, or a stop is requested; an exchange request meanwhile is kept for later.
WaitResult wait_for(int fd, short events, Clock::time_point deadline, SignalEvents& signals);

// Connects to the first address of `peer` that answers, within the deadline, and switches off
// Nagle's delay: the exchange's last lines are small writes that must go at once. A stop
// request ends the attempt with an error (signals.stop_requested() tells it apart).
Result<UniqueFd> connect_to(const Endpoint& peer, Clock::time_point deadline,
                            SignalEvents& signals);

// Nagle's delay off for an accepted socket, as for connect_to's.
void send_small_writes_at_once(int fd);

// "address:port" of the socket's peer, for log lines; "?" when unknown.
std::string peer_name(int fd);

}  // namespace ovx::wg_psk
