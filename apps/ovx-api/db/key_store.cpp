#include "db/key_store.h"

namespace ovx::api {

boost::asio::awaitable<ovx::Result<void>> KeyStore::check_ready(std::chrono::milliseconds) const {
  // Id 0 is never issued: the lookup touches the store and changes nothing.
  auto usage = co_await key_usage(0, 1);
  if (!usage) co_return usage.error();
  co_return ovx::Result<void>();
}

const StoreStats& KeyStore::stats() const {
  static const StoreStats kNone;
  return kNone;
}

}  // namespace ovx::api
