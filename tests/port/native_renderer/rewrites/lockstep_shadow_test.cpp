/*
 * Exercises the lockstep checker with one small function written three ways: Guest calls the
 * checker's hooks around its stores and calls, Native works through the shadow accessors, and
 * Plain has no hooks and gives the expected result. Shadow compares the first two segment by
 * segment, a segment ending at a call or at the return, and only the guest side's effects reach
 * guest memory. Most cases inject a difference through g_variant, which has to be set before Run
 * because Native reads it during the session. The tests then read the counters, the captured log
 * lines and the memory.
 */
#include "native_renderer/rewrites/lockstep_shadow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"

namespace {

namespace lockstep = aerolith::native::lockstep;
using lockstep::ShadowState;

// A small guest function with two calls: it saves r31 and LR in its frame, stores r3 at kA, calls kT1, stores the
// result at kA + 4, calls kT2, stores a byte at kA + 8 and returns with LR reloaded from the frame.
constexpr uint32_t kA = 0x82990000;
constexpr uint32_t kB = 0x82990100;       // written by the callees
constexpr uint32_t kC = 0x82990200;       // written by neither side of a matching pair
constexpr uint32_t kTable = 0x82990300;   // an object's virtual table
constexpr uint32_t kObject = 0x82990400;  // whose first word points at kTable
// At kA + 0x8000, inside the 0x10000 bytes that ResetArea clears and the tests compare, so the
// frame is checked with the other data.
constexpr uint32_t kStack = 0x82998000;
constexpr uint32_t kT1 = 0x82100000, kT2 = 0x82100100, kT3 = 0x82100200;
constexpr uint32_t kL1 = 0x82200010, kL2 = 0x82200020, kL3 = 0x82200030;
constexpr uint32_t kEntryLr = 0x82300000;
constexpr uint32_t kR3 = 0x11223344;

void GuestStore32(uint8_t* base, uint32_t a, uint32_t v) {
  // Announced before the store, while the old bytes are still in memory. Loads on the native side
  // prefer the guest's recorded earlier bytes to what memory holds by then.
  lockstep::RecordWrite(a, 4);
  ppc_store_u32(base, a, v);
}

// The callee the guest side calls for real (an unchecked guest function).
void Callee(PPCContext& ctx, uint8_t* base) {
  // An increment rather than a fixed value, so callees that run too often show in memory: one
  // session must leave 2 here, not 4.
  ppc_store_u32(base, kB, ppc_load_u32(base, kB) + 1);
  ctx.r3.u64 = ctx.r3.u32 + 1;
  ctx.r4.u64 = 0xDEAD;
}

void GuestCall(PPCContext& ctx, uint8_t* base, uint32_t target, uint32_t lr) {
  ctx.lr = lr;
  // The arguments are compared before the callee changes them, and the results are published after
  // it, because the native side makes no real call and goes on with these registers. After the
  // first call both sides continue with r3 = 0x11223345.
  lockstep::CompareCall(ctx, target);
  Callee(ctx, base);
  lockstep::Publish(ctx);
}

void Guest(PPCContext& ctx, uint8_t* base) {
  const uint32_t r1 = ctx.r1.u32;
  lockstep::RecordWrite(r1 - 16, 8);
  ppc_store_u64(base, r1 - 16, ctx.r31.u64);
  GuestStore32(base, r1 - 8, uint32_t(ctx.lr));
  GuestStore32(base, kA, ctx.r3.u32);
  GuestCall(ctx, base, kT1, kL1);
  GuestStore32(base, kA + 4, ctx.r3.u32);
  GuestCall(ctx, base, ppc_load_u32(base, kTable + 8), kL2);
  lockstep::RecordWrite(kA + 8, 1);
  ppc_store_u8(base, kA + 8, 0x5A);
  ctx.lr = ppc_load_u32(base, r1 - 8);
}

// The same without hooks: what the game's code does.
void Plain(PPCContext& ctx, uint8_t* base) {
  // Has to stay in step with Guest, since the memory and registers it leaves are the reference for
  // each case, the mismatching ones included.
  const uint32_t r1 = ctx.r1.u32;
  ppc_store_u64(base, r1 - 16, ctx.r31.u64);
  ppc_store_u32(base, r1 - 8, uint32_t(ctx.lr));
  ppc_store_u32(base, kA, ctx.r3.u32);
  ctx.lr = kL1;
  Callee(ctx, base);
  ppc_store_u32(base, kA + 4, ctx.r3.u32);
  ctx.lr = kL2;
  Callee(ctx, base);
  ppc_store_u8(base, kA + 8, 0x5A);
  ctx.lr = ppc_load_u32(base, r1 - 8);
}

// What a native side may do differently from the guest side.
struct Variant {
  bool stop_after_first_call = false;
  bool extra_call = false;
  bool keep_lr = false;              // returns without reloading LR
  uint32_t bad_r4 = 0;               // a non-zero r4 passed to the first call (compared)
  uint32_t bad_r8 = 0;               // a non-zero r8 passed to the first call (compared)
  uint32_t wrong_target = 0;         // in place of kT1
  uint64_t bad_f1 = 0;               // a non-zero f1 bit pattern passed to the first call (compared)
  // Marked unused by -1 and not by 0, because storing a 0 is a case of its own.
  int extra_byte = -1;               // a byte stored at kC
  uint32_t first_flags = lockstep::kCompareR3 | lockstep::kCompareR4 | lockstep::kCompareR8 | lockstep::kCompareF1;
};
Variant g_variant;

void Native(ShadowState& s, PPCContext& ctx) {
  const Variant& v = g_variant;
  const uint32_t r1 = ctx.r1.u32;
  // Has to fill the same frame bytes as Guest, r31 at r1 - 16 and LR at r1 - 8; the load of LR at
  // the end reads the recorded value back.
  lockstep::ShadowSaveRegisters(s, ctx, r1, 31);
  lockstep::ShadowStore32(s, kA, ctx.r3.u32);
  if (v.extra_byte >= 0) lockstep::ShadowStoreByte(s, kC, uint8_t(v.extra_byte));
  ctx.lr = kL1;
  if (v.bad_r4) ctx.r4.u64 = v.bad_r4;
  if (v.bad_r8) ctx.r8.u64 = v.bad_r8;
  if (v.bad_f1) std::memcpy(&ctx.f[1], &v.bad_f1, sizeof(v.bad_f1));
  lockstep::ShadowCallTo(s, ctx, v.wrong_target ? v.wrong_target : kT1, kL1, v.first_flags);
  lockstep::ShadowStore32(s, kA + 4, ctx.r3.u32);
  if (!v.stop_after_first_call) {
    ctx.lr = kL2;
    // Finds the target as a virtual call does: the word at kObject gives kTable, and the word at
    // kTable + 8 gives kT2.
    const uint32_t target = lockstep::ShadowCall(s, ctx, kObject, 8, kL2, lockstep::kCompareR3);
    EXPECT_EQ(target, kT2);
    lockstep::ShadowStoreByte(s, kA + 8, 0x5A);
    if (v.extra_call) lockstep::ShadowCallTo(s, ctx, kT3, kL3, 0);
  }
  if (!v.keep_lr) ctx.lr = lockstep::ShadowLoad32(s, r1 - 8);
}

int g_fallback_runs = 0;
void CountingFallback(PPCContext& ctx, uint8_t* base) {
  ++g_fallback_runs;
  Plain(ctx, base);
}

class LockstepShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    ResetArea();
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_variant = {};
    g_fallback_runs = 0;
  }
  void TearDown() override { ziv::RemoveSink(sink_); }

  // Everything both sides touch, the frame included.
  static constexpr uint32_t kAreaBytes = 0x10000;
  void ResetArea() {
    std::memset(base_ + kA, 0, kAreaBytes);
    ppc_store_u32(base_, kObject, kTable);
    ppc_store_u32(base_, kTable + 8, kT2);
  }
  PPCContext StartContext() {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = kR3;
    ctx.r31.u64 = 0x0102030405060708ull;
    ctx.lr = kEntryLr;
    return ctx;
  }
  PPCContext Run(lockstep::Counters& counters, uint32_t fault = 0, lockstep::RegisterComparer* comparer = nullptr,
                 PPCFunc* guest = Guest) {
    PPCContext ctx = StartContext();
    lockstep::Shadow(ctx, base_, Native, guest, CountingFallback, counters, fault, comparer);
    return ctx;
  }
  // The checker's lines logged since the previous call.
  std::vector<std::string> Lines() {
    // seen_ marks how far earlier calls have read, so a call whose result is dropped serves to
    // discard old lines.
    std::vector<std::string> lines;
    const auto entries = sink_->TakeSnapshot().entries;
    for (size_t i = seen_; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.logger_name == "core" && e.text.rfind("[native lockstep", 0) == 0) lines.push_back(e.text);
    }
    seen_ = entries.size();
    return lines;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  size_t seen_ = 0;
};

