// The per-draw state of translated-shader draws over a synthetic 2,000-draw frame: constant upload bytes and time per
// draw (against copying both banks every draw, the path without reuse), the fixed-function and vertex-buffer calls
// the caches leave out per frame (against the calls without them), and the index range's vector path against the
// scalar one.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/memory.h"
#include "d3d12/device.h"
#include "lavapipe_driver.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/d3d12/buffer_conversion.h"
#include "native_renderer/d3d12/constant_upload.h"
#include "native_renderer/d3d12/fixed_function_state.h"
#include "native_renderer/d3d12/vertex_streams.h"
#include "native_renderer/recording/work_command.h"

namespace {

using namespace aerolith::native;
using Microsoft::WRL::ComPtr;

constexpr int kDrawsPerFrame = 2000;
// Guest offset of the device block. The guest vectors below hold 0x10000 bytes, so even the
// highest field written, at kDevice + 0x3060, lies inside them.
constexpr uint32_t kDevice = 0x1000;

// A frame's constants: every 8th draw changes a register its shader reads, every 2nd one it does not read.
struct ConstantFrame {
  std::vector<uint8_t> guest = std::vector<uint8_t>(0x10000, 0);
  std::vector<uint8_t> ring = std::vector<uint8_t>(64 * kConstantPageBytes);
  size_t next = 0;
  Pm4Mirror mirror;
  // Captures this, so a copied or moved frame would still allocate from the old object. The CPU
  // side rotates through 64 pages, hence size must not exceed one page; the GPU address never
  // wraps, and as next is already advanced, a first request of 4096 bytes gets 0x11000. Alignment
  // is ignored.
  UploadAllocator allocate = [this](uint32_t size, uint32_t, UploadAllocation& out) {
    out.cpu = ring.data() + (next++ % 64) * kConstantPageBytes;
    out.gpu = 0x10000 + next * size;
    return true;
  };
  // The inputs hold raw pointers to this frame's guest bytes and mirror, so the frame must outlive
  // them. Later Touch calls show through the mirror pointer without building the inputs again.
  ConstantUploadInputs In() {
    ConstantUploadInputs in;
    in.guest_base = guest.data();
    in.device = kDevice;
    in.mirror = &mirror;
    in.vertex_mask.present = in.pixel_mask.present = 1;
    in.vertex_mask.bits[0] = in.vertex_mask.bits[1] = in.pixel_mask.bits[0] = in.pixel_mask.bits[1] = 0xFF;  // c0..c15
    return in;
  }
  // Of eight draws, one writes register 3, which the masks cover, three write register 200, which
  // they do not, and four write nothing; 0xFFFF stands for no write.
  void Touch(int draw) {
    const uint32_t reg = draw % 8 == 0 ? 3 : draw % 2 == 0 ? 200 : 0xFFFF;
    if (reg == 0xFFFF) return;
    const uint32_t bits = std::bit_cast<uint32_t>(float(draw));
    // The mirror is fed big-endian words: draw 8 is 8.0f, 0x41000000, stored as 41 00 00 00.
    const uint8_t be[4] = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    // A register is four words, so register 3 starts at word 12 of the first bank and, 1024 words
    // on, at word 1036 for the second. Only its first component is written.
    mirror.WriteRegisters(Pm4Mirror::kAluFirst + 4 * reg, be, 1);
    mirror.WriteRegisters(Pm4Mirror::kAluFirst + 1024 + 4 * reg, be, 1);
  }
};

void BM_ConstantUploadWithReuse(benchmark::State& state) {
  ConstantFrame frame;
  ConstantUpload upload;
  const ConstantUploadInputs in = frame.In();
  int draw = 0;
  for (auto _ : state) {
    frame.Touch(draw++);
    benchmark::DoNotOptimize(upload.UploadConstants(in, frame.allocate, nullptr));
  }
  const auto& c = upload.counters();
  state.counters["bank_bytes_per_draw"] = double(c.vs_bytes + c.ps_bytes) / double(state.iterations());
  // Each draw decides for two banks, hence twice the iterations; 1.0 would mean that no bank was
  // uploaded.
  state.counters["reuse_rate"] = double(c.vs_reuses + c.ps_reuses) / double(2 * state.iterations());
}
BENCHMARK(BM_ConstantUploadWithReuse);

// Baseline: both 4 KiB banks converted and copied every draw, as without reuse.
void BM_ConstantCopyEveryDraw(benchmark::State& state) {
  ConstantFrame frame;
  int draw = 0;
  for (auto _ : state) {
    // Kept in the baseline too, so both benchmarks carry the same cost of changing the constants.
    frame.Touch(draw++);
    UploadAllocation a, b;
    // Each call advances the ring, so the two banks get separate pages and a page comes round
    // again after 32 draws.
    frame.allocate(kConstantPageBytes, 256, a);
    frame.allocate(kConstantPageBytes, 256, b);
    std::memcpy(a.cpu, frame.mirror.FloatConstantBank(0), kConstantPageBytes);
    std::memcpy(b.cpu, frame.mirror.FloatConstantBank(1), kConstantPageBytes);
    benchmark::ClobberMemory();
  }
  state.counters["bank_bytes_per_draw"] = 2.0 * kConstantPageBytes;
}
BENCHMARK(BM_ConstantCopyEveryDraw);

// Stands in for a command list and only counts. All four setters share one counter, so a draw that
// makes each call once adds four.
class CountingCalls final : public DynamicStateCalls {
 public:
  void SetViewport(const D3D12_VIEWPORT&) override { ++calls; }
  void SetScissor(const D3D12_RECT&) override { ++calls; }
  void SetStencilRef(uint32_t) override { ++calls; }
  void SetBlendFactor(const float*) override { ++calls; }
  uint64_t calls = 0;
};

// A frame whose viewport changes every 100 draws and stencil reference every 10th; the baseline makes all four
// calls on every draw.
void BM_FixedFunctionCallsPerFrame(benchmark::State& state) {
  std::vector<uint8_t> guest(0x10000, 0);
  FixedFunctionInputs in;
  in.guest_base = guest.data();
  in.device = kDevice;
  FixedFunctionState fixed;
  CountingCalls calls;
  uint64_t frames = 0;
  for (auto _ : state) {
    fixed.Invalidate();  // a frame starts with lost bindings
    for (int draw = 0; draw < kDrawsPerFrame; ++draw) {
      // Only the last byte of each word changes. Over a frame the viewport byte runs from 100 to
      // 119 and the stencil byte from 0 to 199, so neither overflows its byte or repeats an
      // earlier value within the frame.
      guest[kDevice + 0x3060 + 3] = uint8_t(100 + draw / 100);
      guest[kDevice + 0x2880 + 3] = uint8_t(draw / 10);
      fixed.Apply(in, calls);
    }
    ++frames;
  }
  state.counters["calls_per_frame"] = double(calls.calls) / double(frames);
  // Without the cache a frame would make 4 x 2000 = 8000 calls; what was not counted was
  // suppressed.
  state.counters["suppressed_per_frame"] = 4.0 * kDrawsPerFrame - double(calls.calls) / double(frames);
}
BENCHMARK(BM_FixedFunctionCallsPerFrame);

// Vertex-buffer views over a frame that draws 20 buffers, 100 draws each, on lavapipe's list.
void BM_VertexBufferBindingsPerFrame(benchmark::State& state) {
  ziv::test::SelectLavapipeDriver();
  ComPtr<ID3D12Device> device;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) {
    return state.SkipWithError("no Direct3D 12 device");
  }
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
  // A new command list is already open for recording, so the warm-up below can bind without a
  // Reset.
  device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list));
  ziv::memory::Memory memory;
  if (!memory.Initialize()) return state.SkipWithError("no guest memory");
  constexpr uint64_t kRingBytes = 1 << 20;
  const D3D12_HEAP_PROPERTIES upload_heap = {D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                             D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = kRingBytes, desc.Height = 1, desc.DepthOrArraySize = 1, desc.MipLevels = 1;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ComPtr<ID3D12Resource> ring;
  uint8_t* ring_cpu = nullptr;
  // Buffers in an upload heap have to be created in the generic-read state. The mapping stays open
  // for the whole benchmark.
  if (FAILED(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_PPV_ARGS(&ring))) ||
      FAILED(ring->Map(0, nullptr, reinterpret_cast<void**>(&ring_cpu)))) {
    return state.SkipWithError("no upload buffer");
  }
  StreamServices services;
  services.device = device.Get();
  services.list = list.Get();
  uint64_t used = 0;
  // A bump allocator that rounds up to 16 bytes, 0x1001 becoming 0x1010, and returns to zero when
  // the ring is full. Reusing bytes without a fence works because the list is never executed. It
  // captures locals by reference, so services must not outlive this function.
  services.allocate = [&](uint32_t size, uint32_t, UploadAllocation& out) {
    used = (used + 15) & ~uint64_t(15);
    if (used + size > kRingBytes) used = 0;
    out = {ring_cpu + used, ring->GetGPUVirtualAddress() + used, ring.Get(), used};
    used += size;
    return true;
  };
  VertexStreams streams;
  aerolith::graphics::guest::WorkBatch batch;
  aerolith::graphics::guest::WorkCmd cmd;
  cmd.plan_count = 1;
  batch.stream_plans.resize(1);
  for (uint32_t b = 0; b < 20; ++b) {  // the host buffers, made once
    BufferCapture& c = batch.stream_plans[0].capture;
    c = {};
    c.key = b + 1, c.address = 0x100000 + 0x1000 * b, c.size = 0x1000, c.stride = 16, c.mode = CaptureMode::kWhole;
    // c refers to the capture inside the plan being replaced; the braces build a temporary plan
    // with a copy of c first, so the assignment does not read overwritten data.
    batch.stream_plans[0] = {0, 0, 0x1000, 16, c};
    streams.BindVertexStreams(memory.virtual_membase(), batch, cmd, services);
  }
  // Taken after the warm-up, so its 20 buffers do not count towards the frames.
  const uint64_t before = streams.counters().binds;
  uint64_t frames = 0;
  for (auto _ : state) {
    streams.InvalidateBindings();
    for (int draw = 0; draw < kDrawsPerFrame; ++draw) {
      StreamPlan& plan = batch.stream_plans[0];
      // Draws 0 to 99 use key 1 and draws 1900 to 1999 key 20, exactly the keys of the warm-up.
      // With kNothing the plan brings no new capture, so a key outside that set would have no
      // buffer made for it.
      plan.capture.key = uint64_t(draw / 100) + 1;
      plan.capture.mode = CaptureMode::kNothing;
      streams.BindVertexStreams(memory.virtual_membase(), batch, cmd, services);
    }
    ++frames;
    // The list must be closed before its allocator is reset, and the allocator can be reset at
    // once since nothing was submitted. This keeps recorded commands from piling up, but its cost
    // is part of the frame time.
    list->Close();
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
  }
  const double binds = double(streams.counters().binds - before) / double(frames);
  state.counters["binds_per_frame"] = binds;
  state.counters["suppressed_per_frame"] = kDrawsPerFrame - binds;
}
BENCHMARK(BM_VertexBufferBindingsPerFrame)->Iterations(50);

