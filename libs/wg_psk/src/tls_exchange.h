// One exchange on one connection (exchange_settings.h describes it), advanced as far as the
// socket allows at each call and never waiting itself: the listener runs several side by side
// in one thread, and the connecting side waits on its socket and the signals together.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "ovx/error.h"
#include "ovx/wg_psk/psk_file.h"
#include "sockets.h"
#include "tls_setup.h"

namespace ovx::wg_psk {

class TlsExchange {
 public:
  enum class Status { Running, Done, Failed };

  // Takes over a connected non-blocking socket; `started` is when the connection began, from
  // which the deadline counts.
  static Result<std::unique_ptr<TlsExchange>> start(SSL_CTX* ctx, Role role, UniqueFd socket,
                                                    Clock::time_point started);
  TlsExchange(const TlsExchange&) = delete;
  TlsExchange& operator=(const TlsExchange&) = delete;
  // Sends close_notify after a completed exchange (without waiting for the peer's) and closes.
  ~TlsExchange();

  // Runs until the exchange is done, fails, or needs the socket to become ready again.
  Status advance();
  // Gives up the exchange, as when its deadline passed; no-op unless still running.
  void abandon(Error reason);

  Status status() const { return status_; }
  int fd() const { return socket_.get(); }
  short wanted_events() const { return wanted_; }  // POLLIN or POLLOUT while running
  Clock::time_point started() const { return started_; }
  Clock::time_point deadline() const;
  const std::string& peer_address() const { return peer_address_; }

  const Error& failure() const { return failure_; }  // once Failed

  // Once Done: the key, the peer's fingerprint and the group that carried the exchange.
  const PresharedKey& key() const { return key_; }
  const Fingerprint& peer() const { return *check_.seen; }
  const std::string& group() const { return group_; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  enum class Step { Handshake, SendConfirmation, ReadConfirmation, SendAnswer, ReadAnswer };

  TlsExchange(Role role, UniqueFd socket, Clock::time_point started);

  bool finish_handshake();
  bool send(std::string_view line);
  bool receive(std::string_view line);
  // Whether the call can go on once the socket is ready (and for what); otherwise fails.
  bool retry_or_fail(int result, const char* during);
  void fail(Error reason);

  Role role_;
  UniqueFd socket_;  // outlives ssl_, which only borrows it
  std::unique_ptr<SSL, SslFree> ssl_;
  Clock::time_point started_;
  std::string peer_address_;
  Step step_ = Step::Handshake;
  Status status_ = Status::Running;
  short wanted_ = 0;
  std::size_t moved_ = 0;     // bytes of the current line sent or received so far
  char received_[16] = {};   // the peer's line, and room for one byte past it
  PeerCheck check_;
  PresharedKey key_;
  std::string group_;
  Error failure_{""};
};

}  // namespace ovx::wg_psk
