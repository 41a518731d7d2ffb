#include "handlers/keyring_request.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstring>

#include "http/json_body.h"
#include "ovx/ascii.h"
#include "ovx/encoding/base64.h"

namespace ovx::api {
namespace {

using keyring::KeyringError;
using keyring::KeyringErrorKind;

http::Response invalid_json(std::string_view why) {
  return http::json_error(400, "invalid_json", fmt::format("The body is not a JSON object: {}", why));
}

bool has_no_body(const http::Request& request) {
  if (request.find(boost::beast::http::field::content_type) != request.end()) return false;
  if (request.find(boost::beast::http::field::transfer_encoding) != request.end()) return false;
  auto length = request.find(boost::beast::http::field::content_length);
  return length == request.end() || length->value() == "0";
}

}  // namespace

boost::asio::awaitable<std::optional<http::Response>> read_keyring_body(http::RequestContext& ctx,
                                                                        rapidjson::Document& doc,
                                                                        bool optional) {
  if (optional && has_no_body(ctx.request)) {
    doc.SetObject();
    co_return std::nullopt;
  }
  auto content_type = ctx.request.find(boost::beast::http::field::content_type);
  if (content_type == ctx.request.end() || !http::is_json_content_type(content_type->value())) {
    co_return http::plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  if (auto refusal = co_await ctx.body_reader.read_body()) co_return refusal;
  std::string& body = ctx.request.body();
  // In place: the strings stay in the body (which outlives the document) instead of being
  // copied. Iterative: a deeply nested body cannot exhaust the stack.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag;
  if (std::memchr(body.data(), 0, body.size()) != nullptr) {
    co_return invalid_json("a NUL character in the body");
  }
  // The reader's 16-byte scans may look past the terminating NUL, within this room.
  if (body.capacity() < body.size() + http::kJsonScanPadding) body.reserve(body.size() + http::kJsonScanPadding);
  // UTF-8 is checked only where it can fail: Base64 bodies are plain ASCII, and the check per
  // character would cost more than the rest of the parse.
  if (ovx::is_ascii(body)) {
    doc.ParseInsitu<kFlags>(body.data());
  } else {
    doc.ParseInsitu<kFlags | rapidjson::kParseValidateEncodingFlag>(body.data());
  }
  if (doc.HasParseError()) {
    co_return invalid_json(fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()),
                                       doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) co_return invalid_json("the document is not an object");
  co_return std::nullopt;
}

const rapidjson::Value* MemberReader::find(std::string_view name) const {
  if (!object_.IsObject()) return nullptr;
  auto it = object_.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
  if (it == object_.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

void MemberReader::wrong_type(std::string_view name, std::string_view expected) {
  if (!error_) {
    error_ = KeyringError{KeyringErrorKind::InvalidRequest, fmt::format("`{}` must be {}", name, expected)};
  }
}

std::optional<std::string_view> MemberReader::text(std::string_view name) {
  const rapidjson::Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->IsString()) {
    wrong_type(name, "a string");
    return std::nullopt;
  }
  return std::string_view(value->GetString(), value->GetStringLength());
}

std::optional<bool> MemberReader::flag(std::string_view name) {
  const rapidjson::Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->IsBool()) {
    wrong_type(name, "true or false");
    return std::nullopt;
  }
  return value->GetBool();
}

std::optional<std::int64_t> MemberReader::integer(std::string_view name) {
  const rapidjson::Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->IsInt64()) {
    wrong_type(name, "a whole number");
    return std::nullopt;
  }
  return value->GetInt64();
}

const rapidjson::Value* MemberReader::array(std::string_view name) {
  const rapidjson::Value* value = find(name);
  if (value == nullptr) return nullptr;
  if (!value->IsArray()) {
    wrong_type(name, "an array");
    return nullptr;
  }
  return value;
}

ovx::Result<SecretBytes, KeyringError> decode_base64_member(std::string_view text,
                                                            std::string_view member,
                                                            KeyringErrorKind kind) {
  SecretBytes out(ovx::base64::decoded_length(text.size()));
  auto decoded = ovx::base64::decode_into(text, out.data());
  if (!decoded) {
    return KeyringError{kind, fmt::format("`{}` is not Base64: {}", member, decoded.error().message())};
  }
  out.resize(decoded.value());
  return out;
}

}  // namespace ovx::api
