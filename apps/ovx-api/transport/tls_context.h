// The listener's TLS settings as an OpenSSL server context that can be replaced while serving:
// certificate rotation builds a new context; connections keep the one they started with.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>

#include "transport/tls_settings.h"
#include "ovx/error.h"
#include "ovx/thread_annotations.h"

namespace ovx::api::transport {

class TlsContext {
 public:
  // Loads the post-quantum provider, then the certificate chain and key. Fails naming the file
  // that is missing, unreadable or not PEM, a key that does not match the certificate, or the
  // group name that is unknown.
  static ovx::Result<std::shared_ptr<TlsContext>> create(const TlsSettings& config);

  // The context for a new connection; the connection keeps it alive for its whole life.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Re-reads the two files. On failure the current context stays in use and the error says why.
  ovx::Result<void> reload();

  const TlsSettings& config() const { return config_; }

 private:
  TlsContext(TlsSettings config, std::shared_ptr<boost::asio::ssl::context> context)
      : config_(std::move(config)), current_(std::move(context)) {}

  const TlsSettings config_;
  mutable Mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_ GUARDED_BY(mutex_);
};

}  // namespace ovx::api::transport
