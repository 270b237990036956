// Texture loads through the Direct3D 12 texture cache on lavapipe: a tiled 2048x2048 8:8:8:8 texture and a tiled
// 2048x2048 DXT1 one, untiled by the load compute shaders, and a 2046x2046 DXT1 one that they decode as well. The
// time is the GPU's: from submitting the recorded load to the fence reaching it. Against a memcpy of the same guest
// bytes on one CPU thread in the same run.
//
// lavapipe runs compute work on LP_NUM_THREADS threads, read when the device is made, so run the program once per
// thread count and compare the runs:
//   LP_NUM_THREADS=1 build/default/bench/texture_untile_bench   (one core: against memcpy)
//   LP_NUM_THREADS=8 build/default/bench/texture_untile_bench   (eight threads: against the one-thread run)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/memory.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/register_file.h"
#include "test_command_processor.h"
#include "texture_cache_test_services.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;
using ziv::graphics::test::TestCommandProcessor;
using ziv::graphics::test::TestTextureCacheServices;
using ziv::graphics::test::TextureFetch;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

constexpr uint32_t kSize = 2048;

// The texture cache on its own device, with the list the deferred commands are replayed into.
struct Loader {
  Loader() {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    if (!memory.Initialize()) return;
    provider = D3D12Provider::Create();
    if (!provider) return;
    ID3D12Device* device = provider->GetDevice();
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator))) ||
        FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                         IID_PPV_ARGS(&list))) ||
        FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)))) {
      return;
    }
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    command_processor = std::make_unique<TestCommandProcessor>(*provider);
    shared = std::make_unique<D3D12SharedMemory>(*command_processor, memory);
    if (!shared->Initialize()) return;
    services = std::make_unique<TestTextureCacheServices>(*provider);
    cache = std::make_unique<D3D12TextureCache>(registers, *shared, 1, 1, *command_processor, *services);
    ready = cache->Initialize();
  }
  ~Loader() {
    cache.reset();
    shared.reset();
    if (event) CloseHandle(event);
  }

  // Replays what the cache recorded and waits for it; the seconds from submission to the fence.
  double Replay() {
    command_processor->list.Execute(list.Get(), nullptr);
    command_processor->list.Reset();
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    ID3D12CommandQueue* queue = provider->GetDirectQueue();
    auto start = std::chrono::steady_clock::now();
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++fence_value);
    fence->SetEventOnCompletion(fence_value, event);
    bool done = WaitForSingleObject(event, 60000) == WAIT_OBJECT_0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    ++command_processor->current;
    services->Recycle();
    cache->BeginSubmissionAt(command_processor->current, 0);
    return done ? seconds : -1.0;
  }

  bool ready = false;
  ziv::memory::Memory memory;
  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<TestCommandProcessor> command_processor;
  std::unique_ptr<D3D12SharedMemory> shared;
  std::unique_ptr<TestTextureCacheServices> services;
  RegisterFile registers;
  std::unique_ptr<D3D12TextureCache> cache;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;
  UINT64 fence_value = 0;
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

struct Case {
  uint32_t slot;
  uint32_t base;
  uint32_t format;
  uint32_t size;
  uint32_t guest_bytes;
};
// k_8_8_8_8 (4 bytes a texel) and k_DXT1 (8 bytes a 4x4 block), both tiled, 8-in-32 like most guest textures.
constexpr uint32_t kTexels = kSize * kSize;
constexpr Case kColor = {0, 0x01000000, 6, kSize, 4 * kTexels};
constexpr Case kDxt1 = {1, 0x02000000, 18, kSize, kTexels / 2};
// Two texels short of whole blocks, so the host cannot keep it as DXT1: decoded to 8:8:8:8 while it is untiled (the
// same 512 x 512 guest blocks).
constexpr Case kDxt1Decoded = {2, 0x03000000, 18, kSize - 2, kTexels / 2};

void BM_LoadTexture(benchmark::State& state, const Case& c) {
  Loader& loader = TheLoader();
  if (!loader.ready) {
    state.SkipWithError("no Direct3D 12 device or texture cache");
    return;
  }
  std::mt19937 random(c.slot + 1);
  uint8_t* guest = loader.memory.TranslatePhysical(c.base);
  for (uint32_t i = 0; i < c.guest_bytes; ++i) guest[i] = uint8_t(random());
  TextureFetch{c.base, 0, 1, c.size, c.size, 1, true, c.format, 2, 0, false}.Write(loader.registers, c.slot);
  const uint32_t mask = 1u << c.slot;
  // The first load uploads the guest bytes to the shared memory too; it is not measured.
  loader.cache->InvalidateBindingsInSync(mask);
  loader.cache->RequestTextures(mask);
  auto* texture = static_cast<D3D12TextureCache::D3D12Texture*>(loader.cache->GetBinding(c.slot).texture);
  if (!texture || loader.Replay() < 0 || texture->GetOutdatedBits()) {
    state.SkipWithError("the texture did not load");
    return;
  }
  D3D12_RESOURCE_DESC desc;
  texture->resource()->GetDesc(&desc);
  state.SetLabel(texture->decompressed() ? "decoded to 8:8:8:8" : "untiled only");

  for (auto _ : state) {
    // As if the GPU had written the guest range: the texture is outdated, the shared memory stays valid, so only
    // the load itself runs.
    loader.shared->RangeWrittenByGpu(c.base, c.guest_bytes);
    if (!texture->GetOutdatedBits()) {
      state.SkipWithError("the texture was not invalidated");
      return;
    }
    loader.cache->InvalidateBindingsInSync(mask);
    loader.cache->RequestTextures(mask);
    double seconds = loader.Replay();
    if (seconds < 0 || texture->GetOutdatedBits()) {
      state.SkipWithError("the texture did not load");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c.guest_bytes);
  // The bytes written to the host texture: decoded DXT1 writes eight times its guest bytes.
  double host_bytes = texture->decompressed() ? double(desc.Width) * desc.Height * 4 : double(c.guest_bytes);
  state.counters["host_bytes_per_second"] =
      benchmark::Counter(host_bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::OneK::kIs1024);
}
BENCHMARK_CAPTURE(BM_LoadTexture, tiled_8888_2048, kColor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadTexture, tiled_dxt1_2048, kDxt1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadTexture, tiled_dxt1_2046_decoded, kDxt1Decoded)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: the same guest bytes copied on one CPU thread.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  std::vector<uint8_t> source(bytes, 0x5A), destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(kColor.guest_bytes)->Arg(kDxt1.guest_bytes)->Unit(benchmark::kMillisecond);

}  // namespace
