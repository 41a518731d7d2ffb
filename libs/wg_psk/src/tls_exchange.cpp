#include "tls_exchange.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "openssl_reason.h"
#include "ovx/pq_tls/provider.h"
#include "ovx/wg_psk/exchange_settings.h"

namespace ovx::wg_psk {
namespace {

std::string shown(std::string_view line) {
  line.remove_suffix(1);  // the LF
  return "`" + std::string(line) + "`";
}

}  // namespace

TlsExchange::TlsExchange(Role role, UniqueFd socket, Clock::time_point started)
    : role_(role), socket_(std::move(socket)), started_(started),
      peer_address_(peer_name(socket_.get())) {}

Result<std::unique_ptr<TlsExchange>> TlsExchange::start(SSL_CTX* ctx, Role role, UniqueFd socket,
                                                        Clock::time_point started) {
  std::unique_ptr<TlsExchange> exchange(new TlsExchange(role, std::move(socket), started));
  ERR_clear_error();
  exchange->ssl_.reset(SSL_new(ctx));
  SSL* ssl = exchange->ssl_.get();
  if (ssl == nullptr || SSL_set_fd(ssl, exchange->fd()) != 1) {
    return Error("Cannot start a TLS connection", Error(take_openssl_reason()));
  }
  SSL_set_app_data(ssl, &exchange->check_);
  if (role == Role::Listening) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return exchange;
}

TlsExchange::~TlsExchange() {
  if (ssl_ && status_ == Status::Done) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }
  ERR_clear_error();
}

Clock::time_point TlsExchange::deadline() const { return started_ + kExchangeDeadline; }

void TlsExchange::fail(Error reason) {
  status_ = Status::Failed;
  failure_ = std::move(reason);
  key_.wipe();
  ERR_clear_error();
}

void TlsExchange::abandon(Error reason) {
  if (status_ == Status::Running) fail(std::move(reason));
}

TlsExchange::Status TlsExchange::advance() {
  while (status_ == Status::Running) {
    ERR_clear_error();
    errno = 0;  // tells a plain end of the connection from a failed system call
    switch (step_) {
      case Step::Handshake: {
        const int result = SSL_do_handshake(ssl_.get());
        if (result != 1) {
          retry_or_fail(result, "during the handshake");
          return status_;
        }
        if (!finish_handshake()) return status_;
        step_ = role_ == Role::Connecting ? Step::SendConfirmation : Step::ReadConfirmation;
        break;
      }
      case Step::SendConfirmation:
        if (!send(kConfirmation)) return status_;
        step_ = Step::ReadAnswer;
        break;
      case Step::ReadConfirmation:
        if (!receive(kConfirmation)) return status_;
        step_ = Step::SendAnswer;
        break;
      case Step::SendAnswer:
        if (!send(kAnswer)) return status_;
        status_ = Status::Done;
        break;
      case Step::ReadAnswer:
        if (!receive(kAnswer)) return status_;
        status_ = Status::Done;
        break;
    }
  }
  return status_;
}

bool TlsExchange::finish_handshake() {
  SSL* ssl = ssl_.get();
  // The context allows nothing else; checked again because the key must never come from a
  // weaker connection.
  const int group_id = SSL_get_negotiated_group(ssl);
  const char* group = group_id != 0 ? SSL_group_to_name(ssl, group_id) : nullptr;
  group_ = group != nullptr ? group : "none";
  if (SSL_version(ssl) != TLS1_3_VERSION || group_ != pq_tls::kGroupName) {
    fail(Error("The connection used " + std::string(SSL_get_version(ssl)) + " with group " +
               group_ + ", not TLS 1.3 with " + pq_tls::kGroupName));
    return false;
  }
  if (!check_.seen || !check_.accepted) {
    fail(Error("The peer's certificate was not checked"));
    return false;
  }
  if (SSL_export_keying_material(ssl, key_.data(), key_.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    fail(Error("Cannot derive the key", Error(take_openssl_reason())));
    return false;
  }
  return true;
}

bool TlsExchange::send(std::string_view line) {
  std::size_t written = 0;
  // Writes are never partial (SSL_MODE_ENABLE_PARTIAL_WRITE is off): a retry repeats the call.
  const int result = SSL_write_ex(ssl_.get(), line.data(), line.size(), &written);
  if (result != 1) {
    retry_or_fail(result, role_ == Role::Connecting ? "while sending the confirmation"
                                                    : "while answering the confirmation");
    return false;
  }
  return true;
}

bool TlsExchange::receive(std::string_view line) {
  // Room for one byte past the line, so that anything sent after it shows at once.
  const std::size_t room = line.size() + 1;
  while (moved_ < line.size()) {
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_.get(), received_ + moved_, room - moved_, &read);
    if (result != 1) {
      retry_or_fail(result, role_ == Role::Listening
                                ? "before confirming the key"
                                : "before answering the confirmation");
      return false;
    }
    moved_ += read;
    const std::string_view got(received_, moved_);
    if (got.size() > line.size() || !line.starts_with(got)) {
      fail(Error("The peer sent something other than " + shown(line)));
      return false;
    }
  }
  moved_ = 0;
  return true;
}

bool TlsExchange::retry_or_fail(int result, const char* during) {
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    wanted_ = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return true;
  }
  const int reason = ERR_GET_REASON(ERR_peek_last_error());
  const std::string where(during);
  if (check_.seen && !check_.accepted) {
    fail(Error("The peer presented the certificate of fingerprint " + check_.seen->hex() +
               ", which is not the pinned one"));
  } else if (reason == SSL_R_NO_SUITABLE_KEY_SHARE || reason == SSL_R_NO_SHARED_GROUPS) {
    fail(Error(std::string("The peer does not offer ") + pq_tls::kGroupName +
               ", the only key exchange accepted"));
  } else if (reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
    fail(Error(std::string("The peer refused the handshake (does it accept ") +
               pq_tls::kGroupName + "?)", Error(take_openssl_reason())));
  } else if (error == SSL_ERROR_ZERO_RETURN ||
             (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
    fail(Error("The peer closed the connection " + where));
  } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    fail(Error("The connection failed " + where, Error(std::strerror(errno))));
  } else {
    fail(Error("TLS failed " + where, Error(take_openssl_reason())));
  }
  // In TLS 1.3 the listening side checks our certificate only after our part of the handshake
  // is done: a refusal shows here, as an alert or a closed connection.
  if (role_ == Role::Connecting && step_ != Step::Handshake) {
    failure_ = Error("The peer ended the exchange after the handshake; does it pin this host's "
                     "fingerprint?", failure_);
  }
  return false;
}

}  // namespace ovx::wg_psk
