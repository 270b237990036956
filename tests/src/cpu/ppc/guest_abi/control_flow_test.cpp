// Control flow in the form of translated code: direct, tail and indirect calls, jump tables, the register save
// and restore routines, replacements with their kept translations, and bool mid-function hooks. The guest
// functions below are written as the translator writes them.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/ppc/guest_abi.h"
#include "runtime/runtime.h"

// --- the guest functions of a small image ---

PPC_FUNC(sub_82100000);  // leaf: r3 = r3 << 1
PPC_FUNC(sub_82100100);  // replaced: the replacement
PPC_FUNC(sub_82100100_original);
PPC_FUNC(sub_82100200);  // calls 0x82100100 directly
PPC_FUNC(sub_82100300);  // jump table
PPC_FUNC(sub_82100400);  // prologue and epilogue through the save and restore routines
PPC_FUNC(sub_82100500);  // starts with a bool hook
PPC_FUNC(sub_82100600);  // calls sub_82100500
PPC_FUNC(sub_8279E428);  // general save entry for r28
PPC_FUNC(sub_8279E478);  // general restore entry for r28
PPC_FUNC(sub_8279E7B0);  // vector save entry for v30
PPC_FUNC(sub_8279EA48);  // vector restore entry for v30

namespace {
int g_original_calls = 0;
int g_replacement_calls = 0;
int g_hook_calls = 0;

// Answers the call itself (r3 = 42) when r4 is 1.
bool KxTestQelCall(ziv::ppc::Register& r3, ziv::ppc::Register& r4, ziv::ppc::Register& r1) {
  ++g_hook_calls;
  if (r4.u32 != 1) return false;
  r3.u64 = 42;
  (void)r1;
  return true;
}
}  // namespace

PPC_FUNC(sub_82100000) { ctx.r3.u64 = ppc_rlwinm(ctx.r3.u64, 1, 0, 30); }

// The kept translation: r3 = r3 + 1. Only its replacement calls it.
PPC_FUNC(sub_82100100_original) {
  ++g_original_calls;
  ctx.r3.u64 = ctx.r3.u64 + 1;
}
// The replacement: the kept translation, then 1000 more.
PPC_FUNC(sub_82100100) {
  ++g_replacement_calls;
  sub_82100100_original(ctx, base);
  ctx.r3.u64 = ctx.r3.u64 + 1000;
}

PPC_FUNC(sub_82100200) {
  // mflr r0; bl sub_82100100; mtlr r0; blr
  ctx.r0.u64 = ctx.lr;
  ctx.lr = 0x82100208;
  sub_82100100(ctx, base);
  ctx.lr = ctx.r0.u64;
}

// switch (r3) over a table of four targets at 0x82000100; the guest tests the bound itself.
PPC_FUNC(sub_82100300) {
  ppc_compare<uint32_t>(ctx.cr6, ctx.r3.u32, 3, ctx.xer);  // cmplwi cr6, r3, 3
  if (ctx.cr6.gt) goto loc_82100340;                       // bgt cr6
  ctx.r11.s64 = -2113929216;                               // lis r11, -32256 (0x82000000)
  ctx.r11.u64 = ctx.r11.u64 + 256;                         // addi r11, r11, 256
  ctx.r0.u64 = ppc_rlwinm(ctx.r3.u64, 2, 0, 29);           // slwi r0, r3, 2
  ctx.r0.u64 = ppc_load_u32(base, ctx.r11.u32 + ctx.r0.u32);  // lwzx r0, r11, r0
  ctx.ctr = ctx.r0.u64;                                    // mtctr r0
  switch (ctx.r3.u32) {                                    // bctr
    case 0: goto loc_82100328;
    case 1: goto loc_82100330;
    case 2: goto loc_82100338;
    case 3: goto loc_82100330;
    default: PPC_UNREACHABLE();
  }
loc_82100328:
  ctx.r3.s64 = 10;
  return;
loc_82100330:
  ctx.r3.s64 = 20;
  return;
loc_82100338:
  ctx.r3.s64 = 30;
  return;
loc_82100340:
  ctx.r3.s64 = -1;
}

PPC_FUNC(sub_8279E428) { ppc_save_general_registers<28>(ctx, base); }
PPC_FUNC(sub_8279E478) { ppc_restore_general_registers<28>(ctx, base); }
PPC_FUNC(sub_8279E7B0) { ppc_save_vector_registers<30>(ctx, base); }
PPC_FUNC(sub_8279EA48) { ppc_restore_vector_registers<30>(ctx, base); }

PPC_FUNC(sub_82100400) {
  ctx.r12.u64 = ctx.lr;  // mflr r12
  ctx.lr = 0x82100408;   // bl __savegprlr_28
  sub_8279E428(ctx, base);
  {
    uint32_t ea = ctx.r1.u32 + -96;  // stwu r1, -96(r1)
    ppc_store_u32(base, ea, ctx.r1.u32);
    ctx.r1.u32 = ea;
  }
  ctx.r28.s64 = 1;  // the body uses the saved registers
  ctx.r29.s64 = 2;
  ctx.r30.s64 = 3;
  ctx.r31.s64 = 4;
  ctx.r3.u64 = ctx.r28.u64 + ctx.r31.u64;
  ctx.lr = 0x82100430;  // bl sub_82100000
  sub_82100000(ctx, base);
  ctx.r1.u64 = ctx.r1.u64 + 96;  // addi r1, r1, 96
  return sub_8279E478(ctx, base);  // b __restgprlr_28
}

