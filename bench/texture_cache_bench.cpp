// Texture requests of a draw with 16 bound fetch constants: all bindings in sync (the common case) and all of them
// rewritten with the same words, against decoding the 16 fetch constants alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/memory.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/texture_util.h"
#include "tracking_shared_memory.h"

namespace {

using namespace ziv::graphics;

// Times texture requests on the CPU alone, with a cache whose textures hold no host resource and
// whose loads succeed without moving data. Its constructor writes 16 fetch constants into the
// cache's own registers, and both request benchmarks read them through the 16-bit binding mask.
// One unmeasured request comes before each of those loops, so texture creation stays out of the
// times.
ziv::test::TrackingGuest& SharedGuest() { return ziv::test::TrackingGuest::Get(); }

class BenchTextureCache final : public TextureCache {
 public:
  BenchTextureCache() : TextureCache(registers, *SharedGuest().shared, 1, 1) {
    for (uint32_t i = 0; i < 16; ++i) {
      uint32_t* w = &registers.values[0x4800 + 6 * i];
      w[0] = 2 | (8u << 22) | (1u << 31);
      // The base steps by 0x40 pages of 4 KiB, 0x40000 bytes, which is exactly 256 x 256 texels of
      // 4 bytes. Texture 1 thus starts at 0x140000, where texture 0 ends, and no two base levels
      // overlap.
      w[1] = 6 | ((0x100u + i * 0x40) << 12);
      w[2] = 255u | (255u << 13);
      w[3] = (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1;
      w[4] = 8u << 6;
      w[5] = (1u << 9) | ((0x8000u + i * 0x40) << 12);
    }
  }
  // Textures are released here because registers and the overrides no longer exist once the base
  // destructor runs.
  ~BenchTextureCache() override { ClearCache(); }
  RegisterFile registers;

 protected:
  class BenchTexture final : public Texture {
   public:
    BenchTexture(TextureCache& cache, const TextureKey& key) : Texture(cache, key) {}
  };
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override {
    return std::make_unique<BenchTexture>(*this, key);
  }
  bool LoadTextureData(Texture&, bool, bool) override { return true; }
};

void BM_DecodeFetchConstants(benchmark::State& state) {
  BenchTextureCache cache;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 16; ++i) {
      TextureCache::TextureKey key;
      uint8_t signs;
      TextureCache::BindingInfoFromFetchConstant(&cache.registers.values[0x4800 + 6 * i], key, &signs);
      benchmark::DoNotOptimize(key);
    }
  }
}
BENCHMARK(BM_DecodeFetchConstants);

void BM_RequestTexturesInSync(benchmark::State& state) {
  BenchTextureCache cache;
  cache.RequestTextures(0xFFFF);
  for (auto _ : state) cache.RequestTextures(0xFFFF);
}
BENCHMARK(BM_RequestTexturesInSync);

void BM_RequestTexturesAllRewritten(benchmark::State& state) {
  BenchTextureCache cache;
  cache.RequestTextures(0xFFFF);
  for (auto _ : state) {
    // Drops the in-sync state of all 16 bindings while their words stay the same, so the next
    // request has to process them again.
    cache.InvalidateBindingsInSync(0xFFFF);
    cache.RequestTextures(0xFFFF);
  }
}
BENCHMARK(BM_RequestTexturesAllRewritten);

void BM_GuestTextureLayout(benchmark::State& state) {
  for (auto _ : state) {
    texture_util::TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        texture_util::DataDimension::k2DOrStacked, 8, 256, 256, 1, true, TextureFormat::k_8_8_8_8, true, true, 8);
    benchmark::DoNotOptimize(layout);
  }
}
BENCHMARK(BM_GuestTextureLayout);

}  // namespace
