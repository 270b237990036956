// Texture loads through the Direct3D 12 texture cache on lavapipe: a tiled 2048x2048 8:8:8:8 texture and a tiled
// 2048x2048 DXT1 one, untiled by the load compute shaders, and a 2046x2046 DXT1 one that they decode as well. The
// time is the GPU's: from submitting the recorded load to the fence reaching it. Against two baselines in the same
// run: a memcpy of the same guest bytes on one CPU thread, and what lavapipe does at best with the same bytes on the
// same path (a compute dispatch that only copies them, 16 bytes a thread, through raw views as the load shaders
// once read them and through typed 16-byte views; and that copy followed by the buffer-to-texture copy every load
// ends with), timed the same way. The loads reuse their staging buffer from load to load, as the command
// processor's scratch buffer is reused.
//
// Each load is also timed against that bare copy (typed, into a texture of the host bytes) submitted between its
// loads, so that both see the same machine load: the counter of_copy is the copy's time over the load's (1 is as
// fast as the copy).
//
// lavapipe runs compute work on LP_NUM_THREADS threads, read when a device is made: every benchmark runs on a
// device of 1 thread and then on one of 8 (the name's lavapipe_threads_N), in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "lavapipe_driver.h"
#include "base/memory.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/register_file.h"
#include "test_command_processor.h"
#include "texture_cache_test_services.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_util.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;
using ziv::graphics::test::TestCommandProcessor;
using ziv::graphics::test::TestTextureCacheServices;
using ziv::graphics::test::TextureFetch;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

constexpr uint32_t kSize = 2048;
// Threads in a group of the copy baseline.
constexpr uint32_t kCopyGroupSize = 128;

// The texture cache on its own device, with the list the deferred commands are replayed into.
struct Loader {
  Loader() {
    ziv::test::SelectLavapipeDriver();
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
    // The staging buffer is reused from load to load, as the command processor's scratch buffer is: a new one every
    // load would add the first touch of its memory to each load's time.
    services = std::make_unique<TestTextureCacheServices>(*provider, command_processor.get());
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

// One device at a time, made for the thread count asked for (the one before is released first).
Loader& TheLoader(uint32_t threads) {
  static std::unique_ptr<Loader> loader;
  static uint32_t loader_threads = 0;
  if (!loader || loader_threads != threads) {
    loader.reset();
    setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    loader = std::make_unique<Loader>();
    loader_threads = threads;
  }
  return *loader;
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

// The copy baseline's shader: thread i copies bytes 16 i to 16 i + 15 of t0 to u0, both raw or both typed views of
// 16-byte elements.
std::vector<uint32_t> CopyShader(bool typed) {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  if (typed) {
    a.EmitDclResource(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0);
    a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  } else {
    a.EmitDclResourceRaw(0, 0, 0);
    a.EmitDclUavRaw(0, 0, 0, false, false);
  }
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kDxbcMaskX, 0));
  a.EmitDclTemps(2);
  a.EmitDclThreadGroup(kCopyGroupSize, 1, 1);
  if (typed) {
    a.EmitDxbcInstructionB(D::R(1), S::VThreadID(DxbcSwizzleReplicate(0)), S::T(0, 0));
    a.EmitStoreUavTyped(D::U(0, 0), S::VThreadID(DxbcSwizzleReplicate(0)), 1, S::R(1));
  } else {
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(0, kDxbcMaskX), S::VThreadID(DxbcSwizzleReplicate(0)), S::LU(4));
    a.EmitLdRaw(D::R(1), S::R(0).Select(0), S::T(0, 0));
    a.EmitStoreRaw(D::U(0, 0), S::R(0).Select(0), S::R(1));
  }
  a.EmitNoOperands(DxbcOpcode::kRet);
  // Four-component elements.
  const uint32_t element_flags = typed ? 0xCu : 0u;
  const DxbcRdefBinding bindings[] = {
      {"copy_source", typed ? 2u : 7u, typed ? 4u : 6u, typed ? 1u : 11u, typed ? ~0u : 0u, 0, 1, element_flags, 0, 0},
      {"copy_dest", typed ? 4u : 8u, typed ? 4u : 6u, typed ? 1u : 11u, typed ? ~0u : 0u, 0, 1, element_flags, 0, 0},
  };
  return DxbcBuildComputeContainer(DxbcComputeRdef({}, {}, {bindings, 2}), code, stat);
}

