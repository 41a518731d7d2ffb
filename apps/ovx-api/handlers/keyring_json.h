// How keyring keys appear in answers (metadata only, never material).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/named_key_row.h"
#include "http/json_writer.h"

namespace ovx::api {

// A stored time ("YYYY-MM-DD HH:MM:SS", UTC) in RFC 3339: "YYYY-MM-DDTHH:MM:SS+00:00".
std::string keyring_time(std::string_view stored);

// name, type, latest_version, min_decryption_version, exportable, deletion_allowed,
// created_at, and the versions with their creation times when given.
void write_named_key(http::JsonWriter& w, const NamedKeyRow& key,
                     const std::vector<KeyVersionRow>* versions = nullptr);

// The same with the row id and the owner's API key id first, for the master key's listing.
void write_owned_key(http::JsonWriter& w, const NamedKeyRow& key);

}  // namespace ovx::api
