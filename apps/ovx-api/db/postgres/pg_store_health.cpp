// PgKeyStore::check_ready: one cheap query through the store's own connections, awaited no
// longer than the caller allows.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "db/postgres/pg_key_queries.h"
#include "db/postgres/pg_key_store.h"
#include "ovx/thread_annotations.h"

namespace ovx::api {
namespace {

namespace asio = boost::asio;

// Probes that may be queued or running at once.
constexpr int kMostProbesRunning = 2;

// What the probe job and the waiting coroutine share. The timer doubles as the wake-up: the
// answer cancels it.
struct ProbeWait {
  explicit ProbeWait(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  Mutex mutex;
  std::optional<ovx::Result<void>> outcome GUARDED_BY(mutex);
};

class ProbeAnswer final : public Resumption {
 public:
  ProbeAnswer(std::shared_ptr<ProbeWait> wait, ovx::Result<void> outcome)
      : wait_(std::move(wait)), outcome_(std::move(outcome)) {}
  void run() override {
    {
      MutexLock lock(wait_->mutex);
      wait_->outcome.emplace(std::move(outcome_));
    }
    wait_->timer.cancel();
  }

 private:
  std::shared_ptr<ProbeWait> wait_;
  ovx::Result<void> outcome_;
};

// Answers the prober even after it stopped waiting; the loop stays alive until then.
class ProbeCompletion final : public Completion<ovx::Result<void>> {
 public:
  ProbeCompletion(std::shared_ptr<ProbeWait> wait, std::shared_ptr<std::atomic<int>> running)
      : wait_(std::move(wait)),
        running_(std::move(running)),
        work_(asio::prefer(wait_->timer.get_executor(), asio::execution::outstanding_work.tracked)) {}

  Delivery bind(ovx::Result<void> outcome) override {
    running_->fetch_sub(1);
    return Delivery{work_, std::make_unique<ProbeAnswer>(wait_, std::move(outcome))};
  }

 private:
  std::shared_ptr<ProbeWait> wait_;
  std::shared_ptr<std::atomic<int>> running_;
  asio::any_io_executor work_;
};

ovx::Result<void> failed_probe(const ovx::Error& error) { return error; }

}  // namespace

asio::awaitable<ovx::Result<void>> PgKeyStore::check_ready(std::chrono::milliseconds deadline) const {
  if (probes_running_->fetch_add(1) >= kMostProbesRunning) {
    probes_running_->fetch_sub(1);
    co_return ovx::Error("earlier store checks have not finished");
  }
  auto wait = std::make_shared<ProbeWait>(co_await asio::this_coro::executor);
  wait->timer.expires_after(deadline);
  commit_->submit(std::make_unique<PgTypedJob<ovx::Result<void>>>(
      std::vector<PgCall>{{pg_statement::kProbe, {}}}, "",
      [](const std::vector<PgResult>& results) -> std::pair<ovx::Result<void>, PgJobEnd> {
        if (!results[0].ok()) return {results[0].error(), PgJobEnd::undo};
        return {ovx::Result<void>(), PgJobEnd::untouched};
      },
      failed_probe, std::make_unique<ProbeCompletion>(wait, probes_running_)));
  co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  MutexLock lock(wait->mutex);
  if (!wait->outcome) co_return ovx::Error("the store did not answer within the deadline");
  co_return std::move(*wait->outcome);
}

}  // namespace ovx::api
