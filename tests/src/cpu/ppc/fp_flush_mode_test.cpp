// The flush-mode protocol: which steps the translator emits for a function's instruction sequence, and how many
// control-word loads they cost at run time. Every load goes through the counting seam below, so this file is a
// program of its own (the seam changes the common header's inline functions).
#include <immintrin.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {
int g_loads = 0;
}
#define PPC_LOAD_CONTROL_WORD(value) (++g_loads, _mm_setcsr(value))

#include <gtest/gtest.h>

#include "cpu/ppc/guest_abi.h"

namespace {

using ziv::ppc::FlushModeTracker;
using ziv::ppc::FlushStep;

// One letter per guest instruction: S scalar FP, V vector FP, P vector load/store/permute/integer, L a branch
// target, C a guest call, M mffs (no step of its own).
std::vector<FlushStep> Plan(const std::string& code) {
  FlushModeTracker tracker;
  std::vector<FlushStep> steps;
  for (char c : code) {
    switch (c) {
      case 'S': steps.push_back(tracker.BeforeScalar()); break;
      case 'V': steps.push_back(tracker.BeforeVector()); break;
      case 'L': tracker.AtBranchTarget(); break;
      case 'C': tracker.AfterGuestCall(); break;
      default: break;  // P and M take no step
    }
  }
  return steps;
}

constexpr FlushStep N = FlushStep::kNone, ST = FlushStep::kScalarTest, SS = FlushStep::kScalarSet,
                    VT = FlushStep::kVectorTest, VS = FlushStep::kVectorSet;

TEST(FlushModePlan, StepsOnlyWhereTheModeMayChange) {
  struct Case {
    const char* code;
    std::vector<FlushStep> steps;  // one per S or V
  } const cases[] = {
      {"SSS", {ST, N, N}},
      {"SVS", {ST, VS, SS}},                  // straight line: one set and one clear, no test after the first
      {"SPPMS", {ST, N}},                     // loads, permutes and mffs keep the mode
      {"VPPVSPS", {VT, N, SS, N}},            // a vector load feeding scalar code forces nothing by itself
      {"SCS", {ST, ST}},                      // after a call the same mode is tested again
      {"VCV", {VT, VT}},
      {"SLS", {ST, ST}},                      // a loop head
      {"SVLVS", {ST, VS, VT, SS}},
  };
  for (const Case& c : cases) EXPECT_EQ(Plan(c.code), c.steps) << c.code;
}

class FlushModeRun : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = _mm_getcsr(); }
  void TearDown() override { _mm_setcsr(saved_); }
  // Runs the planned steps of `code` on a record whose cell (and control word) starts as `start`; returns the
  // number of control-word loads and checks the cell against the live word after every step.
  int Run(const std::string& code, uint32_t start) {
    PPCContext ctx;
    ppc_init_host_context(ctx);
    ctx.fpscr = start;
    _mm_setcsr(start);
    g_loads = 0;
    for (FlushStep step : Plan(code)) {
      ziv::ppc::ApplyFlushStep(step, ctx);
      EXPECT_EQ(ctx.fpscr, _mm_getcsr()) << code;
    }
    return g_loads;
  }
  uint32_t saved_ = 0;
};

TEST_F(FlushModeRun, FirstScalarInstructionLoadsOnlyWhenFlushIsOn) {
  const uint32_t scalar = saved_ & ziv::ppc::kScalarModeMask;
  EXPECT_EQ(Run("SSS", scalar), 0);
  EXPECT_EQ(Run("SSS", scalar | 0x8000), 1);  // FTZ alone: both bits cleared at once
  EXPECT_EQ(Run("VVV", scalar | 0x0040), 1);  // DAZ alone is not vector mode
  EXPECT_EQ(Run("VVV", scalar | 0x8040), 0);
  EXPECT_EQ(Run("SVSVS", scalar), 4);         // one load per flip, nothing else
}

// A load happens exactly where the mode the next rule needs differs from the live one: the fewest any scheme that
// keeps the cell and the control word exact can do.
TEST_F(FlushModeRun, LoadsEqualRealModeChangesOnRandomFunctions) {
  std::mt19937 rng(12345);
  const char alphabet[] = "SSVVPPLCM";
  for (int trial = 0; trial < 500; ++trial) {
    std::string code;
    const int length = 1 + int(rng() % 40);
    for (int k = 0; k < length; ++k) code += alphabet[rng() % (sizeof(alphabet) - 1)];
    const bool start_vector = rng() & 1;
    const uint32_t start = start_vector ? (saved_ | 0x8040) : (saved_ & ziv::ppc::kScalarModeMask);
    int changes = 0;
    bool vector = start_vector;
    for (char c : code) {
      if ((c == 'S' && vector) || (c == 'V' && !vector)) ++changes, vector = !vector;
    }
    EXPECT_EQ(Run(code, start), changes) << code;
  }
}

// mtfsf changes only the rounding control, in whichever flush mode it finds, and the next vector rule keeps it.
TEST_F(FlushModeRun, RoundingSurvivesModeSwitches) {
  PPCContext ctx;
  ppc_init_host_context(ctx);
  ppc_scalar_mode_test(ctx);
  ppc_mtfsf(ctx, std::bit_cast<double>(uint64_t(1)));
  ppc_vector_mode_set(ctx);
  EXPECT_EQ(_mm_getcsr() & 0xE040, 0xE040u);
  EXPECT_EQ(std::bit_cast<uint64_t>(ppc_mffs(ctx)), 1u);
  ppc_scalar_mode_set(ctx);
  EXPECT_EQ(_mm_getcsr() & 0xE040, 0x6000u);
}

}  // namespace
