// A settings read on a per-draw path is a plain load of the storage: it should cost what reading a plain global
// costs. The by-name query is the slow path that such code must not take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "native_renderer/native_renderer_settings.h"

ZIV_DEFINE_FLAG_INT32(bench_read_int, 4096, "Benchmark", "int32 read by the benchmark");
ZIV_DEFINE_FLAG_STRING(bench_read_string, "640,50", "Benchmark", "string read by the benchmark");

int32_t plain_global_int = 4096;

namespace {

// ClobberMemory makes every iteration load the variable again instead of keeping it in a register.
void PlainGlobal(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    sum += plain_global_int;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(PlainGlobal);

void SettingStorage(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    sum += FLAGS_bench_read_int;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(SettingStorage);

// A renderer setting defined in another unit, loaded straight from its storage as the draw paths do.
void RendererSettingStorage(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    sum += FLAGS_kx_native_buffer_srv_cache;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(RendererSettingStorage);

void SettingAccessor(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    sum += FLAGS_bench_read_int_storage_();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(SettingAccessor);

void StringSettingAccessor(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    sum += static_cast<int64_t>(FLAGS_bench_read_string_storage_().size());
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(StringSettingAccessor);

void QueryByName(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) sum += ziv::cvar::Query<int>("bench_read_int");
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(QueryByName);

}  // namespace
