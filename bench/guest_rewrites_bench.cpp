// Each host rewrite in native mode against the game's own code (its kept translation) on the same guest input,
// in one run: what the rewrite saves per call.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>

#include "base/memory.h"
#include "native_renderer/native_guest_rewrites.h"
#include "native_renderer/native_record_bits.h"

PPC_EXTERN_FUNC(sub_826092B8_original);
PPC_EXTERN_FUNC(sub_82319108_original);
PPC_EXTERN_FUNC(sub_8231A5F8_original);

namespace {

namespace native = aerolith::native;

// The memory is built on the first call and never freed, so the returned base stays valid and both
// record benchmarks walk the same chain.
uint8_t* GuestWithRecordChain() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    uint8_t* base = m->virtual_membase();
    uint32_t x = 0x40000000;
    for (uint16_t r = 0; r < 32; ++r) {  // alternating fixed and variable records, ids 1..32
      // Ids start at 1 because a zero id is what ends the chain below.
      ppc_store_u16(base, x, uint16_t(r + 1));
      if (r % 2) {
        ppc_store_u16(base, x + 2, 0);
        ppc_store_u32(base, x + 8, 0x1000u + r);
        x += 12;
      } else {
        ppc_store_u16(base, x + 2, 8);
        ppc_store_u16(base, x + 4, 16);
        // The step has to agree with the lengths stored in the record. The first record takes 32
        // bytes and the second 12, so the third starts at 0x4000002C.
        x += 8 + 16 + 8;
      }
    }
    ppc_store_u16(base, x, 0);
    return m;
  }();
  return memory->virtual_membase();
}

void BM_RecordBitsGame(benchmark::State& state) {
  uint8_t* base = GuestWithRecordChain();
  PPCContext ctx{};
  for (auto _ : state) {
    // r3 carries both the argument and the result, so the chain's address is set again before each
    // call.
    ctx.r3.u64 = 0x40000000;
    sub_826092B8_original(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
void BM_RecordBitsNative(benchmark::State& state) {
  uint8_t* base = GuestWithRecordChain();
  // The mode is set before the loop, which keeps the switch out of the measured time.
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

// Writes x at the lowest address; the bit casts keep each float's exact pattern, and the word
// store puts it in guest byte order.
void PutVector(uint8_t* base, uint32_t a, float x, float y, float z, float w) {
  const float v[4] = {x, y, z, w};
  for (int i = 0; i < 4; ++i) ppc_store_u32(base, a + 4 * i, std::bit_cast<uint32_t>(v[i]));
}

// Five planes of a box around the origin, a point inside; a light owner whose sphere test accepts (identity light
// space, two chain steps) and an oriented box under the identity.
uint8_t* GuestWithGeometry() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    uint8_t* base = m->virtual_membase();
    ppc_store_u32(base, native::kGameFloatC0, std::bit_cast<uint32_t>(0.0f));
    ppc_store_u32(base, native::kGameFloatC1, std::bit_cast<uint32_t>(1.0f));
    ppc_store_u32(base, native::kGameFloatK0, std::bit_cast<uint32_t>(3.0e38f));
    const uint8_t merge[16] = {0, 1, 2, 3, 0x14, 0x15, 0x16, 0x17, 8, 9, 10, 11, 12, 13, 14, 15};
    // The control is a string of bytes, so it is copied as it stands; word stores would reverse
    // each group of four.
    std::memcpy(base + native::kLightMergeControl, merge, 16);
    // Planes 0 to 2 are the unit axes and planes 3 and 4 have a zero normal, all with w = 2.
    // Against the point below, the dot products are 2.1, 2.2, 2.3, 2 and 2.
    for (uint32_t i = 0; i < 5; ++i) PutVector(base, 0x40000000 + 16 * i, i == 0 ? 1.f : 0, i == 1 ? 1.f : 0, i == 2 ? 1.f : 0, 2);
    PutVector(base, 0x40000100, 0.1f, 0.2f, 0.3f, 1);
    PutVector(base, 0x40000110, 0.5f, 0, 0, 0);
    const uint32_t owner = 0x40010000;
    PutVector(base, owner + 0x120, 1, 0, 0, 0);
    PutVector(base, owner + 0x130, 0, 1, 0, 0);
    PutVector(base, owner + 0x140, 0, 0, 1, 0);
    // Four entries are filled here and four at 0x240, enough for the light indices 0 and 2 used
    // below.
    for (uint32_t j = 0; j < 4; ++j) PutVector(base, owner + 0x150 + 16 * j, 0.01f, 0, 0, 1);
    for (uint32_t k = 0; k < 4; ++k) PutVector(base, owner + 0x240 + 16 * k, 0.5f, 0.5f, 0, 0.5f);
    PutVector(base, owner + 0x290, 0, 0, 1, 0);
    PutVector(base, owner + 0x2A0, 1, 0, 0, 0);
    PutVector(base, owner + 0x2B0, 0, 1, 0, 0);
    PutVector(base, 0x40020000, 0.5f, 0.5f, 0.5f, 1);
    PutVector(base, 0x40020010, 0.1f, 0.1f, 0.1f, 0.1f);
    PutVector(base, 0x40020020, 0.25f, 0.25f, 0.25f, 0);
    PutVector(base, 0x40020030, 0.5f, 0.5f, 0.5f, 0);
    // The comparisons convert to 1 or 0, giving the four rows of an identity matrix.
    for (uint32_t r = 0; r < 4; ++r) PutVector(base, 0x40020040 + 16 * r, r == 0, r == 1, r == 2, r == 3);
    return m;
  }();
  return memory->virtual_membase();
}

// kNative is a compile-time constant, so the choice inside the loop adds no branch to either row.
template <bool kNative>
void BM_FrustumCull(benchmark::State& state) {
  uint8_t* base = GuestWithGeometry();
  native::guest_rewrites_testing::SetFrustumCullMode(native::RewriteMode::kNative);
  PPCContext ctx{};
  // r1 is the guest stack pointer. Frames grow down from here, far above the test data at
  // 0x40000000.
  ctx.r1.u64 = 0x70000000;
  ppc_adopt_thread_control_word(ctx);
  for (auto _ : state) {
    // Argument registers are volatile in the PowerPC calling convention, so a call may overwrite
    // them and all three are loaded again each time.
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
    // A zero address stands for no oriented box.
    ctx.r7.u64 = state.range(1) ? 0x40020020 : 0;
    ctx.r8.u64 = 0x40020030;
    ctx.r9.u64 = 0x40020040;
    if (kNative) {
      // Unlike the cull, this goes through the guest function's own name, so the mode must be set
      // before the loop.
      sub_8231A5F8(ctx, base);
    } else {
      sub_8231A5F8_original(ctx, base);
    }
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  // An early rejection would time a shorter path, so the row is reported as an error. Every call
  // gets the same input, and the last result is the one checked.
  if (ctx.r3.u32 != 1) state.SkipWithError("the light test did not accept");
}
BENCHMARK(BM_FrustumCull<false>)->Name("BM_FrustumCullGame");
BENCHMARK(BM_FrustumCull<true>)->Name("BM_FrustumCullNative");
// Both rows take the same argument pairs, so they compare one to one: no chain steps and no box,
// then two steps with the box.
BENCHMARK(BM_LightTest<false>)->Name("BM_LightTestGame")->Args({0, 0})->Args({2, 1});
BENCHMARK(BM_LightTest<true>)->Name("BM_LightTestNative")->Args({0, 0})->Args({2, 1});

}  // namespace
