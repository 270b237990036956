// Presenting one guest frame through the Direct3D 12 presenter on lavapipe, at 1280x720 and 1920x1080, against a
// plain memcpy of the same bytes in the same run. A presented frame is: RefreshGuestOutput with a refresher that
// copies a finished frame into the guest output texture on the GPU (as the renderers do), the presenter's copy into
// read-back memory, and the painter's side: waiting for it and converting it to the window's 8-bit format. The
// conversion alone is measured too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lavapipe_driver.h"
#include "d3d12_frame_writer.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using ziv::ui::d3d12::D3D12Presenter;
using ziv::ui::d3d12::D3D12Provider;

struct Gpu {
  Gpu() {
    ziv::test::SelectLavapipeDriver();
    provider = D3D12Provider::Create();
    if (provider) presenter = D3D12Presenter::Create({}, *provider);
  }
  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<D3D12Presenter> presenter;
};

Gpu& TheGpu() {
  static Gpu gpu;
  return gpu;
}

std::vector<uint32_t> Frame(uint32_t width, uint32_t height) {
  std::vector<uint32_t> texels(size_t(width) * height);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = ziv::test::R10G10B10A2(i % 1024, (i / 7) % 1024, 512, 3);
  return texels;
}

void BM_MemcpyFrameBytes(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * state.range(1) * 4;
  std::vector<uint8_t> source(bytes, 0x5A), destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_ConvertFrameTo8Bit(benchmark::State& state) {
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  std::vector<uint32_t> source = Frame(width, height), destination(source.size());
  for (auto _ : state) {
    ziv::ui::d3d12::ConvertR10G10B10A2ToRGBA8(reinterpret_cast<const uint8_t*>(source.data()), width * 4,
                                              reinterpret_cast<uint8_t*>(destination.data()), width * 4, width, height);
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * source.size() * 4);
}

void BM_PresentFrame(benchmark::State& state) {
  Gpu& gpu = TheGpu();
  if (!gpu.presenter) {
    state.SkipWithError("no Direct3D 12 device");
    return;
  }
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  ziv::test::D3D12FrameWriter writer(*gpu.provider);
  writer.SetFrame(Frame(width, height), width, height);
  auto refresher = writer.Refresher();
  ziv::ui::d3d12::GuestOutputImage image;
  for (auto _ : state) {
    if (!gpu.presenter->RefreshGuestOutput(width, height, 1280, 720, refresher) ||
        !gpu.presenter->ReadGuestOutput(image, 5000)) {
      state.SkipWithError("the frame was not presented");
      break;
    }
    benchmark::DoNotOptimize(image.texels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * width * height * 4);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 720})->Args({1920, 1080}); }

BENCHMARK(BM_MemcpyFrameBytes)->Apply(Sizes);
BENCHMARK(BM_ConvertFrameTo8Bit)->Apply(Sizes);
BENCHMARK(BM_PresentFrame)->Apply(Sizes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
