// Using named keys: encrypt, decrypt and rewrap (one item or a batch), and data keys.
//
// An xaes-256-gcm key's items are ciphertext texts ("ovx:v3:...") with an optional context; an
// HPKE key's (ml-kem-768, x-wing) are messages of `enc`, `ciphertext` and `key_version` with
// optional `info` and `aad`. The key's type is known only once it is looked up, so an item is
// read in the form its own members show (`enc` marks an HPKE message) and checked against the
// key afterwards.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "api_request.h"
#include "cipher/abandon_pacer.h"
#include "handlers/handler_support.h"
#include "handlers/keyring_call.h"
#include "handlers/keyring_handlers.h"
#include "handlers/keyring_request.h"
#include "http/heavy_work.h"
#include "http/json_writer.h"
#include "keyring/ciphertext_text.h"
#include "keyring/key_name.h"
#include "keyring/key_type.h"
#include "ovx/encoding/base64.h"

namespace ovx::api {
namespace {

using keyring::KeyringError;
using keyring::KeyringErrorKind;
using keyring::KeyringOperation;

inline constexpr std::size_t kMostBatchItems = 1000;
// Bodies from this size on take room in the memory budget for their answer and parsed form
// before the work; smaller ones live within what the session already holds.
inline constexpr std::size_t kReservedFrom = 64 * 1024;
// The work of one HPKE encapsulation or decapsulation, counted as bytes through the cipher
// (about what AES-GCM covers in that time), so that a batch of them goes to the worker pool.
inline constexpr std::size_t kHpkeItemWork = 64 * 1024;
// What an HPKE item adds to an answer beyond its data: an X-Wing or ML-KEM enc in Base64.
inline constexpr std::size_t kHpkeAnswerBytes = 1600;

enum class CipherOp { Encrypt, Decrypt, Rewrap };

KeyringOperation operation_of(CipherOp op) {
  switch (op) {
    case CipherOp::Encrypt: return KeyringOperation::Encrypt;
    case CipherOp::Decrypt: return KeyringOperation::Decrypt;
    case CipherOp::Rewrap: return KeyringOperation::Rewrap;
  }
  return KeyringOperation::Encrypt;
}

// One item of a request, as read from its JSON.
struct Item {
  SecretBytes plaintext;                          // Encrypt
  std::optional<keyring::CiphertextParts> parts;  // Decrypt, Rewrap: an xaes-256-gcm ciphertext
  std::optional<keyring::HpkeMessage> message;    // Decrypt, Rewrap: an HPKE message
  SecretBytes context;
  bool has_context = false;
  SecretBytes info, aad;                          // HPKE keys only
  std::optional<KeyringError> error;
  std::optional<KeyringError> hpke_error;  // in `info` or `aad`, which only HPKE keys read
  std::size_t cost = 0;  // bytes to run through the cipher
};

// `info` and `aad`, read apart so that an xaes-256-gcm key ignores them as before.
void read_hpke_labels(const rapidjson::Value& value, Item& item) {
  MemberReader member(value);
  const auto info = member.text("info");
  const auto aad = member.text("aad");
  if (member.error()) {
    item.hpke_error = *member.error();
    return;
  }
  for (const auto& [text, name, out] : {std::tuple(info, "info", &item.info), std::tuple(aad, "aad", &item.aad)}) {
    if (!text) continue;
    auto bytes = decode_base64_member(*text, name, KeyringErrorKind::InvalidContext);
    if (!bytes) {
      item.hpke_error = bytes.error();
      return;
    }
    *out = std::move(bytes).value();
  }
}

// An HPKE message to decrypt or rewrap: `enc`, `ciphertext` (Base64) and `key_version`.
void read_hpke_message(MemberReader& member, std::string_view ciphertext, Item& item) {
  const auto enc = member.text("enc");
  const auto version = member.integer("key_version");
  if (member.error()) {
    item.error = *member.error();
    return;
  }
  if (!enc) {
    item.error = KeyringError{KeyringErrorKind::InvalidRequest, "`enc` must be a string"};
    return;
  }
  if (!version || *version < 1) {
    item.error = KeyringError{KeyringErrorKind::InvalidRequest,
                              "`key_version` (a whole number from 1) is required with `enc`"};
    return;
  }
  keyring::HpkeMessage message{*version, {}, {}};
  for (const auto& [text, name, out] :
       {std::tuple(*enc, "enc", &message.enc), std::tuple(ciphertext, "ciphertext", &message.ciphertext)}) {
    auto bytes = decode_base64_member(text, name, KeyringErrorKind::InvalidCiphertext);
    if (!bytes) {
      item.error = bytes.error();
      return;
    }
    out->assign(bytes->begin(), bytes->end());
  }
  item.cost = message.ciphertext.size();
  item.message.emplace(std::move(message));
}

Item read_item(const rapidjson::Value& value, CipherOp op) {
  Item item;
  if (!value.IsObject()) {
    item.error = KeyringError{KeyringErrorKind::InvalidRequest, "Each item must be a JSON object"};
    return item;
  }
  read_hpke_labels(value, item);
  MemberReader member(value);
  const std::string_view input = op == CipherOp::Encrypt ? "plaintext" : "ciphertext";
  const auto text = member.text(input);
  const auto context = member.text("context");
  if (member.error()) {
    item.error = *member.error();
    return item;
  }
  if (!text) {
    item.error = KeyringError{KeyringErrorKind::InvalidRequest, fmt::format("`{}` is required", input)};
    return item;
  }
  if (op == CipherOp::Encrypt) {
    auto plaintext = decode_base64_member(*text, "plaintext", KeyringErrorKind::InvalidPlaintext);
    if (!plaintext) {
      item.error = plaintext.error();
      return item;
    }
    item.plaintext = std::move(plaintext).value();
    item.cost = item.plaintext.size();
  } else if (member.has("enc")) {
    read_hpke_message(member, *text, item);
    if (item.error) return item;
  } else {
    auto parts = keyring::parse_ciphertext(*text);
    if (!parts) {
      item.error = parts.error();
      return item;
    }
    item.cost = parts->sealed.size();
    item.parts.emplace(std::move(parts).value());
  }
  if (context) {
    auto bytes = decode_base64_member(*context, "context", KeyringErrorKind::InvalidContext);
    if (!bytes) {
      item.error = bytes.error();
      return item;
    }
    item.context = std::move(bytes).value();
    item.has_context = true;
  }
  return item;
}

// What an item became: the ciphertext or plaintext text and its version, or an error.
struct ItemResult {
  std::string text;  // ciphertext, or plaintext in Base64
  std::int64_t version = 0;
  std::optional<KeyringError> error;
  std::string enc;  // an HPKE key's sealed message: the encapsulated key in Base64
};

// What every item of a request shares: the key and, for sealing, its latest version prepared.
struct CipherWork {
  const keyring::ResolvedKey& key;
  std::optional<keyring::LatestSealer> sealer;  // encrypt and rewrap only
  bool hpke = false;                            // the key is an HPKE one
  std::optional<keyring::LatestHpkeSealer> hpke_sealer;  // encrypt and rewrap of an HPKE key
};

ItemResult failed_item(KeyringErrorKind kind, std::string message) {
  return {{}, 0, KeyringError{kind, std::move(message)}, {}};
}

ItemResult sealed_item(const hpke::Sealed& sealed, std::int64_t version) {
  return {ovx::base64::encode(sealed.ciphertext), version, std::nullopt, ovx::base64::encode(sealed.enc)};
}

ItemResult run_hpke_item(const CipherWork& work, const Item& item, CipherOp op) {
  if (item.hpke_error) return {{}, 0, item.hpke_error, {}};
  if (item.has_context) {
    return failed_item(KeyringErrorKind::InvalidRequest,
                       "HPKE keys take `info` and `aad`; `context` is for xaes-256-gcm keys");
  }
  const keyring::HpkeLabels labels{item.info, item.aad};
  if (op == CipherOp::Encrypt) {
    auto sealed = work.hpke_sealer->seal(item.plaintext, labels);
    if (!sealed) return {{}, 0, sealed.error(), {}};
    return sealed_item(*sealed, work.hpke_sealer->version());
  }
  if (!item.message) {
    return failed_item(KeyringErrorKind::InvalidCiphertext,
                       "An HPKE key opens messages of `enc`, `ciphertext` and `key_version`");
  }
  auto opened = keyring::open_hpke(work.key, *item.message, labels);
  if (!opened) return {{}, 0, opened.error(), {}};
  if (op == CipherOp::Decrypt) return {ovx::base64::encode(opened.value()), item.message->version, std::nullopt, {}};
  auto sealed = work.hpke_sealer->seal(opened.value(), labels);
  if (!sealed) return {{}, 0, sealed.error(), {}};
  return sealed_item(*sealed, work.hpke_sealer->version());
}

ItemResult run_item(const CipherWork& work, const Item& item, CipherOp op) {
  if (item.error) return {{}, 0, item.error, {}};
  if (work.hpke) return run_hpke_item(work, item, op);
  if (item.message) {
    return failed_item(KeyringErrorKind::InvalidCiphertext,
                       "An xaes-256-gcm key opens \"ovx:v<version>:...\" ciphertexts, without `enc`");
  }
  if (op == CipherOp::Encrypt) {
    auto sealed = work.sealer->seal(item.plaintext, item.context);
    if (!sealed) return {{}, 0, sealed.error(), {}};
    return {std::move(sealed).value(), work.sealer->version(), std::nullopt, {}};
  }
  auto opened = keyring::open_parsed(work.key, *item.parts, item.context);
  if (!opened) return {{}, 0, opened.error(), {}};
  if (op == CipherOp::Decrypt) return {ovx::base64::encode(opened.value()), item.parts->version, std::nullopt, {}};
  auto sealed = work.sealer->seal(opened.value(), item.context);
  if (!sealed) return {{}, 0, sealed.error(), {}};
  return {std::move(sealed).value(), work.sealer->version(), std::nullopt, {}};
}

// Encrypts with an xaes-256-gcm key straight into the answer, as write_success would write
// it: the sealed bytes go into `buffer` (reused by every item of the request) and their
// Base64 into the answer, with no text of the item's own.
std::optional<KeyringError> write_sealed(http::JsonWriter& w, const keyring::LatestSealer& sealer,
                                         const Item& item, Bytes& buffer) {
  constexpr std::string_view kHead = R"({"ciphertext":")";
  constexpr std::string_view kVersion = R"(","key_version":)";
  auto sealed = sealer.seal_bytes(item.plaintext, item.context, buffer);
  if (!sealed) return sealed.error();
  const std::string& prefix = sealer.prefix();
  char digits[24];
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, sealer.version()).ptr;
  const auto version = static_cast<std::size_t>(digits_end - digits);
  const std::size_t text = ovx::base64::encoded_length(sealed->size());
  char* at = w.raw_json(kHead.size() + prefix.size() + text + kVersion.size() + version + 1);
  at = std::copy(kHead.begin(), kHead.end(), at);
  at = std::copy(prefix.begin(), prefix.end(), at);
  ovx::base64::encode_into(sealed.value(), at);
  at = std::copy(kVersion.begin(), kVersion.end(), at + text);
  at = std::copy(static_cast<const char*>(digits), digits_end, at);
  *at = '}';
  return std::nullopt;
}

