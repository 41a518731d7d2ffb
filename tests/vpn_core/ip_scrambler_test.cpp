#include "ovx/tunnel/ip_scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace ovx::tunnel {
namespace {

AnonymousPool make_pool(std::size_t size, std::uint8_t lo = 0, std::uint8_t hi = 255,
                        std::string_view prefix = IpScrambler::kIpv6Prefix) {
  auto pool = AnonymousPool::create(size, lo, hi, prefix);
  EXPECT_TRUE(pool) << pool.error().describe();
  return std::move(pool).value();
}

IpScrambler make_scrambler(std::size_t size) {
  auto scrambler = IpScrambler::create(size);
  EXPECT_TRUE(scrambler) << scrambler.error().describe();
  return std::move(scrambler).value();
}

struct SizeCase {
  std::size_t size;
  std::size_t per_family;
};

class PoolSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PoolSizeTest, HalfIpv4ThenHalfIpv6HandedOutFromTheEnd) {
  const SizeCase c = GetParam();
  AnonymousPool pool = make_pool(c.size);
  const std::vector<IpAddress> available = pool.available();
  ASSERT_EQ(available.size(), 2 * c.per_family);
  for (std::size_t i = 0; i < available.size(); ++i) {
    EXPECT_EQ(available[i].is_v4(), i < c.per_family) << "position " << i;
  }
  EXPECT_TRUE(pool.assigned().empty());
  EXPECT_EQ(pool.rotation_interval_secs(), 300u);

  // Stack order: connection k receives the k-th address from the end.
  for (std::size_t k = 0; k < available.size(); ++k) {
    EXPECT_EQ(pool.assign(k), available[available.size() - 1 - k]);
  }
  EXPECT_EQ(pool.assign(available.size()), std::nullopt);
  EXPECT_EQ(pool.assigned().size(), available.size());
  EXPECT_EQ(pool.assigned_at().size(), available.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizeTest,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 0}, SizeCase{2, 1},
                                           SizeCase{3, 1}, SizeCase{5, 2}, SizeCase{100, 50}),
                         [](const auto& info) {
                           return "size_" + std::to_string(info.param.size);
                         });

struct OctetCase {
  std::uint8_t lo;
  std::uint8_t hi;
};

class Ipv4RangeTest : public ::testing::TestWithParam<OctetCase> {};

// Enough addresses that every range end shows up unless the range itself is off by one.
TEST_P(Ipv4RangeTest, OctetsCoverExactlyTheirInclusiveRanges) {
  const OctetCase c = GetParam();
  const AnonymousPool pool = make_pool(20000, c.lo, c.hi);
  std::array<int, 4> min{255, 255, 255, 255};
  std::array<int, 4> max{0, 0, 0, 0};
  for (const IpAddress& address : pool.available()) {
    if (!address.is_v4()) continue;
    for (int i = 0; i < 4; ++i) {
      min[i] = std::min<int>(min[i], address.bytes()[i]);
      max[i] = std::max<int>(max[i], address.bytes()[i]);
    }
  }
  EXPECT_EQ(min, (std::array<int, 4>{10, c.lo, 1, 2}));
  EXPECT_EQ(max, (std::array<int, 4>{10, c.hi, 255, 254}));
}

INSTANTIATE_TEST_SUITE_P(Bounds, Ipv4RangeTest,
                         ::testing::Values(OctetCase{0, 255}, OctetCase{7, 7}, OctetCase{0, 0},
                                           OctetCase{255, 255}, OctetCase{200, 203}),
                         [](const auto& info) {
                           return std::to_string(info.param.lo) + "_to_" +
                                  std::to_string(info.param.hi);
                         });

struct PrefixCase {
  const char* label;
  const char* text;
  const char* address_pattern_head;  // the text form up to the random last group
};

