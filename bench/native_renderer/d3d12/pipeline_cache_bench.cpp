// The pipeline cache on lavapipe: the draw path's lookups of precompiled pipelines (the hit path of TryTake, Take
// and TakeByDesc) against a plain locked hash-map lookup, and Save of 10,000 new descriptions (the draw path's cost;
// the writer appends them off the thread) against copying the records into a vector.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "d3d12/device.h"
#include "drawable_pipeline.h"
#include "lavapipe_driver.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/d3d12/pipeline_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using Microsoft::WRL::ComPtr;

// A fixture built on first use writes kRecords descriptions to a scratch file, points one
// PipelineCache at it and waits for precompilation. The lookup benchmarks share that cache and
// cycle through its keys, 1000 to 1063, after checking ok so that a failed setup is skipped with
// an error. The save benchmark uses none of this: it builds a new cache without a device in each
// iteration and times only the Save calls.
constexpr int kRecords = 64;

// Callers pass a different bias with each key, so no two records of a set share the same
// rasterizer state.
PipelineRecord Record(uint64_t key, int32_t bias) {
  PipelineRecord r = pipeline_test::DrawableRecord(key);
  r.rasterizer.DepthBias = bias;
  return r;
}

// Removed when the program ends.
fs::path Scratch() {
  struct Root {
    fs::path path = fs::temp_directory_path() / ("pipeline_cache_bench_" + std::to_string(getpid()));
    ~Root() {
      // The error_code overload reports a failed removal in ec instead of throwing
      // filesystem_error out of a destructor.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  // Started's constructor calls this function, so root is complete before the static Started is
  // and is destroyed after it: the cache is gone before its directory is removed.
  static const Root root;
  return root.path;
}

struct Started {
  // Each early return leaves ok false and cache null, so callers must test ok before they touch
  // the cache.
  Started() {
    ziv::test::SelectLavapipeDriver();
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) return;
    if (!CreateRootSignature(device.Get(), BlitRootSignatureLayout(), root)) return;
    const auto drawable = pipeline_test::DrawableShaders();
    shaders[0] = drawable[0];
    shaders[1] = drawable[1];
    fs::create_directories(Scratch());
    const fs::path local = Scratch() / "lookup.bin";
    std::ofstream file(local, std::ios::binary | std::ios::trunc);
    const uint8_t header[16] = {'Z', 'Q', 'P', 'S', 2, 0, 0, 0, 0xC0, 2, 0, 0, 0, 0, 0, 0};
    file.write(reinterpret_cast<const char*>(header), 16);
    for (int i = 0; i < kRecords; ++i) {
      // The records stay in memory too, because TakeByDesc is called with the whole record rather
      // than its key.
      records.push_back(Record(1000 + i, i));
      file.write(reinterpret_cast<const char*>(&records.back()), kPipelineRecordSize);
    }
    // Closing flushes the stream's buffer, so the whole file is there before the cache is started
    // on it.
    file.close();
    cache = std::make_unique<PipelineCache>();
    cache->SetSources(local, {});
    cache->Start(
        device.Get(), root.Get(),
        [this](uint64_t key, bool, const uint8_t** bytes, size_t* size) {
          // Shader keys 1 and 2 map to shaders[0] and shaders[1]; other keys are refused, which
          // also keeps the index in range.
          if (key < 1 || key > 2) return false;
          *bytes = shaders[key - 1].data();
          *size = shaders[key - 1].size();
          return true;
        },
        &DeclUsageName, 1, false);
    ok = cache->WaitForPrecompile(120000);
  }
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12RootSignature> root;
  std::vector<uint8_t> shaders[2];
  std::vector<PipelineRecord> records;
  // Declared after the device, root signature and shaders, so it is destroyed before them; its
  // shader callback returns pointers into shaders.
  std::unique_ptr<PipelineCache> cache;
  bool ok = false;
};
Started& TheCache() {
  static Started started;
  return started;
}

void BM_TryTakeHit(benchmark::State& state) {
  Started& s = TheCache();
  if (!s.ok) return state.SkipWithError("no precompiled pipelines");
  ComPtr<ID3D12PipelineState> pipeline;
  uint64_t i = 0;
  // The index wraps after the last record: i = 63 asks for key 1063 and i = 64 for key 1000 again.
  for (auto _ : state) benchmark::DoNotOptimize(s.cache->TryTake(1000 + (i++ % kRecords), pipeline));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TryTakeHit);

void BM_TakeHit(benchmark::State& state) {
  Started& s = TheCache();
  if (!s.ok) return state.SkipWithError("no precompiled pipelines");
  ComPtr<ID3D12PipelineState> pipeline;
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.cache->Take(1000 + (i++ % kRecords), pipeline));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TakeHit);

void BM_TakeByDescHit(benchmark::State& state) {
  Started& s = TheCache();
  if (!s.ok) return state.SkipWithError("no precompiled pipelines");
  ComPtr<ID3D12PipelineState> pipeline;
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.cache->TakeByDesc(s.records[i++ % kRecords], pipeline));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TakeByDescHit);

// Baseline: one locked lookup in a hash map of the same pipelines.
void BM_LockedMapLookup(benchmark::State& state) {
  Started& s = TheCache();
  if (!s.ok) return state.SkipWithError("no precompiled pipelines");
  std::mutex mutex;
  std::unordered_map<uint64_t, ComPtr<ID3D12PipelineState>> map;
  // map[1000 + i] inserts an empty pointer for TryTake to fill, so the map holds each key the
  // timed loop asks for.
  for (int i = 0; i < kRecords; ++i) s.cache->TryTake(1000 + i, map[1000 + i]);
  ComPtr<ID3D12PipelineState> pipeline;
  uint64_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    // Needs no check against end(), since the keys are the ones inserted above. The copy adds a
    // reference and releases the one held before, inside the lock.
    pipeline = map.find(1000 + (i++ % kRecords))->second;
    benchmark::DoNotOptimize(pipeline);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LockedMapLookup);

void BM_Save10000(benchmark::State& state) {
  std::vector<PipelineRecord> records;
  // Keys 50000 to 59999 and biases 100 to 10099, so neither overlaps the lookup records.
  for (int i = 0; i < 10000; ++i) records.push_back(Record(50000 + i, 100 + i));
  const fs::path local = Scratch() / "save.bin";
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(Scratch());
    // Each iteration starts without the file the previous one left behind.
    fs::remove(local);
    auto cache = std::make_unique<PipelineCache>();
    cache->SetSources(local, {});
    cache->Start(nullptr, nullptr, {}, &DeclUsageName, 1, false);
    state.ResumeTiming();
    for (const PipelineRecord& r : records) cache->Save(r);
    // Destroying the cache is kept out of the timing, as its setup is.
    state.PauseTiming();
    cache.reset();  // the writer appends what is queued
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * records.size()));
}
BENCHMARK(BM_Save10000)->Unit(benchmark::kMillisecond);

// Baseline: copying the 10,000 records into a list.
void BM_CopyRecords10000(benchmark::State& state) {
  std::vector<PipelineRecord> records;
  for (int i = 0; i < 10000; ++i) records.push_back(Record(50000 + i, 100 + i));
  for (auto _ : state) {
    // Starts empty with nothing reserved, so the vector's regrowth is part of the baseline.
    std::vector<PipelineRecord> copy;
    for (const PipelineRecord& r : records) copy.push_back(r);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * records.size()));
}
BENCHMARK(BM_CopyRecords10000)->Unit(benchmark::kMillisecond);

}  // namespace
