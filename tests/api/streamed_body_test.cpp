// A body filled on one thread and sent from another: the session must see every byte once, in
// order, and learn of a producer that gives up, whatever the interleaving.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/streamed_body.h"

namespace ovx::api::http {
namespace {

namespace asio = boost::asio;

// What the session side saw: the successive counts wait_beyond returned.
std::vector<std::size_t> consume(StreamedBody& body) {
  asio::io_context io;
  std::vector<std::size_t> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t sent = 0;
        while (sent < body.size()) {
          const std::size_t ready = co_await body.wait_beyond(sent);
          seen.push_back(ready);
          if (ready <= sent) break;  // the producer failed
          sent = ready;
        }
      },
      asio::detached);
  io.run();
  return seen;
}

TEST(StreamedBody, EveryPublishedByteReachesTheSessionInOrder) {
  constexpr std::size_t kSize = 1 << 16;
  // Steps of 1 byte race the session hard; steps of 4096 let it wait between them.
  for (const std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto body = std::make_shared<StreamedBody>(kSize);
    std::thread producer([body, step] {
      for (std::size_t at = 0; at < kSize; at += step) {
        for (std::size_t i = at; i < at + step && i < kSize; ++i) body->mutable_data()[i] = char('a' + i % 26);
        body->publish(at + step);
      }
    });
    const std::vector<std::size_t> seen = consume(*body);
    producer.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kSize);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(body->data()[i], char('a' + i % 26)) << i;
    EXPECT_FALSE(body->failed());
  }
}

TEST(StreamedBody, AFailedProducerEndsTheWaitShortOfTheLength) {
  auto body = std::make_shared<StreamedBody>(100);
  std::thread producer([body] {
    body->publish(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    body->fail();
  });
  const std::vector<std::size_t> seen = consume(*body);
  producer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 40u);
  EXPECT_TRUE(body->failed());
}

TEST(StreamedBody, TheProducerOutlivesASessionThatCancelled) {
  std::thread producer;
  {
    auto body = std::make_shared<StreamedBody>(10);
    asio::io_context io;
    asio::co_spawn(io, [body]() -> asio::awaitable<void> { co_await body->wait_beyond(0); }, asio::detached);
    io.run_for(std::chrono::milliseconds(10));  // the session now waits
    body->cancel();
    producer = std::thread([body] {
      EXPECT_TRUE(body->cancelled());
      body->fail();  // posts a wake to a loop nobody runs any more
    });
    producer.join();
  }
}

}  // namespace
}  // namespace ovx::api::http
