// The FIPS 202 functions against NIST's example values and against OpenSSL on lengths
// around the block boundaries, with the output squeezed in pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mlkem/dispatch.h"
#include "sha3/keccak.h"
#include "sha3/sponge_jobs.h"
#include "vectors.h"

namespace ovx::sha3 {
namespace {

using Buffer = std::vector<std::uint8_t>;
using mlkem::testing::from_hex;

Buffer text(const std::string& s) { return Buffer(s.begin(), s.end()); }

struct Known {
  const char* name;
  Buffer message;
  std::size_t skip;  // output bytes before the expected ones (long SHAKE examples)
  const char* expected;
};

Buffer compute(const std::string& name, const Buffer& message, std::size_t out_len) {
  Buffer out(out_len);
  if (name == "SHA3-256") SHA3_256({message}, std::span<std::uint8_t, 32>(out.data(), 32));
  if (name == "SHA3-512") SHA3_512({message}, std::span<std::uint8_t, 64>(out.data(), 64));
  if (name == "SHAKE128") SHAKE128({message}, out);
  if (name == "SHAKE256") SHAKE256({message}, out);
  return out;
}

TEST(Keccak, MatchesNistExampleValues) {
  const Buffer a3(200, 0xA3);  // the 1600-bit message of the examples
  const Known cases[] = {
      {"SHA3-256", {}, 0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"SHA3-256", text("abc"), 0,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"SHA3-256", a3, 0, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"SHA3-512", a3, 0,
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca81b7c13c30adf52a3659584739"
       "a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {"SHAKE128", {}, 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"SHAKE256", {}, 0, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      // The last 32 of the 512 output bytes: many squeeze permutations deep.
      {"SHAKE128", a3, 480, "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439"},
      {"SHAKE256", a3, 480, "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb"},
  };
  for (const Known& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " of " + std::to_string(tc.message.size()) + " bytes");
    const Buffer expected = from_hex(tc.expected);
    const Buffer out = compute(tc.name, tc.message, tc.skip + expected.size());
    EXPECT_EQ(Buffer(out.begin() + static_cast<std::ptrdiff_t>(tc.skip), out.end()), expected);
  }
}

Buffer openssl_digest(const EVP_MD* md, const Buffer& message, std::size_t out_len, bool xof) {
  Buffer out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, message.data(), message.size()), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Absorbed in uneven pieces and squeezed in uneven pieces, the result is the one-shot one.
TEST(Keccak, SpongeAgreesWithOpenSslAcrossBlockBoundaries) {
  struct Function {
    const char* name;
    std::size_t rate;
    std::uint8_t suffix;
    const EVP_MD* md;
    std::size_t out_len;  // 0: an XOF, tried at several lengths
  };
  const Function functions[] = {
      {"SHA3-256", kSha3_256Rate, kSha3Suffix, EVP_sha3_256(), 32},
      {"SHA3-512", kSha3_512Rate, kSha3Suffix, EVP_sha3_512(), 64},
      {"SHAKE128", kShake128Rate, kShakeSuffix, EVP_shake128(), 0},
      {"SHAKE256", kShake256Rate, kShakeSuffix, EVP_shake256(), 0},
  };
  std::mt19937 rng(11);
  for (const Function& f : functions) {
    std::vector<std::size_t> lengths = {0, 1, f.rate - 2, f.rate - 1, f.rate, f.rate + 1,
                                        2 * f.rate - 1, 2 * f.rate, 3 * f.rate + 5};
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % (4 * f.rate));
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(length) + "-byte message");
      Buffer message(length);
      for (auto& b : message) b = static_cast<std::uint8_t>(rng());
      const std::size_t out_len = f.out_len != 0 ? f.out_len : 1 + rng() % (3 * f.rate + 7);
      const Buffer expected = openssl_digest(f.md, message, out_len, f.out_len == 0);

