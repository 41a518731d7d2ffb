#include "keyring/rotation_turns.h"

namespace ovx::api::keyring {

boost::asio::awaitable<RotationTurns::Turn> RotationTurns::take(std::int64_t owner, std::string name) {
  Key key(owner, std::move(name));
  co_await async_submit<bool>([this, &key](Waiter waiter) {
    {
      MutexLock lock(mutex_);
      auto [entry, free] = held_.try_emplace(key);
      if (!free) {
        entry->second.push_back(std::move(waiter));
        return;
      }
    }
    waiter->complete(true);
  });
  co_return Turn(this, std::move(key));
}

void RotationTurns::pass(const Key& key) {
  Waiter next;
  {
    MutexLock lock(mutex_);
    auto entry = held_.find(key);
    if (entry == held_.end()) return;
    if (entry->second.empty()) {
      held_.erase(entry);
      return;
    }
    next = std::move(entry->second.front());
    entry->second.pop_front();
  }
  next->complete(true);
}

}  // namespace ovx::api::keyring
