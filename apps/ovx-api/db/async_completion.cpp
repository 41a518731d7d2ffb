#include "db/async_completion.h"

namespace ovx::api {

void deliver(std::vector<Delivery>& deliveries) {
  std::vector<bool> posted(deliveries.size(), false);
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    if (posted[i]) continue;
    std::vector<std::unique_ptr<Resumption>> group;
    for (std::size_t j = i; j < deliveries.size(); ++j) {
      if (!posted[j] && deliveries[j].executor == deliveries[i].executor) {
        group.push_back(std::move(deliveries[j].resumption));
        posted[j] = true;
      }
    }
    boost::asio::post(deliveries[i].executor, [group = std::move(group)]() mutable {
      for (auto& resumption : group) resumption->run();
    });
  }
  deliveries.clear();
}

}  // namespace ovx::api
