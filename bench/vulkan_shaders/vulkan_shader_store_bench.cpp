// The runtime shader store.
//   Hit path: RequestShader + GetResult of a library shader, per container size, against hashing the container
//   alone (the one linear step a hit must take).
//   First compile: one shader through the store and the runtime shader script (fresh disk cache each time), against
//   shadesmith and glslang run by hand on the same container.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/child_process.h"
#include "fixture_corpus.h"
#include "graphics/vulkan/pipeline_cache_files.h"
#include "graphics/vulkan/shader_store.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::graphics::vulkan;

// The process id keeps two runs at the same time apart, and the folder is emptied first in case an
// earlier process left one of the same name. Within one process the same name gives the same
// folder, so a second call wipes what the first one's user wrote. The caller removes it at the
// end.
fs::path BenchFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("vulkan_shader_store_bench_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a child
// process started next can read all of it.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A ready pixel result: the SPIR-V the script makes of the corpus's smallest pixel shader.
std::vector<uint8_t> ReadyPixelResult(const fs::path& dir) {
  // Kept for the whole process, since the script is slow and the benchmarks build a HitStore again
  // for each size and run. Once it is filled, dir is ignored; an empty result is not kept, so the
  // next call tries again.
  static std::vector<uint8_t> result;
  if (!result.empty()) return result;
  WriteFile(dir / "ps.bin", shadesmith::test::fixture("ps_minimal").bytes);
  ziv::process::ProcessRequest request;
  request.argv = {AEROLITH_PYTHON3, "-B", AEROLITH_SHADER_SCRIPT, "--container", (dir / "ps.bin").string(), "--stage", "ps",
                  "--cache", (dir / "cache").string(), "--emitter", AEROLITH_SHADESMITH, "--common", AEROLITH_SHADER_COMMON,
                  "--dxc", AEROLITH_GLSLANG, "--result", (dir / "result.bin").string()};
  request.timeout = std::chrono::seconds(60);
  ziv::process::RunProcess(request);
  result = ReadShaderFile(dir / "result.bin", kShaderResultFileLimit);
  return result;
}

// A store whose library file holds exactly one entry: the generated container paired with a ready
// result. The container need not be a real shader, as the result is already attached to it.
struct HitStore {
  fs::path dir;
  std::vector<uint8_t> container;
  std::unique_ptr<RuntimeShaderStore> store;
  explicit HitStore(size_t size) : dir(BenchFolder("hit")) {
    container.resize(size);
    // The shift keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is
    // 256 * 131 + 1, which truncates to 1.
    for (size_t i = 0; i < size; ++i) container[i] = uint8_t(i * 131 + (i >> 8));
    WriteFile(dir / "lib.kxvk", WriteShaderLibrary(1, {{1, container, ReadyPixelResult(dir)}}));
    ShaderStoreConfig config;
    config.library = dir / "lib.kxvk";
    config.cacheFolder = dir;
    // No process runner is passed, unlike in the compile benchmark, because the library entry is
    // meant to answer the request.
    store = std::make_unique<RuntimeShaderStore>(std::move(config), nullptr);
  }
  ~HitStore() {
    // Members are destroyed only after this body has run, so the store is reset by hand to be gone
    // before its folder is deleted.
    store.reset();
    fs::remove_all(dir);
  }
};

void BM_StoreLibraryHit(benchmark::State& state) {
  HitStore hit(size_t(state.range(0)));
  // Without this check a library that did not load would have the loop time misses under the name
  // of hits.
  if (hit.store->LibraryEntryCount() != 1) state.SkipWithError(hit.store->LibraryError().c_str());
  for (auto _ : state) {
    const uint64_t id = hit.store->RequestShader(hit.container, 1);
    ShaderStoreResult r = hit.store->GetResult(id);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StoreLibraryHit)->Arg(256)->Arg(4 << 10)->Arg(1 << 20);

// Uses the same byte pattern, sizes and second argument as the hit benchmark, so the difference
// between the two is what the store adds to the hash.
void BM_HashContainerOnly(benchmark::State& state) {
  std::vector<uint8_t> container(size_t(state.range(0)));
  for (size_t i = 0; i < container.size(); ++i) container[i] = uint8_t(i * 131 + (i >> 8));
  for (auto _ : state) benchmark::DoNotOptimize(ShaderRequestStartId(container, 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashContainerOnly)->Arg(256)->Arg(4 << 10)->Arg(1 << 20);

const char* const kShaders[] = {"vs_basic", "ps_texture", "ps_cf_loops"};

// The store is created and destroyed inside the timed loop, so its setup and shutdown are part of
// the result.
void BM_FirstCompileThroughTheStore(benchmark::State& state) {
  const auto& f = shadesmith::test::fixture(kShaders[state.range(0)]);
  const fs::path dir = BenchFolder("store");
  int run = 0;
  for (auto _ : state) {
    ShaderStoreConfig config;
    config.python = AEROLITH_PYTHON3;
    config.script = AEROLITH_SHADER_SCRIPT;
    config.cacheFolder = dir / std::to_string(run++);  // a fresh disk cache: the script compiles
    config.emitter = AEROLITH_SHADESMITH;
    config.common = AEROLITH_SHADER_COMMON;
    config.dxc = AEROLITH_GLSLANG;
    RuntimeShaderStore store(std::move(config), PosixShaderProcess());
    const uint64_t id = store.RequestShader(f.bytes, f.vertex ? 0 : 1);
    // Status 0 means the result is still pending and 1 that it is ready. The loop polls every 200
    // microseconds, so a time can come out too long by about one sleep.
    ShaderStoreResult r;
    while ((r = store.GetResult(id)).status == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (r.status != 1) state.SkipWithError(r.message.c_str());
  }
  state.SetLabel(f.name);
  fs::remove_all(dir);
}
// The compile happens in child processes, which this thread's CPU time would miss, so wall time is
// used. The argument 0 to 2 indexes kShaders and must follow its length.
BENCHMARK(BM_FirstCompileThroughTheStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShadesmithAndGlslangByHand(benchmark::State& state) {
  const auto& f = shadesmith::test::fixture(kShaders[state.range(0)]);
  const fs::path dir = BenchFolder("hand");
  WriteFile(dir / "shader.bin", f.bytes);
  // Waits for the process to end, which the two steps below rely on: the second reads the
  // shader.hlsl the first one writes.
  auto run = [&](std::vector<std::string> argv) {
    ziv::process::ProcessRequest request;
    request.argv = std::move(argv);
    request.timeout = std::chrono::seconds(60);
    if (!ziv::process::RunProcess(request).Succeeded()) state.SkipWithError("tool failed");
  };
  for (auto _ : state) {
    // Both tools overwrite their outputs on each iteration, so nothing is reused and no folder has
    // to be cleared inside the timing.
    run({AEROLITH_SHADESMITH, AEROLITH_SHADER_COMMON, (dir / "out").string(), (dir / "shader.bin").string()});
    run({AEROLITH_GLSLANG, "-V", "-D", "-S", f.vertex ? "vert" : "frag", "-e", "main", "--target-env", "vulkan1.1",
         "-D__spirv__", "-DKX_VULKAN_BUFFERS", "-DKX_VULKAN_DRAW_BLOCK", "-o", (dir / "shader.spv").string(),
         (dir / "out" / "shader.hlsl").string()});
  }
  state.SetLabel(f.name);
  fs::remove_all(dir);
}
BENCHMARK(BM_ShadesmithAndGlslangByHand)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
