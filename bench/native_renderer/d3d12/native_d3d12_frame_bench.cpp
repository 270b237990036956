// The renderer core's Direct3D 12 frame on lavapipe: the renderer's whole frame begin and end (slot fence wait,
// resets, composite, the presenter's refresh, submission and signal, capability report) against the bare calls such
// a frame needs (allocator and list reset, close, execute, signal, slot fence wait) in the same run; and the
// throughput of the descriptor-index allocator and the upload ring against a plain FIFO of indices and a plain bump
// pointer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "lavapipe_driver.h"
#include "d3d12/device.h"
#include "d3d12/event.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/d3d12/gpu_lifetimes.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using Microsoft::WRL::ComPtr;

struct Gpu {
  Gpu() {
    ziv::test::SelectLavapipeDriver();
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) return;
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    device->CreateCommandQueue(&desc, IID_PPV_ARGS(&queue));
  }
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
};

Gpu& TheGpu() {
  static Gpu gpu;
  return gpu;
}

constexpr DWORD kDrainWaitMs = 10000;

// Waits until `queue` has run everything submitted to it, through a fence of its own signalled once: vkd3d can
// leave a fence one value behind when two of its signals complete together, so a wait for the last value of a
// fence signalled every frame may never end once no later signal follows.
bool DrainQueue(ID3D12Device* device, ID3D12CommandQueue* queue) {
  ComPtr<ID3D12Fence> drained;
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&drained)))) return false;
  if (FAILED(queue->Signal(drained.Get(), 1))) return false;
  return aerolith::d3d12::WaitForFenceValue(drained.Get(), 1, kDrainWaitMs) == WAIT_OBJECT_0;
}

void BM_BareFrameCalls(benchmark::State& state) {
  Gpu& gpu = TheGpu();
  if (!gpu.queue) return state.SkipWithError("no Direct3D 12 device");
  std::array<ComPtr<ID3D12CommandAllocator>, 3> allocators;
  for (auto& allocator : allocators) {
    gpu.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
  }
  ComPtr<ID3D12GraphicsCommandList> list;
  gpu.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators[0].Get(), nullptr, IID_PPV_ARGS(&list));
  list->Close();
  ComPtr<ID3D12Fence> fence;
  gpu.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence));
  std::array<uint64_t, 3> slot_values{};
  uint64_t next = 1;
  uint32_t slot = 0;
  for (auto _ : state) {
    // The slot's last value is two signals behind the newest one, so vkd3d's lag cannot hold it back.
    if (slot_values[slot] && aerolith::d3d12::WaitForFenceValue(fence.Get(), slot_values[slot], kDrainWaitMs) !=
                                 WAIT_OBJECT_0) {
      return state.SkipWithError("the slot's fence did not complete");
    }
    allocators[slot]->Reset();
    list->Reset(allocators[slot].Get(), nullptr);
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    gpu.queue->ExecuteCommandLists(1, lists);
    gpu.queue->Signal(fence.Get(), next);
    slot_values[slot] = next++;
    slot = (slot + 1) % 3;
  }
  if (!DrainQueue(gpu.device.Get(), gpu.queue.Get())) state.SkipWithError("the queue did not drain");
}

// The frame slots alone: the fence wait, resets, submission and signal of a frame, without its composite.
void BM_FrameSlotsBeginEnd(benchmark::State& state) {
  Gpu& gpu = TheGpu();
  if (!gpu.queue) return state.SkipWithError("no Direct3D 12 device");
  auto slots = std::make_unique<aerolith::native::FrameSlots>();
  if (!slots->Create(gpu.device.Get(), gpu.queue.Get())) return state.SkipWithError("frame slots not made");
  for (auto _ : state) {
    slots->Begin();
    slots->End();
  }
  if (!DrainQueue(gpu.device.Get(), gpu.queue.Get())) state.SkipWithError("the queue did not drain");
}

// The renderer's replay target on the runtime's provider and presenter, as the program makes it: each iteration is
// one frame begin and one frame end with its composite and the presenter's refresh.
void BM_RendererFrameBeginEnd(benchmark::State& state) {
  ziv::test::SelectLavapipeDriver();
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider = ziv::ui::d3d12::D3D12Provider::Create();
  if (!provider) return state.SkipWithError("no Direct3D 12 provider");
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider);
  if (!presenter) return state.SkipWithError("no presenter");
  auto target = std::make_unique<aerolith::native::D3D12ReplayTarget>(
      [&] { return aerolith::native::D3D12DeviceSource{presenter.get(), provider.get()}; });
  if (!target->EnsureInitialized()) return state.SkipWithError("the renderer did not start");
  for (auto _ : state) {
    if (!target->BeginFrame()) return state.SkipWithError("no frame");
    target->EndFrameAndPresent(0);
  }
  const bool drained = DrainQueue(provider->GetDevice(), provider->GetDirectQueue());
  target.reset();
  presenter.reset();
  if (!drained) state.SkipWithError("the queue did not drain");
}

// Steady state: every index freed is handed out again a frame later.
void BM_PlainFifo(benchmark::State& state) {
  std::deque<uint32_t> fifo;
  for (uint32_t i = 3; i < 3 + 1024; ++i) fifo.push_back(i);
  for (auto _ : state) {
    const uint32_t index = fifo.front();
    fifo.pop_front();
    benchmark::DoNotOptimize(index);
    fifo.push_back(index);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DescriptorAllocateFree(benchmark::State& state) {
  aerolith::native::DescriptorAllocator allocator;
  uint64_t completed = 0;
  uint64_t stamp = 1;
  std::vector<uint32_t> held;
  for (int i = 0; i < 1024; ++i) held.push_back(allocator.Allocate(nullptr, completed));
  size_t next = 0;
  for (auto _ : state) {
    allocator.Free(held[next], stamp);
    completed = stamp++;
    held[next] = allocator.Allocate(nullptr, completed);
    benchmark::DoNotOptimize(held[next]);
    next = (next + 1) % held.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBumpPointer(benchmark::State& state) {
  const uint64_t size = uint64_t(state.range(0));
  std::vector<uint8_t> memory(aerolith::native::kUploadRingBytes / 8);
  uint64_t used = 0;
  for (auto _ : state) {
    uint64_t offset = (used + 255) & ~uint64_t(255);
    if (offset + size > memory.size()) offset = 0;
    used = offset + size;
    benchmark::DoNotOptimize(memory.data() + offset);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UploadRingAllocate(benchmark::State& state) {
  Gpu& gpu = TheGpu();
  if (!gpu.device) return state.SkipWithError("no Direct3D 12 device");
  const uint64_t size = uint64_t(state.range(0));
  aerolith::native::UploadRings rings;
  aerolith::native::DeferredReleases releases;
  if (!rings.Create(gpu.device.Get())) return state.SkipWithError("upload rings not made");
  aerolith::native::UploadAllocation allocation;
  uint32_t slot = 0;
  for (auto _ : state) {
    if (rings.used() + size + 256 > aerolith::native::kUploadRingBytes / 8) rings.BeginFrame(++slot, 0, releases);
    rings.Allocate(size, 256, 0, releases, allocation);
    benchmark::DoNotOptimize(allocation.cpu);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareFrameCalls);
BENCHMARK(BM_FrameSlotsBeginEnd);
BENCHMARK(BM_RendererFrameBeginEnd);
BENCHMARK(BM_PlainFifo);
BENCHMARK(BM_DescriptorAllocateFree);
BENCHMARK(BM_PlainBumpPointer)->Arg(256)->Arg(4096);
BENCHMARK(BM_UploadRingAllocate)->Arg(256)->Arg(4096);

}  // namespace
