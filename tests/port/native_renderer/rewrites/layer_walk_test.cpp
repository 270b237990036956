/*
 * Checks that the native rewrite of a guest function, a walk over the objects listed for a layer,
 * looks the same to its caller and callees as the translated game code. Scene lays out a small
 * object graph in guest memory, Walk picks a mode and runs RunLayerWalk from a fixed register
 * state, and the stubs in the function table append what they saw to g_calls. The runtime and its
 * guest memory are shared by the suite, so each scene rewrites the words it depends on.
 */
#include "native_renderer/rewrites/native_layer_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime.h"

PPC_EXTERN_FUNC(sub_82783948_original);
PPC_EXTERN_FUNC(sub_825FC108);
PPC_EXTERN_FUNC(sub_825F6B90);
PPC_EXTERN_FUNC(sub_827838D0);

namespace {

namespace native = aerolith::native;
using native::RewriteMode;

// What the walk's callees saw: the call's link register, r3, r4 and f1.
struct Seen {
  uint32_t link, r3, r4;
  double f1;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_calls;
uint32_t g_move_cursor_at_object = 0;  // the slot-7 callee of this object moves the walk's cursor itself

// The link register holds the return address, so it tells the call sites apart. The stubs that log
// do it first, before they change a register, or the log would show their own values.
void Note(PPCContext& ctx) { g_calls.push_back({uint32_t(ctx.lr), ctx.r3.u32, ctx.r4.u32, ctx.f[1]}); }
PPC_FUNC(Listener5) {
  Note(ctx);
  ctx.r3.u64 = 0x1111;  // callees leave volatile registers changed
}
PPC_FUNC(Slot7) {
  Note(ctx);
  if (ctx.r3.u32 == g_move_cursor_at_object) {
    const uint32_t iterator = ppc_load_u32(base, native::kRunningWalkIterator);
    // Entries are 8 bytes, so adding 16 to a cursor at entry 0 gives entry 2. The visiting order
    // 0, 2, 3 expected below holds only if the walk then takes the cursor as it stands and adds no
    // step of its own.
    ppc_store_u32(base, iterator + 4, ppc_load_u32(base, iterator + 4) + 16);  // skip the next entry
    ppc_store_u8(base, iterator + 8, 1);
  }
  ctx.r4.u64 = 0x2222;
}
PPC_FUNC(Slot2) {
  Note(ctx);
  // Bit 6 of the flag word during the call: kept in the call record's r4 field.
  g_calls.back().r4 = ppc_load_u32(base, ctx.r3.u32 + 16) & 0x40;
  ctx.f[1] = -1.0;
}
// Runs the translated function after logging, so a call that goes through the table keeps its real
// effect. A direct call of that function bypasses this wrapper and leaves nothing in g_calls.
PPC_FUNC(RecordCall1) { Note(ctx); sub_825FC108(ctx, base); }
PPC_FUNC(RecordCall2) { Note(ctx); sub_825F6B90(ctx, base); }

const PPCFuncMapping kTable[] = {
    {0x820F5000, Listener5},       {0x820F5010, Slot7},          {0x820F5020, Slot2},
    {0x825F6B90, RecordCall2},     {0x825FC108, RecordCall1},    {0x827838D0, sub_827838D0},
    {0, nullptr},
};

// A scene lies between 0x40000000 and 0x40011000, so the random test can save and restore it as
// one block. The stack is outside that block and is saved separately.
constexpr uint32_t kSet = 0x40000000, kRecords = 0x40001000, kFlags = 0x40002000, kListeners = 0x40002100;
constexpr uint32_t kEntries = 0x40003000, kObjects = 0x40010000, kVtable = 0x40004000, kListenerObject = 0x40005000;
constexpr uint32_t kStack = 0x40800000;

class LayerWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const PPCImageInfo image = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTable, {}};
    runtime_ = new ziv::Runtime();
    ASSERT_FALSE(ziv::status::Failed(runtime_->Setup(image, {})));
  }
  void SetUp() override {
    base_ = ziv::Runtime::virtual_membase();
    g_calls.clear();
    g_move_cursor_at_object = 0;
  }
  void TearDown() override { native::layer_walk_testing::SetMode(RewriteMode::kNative); }
  void Put8(uint32_t a, uint8_t v) { ppc_store_u8(base_, a, v); }
  void Put32(uint32_t a, uint32_t v) { ppc_store_u32(base_, a, v); }
  uint32_t Get32(uint32_t a) { return ppc_load_u32(base_, a); }

  // Layer v of 3 with list w holding n entries; object i has flag word flags[i] and entry mask masks[i].
  void Scene(uint32_t v, uint32_t w, const std::vector<uint32_t>& flags, const std::vector<uint32_t>& masks,
             bool enabled = true, bool listener = true) {
    // The set's header: the layer records, one enabling byte per layer, the walk counter starting
    // at 7, the mask that entry masks are tested against, and the listener pointers.
    Put32(kSet, kRecords);
    Put32(kSet + 4, kFlags);
    Put32(kSet + 12, 7);
    Put32(kSet + 16, 0x0F);
    Put32(kSet + 36, kListeners);
    for (uint32_t l = 0; l < 3; ++l) {
      Put8(kFlags + l, l == v && !enabled ? 0 : 1);
      Put32(kListeners + 4 * l, listener ? kListenerObject : 0);
    }
    Put32(kListenerObject, kVtable);
    Put32(kVtable + 20, 0x820F5000);
    Put32(kVtable + 28, 0x820F5010);
    Put32(kVtable + 8, 0x820F5020);
    const uint32_t record = kRecords + 92 * v;
    // A record is 92 bytes and holds 16-byte list descriptors from offset 44, each starting with a
    // begin and an end address. For v = 2 and w = 1 the begin word is at kRecords + 184 + 60 =
    // 0x400010F4 and the end word follows at 0x400010F8. An empty list has both equal.
    Put32(record + 44 + 16 * w, kEntries);
    Put32(record + 48 + 16 * w, kEntries + 8 * uint32_t(flags.size()));
    for (size_t i = 0; i < flags.size(); ++i) {
      const uint32_t object = kObjects + 0x100 * uint32_t(i);
      Put32(kEntries + 8 * uint32_t(i), object);
      Put32(kEntries + 8 * uint32_t(i) + 4, masks[i]);
      Put32(object, kVtable);
      Put32(object + 16, flags[i]);
    }
  }
  // One walk in the mode, from a fixed entry state; returns the context afterwards.
  PPCContext Walk(RewriteMode mode, uint32_t v, uint32_t w) {
    native::layer_walk_testing::SetMode(mode);
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = kSet;
    ctx.r4.u64 = v;
    ctx.r5.u64 = w;
    ctx.f[1] = 2.5;
    ctx.f[31] = 31.0;
    ctx.lr = 0x82300010;
    // Distinct values, 0x2418 in r24 up to 0x241F in r31, show a register that was not restored or
    // came back from another's slot.
    for (unsigned r = 24; r <= 31; ++r) ctx.gpr(r).u64 = 0x2400 + r;
    native::RunLayerWalk(ctx, base_);
    return ctx;
  }

  static ziv::Runtime* runtime_;
  uint8_t* base_ = nullptr;
};
ziv::Runtime* LayerWalk::runtime_ = nullptr;

