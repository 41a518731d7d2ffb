// The per-thread pool of secret random bytes: every request filled completely, no byte handed
// out twice across refills, and a forked child never drawing what its parent draws next.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "ovx/random_pool.h"

namespace {

// A partial fill leaves zeros; 16 zero bytes in a row from the kernel's source are not seen.
bool has_zero_run(const std::vector<std::uint8_t>& bytes) {
  std::size_t run = 0;
  for (const std::uint8_t b : bytes) {
    run = b == 0 ? run + 1 : 0;
    if (run == 16) return true;
  }
  return false;
}

TEST(RandomPool, FillsEveryRequestAndNeverRepeatsAcrossRefills) {
  // Sizes straddling the pooled limit and the page, drawn in turn until the page has been
  // refilled several times over.
  const std::size_t sizes[] = {16, 32, 64, 255, 256, 257, 4088, 5000};
  std::set<std::vector<std::uint8_t>> seen;
  std::set<std::array<std::uint8_t, 16>> heads;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t size : sizes) {
      std::vector<std::uint8_t> out(size, 0);
      ASSERT_TRUE(ovx::fill_pooled_random(out));
      EXPECT_FALSE(has_zero_run(out)) << size << " bytes, round " << round;
      std::array<std::uint8_t, 16> head{};
      std::copy_n(out.begin(), 16, head.begin());
      EXPECT_TRUE(heads.insert(head).second) << size << " bytes, round " << round;
    }
  }
}

// Draws once so that the thread's pool holds bytes, forks, and has both sides draw next.
void expect_child_draws_apart_from_parent() {
  std::array<std::uint8_t, 32> first{};
  ASSERT_TRUE(ovx::fill_pooled_random(first));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> next{};
    const bool ok = ovx::fill_pooled_random(next) &&
                    ::write(fds[1], next.data(), next.size()) == static_cast<ssize_t>(next.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> from_child{};
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()),
            static_cast<ssize_t>(from_child.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::array<std::uint8_t, 32> from_parent{};
  ASSERT_TRUE(ovx::fill_pooled_random(from_parent));
  EXPECT_NE(from_child, from_parent);
  EXPECT_NE(from_child, first);
}

TEST(RandomPool, ForkedChildDrawsFreshBytes) {
  for (const bool wipe_on_fork : {true, false}) {
    SCOPED_TRACE(wipe_on_fork ? "page wiped on fork" : "process-id check");
    // A thread of its own: its pool is made after the mode is chosen.
    std::thread([wipe_on_fork] {
      if (!wipe_on_fork) ovx::detail::random_pool_without_wipe_on_fork_for_testing();
      expect_child_draws_apart_from_parent();
    }).join();
  }
}

}  // namespace