// 64 Ki indices with restarts.
template <bool kVector>
void BM_IndexRange(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  std::vector<uint8_t> physical(1 << 20);
  // The fixed seed gives the vector and scalar runs identical index data.
  std::mt19937 random(1);
  for (auto& b : physical) b = uint8_t(random());
  VertexRange range;
  range.index_32bit = wide;
  range.endian_mode = wide ? 2 : 1;
  range.restart = wide ? 0xFFFFFF : 0xFFFF;
  range.index_address = 0x100;
  range.index_count = 65536;
  // 131072 bytes for 16-bit indices or 262144 for 32-bit ones, which from offset 0x100 fit in the
  // 1 MiB buffer.
  range.index_size = 65536 * (wide ? 4 : 2);
  for (auto _ : state) {
    // The computation writes its result into the range, so each iteration starts from an unsolved
    // copy.
    VertexRange r = range;
    if (kVector) {
      ComputeIndexRange(physical.data(), r);
    } else {
      ComputeIndexRangeScalar(physical.data(), r);
    }
    benchmark::DoNotOptimize(r.end);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * range.index_size);
}
BENCHMARK(BM_IndexRange<true>)->Arg(0)->Arg(1);
BENCHMARK(BM_IndexRange<false>)->Arg(0)->Arg(1);

}  // namespace

// Defines main, so a program that links this file can have no other.
BENCHMARK_MAIN();
