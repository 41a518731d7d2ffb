// The pool's assistants: a job offered to one runs at once on another thread, or is refused
// at once (the caller then does the work itself); it never waits in a queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/worker_pool.h"

namespace ovx::api::runtime {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag.load(); ++i) std::this_thread::sleep_for(2ms);
  return flag.load();
}

TEST(WorkerPool, AnAssistantTakesAJobOnlyWhenIdleAndNothingWaits) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single core has no assistants";
  WorkerPool pool(1);
  // An idle assistant runs the job on a thread of its own.
  std::promise<std::thread::id> ran_on;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The assistant may not have reached its wait yet: offers are refused until it has.
  for (int i = 0; i < 500; ++i) {
    if (pool.try_assist([&] { ran_on.set_value(std::this_thread::get_id()); released.wait(); })) break;
    std::this_thread::sleep_for(2ms);
  }
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(1s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());

  // Busy: the next offer is refused at once, not queued.
  std::atomic<bool> second{false};
  EXPECT_FALSE(pool.try_assist([&] { second = true; }));
  release.set_value();

  // Idle again, but a job waits for the one worker, which is busy: refused.
  std::promise<void> unblock;
  std::atomic<bool> worker_busy{false}, queued_ran{false};
  pool.post([&] { worker_busy = true; unblock.get_future().wait(); });
  ASSERT_TRUE(eventually(worker_busy));
  pool.post([&] { queued_ran = true; });
  std::this_thread::sleep_for(20ms);  // the assistant is back to idle by now
  EXPECT_FALSE(pool.try_assist([&] { second = true; }));
  unblock.set_value();
  ASSERT_TRUE(eventually(queued_ran));

  std::atomic<bool> third{false};
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = pool.try_assist([&] { third = true; });
    if (!taken) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(taken);
  EXPECT_TRUE(eventually(third));
  EXPECT_FALSE(second.load());
}

}  // namespace
}  // namespace ovx::api::runtime