void write_success(http::JsonWriter& w, const ItemResult& result, CipherOp op) {
  w.begin_object();
  if (!result.enc.empty()) w.member("enc", result.enc);
  w.key(op == CipherOp::Decrypt ? "plaintext" : "ciphertext");
  // Base64 behind "ovx:v<digits>:": nothing to escape, so the bytes go in as they are.
  std::memcpy(w.raw_string(result.text.size()), result.text.data(), result.text.size());
  w.member("key_version", result.version).end_object();
}

// What became of one item once its answer is written: its error (nothing written then), or
// the version it was sealed or opened with.
struct Written {
  std::optional<KeyringError> error;
  std::int64_t version = 0;
};

Written write_item(http::JsonWriter& w, const CipherWork& work, const Item& item, CipherOp op,
                   Bytes& buffer) {
  if (op == CipherOp::Encrypt && !work.hpke && !item.error) {
    return {write_sealed(w, *work.sealer, item, buffer), work.sealer->version()};
  }
  const ItemResult result = run_item(work, item, op);
  if (!result.error) write_success(w, result, op);
  return {result.error, result.version};
}

// The items of a request: the batch's, or the body itself as the one item. A fault that
// concerns the whole request comes back instead.
std::optional<KeyringError> read_items(const rapidjson::Document& doc, CipherOp op,
                                       std::vector<Item>& items, bool& is_batch) {
  MemberReader body(doc);
  const rapidjson::Value* batch = body.array("batch");
  if (body.error()) return body.error();
  is_batch = batch != nullptr;
  if (!is_batch) {
    items.push_back(read_item(doc, op));
    return items.front().error;
  }
  if (batch->Size() > kMostBatchItems) {
    return KeyringError{KeyringErrorKind::BatchTooLarge,
                        fmt::format("A batch holds at most {} items", kMostBatchItems)};
  }
  items.reserve(batch->Size());
  for (const rapidjson::Value& value : batch->GetArray()) items.push_back(read_item(value, op));
  return std::nullopt;
}

