// Each host rewrite in native mode against the game's own code (its kept translation) on the same guest input,
// in one run: what the rewrite saves per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/memory.h"
#include "native_renderer/rewrites/native_constant_copy.h"
#include "native_renderer/rewrites/native_draw_segments.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"
#include "native_renderer/rewrites/native_layer_walk.h"
#include "native_renderer/rewrites/native_record_bits.h"
#include "native_renderer/rewrites/xdk_constant_upload.h"

// The kept translations take their arguments and hand back their results in the registers of ctx,
// with base as the start of guest memory, so a call from host code has to fill r3 and up by hand
// first.
PPC_EXTERN_FUNC(sub_826092B8_original);
PPC_EXTERN_FUNC(sub_82319108_original);
PPC_EXTERN_FUNC(sub_8231A5F8_original);
PPC_EXTERN_FUNC(sub_823055A8_original);
PPC_EXTERN_FUNC(sub_82305B88_original);
PPC_EXTERN_FUNC(sub_821078C0_original);
PPC_EXTERN_FUNC(sub_82107760_original);
PPC_EXTERN_FUNC(sub_82107520_original);

#include "allocation_counter.h"

namespace {

namespace native = aerolith::native;

// Builds the chain once, on the first call, and returns the same memory after that. The Memory is
// never freed, and it is a different one from GuestWithGeometry's, so both can use 0x40000000
// without clashing.
uint8_t* GuestWithRecordChain() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    uint8_t* base = m->virtual_membase();
    // x walks the chain as it is written. An even r takes 32 bytes (8 + 16 + 8) and an odd r takes
    // 12, so the second record starts at 0x40000020, the third at 0x4000002C, and the 32 records
    // end at 0x400002C0.
    uint32_t x = 0x40000000;
    for (uint16_t r = 0; r < 32; ++r) {  // alternating fixed and variable records, ids 1..32
      ppc_store_u16(base, x, uint16_t(r + 1));
      if (r % 2) {
        ppc_store_u16(base, x + 2, 0);
        ppc_store_u32(base, x + 8, 0x1000u + r);
        x += 12;
      } else {
        ppc_store_u16(base, x + 2, 8);
        ppc_store_u16(base, x + 4, 16);
        x += 8 + 16 + 8;
      }
    }
    // A zero id ends the chain. The records use ids from 1 up, so none of them can be taken for
    // the end.
    ppc_store_u16(base, x, 0);
    return m;
  }();
  return memory->virtual_membase();
}

