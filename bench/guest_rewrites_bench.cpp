// Each host rewrite in native mode against the game's own code (its kept translation) on the same guest input,
// in one run: what the rewrite saves per call.
#include <benchmark/benchmark.h>

#include "base/memory.h"
#include "native_renderer/native_record_bits.h"

PPC_EXTERN_FUNC(sub_826092B8_original);

namespace {

namespace native = aerolith::native;

uint8_t* GuestWithRecordChain() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    uint8_t* base = m->virtual_membase();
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
    ppc_store_u16(base, x, 0);
    return m;
  }();
  return memory->virtual_membase();
}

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

}  // namespace