// {"batch": [...]} in the order of the items, each its answer or its error.
http::Response batch_answer(const CipherWork& work, const std::vector<Item>& items,
                            CipherOp op, std::size_t cost, const KeyringCall& call,
                            const std::function<bool()>& abandon, std::size_t& failed) {
  const std::size_t per_item = work.hpke ? 96 + kHpkeAnswerBytes : 96;
  http::JsonWriter w(2 * cost + per_item * items.size() + 32);
  w.begin_object().key("batch").begin_array();
  Bytes buffer;
  // Asking whether the client is still there is a system call: once per item it cost a batch
  // of small items about as much as their cipher work.
  AbandonPacer pacer(abandon);
  for (const Item& item : items) {
    if (pacer.stop_after(item.cost + (work.hpke ? kHpkeItemWork : 0))) {
      return http::empty_response(http::kClientGoneStatus);
    }
    const Written written = write_item(w, work, item, op, buffer);
    call.count_item(written.error ? std::optional(written.error->kind) : std::nullopt);
    if (written.error) {
      ++failed;
      w.begin_object()
          .member("error", keyring::error_code(written.error->kind))
          .member("message", written.error->message)
          .end_object();
    }
  }
  w.end_array().end_object();
  return http::json_response(200, w.take());
}

// A request's items read from its body, or the answer that refuses it.
struct ReadItems {
  std::vector<Item> items;
  bool is_batch = false;
  std::optional<http::Response> refusal;
};