TEST_F(LayerWalk, ASkippedLayerOnlyWritesTheFrame) {
  Scene(1, 0, {0, 0}, {1, 1}, /*enabled=*/false);
  const PPCContext ctx = Walk(RewriteMode::kNative, 1, 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(Get32(kSet + 12), 7u) << "the walk counter is unchanged";
  // The frame is 176 bytes: its lowest word links to the caller's r1, and LR is saved 8 bytes
  // below that r1.
  EXPECT_EQ(Get32(kStack - 176), kStack) << "back chain";
  EXPECT_EQ(Get32(kStack - 8), 0x82300010u) << "saved LR";
  EXPECT_EQ(ctx.r1.u64, kStack);
  EXPECT_EQ(ctx.r12.u64, 0x82300010u);
  EXPECT_EQ(ctx.lr, 0x82300010u);
  EXPECT_EQ(ctx.r3.u64, kSet);
}

TEST_F(LayerWalk, OnlyTheFirstMatchingObjectCarriesBitSixDuringItsCall) {
  // Objects 0 and 1 match because 1 & 0x0F and 2 & 0x0F are non-zero. 0x10 & 0x0F is 0, so object
  // 2 gets its slot-7 call but no slot-2 call. Bit 0 in object 1's flag word suppresses only the
  // slot-7 call.
  Scene(2, 1, {0, 1, 0}, {1, 2, 0x10});  // object 1 skips slot 7; object 2's mask misses the set's
  Walk(RewriteMode::kNative, 2, 1);
  // The virtual calls (the record calls are direct calls of translated code).
  const std::vector<Seen> expected = {
      {0x827839B0, kListenerObject, 2, 2.5},
      {0x82783A68, kObjects, 0x82098FB8, 2.5},    // r4 still holds the first record call's argument
      {0x82783AA8, kObjects, 0x40, 2.5},          // bit 6 set during the first slot-2 call
      {0x82783AA8, kObjects + 0x100, 0, 2.5},     // not during the second
      {0x82783A68, kObjects + 0x200, 0x2222, 2.5},
      {0x82783B34, kListenerObject, 3, -1.0},
  };
  ASSERT_EQ(g_calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_calls[i].link, expected[i].link) << i;
    EXPECT_EQ(g_calls[i].r3, expected[i].r3) << i;
  }
  EXPECT_EQ(g_calls[1].r4, 0x82098FB8u);
  EXPECT_EQ(g_calls[2].r4, 0x40u);
  EXPECT_EQ(g_calls[3].r4, 0u);
  EXPECT_EQ(g_calls[2].f1, 2.5) << "f1 is the entry's value at every slot-2 call";
  // The first slot-2 call left -1.0 in f1, so 2.5 here means the walk put the value back in
  // between.
  EXPECT_EQ(g_calls[3].f1, 2.5);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Get32(kObjects + 0x100 * i + 16) & 0x40, 0u) << "clear afterwards";
  EXPECT_EQ(Get32(kSet + 12), 8u);
  EXPECT_EQ(Get32(native::kRunningWalkIterator), 0u);
}