      Sponge sponge(f.rate, f.suffix);
      for (std::size_t at = 0; at < length;) {
        const std::size_t piece = std::min<std::size_t>(length - at, rng() % (f.rate + 3));
        sponge.absorb(std::span(message).subspan(at, piece));
        at += piece;
      }
      Buffer out(out_len);
      // A zero-length squeeze first, then pieces of up to a little more than a block.
      sponge.squeeze(std::span(out).first(0));
      for (std::size_t at = 0; at < out_len;) {
        const std::size_t piece = std::min<std::size_t>(out_len - at, 1 + rng() % (f.rate + 9));
        sponge.squeeze(std::span(out).subspan(at, piece));
        at += piece;
      }
      EXPECT_EQ(out, expected);
    }
  }
}

// Jobs of every rate, message lengths around block boundaries split over the parts, outputs
// from one byte to several blocks (into a buffer or through a consumer), more jobs than lanes
// so lanes are reused, and a long job last so it ends alone: each job's output is the one-shot
// function's, whether the jobs run one after another or four at a time.
TEST(Keccak, SpongeJobsAgreeWithSingleSponges) {
  struct Function {
    std::size_t rate;
    std::uint8_t suffix;
  };
  const Function functions[] = {{kSha3_256Rate, kSha3Suffix},
                                {kSha3_512Rate, kSha3Suffix},
                                {kShake128Rate, kShakeSuffix},
                                {kShake256Rate, kShakeSuffix}};
  // A consumer that collects whole blocks up to a wanted length.
  struct Collector {
    Buffer blocks;
    std::size_t wanted;
    static bool consume(void* self, std::span<const std::uint8_t> block) {
      auto& c = *static_cast<Collector*>(self);
      c.blocks.insert(c.blocks.end(), block.begin(), block.end());
      return c.blocks.size() >= c.wanted;
    }
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 30; ++round) {
    const std::size_t count = 1 + rng() % 11;
    std::vector<Buffer> messages(count);
    std::vector<Buffer> outputs(count);
    std::vector<Collector> collectors(count);
    std::vector<Buffer> expected(count);
    std::vector<SpongeJob> jobs(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Function f = functions[rng() % 4];
      const std::size_t boundary = f.rate * (rng() % 4);
      const std::size_t length = round % 2 == 0 ? boundary + rng() % 3 - (boundary > 0)
                                                : rng() % (4 * f.rate);
      messages[i].resize(i + 1 == count ? 9 * f.rate + 40 : length);
      for (auto& b : messages[i]) b = static_cast<std::uint8_t>(rng());
      const std::size_t out_len = 1 + rng() % (3 * f.rate);
      expected[i].resize(out_len);
      Sponge sponge(f.rate, f.suffix);
      sponge.absorb(messages[i]);
      sponge.squeeze(expected[i]);

      const std::span<const std::uint8_t> m(messages[i]);
      const std::size_t cut1 = rng() % (m.size() + 1);
      const std::size_t cut2 = cut1 + rng() % (m.size() - cut1 + 1);
      jobs[i] = {.message = {m.first(cut1), m.subspan(cut1, cut2 - cut1), m.subspan(cut2)},
                 .rate = f.rate,
                 .suffix = f.suffix,
                 .out = {}};
      if (rng() % 2 == 0) {
        outputs[i].resize(out_len);
        jobs[i].out = outputs[i];
      } else {
        collectors[i].wanted = out_len;
        jobs[i].consume = &Collector::consume;
        jobs[i].context = &collectors[i];
      }
    }
    for (const bool four_way : {false, true}) {
      if (four_way && !mlkem::Avx2Supported()) continue;
      SCOPED_TRACE("round " + std::to_string(round) + (four_way ? ", four-way" : ", scalar"));
      for (auto& o : outputs) std::fill(o.begin(), o.end(), 0);
      for (auto& c : collectors) c.blocks.clear();
      RunSpongeJobs(jobs, four_way);
      for (std::size_t i = 0; i < count; ++i) {
        Buffer got = jobs[i].consume ? collectors[i].blocks : outputs[i];
        ASSERT_GE(got.size(), expected[i].size()) << "job " << i;
        got.resize(expected[i].size());
        EXPECT_EQ(got, expected[i]) << "job " << i;
      }
    }
  }
}