boost::asio::awaitable<ReadItems> read_request(http::RequestContext& ctx, CipherOp op,
                                               KeyringCall& call) {
  ReadItems read;
  rapidjson::Document doc;
  if (auto refusal = co_await read_keyring_body(ctx, doc, false)) {
    read.refusal = std::move(refusal);
  } else if (auto fault = read_items(doc, op, read.items, read.is_batch)) {
    read.refusal = call.fail(*fault);
  }
  co_return read;
}

boost::asio::awaitable<http::Response> run_batch(http::RequestContext& ctx, KeyringCall& call,
                                                 const CipherWork& work,
                                                 const std::vector<Item>& items, CipherOp op,
                                                 std::size_t cost) {
  const std::size_t per_item = work.hpke ? 128 + kHpkeAnswerBytes : 128;
  if (ctx.body_bytes >= kReservedFrom) {
    if (auto refusal = co_await http::reserve_memory(ctx, 2 * ctx.body_bytes + per_item * items.size())) {
      co_return *refusal;
    }
  }
  // Decapsulating and encapsulating outweigh the bytes of small messages.
  const std::size_t work_cost =
      cost + (work.hpke ? items.size() * kHpkeItemWork * (op == CipherOp::Rewrap ? 2 : 1) : 0);
  std::size_t failed = 0;
  http::Response answer = co_await http::run_heavy(ctx, api(ctx).state.workers, work_cost, [&](const runtime::WorkSite& site) {
    return batch_answer(work, items, op, cost, call, site.abandon, failed);
  });
  const std::optional<std::int64_t> latest =
      op == CipherOp::Decrypt ? std::nullopt : std::optional<std::int64_t>(work.key.row.latest_version);
  co_return call.batch(std::move(answer), items.size(), failed, latest);
}