std::string Hex(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", v);
  return text;
}

TEST_F(LockstepShadow, EachDifferenceIsDescribedAndTheGuestSidesEffectsStand) {
  const std::string mismatch = "[native lockstep t] MISMATCH #1 r3=11223344 ";
  const struct {
    const char* name;
    Variant variant;
    uint32_t fault;
    // Two calls make three segments: up to the call of kT1, up to the call of kT2, and the rest to
    // the return. A run without a mismatch therefore counts 3, and one that fails at the first
    // call counts 1.
    uint64_t segments;     // reached before the first mismatch ends the checks
    // The pair in brackets depends on the kind of difference. For an argument it is the call's LR
    // and the register number, so r4 gives 00000004. For f1 the second value is the low half of
    // the bit pattern, 12345678 from 0x3FF0000012345678. For LR at return both values are r1,
    // which is equal even though LR is not.
    std::string expected;  // empty: no mismatch
  } cases[] = {
      {"same writes and calls", {}, 0, 3, ""},
      {"native-only write, another value", {.extra_byte = 0x77}, 0, 1,
       "segment 1: native-only write at (" + Hex(kC) + " / 00000077)"},
      {"native-only write, the value memory holds", {.extra_byte = 0}, 0, 3, ""},
      {"native ends a call early", {.stop_after_first_call = true}, 0, 2,
       "segment 2: native returned before call to (" + Hex(kT2) + " / " + Hex(kL2) + ")"},
      {"native makes an extra call", {.extra_call = true}, 0, 3,
       "segment 3: native made an extra call to (" + Hex(kT3) + " / " + Hex(kL3) + ")"},
      {"the fault address", {}, kA, 1, "segment 1: byte differs at (" + Hex(kA + 3) + " / 00004448)"},
      {"call target", {.wrong_target = kT3}, 0, 1, "segment 1: call target/lr (" + Hex(kT3) + " / " + Hex(kT1) + ")"},
      {"argument r4", {.bad_r4 = 0x99}, 0, 1, "segment 1: argument r3..r6 at lr (" + Hex(kL1) + " / 00000004)"},
      {"argument r4, not compared", {.bad_r4 = 0x99, .first_flags = lockstep::kCompareR3}, 0, 3, ""},
      {"argument r8", {.bad_r8 = 0x99}, 0, 1, "segment 1: argument r7..r10 at lr (" + Hex(kL1) + " / 00000008)"},
      {"f1", {.bad_f1 = 0x3FF0000012345678ull}, 0, 1, "segment 1: f1 at lr (" + Hex(kL1) + " / 12345678)"},
      {"LR at return", {.keep_lr = true}, 0, 3,
       "segment 3: r1/lr at return (" + Hex(kStack) + " / " + Hex(kStack) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain runs on a clean area to make the reference, then the area is cleared again so the
    // checked run starts from the same bytes. That also leaves 0 at kC, which is why a native
    // store of 0 there is no mismatch.
    ResetArea();
    PPCContext expected = StartContext();
    Plain(expected, base_);
    std::vector<uint8_t> after(kAreaBytes);
    std::memcpy(after.data(), base_ + kA, after.size());
    ResetArea();
    Lines();

    g_variant = c.variant;
    lockstep::Counters counters{"t"};
    const PPCContext ctx = Run(counters, c.fault);

    EXPECT_EQ(counters.sessions.load(), 1u);
    EXPECT_EQ(counters.calls.load(), c.segments);
    EXPECT_EQ(counters.mismatches.load(), c.expected.empty() ? 0u : 1u);
    const auto lines = Lines();
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{mismatch + c.expected});
    }
    EXPECT_EQ(0, std::memcmp(after.data(), base_ + kA, after.size())) << "memory is the guest side's";
    EXPECT_EQ(ctx.r3.u64, expected.r3.u64);
    // Holds for the case that keeps LR too, as the returned context is the guest side's.
    EXPECT_EQ(ctx.lr, expected.lr);
    EXPECT_EQ(g_fallback_runs, 0);
  }
}