class Ipv6PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Ipv6PrefixTest, UpperBitsComeFromTheDecimalPrefixValue) {
  const PrefixCase c = GetParam();
  const AnonymousPool pool = make_pool(400, 0, 255, c.text);
  for (const IpAddress& address : pool.available()) {
    if (address.is_v4()) continue;
    const std::string text = address.to_string();
    EXPECT_EQ(text.rfind(c.address_pattern_head, 0), 0u) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv6PrefixTest,
    ::testing::Values(PrefixCase{"group_notation", "fd00:0000:0000:0000", "::"},
                      PrefixCase{"empty", "", "::"}, PrefixCase{"bit_16", "65536", "::1:"},
                      PrefixCase{"low_bits_only", "65535", "::"},
                      PrefixCase{"max", "340282366920938463463374607431768211455",
                                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:"},
                      PrefixCase{"overflow", "340282366920938463463374607431768211456", "::"},
                      PrefixCase{"negative", "-1", "::"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Ipv6PoolTest, ZeroPrefixGivesAddressesWithOnlyTheLastGroupSet) {
  const AnonymousPool pool = make_pool(2000);
  std::size_t nonzero_low = 0;
  for (const IpAddress& address : pool.available()) {
    if (address.is_v4()) continue;
    const auto& b = address.bytes();
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 14, [](std::uint8_t x) { return x == 0; }));
    nonzero_low += (b[14] | b[15]) != 0;
  }
  EXPECT_GT(nonzero_low, 0u);
}

TEST(AnonymousPoolCreateTest, RefusesReversedBoundsAndUnsatisfiableSizes) {
  auto reversed = AnonymousPool::create(10, 9, 8, "");
  ASSERT_FALSE(reversed);
  EXPECT_NE(reversed.error().describe().find("minimum 9 exceeds maximum 8"), std::string::npos);

  auto huge = AnonymousPool::create(std::numeric_limits<std::size_t>::max(), 0, 255, "");
  EXPECT_FALSE(huge);
  EXPECT_FALSE(IpScrambler::create(std::numeric_limits<std::size_t>::max()));
}

TEST(IpScramblerTest, TinyPoolsNeverHandOutAnAddress) {
  for (std::size_t size : {0u, 1u}) {
    IpScrambler scrambler = make_scrambler(size);
    for (ConnectionId id = 1; id <= 5; ++id)
      EXPECT_EQ(scrambler.get_anonymous_ip(id), std::nullopt);
    EXPECT_EQ(scrambler.rotate_ip(1), std::nullopt);
    scrambler.release(2);
    EXPECT_EQ(scrambler.stats(), (ScramblerStats{0, 0, true}));
  }
}

TEST(IpScramblerTest, FivePoolServesTwoIpv6ThenTwoIpv4ThenNone) {
  IpScrambler scrambler = make_scrambler(5);
  std::vector<std::optional<IpAddress>> got;
  for (ConnectionId id = 1; id <= 5; ++id) got.push_back(scrambler.get_anonymous_ip(id));
  ASSERT_TRUE(got[0] && got[1] && got[2] && got[3]);
  EXPECT_TRUE(got[0]->is_v6() && got[1]->is_v6());
  EXPECT_TRUE(got[2]->is_v4() && got[3]->is_v4());
  EXPECT_EQ(got[4], std::nullopt);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{0, 4, true}));
}

TEST(IpScramblerTest, DemoSequenceStats) {
  IpScrambler scrambler = make_scrambler(100);
  for (ConnectionId id = 1; id <= 5; ++id) ASSERT_TRUE(scrambler.get_anonymous_ip(id));
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{95, 5, true}));
  ASSERT_TRUE(scrambler.rotate_ip(1));
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{95, 5, true}));
  scrambler.release(2);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{96, 4, true}));
  EXPECT_TRUE(scrambler.is_enabled());
}

TEST(IpScramblerTest, TwoRotationsInARowGiveTheFirstAddressBack) {
  IpScrambler scrambler = make_scrambler(100);
  const auto a = scrambler.get_anonymous_ip(7);
  const auto b = scrambler.rotate_ip(7);
  const auto again = scrambler.rotate_ip(7);
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{99, 1, true}));
}

TEST(IpScramblerTest, RotationWithoutAddressOrWithoutSpareChangesNothing) {
  IpScrambler scrambler = make_scrambler(3);  // two addresses
  EXPECT_EQ(scrambler.rotate_ip(1), std::nullopt);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{2, 0, true}));

  const auto first = scrambler.get_anonymous_ip(1);
  ASSERT_TRUE(first && scrambler.get_anonymous_ip(2));
  EXPECT_EQ(scrambler.rotate_ip(1), std::nullopt);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{0, 2, true}));
  EXPECT_EQ(scrambler.get_anonymous_ip(1), first);  // still held, still the same
}

TEST(IpScramblerTest, ReleasedAddressIsTheNextOneHandedOut) {
  IpScrambler scrambler = make_scrambler(100);
  std::vector<IpAddress> held;
  for (ConnectionId id = 1; id <= 3; ++id) held.push_back(*scrambler.get_anonymous_ip(id));
  scrambler.release(2);
  scrambler.release(42);  // unknown: no effect
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{98, 2, true}));
  EXPECT_EQ(scrambler.get_anonymous_ip(9), held[1]);
  scrambler.release(1);
  scrambler.release(3);
  EXPECT_EQ(scrambler.get_anonymous_ip(10), held[2]);  // last released, first served
  EXPECT_EQ(scrambler.get_anonymous_ip(11), held[0]);
}

TEST(IpScramblerTest, RepeatedRequestKeepsTheAddressAndLosesNone) {
  IpScrambler scrambler = make_scrambler(10);
  const auto first = scrambler.get_anonymous_ip(1);
  EXPECT_EQ(scrambler.get_anonymous_ip(1), first);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{9, 1, true}));
  scrambler.release(1);
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{10, 0, true}));
}

TEST(IpScramblerTest, CopiesShareOnePoolAcrossThreads) {
  IpScrambler scrambler = make_scrambler(64);
  std::vector<std::thread> workers;
  for (ConnectionId t = 0; t < 4; ++t) {
    workers.emplace_back([copy = scrambler, t]() mutable {
      for (int round = 0; round < 500; ++round) {
        const ConnectionId id = t * 1000 + static_cast<ConnectionId>(round % 8);
        copy.get_anonymous_ip(id);
        copy.rotate_ip(id);
        if (round % 3 == 0) copy.release(id);
        (void)copy.stats();
      }
      for (ConnectionId k = 0; k < 8; ++k) copy.release(t * 1000 + k);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(scrambler.stats(), (ScramblerStats{64, 0, true}));
}

}  // namespace
}  // namespace ovx::tunnel