// The answer to one item that was not in a batch.
http::Response single_answer(KeyringCall& call, const CipherWork& work, const Item& item, CipherOp op) {
  // Room for an encryption's answer, the commonest, or a small one; others grow it.
  http::JsonWriter w(ovx::base64::encoded_length(keyring::kNonceBytes + item.cost + keyring::kTagBytes) + 64);
  Bytes buffer;
  const Written written = write_item(w, work, item, op, buffer);
  if (written.error) {
    return call.fail(*written.error, op == CipherOp::Decrypt
                                         ? std::nullopt
                                         : std::optional<std::int64_t>(work.key.row.latest_version));
  }
  return call.ok(http::json_response(200, w.take()), written.version);
}

// A frame of its own, so that run_cipher's stays within what Asio recycles.
boost::asio::awaitable<http::Response> answer_items(http::RequestContext& ctx, KeyringCall& call,
                                                    const keyring::KeyringResult<keyring::ResolvedKey>& resolved,
                                                    const ReadItems& read, CipherOp op, std::size_t cost) {
  if (!resolved) co_return call.fail(resolved.error());
  const keyring::ResolvedKey& key = resolved.value();
  const auto spec = keyring::parse_stored_type(key.row.type);
  if (!spec) co_return call.fail(KeyringError{KeyringErrorKind::StoreFailed, "The key's stored type is unknown"});
  CipherWork work{key, std::nullopt, keyring::is_hpke(spec->type), std::nullopt};
  if (op != CipherOp::Decrypt && work.hpke) {
    auto sealer = keyring::LatestHpkeSealer::create(key);
    if (!sealer) co_return call.fail(sealer.error());
    work.hpke_sealer.emplace(std::move(sealer).value());
  } else if (op != CipherOp::Decrypt) {
    auto sealer = keyring::LatestSealer::create(key);
    if (!sealer) co_return call.fail(sealer.error());
    work.sealer.emplace(std::move(sealer).value());
  }
  if (!read.is_batch) co_return single_answer(call, work, read.items.front(), op);
  co_return co_await run_batch(ctx, call, work, read.items, op, cost);
}

// The key the items need: from this server's cache when it holds every version asked for
// (most requests: no store call and no coroutine), else nothing.
std::optional<keyring::KeyringResult<keyring::ResolvedKey>> cached_key(const keyring::Keyring& ring,
                                                                       const KeyringCall& call,
                                                                       const std::vector<std::int64_t>& versions,
                                                                       CipherOp op) {
  auto cached = ring.resolve_cached(call.owner(), call.path_name(), versions, op != CipherOp::Decrypt);
  if (!cached) return std::nullopt;
  return keyring::KeyringResult<keyring::ResolvedKey>(std::move(*cached));
}

// Puts the call on the audit trail (when the configuration asks for it: it is counted in the
// metrics always), then answers.
boost::asio::awaitable<http::Response> record_and_answer(http::RequestContext& ctx, const AuthInfo& auth,
                                                         KeyringCall& call,
                                                         const keyring::KeyringResult<keyring::ResolvedKey>& key,
                                                         const ReadItems& read, CipherOp op, std::size_t cost) {
  const AuditHook audit(ctx, op == CipherOp::Encrypt   ? audit_action::kKeyringEncrypt
                             : op == CipherOp::Decrypt ? audit_action::kKeyringDecrypt
                                                       : audit_action::kKeyringRewrap,
                        auth);
  AuditTarget target{auth.api_key_id, std::string(call.path_name()), 0};
  if (!key) co_return co_await fail_recorded(audit, call, key.error(), target);
  target.key_version = key->row.latest_version;
  if (co_await audit.record(target)) co_return call.fail(unrecorded_operation());
  co_return co_await answer_items(ctx, call, key, read, op, cost);
}

// What the items need of their key: the versions they were sealed under, and the bytes
// through the cipher.
struct Needs {
  std::vector<std::int64_t> versions;
  std::size_t cost = 0;
};

