// Per-frame work of the sound output and the XMA repairs, against the baselines they compete with in the same run:
// converting one guest frame (5.1 and the stereo fold) against copying its bytes, and the XMA hook on a loop pass
// that is not waiting (r26 = 0) against the steady-clock read it makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "audio/frame_conversion.h"
#include "xma_fixes.h"

namespace {

std::vector<uint8_t> GuestFrame() {
  std::vector<uint8_t> frame(6144);
  for (size_t i = 0; i < frame.size(); i += 4) {
    float v = float(i % 997) / 1000.0f - 0.5f;
    uint32_t word;
    std::memcpy(&word, &v, 4);
    word = __builtin_bswap32(word);
    std::memcpy(&frame[i], &word, 4);
  }
  return frame;
}

void BM_CopyFrameBytes(benchmark::State& state) {
  auto frame = GuestFrame();
  std::vector<float> out(1536);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 6144);
}
BENCHMARK(BM_CopyFrameBytes);

void BM_ConvertFrame51(benchmark::State& state) {
  auto frame = GuestFrame();
  std::vector<float> out(1536);
  for (auto _ : state) {
    ziv::audio::ConvertFrame51(frame.data(), out.data(), 0.8f, {1.0f, 0.9f, 0.7f});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 6144);
}
BENCHMARK(BM_ConvertFrame51);

void BM_ConvertFrameStereo(benchmark::State& state) {
  auto frame = GuestFrame();
  std::vector<float> out(512);
  for (auto _ : state) {
    ziv::audio::ConvertFrameStereo(frame.data(), out.data(), 0.8f, {0.707f, 0.707f, 0.0f, 1.0f});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 6144);
}
BENCHMARK(BM_ConvertFrameStereo);

void BM_SteadyClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockRead);

void BM_XmaHookNotWaiting(benchmark::State& state) {
  aerolith::xma::XmaFixes fixes({true, nullptr});
  ziv::ppc::Register r26{}, r31{};
  for (auto _ : state) {
    fixes.KickStarvedStream(r26, r31);
    benchmark::DoNotOptimize(r26);
  }
}
BENCHMARK(BM_XmaHookNotWaiting);

}  // namespace
