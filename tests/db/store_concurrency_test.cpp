#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "db/api_key_text.h"
#include "db/utc_date.h"
#include "store_fixture.h"

namespace ovx::api::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

std::uint32_t hundred(ApiTier) { return 100; }

class StoreConcurrencyTest : public StoreTest {
 protected:
  // Creates a key and returns (key text, row id).
  std::pair<std::string, std::int64_t> issue_key(Database& db) {
    std::string key = run_await(db.create_api_key("k", ApiTier::Free, "live")).value();
    return {key, std::stoll(query("SELECT id FROM api_keys WHERE key_hash = ?", hash_api_key(key)))};
  }

  // Holds the file's write lock from another connection until the returned connection commits.
  std::unique_ptr<SqliteConnection> lock_file() {
    auto holder = raw();
    EXPECT_TRUE(holder->exec("BEGIN IMMEDIATE").has_value());
    return holder;
  }
};

TEST_F(StoreConcurrencyTest, ConcurrentCallersEachSeeTheirOwnPositionOnTheirOwnThread) {
  Database db = open_store();
  const auto [key, id] = issue_key(db);
  exec("INSERT INTO daily_usage (api_key_id, date, request_count) VALUES (?, ?, ?)", id,
       utc_date_today(), std::int64_t{80});

  boost::asio::io_context io;
  std::vector<std::int64_t> seen;
  int foreign_threads = 0;
  const auto io_thread = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i, key = key, id = id]() -> awaitable<void> {
          std::int64_t used = -1;
          if (i % 2 == 0) {
            auto outcome = co_await db.authenticate(key, hundred);
            if (auto* counted = std::get_if<AuthCounted>(&outcome)) used = counted->used;
          } else {
            auto counted = co_await db.check_and_increment_usage(id, 100);
            if (counted) used = counted.value().used;
          }
          if (std::this_thread::get_id() != io_thread) ++foreign_threads;
          seen.push_back(used);
        },
        boost::asio::detached);
  }
  io.run();

  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(50);
  std::iota(expected.begin(), expected.end(), 81);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(foreign_threads, 0);
}

// While another process holds the file locked, only store callers wait: the caller's executor
// keeps running other work, and the store call completes once the lock is gone.
TEST_F(StoreConcurrencyTest, LockedFileStallsOnlyStoreCallers) {
  Database db = open_store();
  const auto [key, id] = issue_key(db);
  auto holder = lock_file();

  boost::asio::io_context io;
  const auto start = Clock::now();
  Clock::time_point ticked{}, released{}, answered{};
  AuthOutcome outcome;
  boost::asio::co_spawn(
      io,
      [&, key = key]() -> awaitable<void> {
        outcome = co_await db.authenticate(key, hundred);
        answered = Clock::now();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
        co_await timer.async_wait(use_awaitable);
        ticked = Clock::now();
        timer.expires_after(280ms);
        co_await timer.async_wait(use_awaitable);
        released = Clock::now();
        EXPECT_TRUE(holder->exec("COMMIT").has_value());
      },
      boost::asio::detached);
  io.run();

  ASSERT_TRUE(std::holds_alternative<AuthCounted>(outcome));
  EXPECT_LT(ticked - start, 200ms);
  EXPECT_LT(ticked, answered);
  EXPECT_LT(released, answered);
}

// Jobs committed together are isolated: a failing one (a count for a key that does not exist)
// undoes only itself.
TEST_F(StoreConcurrencyTest, FailingJobDoesNotSpoilItsBatch) {
  Database db = open_store();
  const auto [key, id] = issue_key(db);
  auto holder = lock_file();  // lets the jobs pile up into one batch

  boost::asio::io_context io;
  std::vector<std::int64_t> counted;
  std::vector<std::string> failures;
  for (int i = 0; i < 15; ++i) {
    const std::int64_t target = i % 3 == 0 ? id + 1000 : id;
    boost::asio::co_spawn(
        io,
        [&, target]() -> awaitable<void> {
          auto result = co_await db.check_and_increment_usage(target, 0);
          if (result) {
            counted.push_back(result.value().used);
          } else {
            failures.push_back(result.error().describe());
          }
        },
        boost::asio::detached);
  }
  boost::asio::steady_timer release(io, 100ms);
  release.async_wait([&](auto) { EXPECT_TRUE(holder->exec("COMMIT").has_value()); });
  io.run();

  std::sort(counted.begin(), counted.end());
  std::vector<std::int64_t> expected(10);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(counted, expected);
  ASSERT_EQ(failures.size(), 5u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.find("FOREIGN KEY constraint failed"), std::string::npos) << failure;
  }
  EXPECT_EQ(query("SELECT sum(request_count) FROM daily_usage"), "10");
}

// An answered write is in the file: a process killed right after its answer loses nothing.
TEST_F(StoreConcurrencyTest, AnsweredWritesSurviveKillRightAfterTheAnswer) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto db = Database::connect(path_);
    if (!db) _exit(2);
    auto key = run_await(db.value().create_api_key("survivor", ApiTier::Free, "live"));
    if (!key) _exit(3);
    auto outcome = run_await(db.value().authenticate(key.value(), hundred));
    if (!std::holds_alternative<AuthCounted>(outcome)) _exit(4);
    const std::string answer = key.value() + "\n";
    if (write(pipe_fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      _exit(5);
    }
    raise(SIGKILL);
  }
  close(pipe_fds[1]);
  char buffer[128] = {};
  const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  ASSERT_EQ(got, 58);
  const std::string key(buffer, 57);

  EXPECT_EQ(query("SELECT name FROM api_keys WHERE key_hash = ?", hash_api_key(key)), "survivor");
  EXPECT_EQ(query("SELECT request_count FROM daily_usage"), "1");
  EXPECT_NE(query("SELECT last_used_at FROM api_keys"), "NULL");
}

}  // namespace
}  // namespace ovx::api::testing