Needs needs_of(const ReadItems& read) {
  Needs needs;
  for (const Item& item : read.items) {
    if (item.parts && !item.error) needs.versions.push_back(item.parts->version);
    if (item.message && !item.error) needs.versions.push_back(item.message->version);
    needs.cost += item.cost;
  }
  return needs;
}

// The answer once the key is resolved (or not): put on the audit trail first when the
// configuration asks for it. Not a coroutine itself: it hands over the one that answers.
boost::asio::awaitable<http::Response> answer_resolved(http::RequestContext& ctx, const AuthInfo& auth,
                                                       KeyringCall& call,
                                                       const keyring::KeyringResult<keyring::ResolvedKey>& key,
                                                       const ReadItems& read, CipherOp op, std::size_t cost) {
  if (records_cipher_calls(ctx)) return record_and_answer(ctx, auth, call, key, read, op, cost);
  return answer_items(ctx, call, key, read, op, cost);
}

// The key from the store, when the cache could not give it, then the answer.
boost::asio::awaitable<http::Response> resolve_and_answer(http::RequestContext& ctx, const AuthInfo& auth,
                                                          KeyringCall& call, const ReadItems& read,
                                                          CipherOp op, Needs needs) {
  const auto key = co_await call.ring()->resolve(call.owner(), std::string(call.path_name()),
                                                 std::move(needs.versions), op != CipherOp::Decrypt);
  co_return co_await answer_resolved(ctx, auth, call, key, read, op, needs.cost);
}

// The items' key, then the answer. Like the coroutines around it, a frame of its own: Asio
// recycles frames of up to about 1 KiB and allocates larger ones afresh for every request.
boost::asio::awaitable<http::Response> answer_read(http::RequestContext& ctx, const AuthInfo& auth,
                                                   KeyringCall& call, const ReadItems& read, CipherOp op) {
  Needs needs = needs_of(read);
  const auto key = cached_key(*call.ring(), call, needs.versions, op);
  if (!key) co_return co_await resolve_and_answer(ctx, auth, call, read, op, std::move(needs));
  co_return co_await answer_resolved(ctx, auth, call, *key, read, op, needs.cost);
}

// The refusal of a call before its body is read, or nothing.
std::optional<http::Response> refuse_early(KeyringCall& call) {
  if (call.ring() == nullptr) return KeyringCall::unavailable();
  call.name(call.path_name());
  if (!keyring::is_valid_key_name(call.path_name())) {
    return call.fail(KeyringError{KeyringErrorKind::InvalidKeyName, "Not a valid key name"});
  }
  return std::nullopt;
}

HandlerResult run_cipher(http::RequestContext& ctx, const AuthInfo& auth, CipherOp op) {
  KeyringCall call(ctx, operation_of(op), auth.api_key_id);
  if (auto refusal = refuse_early(call)) co_return std::move(*refusal);
  ReadItems read = co_await read_request(ctx, op, call);
  if (read.refusal) co_return std::move(*read.refusal);
  co_return co_await answer_read(ctx, auth, call, read, op);
}

// What a data key request asks for, or the answer that refuses it.
struct DatakeyRequest {
  std::int64_t bits = 256;
  bool with_plaintext = true;
  SecretBytes context;
  std::optional<http::Response> refusal;
};

boost::asio::awaitable<DatakeyRequest> read_datakey_request(http::RequestContext& ctx,
                                                            KeyringCall& call) {
  DatakeyRequest request;
  rapidjson::Document doc;
  if (auto refusal = co_await read_keyring_body(ctx, doc, true)) {
    request.refusal = std::move(refusal);
    co_return request;
  }
  MemberReader body(doc);
  request.bits = body.integer("bits").value_or(256);
  request.with_plaintext = body.flag("plaintext").value_or(true);
  const auto context = body.text("context");
  if (body.error()) {
    request.refusal = call.fail(*body.error());
  } else if (request.bits != 128 && request.bits != 256 && request.bits != 512) {
    request.refusal = call.fail(KeyringError{KeyringErrorKind::InvalidBits, "`bits` must be 128, 256 or 512"});
  } else if (context) {
    auto bytes = decode_base64_member(*context, "context", KeyringErrorKind::InvalidContext);
    if (bytes) {
      request.context = std::move(bytes).value();
    } else {
      request.refusal = call.fail(bytes.error());
    }
  }
  co_return request;
}

