// Draws per second through the per-draw binding plan, the descriptor store and the pipeline memo on lavapipe,
// heap allocations per draw in steady state, and prewarm time per seed entry. Baselines: the 12 KiB constant
// block copy every draw makes anyway, and decoding a description without creating its pipeline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_files.h"
#include "render_test_support.h"

#include "allocation_counter.h"

namespace aerolith::graphics::vulkan {
namespace {

// Members are built in declaration order, so the device comes first: the stores and the pipeline
// cache take its context in their initializers, and targets also takes the tracker declared above
// it. One draw packet is prepared in the constructor and replayed by Draw, while NextSubmission
// moves the serial that Draw hands to the descriptor store and the pipeline cache.
struct Scene {
  testing::TestDevice device{{.validation = false}};  // no validation layer: the driver's own cost only
  ImageTracker tracker{device.context().dispatch};
  ResourceStore resources{device.context()};
  TargetStore targets{device.context(), tracker};
  DescriptorStore descriptors{device.context()};
  GamePipelineCache cache{device.context()};
  std::shared_ptr<TargetPass> pass;
  CompiledShader vs, ps;
  DrawPacket draw;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  uint64_t serial = 0;

  Scene() {
    Error error;
    descriptors.Initialize(error);
    // Opening the cache needs the descriptor layouts, so the descriptor store is initialized
    // first.
    cache.Open(descriptors.layouts(), {}, error, 1);
    vs = testing::FullScreenVertexShader();
    ps = testing::ConstantPixelShader(1, 0, 0, 1);
    draw.colorTargets[0] = {1, 0, 64, 64, 0, 0, 0, 16, 0};
    draw.rbColorMask = 0xF;
    FetchConstant fetch{};
    fetch[0] = 2;
    fetch[5] = 1u << 9;
    draw.fetchConstants[0] = fetch;
    // The 77 is the key the vertex buffer is uploaded under below, and the texture goes in under
    // the hash of the same fetch constant, so the draw refers to resources that were uploaded
    // once, before any timing.
    draw.streams = {{0, 0, 0, 16, 77}};
    draw.vertexConstantsShared = std::make_shared<ShaderConstants>();
    draw.pixelConstantsShared = std::make_shared<ShaderConstants>();
    cmd = device.Begin();  // never submitted: the measured path records no commands
    NextSubmission();
    LinearTexture texture;
    texture.width = texture.height = 4;
    texture.format = 3;
    texture.subresources = {{4, 4, 16, 4, 0}};
    // 4 x 4 texels at 4 bytes each: four rows of 16 bytes make the 64 bytes filled here.
    texture.data.assign(64, 1);
    resources.EnsureDummyResources(error);
    resources.UploadTexture(HashFetchConstant(fetch), texture, 1, error);
    resources.UploadBuffer(77, std::vector<uint8_t>(256, 0), 1, error);
    // Made after NextSubmission has opened the first submission on cmd, and kept for the whole
    // run, because Draw and SeedEntries dereference it on each call.
    pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
  }
  // Retires the current serial and opens the next one: the first call retires 0 and begins 1.
  // Nothing is waited for, because cmd is never submitted and so no GPU work can still be using
  // what is retired.
  void NextSubmission() {
    Error error;
    const uint64_t previous = serial++;
    resources.Retire(previous);
    targets.Retire(previous);
    descriptors.Retire(previous);
    cache.Retire(previous);
    resources.BeginSubmission(cmd, serial, error);
    targets.BeginSubmission(cmd, serial, error);
  }
  // Takes one draw through the stages in the order they depend on each other: the binding plan
  // fills block and remap, the block is copied to transient memory, and the descriptor sets refer
  // to that copy. The first stage that fails ends the draw with false, and a null pipeline counts
  // as failure too. The caller owns block and remap so that their storage is reused from draw to
  // draw.
  bool Draw(DrawConstantBlock& block, DescriptorRemap& remap) {
    Error error;
    if (!PlanDrawBindings(draw, block, remap, error, 3)) return false;
    BufferSlice constants;
    if (!resources.MapTransient(kDrawConstantBlockSize, constants, error)) return false;
    // The mapped slice is kDrawConstantBlockSize bytes long, so block.bytes must never grow beyond
    // that constant.
    std::memcpy(constants.pointer, block.bytes.data(), block.bytes.size());
    DrawDescriptorSets sets;
    if (!descriptors.BindDrawDescriptors(remap, draw.fetchConstants, resources, serial, constants, sets, error)) return false;
    return bool(cache.GetDrawPipeline(draw, *pass, vs, ps, serial, error));
  }
};

// Built on the first call and shared by the benchmarks that ask for it, so the caches and the
// serial carry over from one benchmark to the next.
Scene& TheScene() {
  static Scene* scene = new Scene();  // outlives the benchmarks; the process ends with it
  return *scene;
}

void BM_DrawThroughBindingsDescriptorsAndMemo(benchmark::State& state) {
  Scene& scene = TheScene();
  DrawConstantBlock block;
  DescriptorRemap remap;
  for (int i = 0; i < 512; ++i) scene.Draw(block, remap);  // warm: caches, chunks and spare vectors exist
  scene.NextSubmission();
  uint64_t draws = 0, allocations = 0;
  for (auto _ : state) {
    // The counter is read right around Draw, which keeps what NextSubmission allocates out of the
    // per-draw figure.
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    if (!scene.Draw(block, remap)) state.SkipWithError("draw failed");
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    // Transient memory and descriptor sets pile up within a submission, so a new one starts after
    // draws 256, 512 and so on, with the clock stopped.
    if (++draws % 256 == 0) {
      state.PauseTiming();
      scene.NextSubmission();
      state.ResumeTiming();
    }
  }
  state.counters["draws/s"] = benchmark::Counter(double(draws), benchmark::Counter::kIsRate);
  state.counters["allocs/draw"] = double(allocations) / double(std::max<uint64_t>(draws, 1));
}
BENCHMARK(BM_DrawThroughBindingsDescriptorsAndMemo);

void BM_BaselineConstantBlockCopy(benchmark::State& state) {
  // Static, so the two large blocks stay off the stack and are zeroed before the loop.
  static DrawConstantBlock from, to;
  for (auto _ : state) {
    uint8_t* source = from.bytes.data();
    uint8_t* target = to.bytes.data();
    // Hiding both pointers from the optimizer, and clobbering memory after the copy, keeps the
    // memcpy from being dropped as a store nobody reads.
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(target);
    std::memcpy(target, source, from.bytes.size());
    benchmark::ClobberMemory();
  }
  state.counters["draws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineConstantBlockCopy);

std::vector<std::vector<uint64_t>> SeedEntries(Scene& scene, int count) {
  std::vector<std::vector<uint64_t>> entries;
  for (int i = 0; i < count; ++i) {
    DrawPacket d = scene.draw;
    // Entry 0 gets 0x00010001 and entry 15 gets 0x00010F01, so no two of the 16 descriptions are
    // equal and each one stands for a pipeline of its own.
    d.rbBlendControl0 = 0x00010001u + uint32_t(i) * 0x100;  // distinct, valid factor combinations
    GamePipelineDescription description;
    Error error;
    NormalizeDrawState(d, *scene.pass, *scene.vs, description, error);
    // The two shader hashes follow the state words, vertex before pixel, so that an entry names
    // its shaders as well as its state.
    description.words.push_back(HashSpirv(scene.vs->spirv));
    description.words.push_back(HashSpirv(scene.ps->spirv));
    entries.push_back(description.words);
  }
  return entries;
}

void BM_PrewarmPerSeedEntry(benchmark::State& state) {
  Scene& scene = TheScene();
  const auto entries = SeedEntries(scene, 16);
  const auto seed = SerializeDescriptionSeed(1, entries);
  const auto dir = testing::TestFolder("prewarm_bench");
  testing::LibraryShaders library;
  library.Add(scene.vs);
  library.Add(scene.ps);
  for (auto _ : state) {
    state.PauseTiming();
    // An empty folder and a new cache object for each iteration: pipelines kept from the one
    // before would turn the prewarm into a lookup.
    std::filesystem::remove_all(dir);
    auto cache = std::make_unique<GamePipelineCache>(scene.device.context());
    Error error;
    cache->Open(scene.descriptors.layouts(), dir / "c", error, 1);
    cache->MergeEmbeddedSeed(seed, error);
    state.ResumeTiming();
    if (!cache->Prewarm(library, error)) state.SkipWithError(error.message.c_str());
    state.PauseTiming();
    // Destroyed while the clock is stopped, and before the next iteration deletes the folder it
    // was opened on.
    cache.reset();
    state.ResumeTiming();
  }
  // Ten iterations over 16 entries count as 160, which the rate divides by the measured time.
  state.counters["entries/s"] = benchmark::Counter(double(state.iterations() * entries.size()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrewarmPerSeedEntry)->Unit(benchmark::kMillisecond);

// Decodes the same 16 entries as the prewarm benchmark, so the two entries/s figures can be
// compared directly.
void BM_BaselineDecodePerSeedEntry(benchmark::State& state) {
  Scene& scene = TheScene();
  const auto entries = SeedEntries(scene, 16);
  for (auto _ : state) {
    for (const auto& words : entries) {
      GamePipelineDescription d;
      TargetPass pass;
      Error error;
      benchmark::DoNotOptimize(DecodeDescription(words, d, pass, error));
    }
  }
  state.counters["entries/s"] = benchmark::Counter(double(state.iterations() * entries.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineDecodePerSeedEntry);

}  // namespace
}  // namespace aerolith::graphics::vulkan