TEST_F(LayerWalk, AShortListSetsNoIteratorAndACalleeThatMovesTheCursorIsFollowed) {
  Scene(0, 0, {}, {});
  Put32(native::kRunningWalkIterator, 0xABCD);
  Walk(RewriteMode::kNative, 0, 0);
  EXPECT_EQ(Get32(native::kRunningWalkIterator), 0xABCDu) << "not written for a list under 8 bytes";
  ASSERT_EQ(g_calls.size(), 2u) << "the listener before and after";

  // Entry masks of 0 match nothing, so slot 2 is not called and the slot-7 calls alone give the
  // visiting order.
  Scene(0, 0, {0, 0, 0, 0}, {0, 0, 0, 0});
  g_move_cursor_at_object = kObjects;  // skips entry 1
  g_calls.clear();
  Walk(RewriteMode::kNative, 0, 0);
  std::vector<uint32_t> slot7;
  for (const Seen& s : g_calls) {
    if (s.link == 0x82783A68) slot7.push_back(s.r3);
  }
  EXPECT_EQ(slot7, (std::vector<uint32_t>{kObjects, kObjects + 0x200, kObjects + 0x300}));
}

// Random scenes: the native walk makes the game's calls in the game's order, leaves guest memory as the game's code
// does (frame, counter, flag words, iterator) and the same r1, LR, r12 and non-volatile registers.
TEST_F(LayerWalk, NativeAndTheGamesCodeAgreeOnRandomScenes) {
  std::mt19937 random(82783948);
  for (int round = 0; round < 150; ++round) {
    const uint32_t v = random() % 3, w = random() % 3, n = random() % 9;
    std::vector<uint32_t> flags(n), masks(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Flag words stay below 4, so bit 6 starts clear. Of the masks below 0x20, 0 and 0x10 miss
      // the set's mask 0x0F and the others hit it.
      flags[i] = random() % 4;
      masks[i] = random() % 0x20;
    }
    Scene(v, w, flags, masks, random() % 5 != 0, random() % 4 != 0);
    g_move_cursor_at_object = n > 2 && random() % 3 == 0 ? kObjects + 0x100 * (random() % n) : 0;
    // The scene, the 0x200 bytes below r1 and the iterator word are saved before the first run.
    // Without restoring them the next mode would start with the counter already raised.
    std::vector<uint8_t> scene(base_ + 0x40000000, base_ + 0x40011000);
    std::vector<uint8_t> stack(base_ + kStack - 0x200, base_ + kStack);
    const uint32_t iterator = Get32(native::kRunningWalkIterator);

    g_calls.clear();
    PPCContext game = Walk(RewriteMode::kOriginal, v, w);
    const std::vector<Seen> game_calls = g_calls;
    std::vector<uint8_t> game_scene(base_ + 0x40000000, base_ + 0x40011000);
    std::vector<uint8_t> game_stack(base_ + kStack - 0x200, base_ + kStack);
    const uint32_t game_iterator = Get32(native::kRunningWalkIterator);

    // Native, then compare mode (the lockstep checker, whose guest side's effects are the result).
    for (const RewriteMode mode : {RewriteMode::kNative, RewriteMode::kCompare}) {
      SCOPED_TRACE(mode == RewriteMode::kNative ? "native" : "compare");
      std::memcpy(base_ + 0x40000000, scene.data(), scene.size());
      std::memcpy(base_ + kStack - 0x200, stack.data(), stack.size());
      Put32(native::kRunningWalkIterator, iterator);
      g_calls.clear();
      PPCContext rewrite = Walk(mode, v, w);
      // Compares r4 and f1 as well. In compare mode it also shows that the callees ran once, not
      // once for each side, because a second run would lengthen the log.
      ASSERT_EQ(g_calls, game_calls) << "round " << round;
      ASSERT_EQ(std::memcmp(game_scene.data(), base_ + 0x40000000, game_scene.size()), 0) << "round " << round;
      ASSERT_EQ(std::memcmp(game_stack.data(), base_ + kStack - 0x200, game_stack.size()), 0) << "round " << round;
      ASSERT_EQ(Get32(native::kRunningWalkIterator), game_iterator);
      ASSERT_EQ(game.r1.u64, rewrite.r1.u64);
      ASSERT_EQ(game.lr, rewrite.lr);
      ASSERT_EQ(game.r12.u64, rewrite.r12.u64);
      for (unsigned r = 24; r <= 31; ++r) ASSERT_EQ(game.gpr(r).u64, rewrite.gpr(r).u64) << "r" << r;
      ASSERT_EQ(game.f[31], rewrite.f[31]);
    }
  }
  // The compare pass adds one session per round. The counters outlive a test, so another test that
  // walks in compare mode would change this total.
  EXPECT_EQ(native::LayerWalkShadowCounters().sessions.load(), 150u);
  EXPECT_EQ(native::LayerWalkShadowCounters().mismatches.load(), 0u) << "the rewrite walks as the game's code";
}