// A fresh data key sealed under the key's latest version; the key itself in the answer too
// unless the request said "plaintext": false.
http::Response make_datakey(KeyringCall& call, const keyring::ResolvedKey& key,
                            const DatakeyRequest& request) {
  SecretBytes data_key(static_cast<std::size_t>(request.bits / 8));
  if (RAND_bytes(data_key.data(), static_cast<int>(data_key.size())) != 1) {
    return call.fail(KeyringError{KeyringErrorKind::Internal, "The random generator failed"});
  }
  auto sealer = keyring::LatestSealer::create(key);
  if (!sealer) return call.fail(sealer.error(), key.row.latest_version);
  auto sealed = sealer->seal(data_key, request.context);
  if (!sealed) return call.fail(sealed.error(), key.row.latest_version);
  http::JsonWriter w(sealed->size() + 160);
  w.begin_object().member("ciphertext", *sealed).member("key_version", sealer->version());
  w.member("bits", request.bits);
  if (request.with_plaintext) {
    w.key("plaintext");
    ovx::base64::encode_into(data_key, w.raw_string(ovx::base64::encoded_length(data_key.size())));
  }
  w.end_object();
  return call.ok(http::json_response(200, w.take()), sealer->version());
}

}  // namespace

HandlerResult keyring_encrypt(http::RequestContext& ctx, const AuthInfo& auth) {
  return run_cipher(ctx, auth, CipherOp::Encrypt);
}

HandlerResult keyring_decrypt(http::RequestContext& ctx, const AuthInfo& auth) {
  return run_cipher(ctx, auth, CipherOp::Decrypt);
}

HandlerResult keyring_rewrap(http::RequestContext& ctx, const AuthInfo& auth) {
  return run_cipher(ctx, auth, CipherOp::Rewrap);
}

HandlerResult keyring_datakey(http::RequestContext& ctx, const AuthInfo& auth) {
  KeyringCall call(ctx, KeyringOperation::Datakey, auth.api_key_id);
  const keyring::Keyring* ring = call.ring();
  if (ring == nullptr) co_return KeyringCall::unavailable();
  call.name(call.path_name());
  if (!keyring::is_valid_key_name(call.path_name())) {
    co_return call.fail(KeyringError{KeyringErrorKind::InvalidKeyName, "Not a valid key name"});
  }
  DatakeyRequest request = co_await read_datakey_request(ctx, call);
  if (request.refusal) co_return std::move(*request.refusal);
  std::vector<std::int64_t> latest_only;  // (g++ 12 mishandles braced temporaries in co_await)
  auto key = co_await ring->resolve(auth.api_key_id, std::string(call.path_name()),
                                    std::move(latest_only), true);
  const AuditHook audit(ctx, audit_action::kKeyringDatakey, auth);
  AuditTarget target{auth.api_key_id, std::string(call.path_name()), 0};
  if (!key) co_return co_await fail_recorded(audit, call, key.error(), target);
  target.key_version = key->row.latest_version;
  const auto spec = keyring::parse_stored_type(key->row.type);
  if (spec && keyring::is_hpke(spec->type)) {
    // A data key is for a caller who cannot encrypt under the key itself; anyone can seal to
    // an HPKE key's public key, so the caller makes the data key and seals it (or calls
    // encrypt), and no data key travels to the caller from here.
    const KeyringError refusal{KeyringErrorKind::UnsupportedOperation,
                               "Data keys come from xaes-256-gcm keys; with an HPKE key, make the "
                               "data key yourself and seal it to the public key, or use encrypt"};
    co_return co_await fail_recorded(audit, call, refusal, target, key->row.latest_version);
  }
  // A data key leaves only once it is on record.
  if (co_await audit.record(target)) co_return call.fail(unrecorded_operation());
  co_return make_datakey(call, *key, request);
}

}  // namespace ovx::api
