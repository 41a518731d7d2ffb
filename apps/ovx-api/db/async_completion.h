// Bridges work done on the store's own threads back to an awaiting coroutine. The outcome is
// handed to the coroutine on the coroutine's own executor, never on a store thread, and the
// executor counts as busy until then, so its run() does not return while a caller waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace ovx::api {

// A caller bound to its outcome; running it resumes the caller. Must run on `executor`.
class Resumption {
 public:
  virtual ~Resumption() = default;
  virtual void run() = 0;
};

struct Delivery {
  boost::asio::any_io_executor executor;
  std::unique_ptr<Resumption> resumption;
};

// Posts each delivery to its executor. Deliveries that share an executor go in one post, so a
// batch of outcomes costs each executor one wake-up instead of one per caller.
void deliver(std::vector<Delivery>& deliveries);

// Receives an outcome of type R exactly once, from any thread.
template <typename R>
class Completion {
 public:
  virtual ~Completion() = default;

  // Binds the outcome to the waiting caller without resuming it yet.
  virtual Delivery bind(R outcome) = 0;

  // Resumes the caller with the outcome on the caller's executor.
  void complete(R outcome) {
    std::vector<Delivery> one;
    one.push_back(bind(std::move(outcome)));
    deliver(one);
  }
};

template <typename R, typename Handler>
class HandlerCompletion final : public Completion<R> {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  Delivery bind(R outcome) override {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler_);
    return Delivery{std::move(executor), std::make_unique<Bound>(std::move(handler_),
                                                                 std::move(outcome),
                                                                 std::move(work_))};
  }

 private:
  using Work = decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked));

  class Bound final : public Resumption {
   public:
    Bound(Handler handler, R outcome, Work work)
        : handler_(std::move(handler)), outcome_(std::move(outcome)), work_(std::move(work)) {}
    void run() override { std::move(handler_)(std::move(outcome_)); }

   private:
    Handler handler_;
    R outcome_;
    Work work_;  // released after the handler has run
  };

  Handler handler_;
  Work work_;
};

// An awaitable that calls `submit(std::unique_ptr<Completion<R>>)` when awaited and resumes
// with the outcome later passed to that completion.
template <typename R, typename Submit>
boost::asio::awaitable<R> async_submit(Submit submit) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, Submit submit) {
        using Handler = decltype(handler);
        submit(std::unique_ptr<Completion<R>>(
            std::make_unique<HandlerCompletion<R, Handler>>(std::move(handler))));
      },
      boost::asio::use_awaitable, std::move(submit));
}

}  // namespace ovx::api
