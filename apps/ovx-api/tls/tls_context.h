// The listener's TLS settings as an OpenSSL server context that can be replaced while serving:
// certificate rotation builds a new context; connections keep the one they started with.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>

#include "config/api_config.h"
#include "ovx/error.h"

namespace ovx::api::tls {

class TlsContext {
 public:
  // Loads the post-quantum provider, then the certificate chain and key. Fails naming the file
  // that is missing, unreadable or not PEM, a key that does not match the certificate, or the
  // group name that is unknown.
  static ovx::Result<std::shared_ptr<TlsContext>> create(const TlsConfig& config);

  // The context for a new connection; the connection keeps it alive for its whole life.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Re-reads the two files. On failure the current context stays in use and the error says why.
  ovx::Result<void> reload();

  const TlsConfig& config() const { return config_; }

 private:
  TlsContext(TlsConfig config, std::shared_ptr<boost::asio::ssl::context> context)
      : config_(std::move(config)), current_(std::move(context)) {}

  const TlsConfig config_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace ovx::api::tls
