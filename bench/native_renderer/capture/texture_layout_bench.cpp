// Texture layout decoding and texture capture on the recording thread, each against memcpy of the same bytes:
// - untile + decode of tiled 2D textures (4, 8 and 16 bytes a block) and a tiled volume, on one thread and on 8
//   threads each untiling its own texture (bytes per second of decoded output, summed over the threads);
// - XXH3-64 over 1 to 4 MiB (the capture's content hash);
// - CaptureTextures per slot on the hit path: unchanged fetch constants and an unchanged texture under the page
//   watch, so each slot is a slot-cache hit and a memoised page scan.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "base/memory.h"
#include "graphics/guest_draw_data.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_layout.h"

namespace {

namespace native = aerolith::native;

constexpr uint32_t kBase = 0x01000000;

ziv::memory::Memory& Guest() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    for (uint32_t i = 0; i < 0x02000000; i += 4) {
      const uint32_t v = i * 2654435761u;
      std::memcpy(m->TranslatePhysical(kBase + i), &v, 4);
    }
    return m;
  }();
  return *memory;
}

// A tiled width x width texture of `format` (6 k_8_8_8_8, 37 k_32_32_FLOAT, 38 k_32_32_32_32_FLOAT) at `base`,
// or a tiled volume of 8 slices when `volume`.
std::array<uint32_t, 6> Fetch(uint32_t format, uint32_t width, uint32_t base, bool volume = false) {
  std::array<uint32_t, 6> f{};
  f[0] = 2 | ((width / 32) << 22) | 0x80000000u;
  f[1] = format | (2u << 6) | base;
  f[2] = volume ? (width - 1) | ((width - 1) << 11) | (7u << 22) : (width - 1) | ((width - 1) << 13);
  f[3] = 0x688 << 1;
  f[5] = (volume ? 2u : 1u) << 9;
  return f;
}

native::TextureReader PhysicalReader() {
  return [](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
    return Guest().GuestSpan(address, size);
  };
}

void BM_UntileTexture(benchmark::State& state) {
  const auto fetch = Fetch(uint32_t(state.range(0)), uint32_t(state.range(1)),
                           kBase + 0x01000000u * uint32_t(state.thread_index() % 2) +
                               0x100000u * uint32_t(state.thread_index() / 2),
                           state.range(2) != 0);
  const native::TextureReader reader = PhysicalReader();
  aerolith::graphics::LinearTexture texture;
  std::string error;
  for (auto _ : state) {
    if (!native::UntileTexture(fetch.data(), reader, texture, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(texture.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texture.data.size()));
}
// format, width, volume
BENCHMARK(BM_UntileTexture)->Args({6, 512, 0})->Args({37, 512, 0})->Args({38, 512, 0})->Args({6, 128, 1});
BENCHMARK(BM_UntileTexture)->Args({6, 512, 0})->Args({38, 512, 0})->Threads(8)->UseRealTime();

// The baseline: memcpy of as many bytes as the 512 x 512 texture decodes to.
void BM_UntileBaselineMemcpy(benchmark::State& state) {
  const size_t size = size_t(state.range(0)) * 512 * 512;
  std::vector<uint8_t> to(size);
  const uint8_t* from = Guest().TranslatePhysical(kBase + 0x100000u * uint32_t(state.thread_index()));
  for (auto _ : state) {
    std::memcpy(to.data(), from, size);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_UntileBaselineMemcpy)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(BM_UntileBaselineMemcpy)->Arg(4)->Arg(16)->Threads(8)->UseRealTime();

void BM_Xxh3(benchmark::State& state) {
  const uint8_t* bytes = Guest().TranslatePhysical(kBase);
  const size_t size = size_t(state.range(0));
  uint64_t hash = 0;
  for (auto _ : state) {
    hash = XXH3_64bits_withSeed(bytes, size, hash);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Xxh3)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20);

void BM_Xxh3BaselineMemcpy(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  std::vector<uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), Guest().TranslatePhysical(kBase), size);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Xxh3BaselineMemcpy)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20);

// Sixteen used slots of 256 x 256 k_8_8_8_8 textures, unchanged: the per-command work of the hit path. Time and
// allocations per slot.
void BM_CaptureTexturesHitPath(benchmark::State& state) {
  constexpr uint32_t kDevice = 0x40000000, kSlots = 16;
  ziv::memory::Memory& memory = Guest();
  static native::PageWriteWatch watch;
  if (!watch.active()) watch.Start(&memory);
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    const auto fetch = Fetch(6, 256, kBase + 0x40000u * slot);
    for (uint32_t k = 0; k < 6; ++k) {
      const uint32_t be = __builtin_bswap32(fetch[k]);
      std::memcpy(memory.TranslateVirtual(kDevice + 1024 + 24 * slot + 4 * k), &be, 4);
    }
  }
  native::TextureCaptureCache cache{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotCapture> captures;
  std::vector<native::TextureSlotFailure> failures;
  const uint32_t mask = (1u << kSlots) - 1;
  cache.Capture({&memory, &watch, 1, kDevice, mask, 1}, captures, failures);  // first sight: captured
  captures.reserve(kSlots);
  const uint64_t allocations = g_allocations.load();
  uint64_t serial = 2;
  for (auto _ : state) {
    captures.clear();
    cache.Capture({&memory, &watch, 1, kDevice, mask, serial++}, captures, failures);
    benchmark::DoNotOptimize(captures.data());
  }
  state.counters["us_per_slot"] = benchmark::Counter(double(state.iterations()) * kSlots * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations_per_slot"] =
      double(g_allocations.load() - allocations) / double(state.iterations() * kSlots);
}
BENCHMARK(BM_CaptureTexturesHitPath);

}  // namespace

BENCHMARK_MAIN();
