// The shader lookups of every draw: draw-time registration of two objects the registry already knows, then the
// capture of each. They should cost about what two hash lookups under one mutex cost (the baseline), also when
// several threads prepare draws at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/memory.h"
#include "native_renderer/shaders/shader_registry.h"

namespace {

using namespace aerolith::native;

constexpr uint32_t kObjects = 0x82400000;
constexpr uint32_t kObjectCount = 512;

// Guest memory with kObjectCount shader objects, each holding a small container of its own at +40, all
// registered at draw time once.
struct Registered {
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
  Registered() {
    if (!memory.Initialize()) return;
    base = memory.virtual_membase();
    for (uint32_t i = 0; i < kObjectCount; ++i) {
      uint8_t* c = base + kObjects + 0x400 * i + 40;
      const uint8_t header[12] = {0x10, 0x2A, 0x11, uint8_t(i & 1), 0, 0, 0, 0x20, 0, 0, 0, 0x40};
      std::memcpy(c, header, 12);
      std::memcpy(c + 12, &i, 4);
      TryRegisterInlineShaders(base, i & 1 ? kObjects + 0x400 * i : 0, i & 1 ? 0 : kObjects + 0x400 * i);
    }
  }
};
Registered& Guest() {
  static Registered guest;
  return guest;
}

void DrawLookups(benchmark::State& state) {
  Registered& guest = Guest();
  uint32_t i = uint32_t(state.thread_index()) * 7;
  uint64_t sum = 0;
  for (auto _ : state) {
    const uint32_t vs = kObjects + 0x400 * ((2 * i + 1) % kObjectCount),
                   ps = kObjects + 0x400 * ((2 * i) % kObjectCount);
    TryRegisterInlineShaders(guest.base, vs, ps);
    sum += FindShaderCapture(vs)->key + FindShaderCapture(ps)->key;
    ++i;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(DrawLookups)->ThreadRange(1, 8)->UseRealTime();

// Baseline: the same number of hash lookups (two for the known check, one per capture) under one mutex, each
// lock taken as the registry takes it.
std::mutex g_baseline_mutex;
std::unordered_map<uint32_t, std::shared_ptr<int>> g_baseline;
void HashLookupsUnderOneMutex(benchmark::State& state) {
  if (state.thread_index() == 0 && g_baseline.empty()) {
    for (uint32_t i = 0; i < kObjectCount; ++i) g_baseline[kObjects + 0x400 * i] = std::make_shared<int>(int(i));
  }
  uint32_t i = uint32_t(state.thread_index()) * 7;
  uint64_t sum = 0;
  for (auto _ : state) {
    const uint32_t vs = kObjects + 0x400 * ((2 * i + 1) % kObjectCount),
                   ps = kObjects + 0x400 * ((2 * i) % kObjectCount);
    {
      std::lock_guard lock(g_baseline_mutex);
      sum += g_baseline.count(vs) + g_baseline.count(ps);
    }
    for (uint32_t object : {vs, ps}) {
      std::shared_ptr<int> copy;
      {
        std::lock_guard lock(g_baseline_mutex);
        copy = g_baseline.find(object)->second;
      }
      sum += uint64_t(*copy);
    }
    ++i;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(HashLookupsUnderOneMutex)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
