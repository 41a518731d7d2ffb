// One rotation at a time per named key on this server. A rotation builds the next version on
// the latest it read; of rotations racing on one key only one wins and the others start over,
// so a burst of N costs N² attempts and the last ones give up. Taking turns leaves only
// rotations by other servers to race with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "db/async_completion.h"
#include "ovx/thread_annotations.h"

namespace ovx::api::keyring {

class RotationTurns {
 public:
  // Held while rotating; the next waiter of the key goes on when it is destroyed.
  class Turn {
   public:
    Turn(RotationTurns* turns, std::pair<std::int64_t, std::string> key)
        : turns_(turns), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->pass(key_);
    }

   private:
    RotationTurns* turns_;
    std::pair<std::int64_t, std::string> key_;
  };

  // Resumes once no other rotation of the owner's key `name` holds a turn, in order of arrival.
  boost::asio::awaitable<Turn> take(std::int64_t owner, std::string name);

 private:
  using Key = std::pair<std::int64_t, std::string>;
  using Waiter = std::unique_ptr<Completion<bool>>;

  void pass(const Key& key) EXCLUDES(mutex_);

  Mutex mutex_;
  // A key is present while a turn on it is held, with the rotations waiting after it.
  std::map<Key, std::deque<Waiter>> held_ GUARDED_BY(mutex_);
};

}  // namespace ovx::api::keyring
