#include "sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ovx::wg_psk {
namespace {

Error system_error(const std::string& message, int error = errno) {
  return Error(message, Error(std::strerror(error)));
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> listen_on(const ListenAddress& address) {
  const std::string where = address.endpoint.to_string();
  UniqueFd fd(::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return system_error("Cannot listen on " + where);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return system_error("Cannot listen on " + where);
  }
  return fd;
}

WaitResult wait_for(int fd, short events, Clock::time_point deadline, SignalEvents& signals) {
  for (;;) {
    if (signals.stop_requested()) return WaitResult::Stopped;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return WaitResult::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {signals.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return WaitResult::TimedOut;
    if ((fds[1].revents & POLLIN) != 0) signals.collect();
    if (signals.stop_requested()) return WaitResult::Stopped;
    if ((fds[0].revents & (events | POLLERR | POLLHUP)) != 0) return WaitResult::Ready;
  }
}

void send_small_writes_at_once(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<UniqueFd> connect_to(const Endpoint& peer, Clock::time_point deadline,
                            SignalEvents& signals) {
  const std::string where = peer.to_string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int resolved =
      ::getaddrinfo(peer.host.c_str(), std::to_string(peer.port).c_str(), &hints, &found);
  if (resolved != 0) return Error("Cannot resolve " + where, Error(::gai_strerror(resolved)));
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  Error last("Cannot connect to " + where, Error("no address"));
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = system_error("Cannot connect to " + where);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = system_error("Cannot connect to " + where);
      continue;
    }
    const WaitResult waited = wait_for(fd.get(), POLLOUT, deadline, signals);
    if (waited == WaitResult::Stopped) return Error("Stopped while connecting to " + where);
    if (waited == WaitResult::TimedOut) {
      return Error("Cannot connect to " + where, Error("no answer within the deadline"));
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      last = system_error("Cannot connect to " + where, error);
      continue;
    }
    send_small_writes_at_once(fd.get());
    return fd;
  }
  return last;
}

std::string peer_name(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

}  // namespace ovx::wg_psk
