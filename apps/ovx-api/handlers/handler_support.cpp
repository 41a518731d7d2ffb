#include "handlers/handler_support.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "http/response.h"

namespace ovx::api {

http::Response error_response(const CipherError& error) {
  if (error.kind == CipherErrorKind::Abandoned) return http::empty_response(http::kClientGoneStatus);
  const bool server_side = error.kind == CipherErrorKind::DecryptionError ||
                           error.kind == CipherErrorKind::EncryptionError;
  return http::json_error(server_side ? 500 : 400, error_code(error.kind), error.message);
}

unsigned keyring_status(keyring::KeyringErrorKind kind) {
  using Kind = keyring::KeyringErrorKind;
  switch (kind) {
    case Kind::KeyNotFound: return 404;
    case Kind::KeyExists:
    case Kind::DeletionNotAllowed: return 409;
    case Kind::KeyringLimit:
    case Kind::NotExportable: return 403;
    case Kind::StoreFailed:
    case Kind::Internal: return 500;
    case Kind::Unavailable: return 503;
    default: return 400;
  }
}

http::Response error_response(const keyring::KeyringError& error) {
  return http::json_error(keyring_status(error.kind), keyring::error_code(error.kind), error.message);
}

void write_key_record(http::JsonWriter& w, const ApiKeyRecord& r) {
  w.begin_object().member("active", r.active).member("created_at", r.created_at);
  w.member("id", r.id);
  w.key("last_used_at");
  if (r.last_used_at) {
    w.string(*r.last_used_at);
  } else {
    w.null();
  }
  w.member("name", r.name).member("prefix", r.key_prefix).member("tier", r.tier.as_str()).end_object();
}

std::optional<std::int64_t> parse_bounded_number(std::string_view text, std::int64_t min,
                                                 std::int64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  auto secs = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace ovx::api