int g_game_calls = 0;
PPC_FUNC(CountingGame) { ++g_game_calls; }

TEST_F(LayerWalk, GuardedEntriesRunTheGamesCode) {
  native::layer_walk_testing::SetGameCode(CountingGame);
  g_game_calls = 0;
  // The r3 values sit on both sides of each limit: 0x7F000000 and 0x7FFFFFFF go to the game's
  // code, 0x7EFFFFFF and 0x80000000 are walked natively. An r1 of 0x3FF goes to the game's code
  // although its r3 is usable.
  const struct {
    uint32_t r1, r3;
    bool game;
  } cases[] = {{0x3FF, kSet, true},         {kStack, 0x7F000000, true},  {kStack, 0x7FFFFFFF, true},
               {kStack, 0x7EFFFFFF, false}, {kStack, 0x80000000, false}};
  for (const auto& c : cases) {
    native::layer_walk_testing::SetMode(RewriteMode::kNative);
    PPCContext ctx{};
    ctx.r1.u64 = c.r1;
    ctx.r3.u64 = c.r3;
    ctx.r4.u64 = 0;
    const int before = g_game_calls;
    if (!c.game) {
      // A set the native walk can read: the layer disabled, so only the frame is written.
      Put32(c.r3, kRecords);
      Put32(c.r3 + 4, kFlags);
      Put8(kFlags, 0);
    }
    native::RunLayerWalk(ctx, base_);
    EXPECT_EQ(g_game_calls - before, c.game ? 1 : 0) << std::hex << c.r1 << " " << c.r3;
  }
  // TearDown resets only the mode, so the counting stub has to be taken out here.
  native::layer_walk_testing::SetGameCode(nullptr);
  EXPECT_EQ(native::ParseRewriteMode("7"), RewriteMode::kNative);
  EXPECT_EQ(native::ParseRewriteMode("-1"), RewriteMode::kNative);
  EXPECT_EQ(native::ParseRewriteMode("x"), RewriteMode::kOriginal);
  EXPECT_EQ(native::ReadEnvInt("KX_NATIVE_LAYER_WALK_TEST_UNSET", 5), 5);
}

}  // namespace
