#include "db/sqlite/key_lifecycle_queries.h"

#include <utility>

#include "db/sqlite/sqlite_key_row.h"

namespace ovx::api {
namespace {

constexpr const char* kSelectKeyById = "SELECT * FROM api_keys WHERE id = ?";
constexpr const char* kDeactivateKey = "UPDATE api_keys SET active = 0 WHERE id = ?";
constexpr const char* kSelectDailyUsage =
    "SELECT date, request_count FROM daily_usage WHERE api_key_id = ? AND date >= ?\n"
    "    ORDER BY date DESC";

}  // namespace

ovx::Result<std::optional<ApiKeyRecord>> select_api_key_by_id(SqliteConnection& db,
                                                              std::int64_t id) {
  auto statement = db.cached(kSelectKeyById);
  if (!statement) return statement.error();
  Statement& select = *statement.value();
  if (auto r = select.bind(1, id); !r) return r.error();
  return step_to_api_key_record(select);
}

ovx::Result<std::optional<ApiKeyRecord>> deactivate_api_key(SqliteConnection& db, std::int64_t id) {
  {
    auto statement = db.cached(kDeactivateKey);
    if (!statement) return statement.error();
    Statement& update = *statement.value();
    if (auto r = update.bind(1, id); !r) return r.error();
    if (auto r = update.run(); !r) return r.error();
  }
  return select_api_key_by_id(db, id);
}

ovx::Result<std::vector<DailyCount>> select_daily_usage(SqliteConnection& db, std::int64_t id,
                                                        const std::string& first_date) {
  auto statement = db.cached(kSelectDailyUsage);
  if (!statement) return statement.error();
  Statement& select = *statement.value();
  if (auto r = select.bind(1, id); !r) return r.error();
  if (auto r = select.bind(2, first_date); !r) return r.error();
  std::vector<DailyCount> days;
  for (;;) {
    auto row = select.step();
    if (!row.has_value()) return row.error();
    if (!row.value()) return days;
    days.push_back(DailyCount{select.column_text(0), select.column_int64(1)});
  }
}

}  // namespace ovx::api