struct CopyCase {
  uint32_t bytes;
  bool typed;
  // Then copied into a 2048-wide R8G8B8A8 texture as the loads' staging buffers are.
  bool to_texture;
};

// The best this device does with the guest bytes of a load on the same path: a dispatch that only copies them from
// one buffer to another (and the copy into the texture every load ends with), submitted and waited for as a load is.
class CopyDispatch {
 public:
  // False when the copy cannot be set up on the loader's device.
  bool Initialize(Loader& loader, const CopyCase& c) {
    loader_ = &loader;
    c_ = c;
    ID3D12Device* device = loader.provider->GetDevice();
    D3D12_DESCRIPTOR_RANGE ranges[2] = {};
    ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
    ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[2] = {};
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[0].DescriptorTable = {1, &ranges[0]};
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[1].DescriptorTable = {1, &ranges[1]};
    D3D12_ROOT_SIGNATURE_DESC root_signature_desc = {2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    root_signature_.Attach(ziv::ui::d3d12::util::CreateRootSignature(*loader.provider, root_signature_desc));
    if (!root_signature_) return false;
    std::vector<uint32_t> code = CopyShader(c.typed);
    pipeline_.Attach(
        ziv::ui::d3d12::util::CreateComputePipeline(device, code.data(), code.size() * 4, root_signature_.Get()));
    CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    CD3DX12_RESOURCE_DESC buffer_desc =
        CD3DX12_RESOURCE_DESC::Buffer(c.bytes, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    texture_desc_ = CD3DX12_RESOURCE_DESC::Tex2D(DXGI_FORMAT_R8G8B8A8_UNORM, kSize, c.bytes / 4 / kSize, 1, 1);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (!pipeline_ ||
        FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, nullptr,
                                               IID_PPV_ARGS(&source_))) ||
        FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr, IID_PPV_ARGS(&dest_))) ||
        FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &texture_desc_,
                                               D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(&texture_))) ||
        FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&descriptors_)))) {
      return false;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    descriptors_->GetCPUDescriptorHandleForHeapStart(&cpu);
    descriptors_->GetGPUDescriptorHandleForHeapStart(&gpu_);
    if (c.typed) {
      ziv::ui::d3d12::util::CreateBufferTypedSRV(device, cpu, source_.Get(), DXGI_FORMAT_R32G32B32A32_UINT,
                                                 c.bytes / 16);
      ziv::ui::d3d12::util::CreateBufferTypedUAV(device, loader.provider->OffsetViewDescriptor(cpu, 1), dest_.Get(),
                                                 DXGI_FORMAT_R32G32B32A32_UINT, c.bytes / 16);
    } else {
      ziv::ui::d3d12::util::CreateBufferRawSRV(device, cpu, source_.Get(), c.bytes);
      ziv::ui::d3d12::util::CreateBufferRawUAV(device, loader.provider->OffsetViewDescriptor(cpu, 1), dest_.Get(),
                                               c.bytes);
    }
    // The first run touches the memory of the buffers and texture; it is not measured.
    return Run() >= 0;
  }

  // The seconds from submission to the fence, or -1 when the copy did not finish.
  double Run() {
    Loader& loader = *loader_;
    ID3D12GraphicsCommandList* list = loader.list.Get();
    auto barrier = [&](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
      D3D12_RESOURCE_BARRIER b = CD3DX12_RESOURCE_BARRIER::Transition(resource, before, after);
      list->ResourceBarrier(1, &b);
    };
    ID3D12DescriptorHeap* heaps[] = {descriptors_.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(root_signature_.Get());
    list->SetPipelineState(pipeline_.Get());
    list->SetComputeRootDescriptorTable(0, gpu_);
    list->SetComputeRootDescriptorTable(1, loader.provider->OffsetViewDescriptor(gpu_, 1));
    list->Dispatch(c_.bytes / 16 / kCopyGroupSize, 1, 1);
    if (c_.to_texture) {
      barrier(dest_.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
      D3D12_TEXTURE_COPY_LOCATION dst = {texture_.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
      D3D12_TEXTURE_COPY_LOCATION src = {dest_.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
      src.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kSize, UINT(texture_desc_.Height), 1, kSize * 4};
      list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
      barrier(dest_.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    }
    list->Close();
    ID3D12CommandList* lists[] = {list};
    ID3D12CommandQueue* queue = loader.provider->GetDirectQueue();
    auto start = std::chrono::steady_clock::now();
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(loader.fence.Get(), ++loader.fence_value);
    loader.fence->SetEventOnCompletion(loader.fence_value, loader.event);
    bool done = WaitForSingleObject(loader.event, 60000) == WAIT_OBJECT_0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loader.allocator->Reset();
    list->Reset(loader.allocator.Get(), nullptr);
    return done ? seconds : -1.0;
  }

 private:
  Loader* loader_ = nullptr;
  CopyCase c_ = {};
  ComPtr<ID3D12RootSignature> root_signature_;
  ComPtr<ID3D12PipelineState> pipeline_;
  CD3DX12_RESOURCE_DESC texture_desc_;
  ComPtr<ID3D12Resource> source_, dest_, texture_;
  ComPtr<ID3D12DescriptorHeap> descriptors_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_ = {};
};

void BM_LoadTexture(benchmark::State& state, const Case& c, uint32_t threads) {
  Loader& loader = TheLoader(threads);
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
  // The bytes written to the host texture: decoded DXT1 writes eight times its guest bytes.
  const uint32_t host_bytes = texture->decompressed() ? uint32_t(desc.Width) * desc.Height * 4 : c.guest_bytes;
  // The bare copy of as many bytes, in whole 2048-texel rows, into a texture.
  CopyDispatch copy;
  if (!copy.Initialize(loader, {(host_bytes + kSize * 4 - 1) / (kSize * 4) * (kSize * 4), true, true})) {
    state.SkipWithError("the copy could not be set up");
    return;
  }

  double load_seconds = 0, copy_seconds = 0;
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
    double copy_time = copy.Run();
    if (seconds < 0 || copy_time < 0 || texture->GetOutdatedBits()) {
      state.SkipWithError("the texture did not load");
      return;
    }
    state.SetIterationTime(seconds);
    load_seconds += seconds;
    copy_seconds += copy_time;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c.guest_bytes);
  state.counters["host_bytes_per_second"] = benchmark::Counter(
      double(host_bytes), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::OneK::kIs1024);
  state.counters["of_copy"] = load_seconds > 0 ? copy_seconds / load_seconds : 0;
}

void BM_CopyDispatch(benchmark::State& state, const CopyCase& c, uint32_t threads) {
  Loader& loader = TheLoader(threads);
  if (!loader.ready) {
    state.SkipWithError("no Direct3D 12 device");
    return;
  }
  CopyDispatch copy;
  if (!copy.Initialize(loader, c)) {
    state.SkipWithError("the copy could not be set up");
    return;
  }
  for (auto _ : state) {
    double seconds = copy.Run();
    if (seconds < 0) {
      state.SkipWithError("the copy did not finish");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c.bytes);
}
constexpr CopyCase kCopyRaw = {kColor.guest_bytes, false, false};
constexpr CopyCase kCopyTyped = {kColor.guest_bytes, true, false};
constexpr CopyCase kCopyTypedToTexture = {kColor.guest_bytes, true, true};
constexpr CopyCase kCopyTypedDxt1 = {kDxt1.guest_bytes, true, false};
constexpr CopyCase kCopyTypedDxt1ToTexture = {kDxt1.guest_bytes, true, true};

// Registered thread count by thread count, so that each device is made once.
const bool kRegistered = [] {
  const std::pair<const char*, const Case*> loads[] = {
      {"tiled_8888_2048", &kColor}, {"tiled_dxt1_2048", &kDxt1}, {"tiled_dxt1_2046_decoded", &kDxt1Decoded}};
  const std::pair<const char*, const CopyCase*> copies[] = {{"raw_16MiB", &kCopyRaw},
                                                            {"typed_16MiB", &kCopyTyped},
                                                            {"typed_16MiB_to_texture", &kCopyTypedToTexture},
                                                            {"typed_2MiB", &kCopyTypedDxt1},
                                                            {"typed_2MiB_to_texture", &kCopyTypedDxt1ToTexture}};
  for (uint32_t threads : {1u, 8u}) {
    const std::string suffix = "/lavapipe_threads_" + std::to_string(threads);
    for (const auto& [name, c] : loads) {
      benchmark::RegisterBenchmark((std::string("BM_LoadTexture/") + name + suffix).c_str(),
                                   [c, threads](benchmark::State& state) { BM_LoadTexture(state, *c, threads); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, c] : copies) {
      benchmark::RegisterBenchmark((std::string("BM_CopyDispatch/") + name + suffix).c_str(),
                                   [c, threads](benchmark::State& state) { BM_CopyDispatch(state, *c, threads); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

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
