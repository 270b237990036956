// Claiming EDRAM tile ranges per draw: the ownership map (ranges) against a flat per-tile owner array, on a map
// fragmented by several render targets, with and without a transfer list.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "base/memory.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_file.h"

namespace {

using ziv::graphics::OwnershipTransfer;
using ziv::graphics::RenderTarget;
using ziv::graphics::RenderTargetCache;
using ziv::graphics::RenderTargetKey;

// The guest state the cache reads (claims alone read none of it).
struct BenchGuest {
  ziv::graphics::RegisterFile regs;
  ziv::memory::Memory memory;
};

class BenchCache : private BenchGuest, public RenderTargetCache {
 public:
  BenchCache() : RenderTargetCache(BenchGuest::regs, BenchGuest::memory, 1, 1) {}
  ziv::graphics::RegisterFile& guest_regs() { return BenchGuest::regs; }
  ~BenchCache() override { ReleaseAllRenderTargets(true); }
  Path GetPath() const override { return Path::kHostRenderTargets; }

 protected:
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override { return new RenderTarget(key); }
};

struct Claim {
  RenderTargetKey key;
  uint32_t offset, length;
};

// A frame's worth of claims: eight targets at different bases and formats, each claiming 8-300 tiles.
std::vector<Claim> MakeClaims() {
  std::mt19937 random(42);
  std::vector<RenderTargetKey> keys;
  for (uint32_t i = 0; i < 8; ++i) {
    keys.push_back(RenderTargetKey::Make(uint32_t(random() % 2048), 16, i % 3, i % 4 == 3, i & 1));
  }
  std::vector<Claim> claims;
  for (int i = 0; i < 4096; ++i) {
    RenderTargetKey key = keys[random() % keys.size()];
    uint32_t offset = uint32_t(random() % 512);
    claims.push_back({key, offset, uint32_t(8 + random() % 300)});
  }
  return claims;
}

void OwnershipMap(benchmark::State& state) {
  BenchCache cache;
  std::vector<Claim> claims = MakeClaims();
  for (const Claim& c : claims) cache.GetOrCreateRenderTarget(c.key);
  bool with_transfers = state.range(0);
  std::vector<OwnershipTransfer> transfers;
  size_t i = 0;
  for (auto _ : state) {
    const Claim& c = claims[i++ & 4095];
    transfers.clear();
    cache.ClaimTileRange(c.key, c.offset, c.length, with_transfers ? &transfers : nullptr);
    benchmark::DoNotOptimize(transfers.data());
  }
  state.counters["ranges"] = double(cache.ownership_ranges().size());
}
BENCHMARK(OwnershipMap)->Arg(0)->Arg(1);

// Baseline: the same claims as stores into an owner per tile (no transfers, no host depth).
void PerTileArray(benchmark::State& state) {
  std::array<uint32_t, 2048> owners{};
  std::vector<Claim> claims = MakeClaims();
  size_t i = 0;
  for (auto _ : state) {
    const Claim& c = claims[i++ & 4095];
    uint32_t start = (c.key.base_tiles() + c.offset) & 2047;
    for (uint32_t t = 0; t < c.length; ++t) owners[(start + t) & 2047] = c.key.key;
    benchmark::DoNotOptimize(owners.data());
  }
}
BENCHMARK(PerTileArray);

// The per-draw update of a frame that alternates between two layouts (depth + two colour targets, then one 64bpp
// colour target over the same tiles): every draw claims, half of them with transfers; arg 1 repeats one layout
// (the common case: everything already owned and bound).
void PerDrawUpdate(benchmark::State& state) {
  namespace reg = ziv::graphics::reg;
  BenchCache cache;
  ziv::graphics::RegisterFile& regs = cache.guest_regs();
  regs[reg::RB_SURFACE_INFO] = 1280;
  regs[reg::PA_CL_VTE_CNTL] = 0xC;
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, 360.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, 360.0f);
  regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 8192 | 8192 << 16;
  regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 8192 | 8192 << 16;
  regs[reg::RB_DEPTH_INFO] = 0;
  regs[reg::RB_COLOR_INFO] = 720;
  regs[reg::RB_COLOR1_INFO] = 1440;
  const bool steady = state.range(0);
  const ziv::graphics::EstimatedVertexShader no_shader;
  uint64_t draw = 0;
  for (auto _ : state) {
    bool first_layout = steady || !(draw++ & 1);
    regs[reg::RB_COLOR_INFO] = first_layout ? 720 : 0 | 7 << 16;
    benchmark::DoNotOptimize(cache.Update(true, first_layout ? 1 : 0, first_layout ? 0xFF : 0xF, no_shader));
  }
}
BENCHMARK(PerDrawUpdate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