TEST_F(LockstepShadow, TheRegisterComparerJudgesTheEnd) {
  lockstep::Counters counters{"t"};
  Run(counters, 0, [](const PPCContext& n, const PPCContext& g) { return n.r4.u64 == g.r4.u64; });
  EXPECT_EQ(counters.mismatches.load(), 0u) << "both sides end with the callee's r4";
  // A comparer that refuses everything gives one mismatch in the last segment. The run before
  // added none, so this is still #1, and both values are r3 after two callees, 0x11223346.
  Run(counters, 0, [](const PPCContext&, const PPCContext&) { return false; });
  EXPECT_EQ(Lines().back(), "[native lockstep t] MISMATCH #1 r3=11223344 segment 3: registers at return (" +
                                Hex(kR3 + 2) + " / " + Hex(kR3 + 2) + ")");
}

TEST_F(LockstepShadow, TheFirstTwentyMismatchesAreLoggedAndAllCounted) {
  g_variant.extra_byte = 0x77;
  lockstep::Counters counters{"t"};
  // Memory is not reset between runs. The native 0x77 stays out of guest memory, so kC is still 0
  // and each run differs again; if the store leaked, the second run would match.
  for (int i = 0; i < 25; ++i) Run(counters);
  EXPECT_EQ(counters.mismatches.load(), 25u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back().rfind("[native lockstep t] MISMATCH #20 ", 0), 0u) << lines.back();
}

