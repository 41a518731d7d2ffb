#include "db/postgres/pg_keyring_queries.h"

namespace ovx::api {
namespace {

#define OVX_PG_KEYRING_COLUMNS(k)                                                           \
  k "id, " k "owner_id, " k "name, " k "type, " k "exportable, " k "deletion_allowed, " k \
    "min_decryption_version, " k "latest_version, " k "generation, to_char(" k            \
    "created_at, 'YYYY-MM-DD HH24:MI:SS')"
#define OVX_PG_KEYRING_RAW_COLUMNS                                                      \
  "id, owner_id, name, type, exportable, deletion_allowed, min_decryption_version, " \
  "latest_version, generation, created_at"

constexpr const char* kClaimRootSql =
    "WITH claimed AS (INSERT INTO keyring_root (id, check_value) VALUES (1, $1)\n"
    "        ON CONFLICT (id) DO NOTHING RETURNING check_value)\n"
    "    SELECT check_value FROM claimed UNION ALL SELECT check_value FROM keyring_root WHERE id = 1";

constexpr const char* kCountRootSql = "SELECT count(*) FROM keyring_root";

// The two-key form has a key space of its own, apart from the schema's one-key lock.
constexpr const char* kLockOwnerSql =
    "SELECT pg_advisory_xact_lock(740637, ($1::bigint % 2147483647)::integer)";

constexpr const char* kCreateSql =
    "WITH state AS (SELECT\n"
    "        EXISTS (SELECT 1 FROM keyring_root WHERE id = 1 AND check_value = $8) AS root_ok,\n"
    "        EXISTS (SELECT 1 FROM keyring_keys WHERE owner_id = $1 AND name = $2) AS taken,\n"
    "        (SELECT count(*) FROM keyring_keys WHERE owner_id = $1) AS held),\n"
    "    added AS (INSERT INTO keyring_keys (owner_id, name, type, exportable, deletion_allowed)\n"
    "        SELECT $1, $2, $3, $4::boolean, $5::boolean FROM state\n"
    "        WHERE root_ok AND NOT taken AND ($7::bigint = 0 OR held < $7::bigint)\n"
    "        ON CONFLICT (owner_id, name) DO NOTHING RETURNING " OVX_PG_KEYRING_RAW_COLUMNS "),\n"
    "    first AS (INSERT INTO keyring_versions (key_id, version, material, created_at)\n"
    "        SELECT id, 1, $6, created_at FROM added RETURNING key_id)\n"
    "    SELECT s.root_ok, s.taken, s.held, " OVX_PG_KEYRING_COLUMNS("a.") "\n"
    "    FROM state AS s LEFT JOIN added AS a ON TRUE";

constexpr const char* kFindSql =
    "SELECT " OVX_PG_KEYRING_COLUMNS("k.") ", v.material FROM keyring_keys AS k\n"
    "    LEFT JOIN keyring_versions AS v ON v.key_id = k.id AND v.version = k.latest_version\n"
    "    WHERE k.owner_id = $1 AND k.name = $2";

constexpr const char* kListedVersionsSql =
    "SELECT version, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), material FROM keyring_versions\n"
    "    WHERE key_id = $1 AND version = ANY($2::bigint[]) ORDER BY version";
constexpr const char* kAllVersionsSql =
    "SELECT version, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), '' FROM keyring_versions\n"
    "    WHERE key_id = $1 ORDER BY version";
constexpr const char* kAllVersionsWithMaterialSql =
    "SELECT version, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), material FROM keyring_versions\n"
    "    WHERE key_id = $1 ORDER BY version";

// Byte order, as SQLite compares, so both engines page names alike.
constexpr const char* kOwnerKeysSql =
    "SELECT " OVX_PG_KEYRING_COLUMNS("") " FROM keyring_keys\n"
    "    WHERE owner_id = $1 AND name > $2 COLLATE \"C\" ORDER BY name COLLATE \"C\" LIMIT $3";
constexpr const char* kAllKeysSql =
    "SELECT " OVX_PG_KEYRING_COLUMNS("") " FROM keyring_keys\n"
    "    WHERE id > $1 AND ($2 = '' OR owner_id = NULLIF($2, '')::bigint) ORDER BY id LIMIT $3";

// A rotation that waited for another's row lock finds latest_version moved and changes nothing.
constexpr const char* kAddVersionSql =
    "WITH bumped AS (UPDATE keyring_keys\n"
    "        SET latest_version = latest_version + 1, generation = generation + 1\n"
    "        WHERE id = $1 AND latest_version = $2\n"
    "        AND EXISTS (SELECT 1 FROM keyring_root WHERE id = 1 AND check_value = $4)\n"
    "        RETURNING " OVX_PG_KEYRING_RAW_COLUMNS "),\n"
    "    added AS (INSERT INTO keyring_versions (key_id, version, material)\n"
    "        SELECT id, latest_version, $3 FROM bumped RETURNING key_id)\n"
    "    SELECT EXISTS (SELECT 1 FROM keyring_root WHERE id = 1 AND check_value = $4),\n"
    "        EXISTS (SELECT 1 FROM keyring_keys WHERE id = $1), " OVX_PG_KEYRING_COLUMNS("b.") "\n"
    "    FROM (SELECT 1) AS one LEFT JOIN bumped AS b ON TRUE";

// min_decryption_version is checked against the row as the update finds it, after any
// rotation it waited for: the latest version only grows.
constexpr const char* kUpdateSql =
    "WITH current AS (SELECT id, latest_version FROM keyring_keys WHERE owner_id = $1 AND name = $2),\n"
    "    changed AS (UPDATE keyring_keys AS k SET\n"
    "        min_decryption_version = COALESCE(NULLIF($3, '')::bigint, k.min_decryption_version),\n"
    "        deletion_allowed = COALESCE(NULLIF($4, '')::boolean, k.deletion_allowed),\n"
    "        exportable = k.exportable OR $5::boolean, generation = k.generation + 1\n"
    "        FROM current WHERE k.id = current.id\n"
    "        AND COALESCE(NULLIF($3, '')::bigint, 1) <= k.latest_version\n"
    "        RETURNING " OVX_PG_KEYRING_COLUMNS("k.") ")\n"
    "    SELECT c.latest_version, changed.* FROM current AS c LEFT JOIN changed ON TRUE";

// The versions go with the key (ON DELETE CASCADE). deletion_allowed is read from the row as
// the deletion finds it, so an update that forbade it first wins.
constexpr const char* kDeleteSql =
    "WITH current AS (SELECT " OVX_PG_KEYRING_RAW_COLUMNS " FROM keyring_keys\n"
    "        WHERE owner_id = $1 AND name = $2),\n"
    "    gone AS (DELETE FROM keyring_keys AS k USING current\n"
    "        WHERE k.id = current.id AND k.deletion_allowed RETURNING k.id)\n"
    "    SELECT (SELECT count(*) FROM gone), " OVX_PG_KEYRING_COLUMNS("c.") " FROM current AS c";

#undef OVX_PG_KEYRING_COLUMNS
#undef OVX_PG_KEYRING_RAW_COLUMNS

ovx::Error decode_error(const char* column, const std::string& why) {
  return ovx::Error("error occurred while decoding column \"" + std::string(column) + "\": " + why);
}

}  // namespace

const std::vector<PgPreparedStatement>& pg_keyring_statements() {
  static const std::vector<PgPreparedStatement> statements = {
      {pg_keyring_statement::kClaimRoot, kClaimRootSql},
      {pg_keyring_statement::kCountRoot, kCountRootSql},
      {pg_keyring_statement::kLockOwner, kLockOwnerSql},
      {pg_keyring_statement::kCreate, kCreateSql},
      {pg_keyring_statement::kFind, kFindSql},
      {pg_keyring_statement::kListedVersions, kListedVersionsSql},
      {pg_keyring_statement::kAllVersions, kAllVersionsSql},
      {pg_keyring_statement::kAllVersionsWithMaterial, kAllVersionsWithMaterialSql},
      {pg_keyring_statement::kOwnerKeys, kOwnerKeysSql},
      {pg_keyring_statement::kAllKeys, kAllKeysSql},
      {pg_keyring_statement::kAddVersion, kAddVersionSql},
      {pg_keyring_statement::kUpdate, kUpdateSql},
      {pg_keyring_statement::kDelete, kDeleteSql},
  };
  return statements;
}

ovx::Result<NamedKeyRow> read_pg_named_key(const PgResult& result, int row, int column) {
  NamedKeyRow key;
  const char* names[] = {"id", "owner_id", "min_decryption_version", "latest_version", "generation"};
  std::int64_t* targets[] = {&key.id, &key.owner, &key.min_decryption_version, &key.latest_version,
                             &key.generation};
  const int offsets[] = {0, 1, 6, 7, 8};
  for (int i = 0; i < 5; ++i) {
    auto value = result.integer(row, column + offsets[i]);
    if (!value) return decode_error(names[i], value.error().message());
    *targets[i] = value.value();
  }
  key.name = result.text(row, column + 2);
  key.type = result.text(row, column + 3);
  key.exportable = result.text(row, column + 4) == "t";
  key.deletion_allowed = result.text(row, column + 5) == "t";
  key.created_at = result.text(row, column + 9);
  return key;
}

}  // namespace ovx::api
