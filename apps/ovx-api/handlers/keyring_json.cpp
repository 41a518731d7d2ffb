#include "handlers/keyring_json.h"

namespace ovx::api {
namespace {

void write_metadata_members(http::JsonWriter& w, const NamedKeyRow& key) {
  w.member("name", key.name)
      .member("type", key.type)
      .member("latest_version", key.latest_version)
      .member("min_decryption_version", key.min_decryption_version)
      .member("exportable", key.exportable)
      .member("deletion_allowed", key.deletion_allowed)
      .member("created_at", keyring_time(key.created_at));
}

}  // namespace

std::string keyring_time(std::string_view stored) {
  if (stored.size() != 19 || stored[10] != ' ') return std::string(stored);
  std::string out(stored);
  out[10] = 'T';
  return out + "+00:00";
}

void write_named_key(http::JsonWriter& w, const NamedKeyRow& key,
                     const std::vector<KeyVersionRow>* versions) {
  w.begin_object();
  write_metadata_members(w, key);
  if (versions != nullptr) {
    w.key("versions").begin_array();
    for (const KeyVersionRow& v : *versions) {
      w.begin_object().member("version", v.version).member("created_at", keyring_time(v.created_at)).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_owned_key(http::JsonWriter& w, const NamedKeyRow& key) {
  w.begin_object().member("id", key.id).member("owner_key_id", key.owner);
  write_metadata_members(w, key);
  w.end_object();
}

}  // namespace ovx::api