PPC_FUNC(sub_82100500) {
  if (KxTestQelCall(ctx.r3, ctx.r4, ctx.r1)) return;
  ctx.r3.s64 = 7;
}

PPC_FUNC(sub_82100600) {
  ctx.lr = 0x82100604;
  sub_82100500(ctx, base);
  ctx.r5.u64 = ctx.r3.u64 + 1;
}

namespace {

const PPCFuncMapping kTable[] = {
    {0x820F0000, sub_82100000},  // the first slot of the indirect-call table
    {0x82100000, sub_82100000}, {0x82100100, sub_82100100}, {0x82100200, sub_82100200},
    {0x82100300, sub_82100300}, {0x82100400, sub_82100400}, {0x82100500, sub_82100500},
    {0x82100600, sub_82100600}, {0x8279E428, sub_8279E428}, {0x8279E478, sub_8279E478},
    {0x8279E7B0, sub_8279E7B0}, {0x8279EA48, sub_8279EA48}, {0, nullptr}};
const PPCImageInfo kImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTable, {}};

int g_poison_calls = 0;
PPC_FUNC(Poison) { ++g_poison_calls; }
int g_last_slot_calls = 0;
PPC_FUNC(LastSlot) { ++g_last_slot_calls; }

class TranslatedCode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime = new ziv::Runtime();
    ASSERT_FALSE(ziv::status::Failed(runtime->Setup(kImage, {})));
  }
  void SetUp() override {
    base = ziv::Runtime::virtual_membase();
    ctx = PPCContext{};
    ctx.r1.u64 = 0x70010000;
  }
  static void WriteTableEntry(uint32_t target, PPCFunc* f) {
    std::memcpy(ziv::Runtime::virtual_membase() + 0x829E0000 + uint64_t(target - 0x820F0000) * 2, &f, sizeof(f));
  }
  static ziv::Runtime* runtime;
  uint8_t* base = nullptr;
  PPCContext ctx;
};
ziv::Runtime* TranslatedCode::runtime = nullptr;

TEST_F(TranslatedCode, ReplacementsAreReachedByEveryRouteAndNeverTheirKeptTranslation) {
  g_original_calls = g_replacement_calls = 0;
  ctx.r3.u64 = 5;
  ctx.lr = 0x82200004;
  sub_82100200(ctx, base);  // direct call in a translated caller
  EXPECT_EQ(ctx.r3.u64, 1006u);
  EXPECT_EQ(ctx.lr, 0x82200004u);
  ctx.ctr = 0x82100100;     // bctrl through the table
  ctx.lr = 0x82200008;
  ppc_call_indirect(ctx, base, uint32_t(ctx.ctr));
  EXPECT_EQ(ctx.r3.u64, 2007u);
  EXPECT_EQ(g_replacement_calls, 2);
  EXPECT_EQ(g_original_calls, 2);  // each time from the replacement only
  EXPECT_EQ(ziv::runtime::ResolveIndirectFunction(0x82100100), &sub_82100100);
}

TEST_F(TranslatedCode, IndirectCallsReadTheTableOnlyInsideItsRange) {
  g_poison_calls = g_last_slot_calls = 0;
  WriteTableEntry(0x8291F5B4, LastSlot);  // the last 4-byte slot of the covered range
  WriteTableEntry(0x8291F5B8, Poison);    // where the first address past it would read
  ctx.missed_target = 0x1234;

  ctx.r3.u64 = 3;
  ppc_call_indirect(ctx, base, 0x820F0000);  // the table's first entry
  EXPECT_EQ(ctx.r3.u64, 6u);
  ppc_call_indirect(ctx, base, 0x8291F5B4);
  EXPECT_EQ(g_last_slot_calls, 1);
  EXPECT_EQ(ctx.missed_target, 0x1234u);  // hits leave it alone

  for (uint32_t outside : {0x8291F5B8u, 0x820EFFFCu, 0x10000000u}) {
    ppc_call_indirect(ctx, base, outside);  // the resolver's unknown-target function: reports, runs nothing
    EXPECT_EQ(ctx.missed_target, outside);
  }
  EXPECT_EQ(g_poison_calls, 0);

  // An empty entry inside the range: the target is left for the resolver, and what it returns is called.
  WriteTableEntry(0x82100000, nullptr);
  ctx.missed_target = 0;
  ctx.r3.u64 = 4;
  ppc_call_indirect(ctx, base, 0x82100000);
  EXPECT_EQ(ctx.missed_target, 0x82100000u);
  EXPECT_EQ(ctx.r3.u64, 8u);
  WriteTableEntry(0x82100000, sub_82100000);
}

