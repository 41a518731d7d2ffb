/*
 * Drives the audit of a whole system and checks its report, its errors and the line it prints.
 * Each fixture test starts from a new system whose output goes into a recording sink. Tests cause
 * failures by changing a signature through a shared cell or by removing a layer. The present
 * field's polarity then shows how far a run got: Neutral means it stopped before the trust loop,
 * Positive means one oscillation took place. A failed run prints nothing. The last two tests
 * capture real standard output instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capturing_sink.h"
#include "ovx/tessary/tessary.h"

namespace ovx::tessary {
namespace {

using testing::CapturingSink;

class TessaryAudit : public ::testing::Test {
 protected:
  TessaryAudit() : system_(build()) {}

  // Tests may call this again for another system. Each one writes to the same output_, so recorded
  // lines add up across systems.
  OrvaneSecurityTessary build() {
    auto built = OrvaneSecurityTessary::create(OVXConfig::defaults(), output_.sink());
    EXPECT_TRUE(built.has_value());
    return std::move(built).value();
  }

  FieldPolarity polarity() const {
    return system_.synthesis_node().present_field().snapshot().polarity;
  }
  UtcTime present_updated_at() const {
    return system_.synthesis_node().present_field().snapshot().updated_at;
  }

  // The cell is a handle: write() changes the field behind it, so a const reference is enough and
  // other holders of the cell see the change. One extra byte makes the signature differ in length
  // from its partner's.
  void break_signature(const RotationalFieldCell& cell) { cell.write()->signature += "?"; }

  // Must stay declared before system_, because members are initialized in declaration order and
  // build() already takes a sink from output_.
  CapturingSink output_;
  OrvaneSecurityTessary system_;
};

TEST_F(TessaryAudit, DefaultSystemPassesAndPrintsOneLine) {
  const UtcTime before = utc_now();
  auto report = system_.perform_security_audit();
  const UtcTime after = utc_now();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->system_name, "OrvaneSecurityTessary");
  EXPECT_TRUE(report->validation_passed);
  EXPECT_EQ(report->security_layers, 9u);
  EXPECT_EQ(report->rotational_dualities, 8u);
  EXPECT_TRUE(report->triadic_closure);
  EXPECT_GE(report->timestamp, before);
  EXPECT_LE(report->timestamp, after);
  EXPECT_EQ(output_.lines(), std::vector<std::string>{std::string(kTrustLoopLine)});
  // Pins the literal wording, since the comparison above would follow any change to the constant.
  EXPECT_EQ(kTrustLoopLine, "Self-Closing Trust Loop established successfully");
}

TEST_F(TessaryAudit, ReportEchoesTheConfiguration) {
  OVXConfig config;
  config.name = "other";
  config.layer_count = 4;
  config.triadic_closure = false;
  auto built = OrvaneSecurityTessary::create(config, output_.sink());
  ASSERT_TRUE(built.has_value());
  auto report = built->perform_security_audit();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->system_name, "other");
  EXPECT_EQ(report->security_layers, 4u);
  // One duality fewer than layers: 4 gives 3, as 9 gives 8 by default.
  EXPECT_EQ(report->rotational_dualities, 3u);
  EXPECT_FALSE(report->triadic_closure);
}

TEST_F(TessaryAudit, PolarityAlternatesFromNeutral) {
  const FieldPolarity expected[] = {FieldPolarity::Positive, FieldPolarity::Negative,
                                    FieldPolarity::Positive};
  UtcTime last = present_updated_at();
  for (FieldPolarity want : expected) {
    ASSERT_TRUE(system_.perform_security_audit().has_value());
    EXPECT_EQ(polarity(), want);
    // Equality is allowed because two audits can fall within one clock tick.
    EXPECT_GE(present_updated_at(), last);
    last = present_updated_at();
  }
  EXPECT_EQ(output_.lines().size(), 3u);
}

TEST_F(TessaryAudit, UnalignedListedDualityFailsBeforeTheTrustLoop) {
  // First, a middle and last of the eight dualities; the error text carries the zero-based index.
  for (std::size_t position : {0u, 3u, 7u}) {
    SCOPED_TRACE(position);
    // A new system per position, as a broken signature would otherwise stay broken for the next
    // round.
    OrvaneSecurityTessary system = build();
    break_signature(system.dualities()[position].field_b);
    auto report = system.perform_security_audit();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(),
              OVXError::field_rotation("Rotational duality " + std::to_string(position) +
                                       " alignment check failed"));
    // Still Neutral, so the audit gave up before the trust loop could oscillate the field.
    EXPECT_EQ(system.synthesis_node().present_field().snapshot().polarity,
              FieldPolarity::Neutral);
  }
  EXPECT_EQ(OVXError::field_rotation("Rotational duality 3 alignment check failed").display(),
            "Field rotation error: Rotational duality 3 alignment check failed");
  // Covers all three systems built in the loop, since they share the sink.
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(TessaryAudit, UnalignedLayerFailsLayerValidationWithoutOscillating) {
  const UtcTime stamped = present_updated_at();
  // get_layer returns a copy, but its cells are those of the stored layer, so breaking the copy
  // breaks the stack. The system's own duality list uses other cells and stays aligned.
  auto layer = system_.layer_stack()->get_layer(SecurityLevel::Level5);
  ASSERT_TRUE(layer && layer->duality);
  break_signature(layer->duality->field_a);

  auto result = system_.validate_system();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Layer validation failed: Security layers validation failed");
  EXPECT_EQ(polarity(), FieldPolarity::Neutral);
  EXPECT_EQ(present_updated_at(), stamped);
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(TessaryAudit, TrustLoopOnUnalignedLayersOscillatesThenFails) {
  auto layer = system_.layer_stack()->get_layer(SecurityLevel::Level8);
  ASSERT_TRUE(layer && layer->duality);
  break_signature(layer->duality->field_b);

  // Called directly, because validate_system would stop at the layer check first. The loop repeats
  // that check itself, after oscillating, and reports a synthesis failure rather than a layer
  // validation error.
  auto result = system_.synthesis_node().create_self_closing_loop();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OVXError::synthesis_failure("Lower layers failed validation"));
  EXPECT_EQ(polarity(), FieldPolarity::Positive);
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(TessaryAudit, MissingRootLayerFailsAfterOneOscillation) {
  // Validation accepts a stack without this layer; only the trust loop looks it up, by which time
  // the field has already turned Positive.
  ASSERT_TRUE(system_.layer_stack()->remove_layer(SecurityLevel::Level1));

  auto report = system_.perform_security_audit();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), OVXError::synthesis_failure("Root identity layer not found"));
  EXPECT_EQ(report.error().display(), "Synthesis node failure: Root identity layer not found");
  EXPECT_EQ(polarity(), FieldPolarity::Positive);
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(TessaryAudit, MissingTopLayerStillPasses) {
  // Level9 carries no duality and nothing looks it up, so losing it is not a failure.
  ASSERT_TRUE(system_.layer_stack()->remove_layer(SecurityLevel::Level9));
  auto result = system_.validate_system();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result.value());
}

TEST_F(TessaryAudit, ConcurrentAuditsEachOscillateOnce) {
  constexpr int kThreads = 6;
  constexpr int kAuditsPerThread = 25;  // 150 in all: an even count ends on Negative
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAuditsPerThread; ++i) {
        auto report = system_.perform_security_audit();
        // Worker threads only count failures; the expectation runs once, after the join.
        if (!report.has_value() || !report->validation_passed) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(output_.lines().size(), static_cast<std::size_t>(kThreads * kAuditsPerThread));
  // Odd totals end on Positive and even ones on Negative, so a single lost oscillation among the
  // 150 would show here. The extra audit below is number 151 and flips it back.
  EXPECT_EQ(polarity(), FieldPolarity::Negative);
  ASSERT_TRUE(system_.perform_security_audit().has_value());
  EXPECT_EQ(polarity(), FieldPolarity::Positive);
}

TEST(StdoutLineSink, WritesTheLineWithOneNewline) {
  ::testing::internal::CaptureStdout();
  stdout_line_sink()(kTrustLoopLine);
  stdout_line_sink()("second");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Self-Closing Trust Loop established successfully\nsecond\n");
}

TEST(StdoutLineSink, IsTheDefaultOfTheSystem) {
  auto built = OrvaneSecurityTessary::create(OVXConfig::defaults());
  ASSERT_TRUE(built.has_value());
  ::testing::internal::CaptureStdout();
  auto report = built->perform_security_audit();
  // Ends the capture before the report is checked, so later output is not swallowed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Self-Closing Trust Loop established successfully\n");
  EXPECT_TRUE(report.has_value());
}

}  // namespace
}  // namespace ovx::tessary