// Times the kept code. r3 carries the chain's address in and the result out, so it is loaded again
// before each call; otherwise the second call would start from the first one's result.
// DoNotOptimize keeps that result in use.
void BM_RecordBitsGame(benchmark::State& state) {
  uint8_t* base = GuestWithRecordChain();
  PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3.u64 = 0x40000000;
    sub_826092B8_original(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
void BM_RecordBitsNative(benchmark::State& state) {
  uint8_t* base = GuestWithRecordChain();
  // The mode is set before the loop, so setting it is not part of the measured time.
  native::record_bits_testing::SetMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3.u64 = 0x40000000;
    native::RunRecordBits(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_RecordBitsGame);
BENCHMARK(BM_RecordBitsNative);

// Writes four consecutive words, 16 bytes from a, as the bit patterns of the floats. The fourth
// word is written even where a caller means three floats, which matters when vectors are packed
// closer than 16 bytes.
void PutVector(uint8_t* base, uint32_t a, float x, float y, float z, float w) {
  const float v[4] = {x, y, z, w};
  for (int i = 0; i < 4; ++i) ppc_store_u32(base, a + 4 * i, std::bit_cast<uint32_t>(v[i]));
}

// Five planes of a box around the origin, a point inside; a light owner whose sphere test accepts (identity light
// space, two chain steps) and an oriented box under the identity.
uint8_t* GuestWithGeometry() {
  // The instance, device, object, mesh and layer fixtures below all build on this one Memory.
  // Their address ranges must stay apart, and what one benchmark writes there is still present
  // when the next one runs.
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    uint8_t* base = m->virtual_membase();
    ppc_store_u32(base, native::kGameFloatC0, std::bit_cast<uint32_t>(0.0f));
    ppc_store_u32(base, native::kGameFloatC1, std::bit_cast<uint32_t>(1.0f));
    ppc_store_u32(base, native::kGameFloatK0, std::bit_cast<uint32_t>(3.0e38f));
    const uint8_t merge[16] = {0, 1, 2, 3, 0x14, 0x15, 0x16, 0x17, 8, 9, 10, 11, 12, 13, 14, 15};
    std::memcpy(base + native::kLightMergeControl, merge, 16);
    // The planes are (1,0,0,2), (0,1,0,2), (0,0,1,2) and twice (0,0,0,2). For the point (0.1, 0.2,
    // 0.3) stored next, normal times point plus w gives 2.1, 2.2, 2.3, 2 and 2, so it lies well on
    // the positive side of each.
    for (uint32_t i = 0; i < 5; ++i) PutVector(base, 0x40000000 + 16 * i, i == 0 ? 1.f : 0, i == 1 ? 1.f : 0, i == 2 ? 1.f : 0, 2);
    PutVector(base, 0x40000100, 0.1f, 0.2f, 0.3f, 1);
    PutVector(base, 0x40000110, 0.5f, 0, 0, 0);
    const uint32_t owner = 0x40010000;
    PutVector(base, owner + 0x120, 1, 0, 0, 0);
    PutVector(base, owner + 0x130, 0, 1, 0, 0);
    PutVector(base, owner + 0x140, 0, 0, 1, 0);
    for (uint32_t j = 0; j < 4; ++j) PutVector(base, owner + 0x150 + 16 * j, 0.01f, 0, 0, 1);
    for (uint32_t k = 0; k < 4; ++k) PutVector(base, owner + 0x240 + 16 * k, 0.5f, 0.5f, 0, 0.5f);
    PutVector(base, owner + 0x290, 0, 0, 1, 0);
    PutVector(base, owner + 0x2A0, 1, 0, 0, 0);
    PutVector(base, owner + 0x2B0, 0, 1, 0, 0);
    PutVector(base, 0x40020000, 0.5f, 0.5f, 0.5f, 1);
    PutVector(base, 0x40020010, 0.1f, 0.1f, 0.1f, 0.1f);
    PutVector(base, 0x40020020, 0.25f, 0.25f, 0.25f, 0);
    PutVector(base, 0x40020030, 0.5f, 0.5f, 0.5f, 0);
    // The comparisons convert to 1.0f or 0.0f, so row r has its single 1 in lane r: the identity
    // matrix.
    for (uint32_t r = 0; r < 4; ++r) PutVector(base, 0x40020040 + 16 * r, r == 0, r == 1, r == 2, r == 3);
    return m;
  }();
  return memory->virtual_membase();
}

// Both variants run the same loop on the same input. kNative is a compile-time constant, so
// choosing the callee costs nothing inside the measured loop.
template <bool kNative>
void BM_FrustumCull(benchmark::State& state) {
  uint8_t* base = GuestWithGeometry();
  native::guest_rewrites_testing::SetFrustumCullMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  // r1 is the guest stack pointer. No guest thread has set one up here, so it is pointed at free
  // guest memory for the frames of the called code.
  ctx.r1.u64 = 0x70000000;
  ppc_adopt_thread_control_word(ctx);
  for (auto _ : state) {
    // r3 to r5 are volatile in the PowerPC calling convention and r3 also returns the result, so
    // the planes, the point and the third argument are loaded again for each call.
    ctx.r3.u64 = 0x40000000;
    ctx.r4.u64 = 0x40000100;
    ctx.r5.u64 = 0x40000110;
    if (kNative) {
      native::RunFrustumCull(ctx, base);
    } else {
      sub_82319108_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
// range(0): light index (chain steps), range(1): with the oriented box.
template <bool kNative>
void BM_LightTest(benchmark::State& state) {
  uint8_t* base = GuestWithGeometry();
  native::guest_rewrites_testing::SetLightTestMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  ctx.r1.u64 = 0x70000000;
  ppc_adopt_thread_control_word(ctx);
  for (auto _ : state) {
    ctx.r3.u64 = 0x40010000;
    ctx.r4.u64 = 0x40020000;
    ctx.r5.u64 = 0x40020010;
    ctx.r6.u64 = uint64_t(state.range(0));
    // A zero address stands for no oriented box, so the pair {0, 0} runs without chain steps or
    // box, and {2, 1} with two steps and the box.
    ctx.r7.u64 = state.range(1) ? 0x40020020 : 0;
    ctx.r8.u64 = 0x40020030;
    ctx.r9.u64 = 0x40020040;
    if (kNative) {
      // This goes through the function's plain guest name, unlike the frustum benchmark, which
      // calls its Run function directly. The mode set before the loop therefore has to be native
      // for this variant to measure the rewrite.
      sub_8231A5F8(ctx, base);
    } else {
      sub_8231A5F8_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  // A rejected light could leave the test early and give a time for much less work. r3 still holds
  // the last call's result, and since the input is the same on each pass, checking that one is
  // enough.
  if (ctx.r3.u32 != 1) state.SkipWithError("the light test did not accept");
}
BENCHMARK(BM_FrustumCull<false>)->Name("BM_FrustumCullGame");
BENCHMARK(BM_FrustumCull<true>)->Name("BM_FrustumCullNative");
BENCHMARK(BM_LightTest<false>)->Name("BM_LightTestGame")->Args({0, 0})->Args({2, 1});
BENCHMARK(BM_LightTest<true>)->Name("BM_LightTestNative")->Args({0, 0})->Args({2, 1});

}  // namespace

namespace {

// An instance set of 1,024 instances on a grid in the view, three buckets of 32-byte entries, four lights in the
// mask, over the geometry above (view at the origin; the frustum and light tests in native mode).
uint8_t* GuestWithInstances() {
  static uint8_t* ready = [] {
    uint8_t* base = GuestWithGeometry();
    // Four loads lead from the global to the view: 0x829A9384 gives 0x40100000, its word at +0x60
    // gives 0x40100100, and two more pointers give 0x40100200 and 0x40100300. The position is the
    // vector at +0xA0 of the last block.
    ppc_store_u32(base, 0x829A9384, 0x40100000);
    ppc_store_u32(base, 0x40100060, 0x40100100);
    ppc_store_u32(base, 0x40100100, 0x40100200);
    ppc_store_u32(base, 0x40100200, 0x40100300);
    PutVector(base, 0x40100300 + 0xA0, 0, 0, 0, 1);
    // Points the pass at the same five planes the frustum benchmark uses; the light owner below is
    // likewise the one from GuestWithGeometry.
    ppc_store_u32(base, 0x82970154, 0x40000000);
    const struct {
      uint32_t at;
      float value;
    } distances[] = {{0x82913CC0, 0.3f}, {0x820203E0, 1}, {0x820203E4, 1}, {0x82913CCC, 1},
                     {0x82913CE0, 1},    {0x820203E8, 1}, {0x82913CD0, 0.01f}, {0x82913CE8, 1}};
    for (const auto& d : distances) ppc_store_u32(base, d.at, std::bit_cast<uint32_t>(d.value));
    ppc_store_u32(base, 0x82970190, 0x40010000);
    ppc_store_u32(base, 0x40010000 + 0x2D0, 4);
    ppc_store_u32(base, 0x8296FEB0, 0xF);
    const uint32_t obj = 0x40200000, model = 0x40200400, matrices = 0x40300000;
    ppc_store_u32(base, obj + 0x94, matrices);
    ppc_store_u32(base, obj + 0x98, 1024);
    ppc_store_u32(base, obj + 0xCC, 0x40400000);
    ppc_store_u32(base, obj + 0xD4, 3);
    ppc_store_u32(base, obj + 0xE4, 0x40410000);
    ppc_store_u32(base, obj + 0xE8, 2);
    ppc_store_u32(base, 0x40200500 + 0x44, model);
    // These vectors are 12 bytes apart but PutVector writes 16, so each spills into the next one's
    // first word. The stores must stay in ascending order: the 0 left at +0x1C becomes 0.05f with
    // the second vector, and the word at +0x34 gets its 0.05f last, over the third vector's w.
    PutVector(base, model + 0x10, -0.05f, -0.05f, -0.05f, 0);
    PutVector(base, model + 0x1C, 0.05f, 0.05f, 0.05f, 0);
    PutVector(base, model + 0x28, 0, 0, 0, 0);
    ppc_store_u32(base, model + 0x34, std::bit_cast<uint32_t>(0.05f));
    for (uint32_t i = 0; i < 1024; ++i) {
      const uint32_t m = matrices + 64 * i;
      PutVector(base, m, 1, 0, 0, 0);
      PutVector(base, m + 16, 0, 1, 0, 0);
      PutVector(base, m + 32, 0, 0, 1, 0);
      // The fourth row is the translation, on a 32 by 32 grid with integer division picking the
      // row. Instance 33 sits at (0.02, 0.02, 0.5) and the last, 1023, at (0.62, 0.62, 0.5), which
      // keeps them on the positive side of the planes.
      PutVector(base, m + 48, 0.02f * float(i % 32), 0.02f * float(i / 32), 0.5f, 1);
    }
    return base;
  }();
  return ready;
}

// range(0) = 1: the nested frustum and light tests in the same mode as the pass (the game's code all the way down
// against the rewrites all the way down); 0: the nested tests are the rewrites for both.
template <bool kNative>
void BM_InstanceLod(benchmark::State& state) {
  uint8_t* base = GuestWithInstances();
  namespace t = native::guest_rewrites_testing;
  t::SetInstanceLodMode(native::RewriteMode::kNative);
  // Only the game variant with argument 1 gets the original nested tests. The native variant uses
  // the rewrites for both arguments, so its two rows measure the same setup, each beside its game
  // counterpart.
  const auto nested = state.range(0) && !kNative ? native::RewriteMode::kOriginal : native::RewriteMode::kNative;
  t::SetFrustumCullMode(nested);
  t::SetLightTestMode(nested);
  PPCContext ctx{};
  ppc_adopt_thread_control_word(ctx);
  for (auto _ : state) {
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = 0x40200000;
    ctx.r4.u64 = 0x40200500;
    // Puts the three bucket pointers back to 0x40500000, 0x40510000 and 0x40520000, so each call
    // starts from the same output state. 1,024 entries of 32 bytes take 0x8000 bytes, so one
    // bucket could hold every instance without reaching the next. Both variants pay for these
    // stores.
    for (uint32_t i = 0; i < 3; ++i) ppc_store_u32(base, 0x40200000 + 0xEC + 4 * i, 0x40500000 + 0x10000 * i);
    if (kNative) {
      native::RunInstanceLod(ctx, base);
    } else {
      sub_823055A8_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  // One call handles 1,024 instances, so the reported rate is instances per second, not calls.
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
  // The modes outlast this benchmark. They are put back to native so that an original setting does
  // not leak into what runs afterwards.
  t::SetFrustumCullMode(native::RewriteMode::kNative);
  t::SetLightTestMode(native::RewriteMode::kNative);
}
BENCHMARK(BM_InstanceLod<false>)->Name("BM_InstanceLodGame")->Arg(0)->Arg(1);
BENCHMARK(BM_InstanceLod<true>)->Name("BM_InstanceLodNative")->Arg(0)->Arg(1);

}  // namespace

namespace {

// An object at (0.5, 0.5, 0.5) with its auxiliary object made, the object's virtual functions empty leaves in the
// guest function table, and the four lights above.
PPC_FUNC(EmptyVirtual) { (void)ctx; (void)base; }

uint8_t* GuestWithObject() {
  static uint8_t* ready = [] {
    uint8_t* base = GuestWithInstances();
    PPCFunc* leaf = EmptyVirtual;
    for (uint32_t target : {0x82400000u, 0x82400010u, 0x82400020u}) {
      // The table holds one 8-byte host pointer for each 4-byte guest instruction, hence the
      // factor of 2: a target 0x10 further on has its entry 0x20 bytes further on. The offset is
      // widened to 64 bits before it is scaled.
      std::memcpy(base + kPpcIndirectCallTable + uint64_t(target - kPpcCodeBase) * 2, &leaf, sizeof(leaf));
    }
    // The vtable at 0x820217A8 belongs to the auxiliary object at 0x40602000, and the one at
    // 0x40600800 to the object itself. The slots at +0x1C, +0x30 and +0x58 lead to the three
    // leaves, so a virtual call costs only the call.
    ppc_store_u32(base, 0x820217A8 + 0x1C, 0x82400000);
    ppc_store_u32(base, 0x820217A8 + 0x30, 0x82400010);
    const uint32_t obj = 0x40600000;
    ppc_store_u32(base, obj, 0x40600800);
    ppc_store_u32(base, 0x40600800 + 0x58, 0x82400020);
    // The model is reached by a chain: the object's +0x58, then +0xC twice, then +0x44 of
    // 0x40601200, which ends at the descriptor GuestWithInstances filled. That fixture therefore
    // has to run first, as the call at the top ensures.
    ppc_store_u32(base, obj + 0x58, 0x40601000);
    ppc_store_u32(base, 0x40601000 + 0xC, 0x40601100);
    ppc_store_u32(base, 0x40601100 + 0xC, 0x40601200);
    ppc_store_u32(base, 0x40601200 + 0x44, 0x40200400);  // the instance model's descriptor
    ppc_store_u32(base, obj + 0xDC, 0x40602000);
    ppc_store_u32(base, 0x40602000, 0x820217A8);
    ppc_store_u32(base, 0x829A9390, 0x40000000);
    PutVector(base, obj + 0x80, 1, 0, 0, 0);
    PutVector(base, obj + 0x90, 0, 1, 0, 0);
    PutVector(base, obj + 0xA0, 0, 0, 1, 0);
    PutVector(base, obj + 0xB0, 0.5f, 0.5f, 0.5f, 1);
    return base;
  }();
  return ready;
}

// range(0) as for the instance pass.
template <bool kNative>
void BM_ObjectLod(benchmark::State& state) {
  uint8_t* base = GuestWithObject();
  namespace t = native::guest_rewrites_testing;
  t::SetObjectLodMode(native::RewriteMode::kNative);
  // As in the instance pass, only the game variant with argument 1 runs the original nested tests.
  const auto nested = state.range(0) && !kNative ? native::RewriteMode::kOriginal : native::RewriteMode::kNative;
  t::SetFrustumCullMode(nested);
  t::SetLightTestMode(nested);
  PPCContext ctx{};
  ppc_adopt_thread_control_word(ctx);
  for (auto _ : state) {
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = 0x40600000;
    if (kNative) {
      native::object_lod::Shadow(ctx, base);
    } else {
      sub_82305B88_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  // Guards against timing a call that skipped the light work: the object's word at +0x30 is read
  // back after the loop, and a value below 2 turns the result into an error.
  if (ppc_load_u32(base, 0x40600000 + 0x30) < 2) state.SkipWithError("no light reached the object");
  t::SetFrustumCullMode(native::RewriteMode::kNative);
  t::SetLightTestMode(native::RewriteMode::kNative);
}
BENCHMARK(BM_ObjectLod<false>)->Name("BM_ObjectLodGame")->Arg(0)->Arg(1);
BENCHMARK(BM_ObjectLod<true>)->Name("BM_ObjectLodNative")->Arg(0)->Arg(1);

}  // namespace

namespace {

namespace upload = native::constant_upload;

constexpr uint32_t kUploadDevice = 0x40800000, kUploadBuffer = 0x40900000;

// A device block whose float-constant, fetch-constant and render-state shadows hold data, and a command buffer
// with room for the largest upload.
uint8_t* GuestWithDevice() {
  static uint8_t* ready = [] {
    uint8_t* base = GuestWithGeometry();
    // Fills 0x3000 bytes with a word derived from its own address. Unsigned multiplication wraps,
    // and because 7 is odd, no two of these words are equal.
    for (uint32_t a = kUploadDevice + 0x400; a < kUploadDevice + 0x3400; a += 4) ppc_store_u32(base, a, a * 7);
    ppc_store_u32(base, kUploadDevice + upload::kLimitOffset, kUploadBuffer + 0x10000);
    return base;
  }();
  return ready;
}

// range(0): the dirty mask. kKind 0: float constants (r5 = 0x4000, r6 = the vertex shadow), 1: fetch constants,
// 2: single registers (r5 = 0x2000, r6 = a render-state shadow).
template <int kKind, bool kNative>
void BM_ConstantUpload(benchmark::State& state) {
  uint8_t* base = GuestWithDevice();
  upload::testing::SetMode(native::RewriteMode::kNative);
  native::constant_upload_b::testing::SetMode(native::RewriteMode::kNative);
  native::constants_c::testing::SetMode(native::RewriteMode::kNative);
  // Indexed by kKind, so the order has to match the kinds: float constants, fetch constants,
  // single registers.
  PPCFunc* const game[] = {sub_821078C0_original, sub_82107760_original, sub_82107520_original};
  PPCContext ctx{};
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    // Rewinds the write position before each call. Without this it would move on through the
    // 0x10000-byte buffer towards the limit as the iterations go by, and the calls would no longer
    // do equal work.
    ppc_store_u32(base, kUploadDevice + upload::kPositionOffset, kUploadBuffer);
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = kUploadDevice;
    ctx.r4.u64 = uint64_t(state.range(0));
    ctx.r5.u64 = kKind == 0 ? 0x4000 : 0x2000;
    ctx.r6.u64 = kUploadDevice + (kKind == 0 ? 0x700 : 0x3000);
    // No guest call instruction has run to set the link register, so a return address is supplied
    // by hand.
    ctx.lr = 0x82107A10;
    if (!kNative) {
      game[kKind](ctx, base);
    } else if (kKind == 0) {
      upload::Run(ctx, base, sub_821078C0_original);
    } else if (kKind == 1) {
      sub_82107760(ctx, base);
    } else {
      sub_82107520(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r4.u64);
  }
  // Averages over the whole loop, so a single allocation on the first call shows up as a small
  // fraction. The max avoids dividing by zero when no iteration ran.
  state.counters["allocations_per_call"] =
      double(g_allocations.load() - allocations) / double(std::max<int64_t>(1, state.iterations()));
  // The position was set to the buffer's start before the last call, so finding it still there
  // means that call emitted nothing.
  if (ppc_load_u32(base, kUploadDevice + upload::kPositionOffset) == kUploadBuffer) {
    state.SkipWithError("nothing was written");
  }
}
// All 64 units, alternate runs of four, and a sparse mask of single units.
constexpr int64_t kAllOnes = -1, kRunsOfFour = int64_t(0xF0F0F0F0F0F0F0F0), kSparse = 0x0102040810204080;
// The masks set 64, 32 and 8 bits. kRunsOfFour has eight runs of four with gaps of four, and
// kSparse has one bit in each byte, seven apart (7, 14, 21 up to 56), so no two units are
// neighbours.
BENCHMARK(BM_ConstantUpload<0, false>)->Name("BM_ConstantUploadGame")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);
BENCHMARK(BM_ConstantUpload<0, true>)->Name("BM_ConstantUploadNative")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);
BENCHMARK(BM_ConstantUpload<1, false>)->Name("BM_ConstantUploadBGame")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);
BENCHMARK(BM_ConstantUpload<1, true>)->Name("BM_ConstantUploadBNative")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);
BENCHMARK(BM_ConstantUpload<2, false>)->Name("BM_ConstantsCGame")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);
BENCHMARK(BM_ConstantUpload<2, true>)->Name("BM_ConstantsCNative")->Arg(kAllOnes)->Arg(kRunsOfFour)->Arg(kSparse);

}  // namespace

PPC_EXTERN_FUNC(sub_820F4920_original);
PPC_EXTERN_FUNC(sub_822F5290_original);
PPC_EXTERN_FUNC(sub_82783948_original);

namespace {

// Allocations per call over the benchmark's iterations, counted from `before`.
void CountAllocations(benchmark::State& state, uint64_t before) {
  // The counter covers what was allocated since before was read, so callers read it after their
  // setup and directly ahead of the loop.
  state.counters["allocations_per_call"] =
      double(g_allocations.load() - before) / double(std::max<int64_t>(1, state.iterations()));
}

// The vertex constant copy: range(0) vectors from an unaligned source into the device's shadow.
template <bool kNative>
void BM_ConstantCopy(benchmark::State& state) {
  uint8_t* base = GuestWithDevice();
  native::constant_copy::testing::SetMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  const uint64_t allocations = g_allocations.load();
  // Taken before the loop and compared after it. If the count has moved, the rewrite declined at
  // least one copy, and the run is reported as an error instead of as a native time.
  const uint64_t fallbacks = native::constant_copy::CopyCounters().fallbacks.load();
  for (auto _ : state) {
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = kUploadDevice;
    ctx.r4.u64 = 8;
    // Four bytes past a 16-byte boundary, so the source vectors are not aligned.
    ctx.r5.u64 = 0x40A00004;
    ctx.r6.u64 = uint64_t(state.range(0));
    ctx.r7.u64 = 0xFF00;
    if (kNative) {
      native::constant_copy::Run(ctx, base, 0, sub_820F4920_original);
    } else {
      sub_820F4920_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r10.u64);
  }
  CountAllocations(state, allocations);
  if (native::constant_copy::CopyCounters().fallbacks.load() != fallbacks) state.SkipWithError("the copy declined");
}
BENCHMARK(BM_ConstantCopy<false>)->Name("BM_ConstantCopyGame")->Arg(4)->Arg(32);
BENCHMARK(BM_ConstantCopy<true>)->Name("BM_ConstantCopyNative")->Arg(4)->Arg(32);

// A mesh of four passes with a segment table of eight segments per pass (32 segment draws per call).
uint8_t* GuestWithMesh() {
  static uint8_t* ready = [] {
    uint8_t* base = GuestWithGeometry();
    const uint32_t obj = 0x40B00000, list = 0x40B01000, table = 0x40B02000, arrays = 0x40B03000;
    ppc_store_u32(base, obj + 0xD4, 4);
    ppc_store_u32(base, obj + 0xE8, 0xE8E8E8E8);
    ppc_store_u32(base, obj + 0xF8, arrays + 0x800);
    for (uint32_t i = 0; i < 4; ++i) {
      ppc_store_u32(base, obj + 0xA0 + 12 * i, 0xA0000000 + i);
      // Four words from +0xD8 end just below +0xE8, so they do not touch the value stored there
      // above.
      ppc_store_u32(base, obj + 0xD8 + 4 * i, 0xFFFF);
    }
    ppc_store_u8(base, list + 0x6C, 1);
    ppc_store_u32(base, list + 8, 16);
    ppc_store_u32(base, list + 0xC, arrays);
    for (uint32_t k = 0; k < 64; ++k) {
      ppc_store_u32(base, arrays + 4 * k, 0x51000000 + k);
      ppc_store_u32(base, arrays + 0x800 + 4 * k, 0x52000000 + k);
    }
    constexpr uint32_t kCount = 8;
    ppc_store_u16(base, table + 0xA, kCount);
    ppc_store_u32(base, table + 0xC, table + 0x100);
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t j = 0; j < kCount; ++j) {
        // The segment lookup has two levels: an entry at table + 0x100 holds an offset from the
        // table's start, and the value lies at that offset. For pass 1, segment 2 the index is 10,
        // so the entry at +0x114 holds 0x54 and the value there is (7 + 6) % 16 = 13. Values stay
        // below the 16 stored in the list, and the offsets end at 0x7E, short of the entries.
        const uint16_t offset = uint16_t(0x40 + 2 * (i * kCount + j));
        ppc_store_u16(base, table + 0x100 + 2 * (j + i * kCount), offset);
        ppc_store_u16(base, table + offset, uint16_t((i * 7 + j * 3) % 16));
      }
    }
    return base;
  }();
  return ready;
}

template <bool kNative>
void BM_DrawSegments(benchmark::State& state) {
  uint8_t* base = GuestWithMesh();
  native::draw_segments_testing::SetMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  const uint64_t allocations = g_allocations.load();
  // The draw counter lives in guest memory and keeps its value between runs, so the difference
  // over the loop is what gets checked.
  const uint32_t draws = ppc_load_u32(base, 0x82930010);
  for (auto _ : state) {
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = 0x40B00000;
    ctx.r4.u64 = 3;
    ctx.r5.u64 = 0x40B01000;
    ctx.r6.u64 = 0x40B02000;
    ctx.lr = 0x82300000;
    if (kNative) {
      native::RunDrawSegments(ctx, base);
    } else {
      sub_822F5290_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r1.u64);
  }
  CountAllocations(state, allocations);
  // Four passes of eight segments make 32 draws. Any other total means segments were dropped or
  // repeated, and the two variants would not be comparable.
  if (ppc_load_u32(base, 0x82930010) - draws != 32 * state.iterations()) state.SkipWithError("not 32 draws a call");
}
BENCHMARK(BM_DrawSegments<false>)->Name("BM_DrawSegmentsGame");
BENCHMARK(BM_DrawSegments<true>)->Name("BM_DrawSegmentsNative");

// Layer 1's list 0 of eight objects whose masks all meet the set's, the listener and both virtual slots empty
// leaves: every object takes its slot-7 and slot-2 calls.
uint8_t* GuestWithLayers() {
  static uint8_t* ready = [] {
    uint8_t* base = GuestWithObject();
    PPCFunc* leaf = EmptyVirtual;
    const uint32_t set = 0x40C00000, records = 0x40C01000, flags = 0x40C02000, listeners = 0x40C02100,
                   entries = 0x40C03000, objects = 0x40C10000, vtable = 0x40C04000, listener = 0x40C05000;
    const uint32_t leaf_address = 0x82400030;
    // Takes the next guest address after the three that GuestWithObject registered, with the same
    // table layout.
    std::memcpy(base + kPpcIndirectCallTable + uint64_t(leaf_address - kPpcCodeBase) * 2, &leaf, sizeof(leaf));
    ppc_store_u32(base, set, records);
    ppc_store_u32(base, set + 4, flags);
    ppc_store_u32(base, set + 16, 0x0F);
    ppc_store_u32(base, set + 36, listeners);
    for (uint32_t l = 0; l < 3; ++l) {
      ppc_store_u8(base, flags + l, 1);
      ppc_store_u32(base, listeners + 4 * l, listener);
    }
    ppc_store_u32(base, listener, vtable);
    // Byte offsets 8, 20 and 28 are vtable slots 2, 5 and 7. The listener and the eight objects
    // share this vtable.
    for (uint32_t slot : {8u, 20u, 28u}) ppc_store_u32(base, vtable + slot, leaf_address);
    // Layer records are 92 bytes long, so this is the record of layer 1, which the benchmark
    // passes in r4.
    const uint32_t record = records + 92 * 1;
    ppc_store_u32(base, record + 44, entries);
    // The list is a begin and end pointer pair with the end exclusive: eight entries of 8 bytes,
    // so 64 bytes after the begin.
    ppc_store_u32(base, record + 48, entries + 8 * 8);
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t object = objects + 0x100 * i;
      ppc_store_u32(base, entries + 8 * i, object);
      // The masks run 1, 2, 4, 8 and then repeat. Each has its bit within the set's 0x0F, so no
      // object is filtered out.
      ppc_store_u32(base, entries + 8 * i + 4, 1u << (i % 4));
      ppc_store_u32(base, object, vtable);
      ppc_store_u32(base, object + 16, 0);
    }
    return base;
  }();
  return ready;
}

template <bool kNative>
void BM_LayerWalk(benchmark::State& state) {
  uint8_t* base = GuestWithLayers();
  native::layer_walk_testing::SetMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    ctx.r1.u64 = 0x70000000;
    ctx.r3.u64 = 0x40C00000;
    ctx.r4.u64 = 1;
    ctx.r5.u64 = 0;
    // f1 is the first floating-point argument register and is volatile like r3 to r5, so it too is
    // set for each call.
    ctx.f[1] = 2.5;
    ctx.lr = 0x82300010;
    if (kNative) {
      native::RunLayerWalk(ctx, base);
    } else {
      sub_82783948_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r1.u64);
  }
  CountAllocations(state, allocations);
}
BENCHMARK(BM_LayerWalk<false>)->Name("BM_LayerWalkGame");
BENCHMARK(BM_LayerWalk<true>)->Name("BM_LayerWalkNative");

}  // namespace