TEST_F(LockstepShadow, TotalsAreLoggedEvery4096Sessions) {
  lockstep::Counters counters{"t"};
  for (int i = 0; i < 4095; ++i) Run(counters);
  EXPECT_TRUE(Lines().empty());
  Run(counters);
  // 4096 sessions of 3 segments give 12288.
  EXPECT_EQ(Lines(), std::vector<std::string>{"[native lockstep t] shadow sessions=4096 calls=12288 mismatches=0"});
}

lockstep::Counters g_inner{"inner"};
void GuestWithNestedCheck(PPCContext& ctx, uint8_t* base) {
  PPCContext inner{};
  inner.r1.u64 = kStack - 0x1000;
  inner.r3.u64 = 5;
  lockstep::Shadow(inner, base, Native, Guest, CountingFallback, g_inner, 0, nullptr);
  Guest(ctx, base);
}

TEST_F(LockstepShadow, ACheckInsideASessionRunsTheFallback) {
  lockstep::Counters outer{"t"};
  PPCContext ctx = StartContext();
  lockstep::Shadow(ctx, base_, Native, GuestWithNestedCheck, CountingFallback, outer, 0, nullptr);
  EXPECT_EQ(g_fallback_runs, 1);
  // The inner check is turned away before it is counted, while its fallback still does the work.
  // The fallback's unhooked stores do not upset the outer comparison.
  EXPECT_EQ(g_inner.sessions.load(), 0u);
  EXPECT_EQ(outer.mismatches.load(), 0u);
  EXPECT_EQ(outer.sessions.load(), 1u);
}

TEST_F(LockstepShadow, WithoutAGuestFunctionTheFallbackRuns) {
  lockstep::Counters counters{"t"};
  Run(counters, 0, nullptr, nullptr);
  EXPECT_EQ(g_fallback_runs, 1);
  EXPECT_EQ(counters.sessions.load(), 0u);
  EXPECT_EQ(ppc_load_u32(base_, kA + 4), kR3 + 1);
}

TEST_F(LockstepShadow, EachThreadChecksWithItsOwnState) {
  lockstep::Counters counters{"t"};
  Run(counters);
  std::thread other([&] { Run(counters); });
  // Joined before the third run, because the runs share one guest memory.
  other.join();
  Run(counters);
  EXPECT_EQ(counters.sessions.load(), 3u);
  EXPECT_EQ(counters.mismatches.load(), 0u);
}

TEST(LockstepShadowAccessors, LoadsSeeNativeWritesThenTheGuestsEarlierBytesThenMemory) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  ShadowState& s = lockstep::GetShadowState(base);
  // The state belongs to the thread and outlives a test, so records or a fault address left by an
  // earlier session could change these results.
  s.native_writes.clear();
  s.guest_writes.clear();
  s.fault_address = 0;
  ppc_store_u64(base, kA, 0x1111111111111111ull);
  s.guest_writes[kA + 1] = 0x22;
  lockstep::ShadowStore16(s, kA + 2, 0x3344);
  // The bytes come from three places: 0x11 from memory, 0x22 from the guest's record, and 0x33 and
  // 0x44 from the native store.
  EXPECT_EQ(lockstep::ShadowLoad32(s, kA), 0x11223344u);
  lockstep::ShadowStore64(s, kA, 0x0102030405060708ull);
  EXPECT_EQ(lockstep::ShadowLoad64(s, kA), 0x0102030405060708ull);
  EXPECT_EQ(ppc_load_u64(base, kA), 0x1111111111111111ull) << "stores stay in the record";
  EXPECT_EQ(s.native_writes[kA + 7], 0x08) << "big-endian";
  s.native_writes.clear();
  s.guest_writes.clear();
}

}  // namespace
