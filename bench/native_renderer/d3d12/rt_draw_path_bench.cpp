// The ray-traced scene's CPU work per draw through the Direct3D 12 draw path's own entry points (RtDraws: the frame
// update after each draw's constants, the capture after each indexed triangle draw), over a recorded 3,000-draw
// frame on lavapipe's Direct3D 12 device: RT off (the frame update alone) against RT on with the recording DXR double
// standing in for the interface vkd3d lacks. The frame's meshes are built in the first frame; later frames cost the
// classification, the mesh lookup, the instance refresh and, every even swap, the city's lists and top level.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "d3d12/device.h"
#include "lavapipe_driver.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/d3d12/rt_draws.h"
#include "recording_dxr.h"

namespace {

using namespace aerolith::native;
using Microsoft::WRL::ComPtr;

constexpr uint64_t kShaders[] = {0x019F34AB2939340Dull, 0x03E9CAA785D883F6ull, 0x16EFD47CCBF2F8BEull,
                                 0x5F7299BBF4390BA3ull, 0x008A68F78E2E3502ull, 0x1111111111111111ull,
                                 0x2222222222222222ull, 0xC63F6F22679609F0ull};
constexpr uint64_t kRingBytes = 64 << 20;

// A recorded frame: each draw's vertex shader, its vertex constants (cascade rows where receivers read them, the
// object-to-world rows in c0-c2) and its index range in one of 400 meshes.
struct RecordedDraw {
  uint64_t vertex_shader;
  uint64_t stream_key;
  uint32_t start, count;
  std::vector<float> constants;
};
std::vector<RecordedDraw> RecordedFrame() {
  std::mt19937 random(42);
  const float rows[12] = {0.01f, 0, 0, 0.5f, 0, 0.01f, 0, 0.5f, 0, 0, 0.002f, 0.3f};
  std::vector<RecordedDraw> frame;
  for (int i = 0; i < 3000; ++i) {
    RecordedDraw d{kShaders[random() % 8], random() % 400, uint32_t(random() % 1000) * 3, 3 * (1 + random() % 500),
                   std::vector<float>(256 * 4, 0.0f)};
    for (uint32_t r : {5u, 9u, 15u, 18u, 19u, 22u}) std::memcpy(&d.constants[r * 4], rows, sizeof(rows));
    const float world[12] = {1, 0, 0, float(random() % 4000), 0, 1, 0, float(random() % 50), 0, 0, 1,
                             float(random() % 4000)};
    std::memcpy(d.constants.data(), world, sizeof(world));
    frame.push_back(std::move(d));
  }
  return frame;
}

void RunFrames(benchmark::State& state, bool rt_on) {
  ziv::test::SelectLavapipeDriver();
  ComPtr<ID3D12Device> device;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) {
    return state.SkipWithError("no Direct3D 12 device");
  }
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
  device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list));
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeapDescriptors,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  const D3D12_HEAP_PROPERTIES upload_heap = {D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                             D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
  const CD3DX12_RESOURCE_DESC ring_desc = CD3DX12_RESOURCE_DESC::Buffer(kRingBytes);
  ComPtr<ID3D12Resource> ring;
  uint8_t* ring_cpu = nullptr;
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap))) ||
      FAILED(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &ring_desc,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_PPV_ARGS(&ring))) ||
      FAILED(ring->Map(0, nullptr, reinterpret_cast<void**>(&ring_cpu)))) {
    return state.SkipWithError("no heap or upload ring");
  }
  uint64_t used = 0;
  RtDrawDevice rt;
  rt.device = device.Get();
  rt.list = list.Get();
  heap->GetCPUDescriptorHandleForHeapStart(&rt.heap);
  rt.descriptor_size = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  rt.upload = [&](uint64_t size, uint64_t alignment, UploadAllocation& out) {
    used = (used + alignment - 1) / alignment * alignment;
    if (used + size > kRingBytes) used = 0;  // the frames are never executed: the ring is simply reused
    out = {ring_cpu + used, ring->GetGPUVirtualAddress() + used, ring.Get(), used};
    used += size;
    return true;
  };
  testing::VkdBuffers buffers(device.Get(), list.Get());
  RtDraws draws;
  draws.UseDxrCommands(std::make_unique<testing::RecordingDxr>(), &buffers);
  GraphicsOptionsSnapshot options;
  options.requested[kRowRtShadows] = rt_on ? 1 : 0;

  const std::vector<RecordedDraw> frame = RecordedFrame();
  const aerolith::graphics::guest::DeclElement position[] = {{0, 0, 0x2A23B9, 0, 0}};
  const D3D12_GPU_VIRTUAL_ADDRESS vertices = ring->GetGPUVirtualAddress();
  uint64_t swap = 0;
  std::vector<ComPtr<ID3D12Resource>> released;
  for (auto _ : state) {
    draws.BeginFrame(rt, options, swap++, false);
    for (const RecordedDraw& d : frame) {
      draws.UpdateFrame(d.vertex_shader, d.constants.data());
      if (!draws.options().active()) continue;
      RtStream stream{0, 0, 0, 1 << 20, 12, d.stream_key, vertices};
      RtIndexedDrawInput input;
      input.streams = {&stream, 1};
      input.elements = position;
      input.index_gpu = vertices + (d.stream_key << 12);
      input.index_key = d.stream_key;
      input.start = d.start;
      input.count = d.count;
      draws.CaptureIndexedDraw(d.vertex_shader, d.constants.data(), input);
    }
    draws.EndFrame();
    state.PauseTiming();
    buffers.TakeReleased(released);
    released.clear();
    list->Close();
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frame.size()));
  state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations()) * double(frame.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (draws.host()) state.counters["meshes"] = double(draws.host()->city().meshes().size());
}

void BM_RtDrawPathOff(benchmark::State& state) { RunFrames(state, false); }
void BM_RtDrawPathOn(benchmark::State& state) { RunFrames(state, true); }
BENCHMARK(BM_RtDrawPathOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RtDrawPathOn)->Unit(benchmark::kMicrosecond);

}  // namespace