TEST_F(TranslatedCode, JumpTablesSwitchOnTheIndexAfterRunningTheGuestsTableLoad) {
  const uint32_t targets[] = {0x82100328, 0x82100330, 0x82100338, 0x82100330};
  for (int i = 0; i < 4; ++i) ppc_store_u32(base, 0x82000100 + 4 * i, targets[i]);
  const int64_t expected[] = {10, 20, 30, 20};
  for (uint32_t index = 0; index < 4; ++index) {
    ctx.r3.u64 = index;
    sub_82100300(ctx, base);
    EXPECT_EQ(ctx.r3.s64, expected[index]);
    EXPECT_EQ(ctx.ctr, targets[index]);  // the record got the loaded target, as the guest's mtctr left it
    EXPECT_EQ(ctx.r11.u64, 0xFFFFFFFF82000100ull);
  }
  ctx.r3.u64 = 9;
  sub_82100300(ctx, base);
  EXPECT_EQ(ctx.r3.s64, -1);
}

TEST_F(TranslatedCode, SaveAndRestoreRoutinesKeepTheCallersRegistersAndReturnToItsCaller) {
  for (unsigned k = 14; k <= 31; ++k) ctx.gpr(k).u64 = 0xA000000000000000ull + k;
  ctx.lr = 0x82200010;
  ctx.r3.u64 = 0;
  sub_82100400(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 10u);  // (1 + 4) << 1 from the body
  for (unsigned k = 28; k <= 31; ++k) EXPECT_EQ(ctx.gpr(k).u64, 0xA000000000000000ull + k) << "r" << k;
  EXPECT_EQ(ctx.lr, 0x82200010u);
  EXPECT_EQ(ctx.r1.u64, 0x70010000u);
  // The routine's cells: r28..r31 at r1 - 40 ... r1 - 16, the return address at r1 - 8.
  EXPECT_EQ(ppc_load_u64(base, 0x70010000 - 40), 0xA00000000000001Cull);
  EXPECT_EQ(ppc_load_u64(base, 0x70010000 - 16), 0xA00000000000001Full);
  EXPECT_EQ(ppc_load_u32(base, 0x70010000 - 8), 0x82200010u);
}

TEST_F(TranslatedCode, VectorSaveAndRestoreUseR12AsTheirBase) {
  for (unsigned k : {30u, 31u}) {
    for (int i = 0; i < 16; ++i) ctx.v[k].u8[i] = uint8_t(k * 16 + i);
  }
  ctx.r12.u64 = ctx.r1.u64 - 64;  // addi r12, r1, -64
  ctx.lr = 0x82100410;
  sub_8279E7B0(ctx, base);
  EXPECT_EQ(ctx.r11.s64, -16);
  // stvx stores memory order: the cell's last byte first.
  EXPECT_EQ(base[0x70010000 - 64 - 32], ctx.v[30].u8[15]);
  EXPECT_EQ(base[0x70010000 - 64 - 16 + 15], ctx.v[31].u8[0]);
  const ziv::ppc::VRegister saved30 = ctx.v[30], saved31 = ctx.v[31];
  std::memset(&ctx.v[30], 0, 32);
  ctx.r11.s64 = 0;
  sub_8279EA48(ctx, base);
  EXPECT_EQ(std::memcmp(&ctx.v[30], &saved30, 16), 0);
  EXPECT_EQ(std::memcmp(&ctx.v[31], &saved31, 16), 0);
  EXPECT_EQ(ctx.r11.s64, -16);

  // The 128-register group ends at v127: the entries for v126 use the same two blocks below r12.
  for (unsigned k : {126u, 127u}) {
    for (int i = 0; i < 16; ++i) ctx.v[k].u8[i] = uint8_t(k + 3 * i);
  }
  ppc_save_vector_registers<126>(ctx, base);  // entry 0x8279E9B4
  EXPECT_EQ(ctx.r11.s64, -16);
  EXPECT_EQ(base[0x70010000 - 64 - 32], ctx.v[126].u8[15]);
  EXPECT_EQ(base[0x70010000 - 64 - 16 + 15], ctx.v[127].u8[0]);
  const ziv::ppc::VRegister saved126 = ctx.v[126], saved127 = ctx.v[127];
  std::memset(&ctx.v[126], 0, 32);
  ppc_restore_vector_registers<126>(ctx, base);  // entry 0x8279EC4C
  EXPECT_EQ(std::memcmp(&ctx.v[126], &saved126, 16), 0);
  EXPECT_EQ(std::memcmp(&ctx.v[127], &saved127, 16), 0);
}

TEST_F(TranslatedCode, ABoolHookEndsTheFunctionWhenItAnswersTheCall) {
  struct Case {
    uint64_t r4;
    int64_t r3;
  } cases[] = {{1, 42}, {0, 7}};
  for (const auto& c : cases) {
    g_hook_calls = 0;
    ctx.r4.u64 = c.r4;
    ctx.lr = 0x82200020;
    sub_82100600(ctx, base);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(ctx.r3.s64, c.r3);
    EXPECT_EQ(ctx.r5.s64, c.r3 + 1);  // the caller continues at its own next instruction
    EXPECT_EQ(ctx.lr, 0x82100604u);    // lr as the caller's bl left it
  }
}

}  // namespace