// Waiting jobs, whose messages are written while the run goes on: here a message is revealed
// a few bytes per block the plain jobs consume (all of it once they are done), and bytes not
// revealed yet are garbage, so absorbing one too early changes the output. In four-way runs the
// waiting jobs must start early and also be paused half-way, which the answers show.
TEST(Keccak, WaitingJobsAbsorbOnlyWhatIsReady) {
  struct Shared {
    int plain_left = 0;
    std::size_t blocks_seen = 0;
  };
  struct Plain {
    Shared* shared;
    std::size_t blocks_left;
    static bool consume(void* self, std::span<const std::uint8_t>) {
      auto& p = *static_cast<Plain*>(self);
      ++p.shared->blocks_seen;
      if (--p.blocks_left > 0) return false;
      --p.shared->plain_left;
      return true;
    }
  };
  struct Waiting {
    Shared* shared;
    Buffer message;  // what the job's buffer will hold
    Buffer buffer;   // what it holds so far
    std::size_t per_block;
    bool started = false;
    bool paused_after_start = false;
    static bool ready(void* self, std::size_t bytes) {
      auto& w = *static_cast<Waiting*>(self);
      const std::size_t revealed = w.shared->plain_left == 0
                                       ? w.message.size()
                                       : std::min(w.message.size(), w.per_block * w.shared->blocks_seen);
      std::copy(w.message.begin(), w.message.begin() + static_cast<std::ptrdiff_t>(revealed),
                w.buffer.begin());
      const bool ok = bytes <= revealed;
      w.paused_after_start |= w.started && !ok;
      w.started |= ok;
      return ok;
    }
  };
  std::mt19937 rng(23);
  for (int round = 0; round < 20; ++round) {
    for (const bool four_way : {false, true}) {
      if (four_way && !mlkem::Avx2Supported()) continue;
      SCOPED_TRACE("round " + std::to_string(round) + (four_way ? ", four-way" : ", scalar"));
      Shared shared;
      std::vector<Plain> plain(8 + rng() % 6);
      std::vector<Waiting> waiting(1 + rng() % 2);
      std::vector<SpongeJob> jobs;
      std::vector<Buffer> outputs(waiting.size(), Buffer(32));
      for (auto& p : plain) {
        p = {&shared, 4 + rng() % 4};
        jobs.push_back({.message = {}, .rate = kShake128Rate, .suffix = kShakeSuffix, .out = {},
                        .consume = &Plain::consume, .context = &p});
      }
      shared.plain_left = static_cast<int>(plain.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        w.shared = &shared;
        w.message.resize(4 * kSha3_256Rate + rng() % (4 * kSha3_256Rate));
        for (auto& b : w.message) b = static_cast<std::uint8_t>(rng());
        w.buffer.assign(w.message.size(), 0xAA);
        w.per_block = 10 + rng() % 10;  // under half a block per round: it must pause
        // Waiting jobs anywhere in the list: they are started by readiness, not position.
        const auto at = jobs.begin() + static_cast<std::ptrdiff_t>(rng() % (jobs.size() + 1));
        jobs.insert(at, {.message = {w.buffer}, .rate = kSha3_256Rate, .suffix = kSha3Suffix,
                         .out = outputs[i], .ready = &Waiting::ready, .context = &w});
      }
      RunSpongeJobs(jobs, four_way);
      EXPECT_EQ(shared.plain_left, 0);
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Buffer expected(32);
        Sponge sponge(kSha3_256Rate, kSha3Suffix);
        sponge.absorb(waiting[i].message);
        sponge.squeeze(expected);
        EXPECT_EQ(outputs[i], expected) << "waiting job " << i;
      }
      if (four_way) {
        EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(),
                                [](const Waiting& w) { return w.paused_after_start; }));
      }
    }
  }
}

}  // namespace
}  // namespace ovx::sha3
