// Claiming EDRAM tile ranges per draw: the ownership map (ranges) against a flat per-tile owner array, on a map
// fragmented by several render targets, with and without a transfer list.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"

namespace {

using ziv::graphics::OwnershipTransfer;
using ziv::graphics::RenderTarget;
using ziv::graphics::RenderTargetCache;
using ziv::graphics::RenderTargetKey;

class BenchCache : public RenderTargetCache {
 public:
  BenchCache() : RenderTargetCache(1, 1) {}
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

}  // namespace

BENCHMARK_MAIN();
