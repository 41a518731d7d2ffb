#include "db/sqlite/group_commit_writer.h"
#include "store_fixture.h"

namespace ovx::api::testing {
namespace {

using GroupCommitWriterTest = StoreTest;

// Reads the connection's sync level from inside a job (1 = NORMAL, 2 = FULL).
ovx::Result<std::int64_t> sync_level_in_job(GroupCommitWriter& writer, bool durable) {
  using R = ovx::Result<std::int64_t>;
  auto read_level = [](SqliteConnection& db) -> R {
    auto pragma = Statement::prepare(db.handle(), "PRAGMA synchronous");
    if (!pragma) return pragma.error();
    if (auto row = pragma.value().step(); !row.has_value() || !row.value()) return ovx::Error("no row");
    return pragma.value().column_int64(0);
  };
  return run_await(async_submit<R>([&](std::unique_ptr<Completion<R>> completion) {
    writer.submit(std::make_unique<TypedWriteJob<R>>(read_level, std::move(completion), durable));
  }));
}

TEST_F(GroupCommitWriterTest, DurableJobsAreSyncedEvenWhenCommitsAreNotOtherwise) {
  auto pool = ConnectionPool::create(path_, 1, std::chrono::milliseconds(1000),
                                     [](SqliteConnection& db) { return db.exec("PRAGMA synchronous = NORMAL"); });
  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value());
  GroupCommitWriter writer(std::move(connection).value(), 64, /*syncs_every_commit=*/false);

  for (const auto& [durable, level] : {std::pair{false, 1}, {true, 2}, {false, 1}}) {
    auto seen = sync_level_in_job(writer, durable);
    ASSERT_TRUE(seen.has_value()) << seen.error().describe();
    EXPECT_EQ(seen.value(), level) << "durable " << durable;
  }
}

}  // namespace
}  // namespace ovx::api::testing
