// POST /encrypt and POST /decrypt. The Base64 text is decoded straight into the buffer the
// passes then work on in place, and the result is encoded straight into the response, so a
// request costs no copy of its data beyond the two codecs. Both take room in the memory
// budget for that buffer and the answer first; large work runs on the worker pool.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cipher/layered_aes.h"
#include "handlers/handler_support.h"
#include "handlers/handlers.h"
#include "http/heavy_work.h"
#include "http/json_body.h"
#include "http/json_writer.h"
#include "ovx/encoding/base64.h"
#include "ovx/log.h"

namespace ovx::api {

namespace {

http::Response invalid_base64(const ovx::Error& error) {
  return http::json_error(400, "invalid_base64", "Failed to decode base64 data: " + error.message());
}

// Writes `"name":"<base64 of bytes>"` without an intermediate string.
void base64_member(http::JsonWriter& w, std::string_view name, std::span<const std::uint8_t> bytes) {
  w.key(name);
  base64::encode_into(bytes, w.raw_string(base64::encoded_length(bytes.size())));
}

}  // namespace

HandlerResult encrypt(http::RequestContext& ctx, const AuthInfo& auth) {
  std::optional<std::string_view> data, layer_name;
  const http::JsonStringField fields[] = {{"data", true, &data}, {"layer", false, &layer_name}};
  if (auto refusal = co_await http::read_json_body(ctx, "EncryptRequest", fields)) co_return *refusal;

  const std::string_view requested = layer_name.value_or("binary");
  log::info(kHandlersTarget, "Encrypting data",
            {{"key", auth.key_prefix},
             {"layer", std::string(requested)},
             {"request_id", std::string(ctx.request_id)}});

  // Room for three passes, since the data is decoded before the layer is looked at.
  const std::size_t capacity = layered_size(base64::decoded_length(data->size()), 3);
  const std::size_t answer = base64::encoded_length(capacity) + 512;
  if (auto busy = co_await http::reserve_memory(ctx, capacity + answer)) co_return *busy;

  co_return co_await http::run_heavy(ctx, 3 * capacity, [&](const http::AbandonCheck&) {
    // Decode first (a bad payload is reported before a bad layer).
    const std::size_t room = layered_plaintext_offset(3);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    auto plaintext_size = base64::decode_into(*data, buffer.get() + room);
    if (!plaintext_size) return invalid_base64(plaintext_size.error());

    const std::optional<Layer> layer = find_layer(requested);
    if (!layer) {
      return http::json_error(
          400, "invalid_layer",
          fmt::format("Unknown layer '{}'. Use 'binary', 'qubit', or 'qutrit'", requested));
    }
    const std::size_t start = room - layered_plaintext_offset(layer->passes);
    std::span<std::uint8_t> layered(buffer.get() + start,
                                    layered_size(*plaintext_size, layer->passes));
    auto secrets = layered_encrypt(layer->passes, layered);
    if (!secrets) return error_response(secrets.error());

    http::JsonWriter w(base64::encoded_length(layered.size()) + 512);
    w.begin_object();
    base64_member(w, "ciphertext", layered);
    w.member("nonce", secrets->nonce)
        .member("key", std::string_view(secrets->key.data(), secrets->key.size()))
        .member("layer", requested)
        .member("algorithm", layer->algorithm)
        .end_object();
    return http::json_response(200, w.take());
  });
}

HandlerResult decrypt(http::RequestContext& ctx, const AuthInfo& auth) {
  std::optional<std::string_view> data, keys, nonces;
  const http::JsonStringField fields[] = {
      {"data", true, &data}, {"key", true, &keys}, {"nonce", true, &nonces}};
  if (auto refusal = co_await http::read_json_body(ctx, "DecryptRequest", fields)) co_return *refusal;

  log::info(kHandlersTarget, "Decrypting data",
            {{"key", auth.key_prefix}, {"request_id", std::string(ctx.request_id)}});

  const std::size_t capacity = base64::decoded_length(data->size());
  if (auto busy = co_await http::reserve_memory(ctx, capacity + base64::encoded_length(capacity) + 64)) {
    co_return *busy;
  }
  // Every pass reads what is left of the buffer: many small passes can cost as much as a
  // large body.
  const std::size_t passes = 1 + static_cast<std::size_t>(std::count(keys->begin(), keys->end(), ':'));
  co_return co_await http::run_heavy(ctx, passes * (capacity + 1024), [&](const http::AbandonCheck& abandon) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    auto size = base64::decode_into(*data, buffer.get());
    if (!size) return invalid_base64(size.error());

    auto plaintext =
        layered_decrypt(*keys, *nonces, std::span<std::uint8_t>(buffer.get(), *size), abandon);
    if (!plaintext) return error_response(plaintext.error());

    http::JsonWriter w(base64::encoded_length(plaintext->size()) + 64);
    w.begin_object();
    base64_member(w, "plaintext", *plaintext);
    w.member("verified", true).end_object();
    return http::json_response(200, w.take());
  });
}

}  // namespace ovx::api
