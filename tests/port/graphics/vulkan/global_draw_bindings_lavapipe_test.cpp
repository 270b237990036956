// Draws of the bindless ABI on the software device with descriptor indexing, under the validation layer: the
// blocks and records a draw reference names are read by a pixel shader through the heap, as the game's shaders
// find them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/global_draw_bindings.h"
#include "graphics/vulkan/pipeline_cache_files.h"
#include "render_test_support.h"
#include "spirv_tools.h"
#include "scoped_environment.h"

namespace aerolith::graphics::vulkan {
namespace {

FetchConstant Texture2D(uint32_t address) {
  FetchConstant f{};
  f[0] = 2 | 0xFC;  // gamma
  f[1] = address;
  f[5] = 1u << 9;
  return f;
}

class GlobalDrawTest : public testing::VulkanDeviceTest {
 protected:
  GlobalDrawTest() : VulkanDeviceTest({.globalResources = true}) {}
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store = std::make_unique<ResourceStore>(ctx());
    bindings = std::make_unique<GlobalDrawBindings>(ctx());
    ASSERT_TRUE(bindings->Initialize(error)) << error.message;
    cmd = device->Begin();
    Begin(1);
    ASSERT_TRUE(store->UploadBuffer(500, std::vector<uint8_t>(256, 1), 1, error)) << error.message;
  }
  void TearDown() override {
    if (cmd) SubmitAndRetire();  // a test that ended early: what it recorded completes before anything it uses goes
    cache.reset();
    targets.reset();
    bindings.reset();
    store.reset();
    tracker.reset();
    VulkanDeviceTest::TearDown();
  }
  // Submits the fixture's command buffer, waits, and retires every store up to its serial.
  void SubmitAndRetire() {
    device->SubmitAndWait();
    cmd = VK_NULL_HANDLE;
    store->Retire(serial);
    bindings->Retire(serial);
    if (targets) targets->Retire(serial);
    if (cache) cache->Retire(serial);
  }
  void Begin(uint64_t next) {
    serial = next;
    ASSERT_TRUE(store->BeginSubmission(cmd, serial, error)) << error.message;
    ASSERT_TRUE(store->EnsureDummyResources(error)) << error.message;
    ASSERT_TRUE(bindings->BeginSubmission(*store, serial, error)) << error.message;
  }
  void UploadTexture(const FetchConstant& f, uint64_t version = 1) {
    LinearTexture t;
    t.width = t.height = 1;
    t.format = 3;
    t.subresources = {{1, 1, 4, 1, 0}};
    t.data.assign(4, 9);
    ASSERT_TRUE(store->UploadTexture(HashFetchConstant(f), t, version, error)) << error.message;
  }
  DrawPacket Draw() {
    DrawPacket p;
    p.streams = {{3, 16, 0, 32, 500}};
    p.vertexMetadata[0] = {3, 20, 0, 0x2C23A5};
    return p;
  }
  test_support::ScopedEnvironment cacheSwitch{"KX_VULKAN_TEXTURE_BINDING_CACHE", nullptr};
  std::unique_ptr<ResourceStore> store;
  std::unique_ptr<GlobalDrawBindings> bindings;
  std::unique_ptr<ImageTracker> tracker;  // outlives the stores whose images it tracks
  std::unique_ptr<TargetStore> targets;
  std::unique_ptr<GamePipelineCache> cache;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  uint64_t serial = 0;
  Error error;
};

// Reads, through the heap and the draw reference in the push constants, the words a draw's shaders find, one
// 32-bit word per pixel of an 8x8 RGBA8 target (byte 0 in red): the records header (pixels 0-3), the draw record
// (4-7), vertex constant 0 (8), slot 7's image word and sampler index (9, 10), stream entry 3 (11-14), vertex
// element 0 of the layout table (15-18) and the first word of stream 3's buffer at its offset (19).
constexpr const char* kReadDrawRecords = R"(#version 450
layout(set = 0, binding = 1) readonly buffer Heap { uint words[]; } heap[4096];
layout(push_constant) uniform Reference { uint draw; uint records; } reference;
layout(location = 0) out vec4 color;
uint Word(uint b, uint offset) { return heap[b].words[offset / 4]; }
void main() {
  uint words[20];
  uint records = reference.records;
  uint record = 16 + 16 * reference.draw;
  uint arena = Word(records, 0), layouts = Word(records, 4);
  uint layout_ = Word(records, record), streams = Word(records, record + 4), constants = Word(records, record + 8);
  for (uint i = 0; i < 4; ++i) {
    words[i] = Word(records, 4 * i);
    words[4 + i] = Word(records, record + 4 * i);
    words[11 + i] = Word(arena, streams + 48 + 4 * i);
    words[15 + i] = Word(layouts, layout_ + 4 * i);
  }
  words[8] = Word(arena, constants);
  words[9] = Word(arena, constants + 8192 + 28);
  words[10] = Word(arena, constants + 8320 + 28);
  words[19] = Word(words[11], words[12]);
  uint p = uint(gl_FragCoord.y) * 8 + uint(gl_FragCoord.x);
  uint w = p < 20 ? words[p] : 0;
  color = vec4(w & 255u, (w >> 8) & 255u, (w >> 16) & 255u, w >> 24) / 255.0;
}
)";

constexpr const char* kFullScreen = R"(#version 450
void main() { vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2); gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0); }
)";

// A shader of the global ABI from GLSL (glslang's HLSL front end has no arrays of buffers).
CompiledShader GlobalShader(const char* glsl, uint32_t stage) {
  const auto dir = testing::TestFolder(stage == 0 ? "global_vs" : "global_ps");
  const auto source = dir / (stage == 0 ? "s.vert" : "s.frag");
  std::ofstream(source) << glsl;
  std::string log;
  EXPECT_EQ(testing::RunProgram({"glslangValidator", "-V", "--target-env", "vulkan1.1", source.string(), "-o", (dir / "s.spv").string()},
                                log), 0) << log;
  std::ifstream in(dir / "s.spv", std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto shader = std::make_shared<ShaderResult>();
  shader->stage = stage;
  shader->abi = 2;
  shader->spirv.resize(bytes.size() / 4);
  std::memcpy(shader->spirv.data(), bytes.data(), shader->spirv.size() * 4);
  std::filesystem::remove_all(dir);
  return shader;
}

TEST_F(GlobalDrawTest, DummiesOccupySlotZeroAndTheShadersFindTheDrawThroughItsReference) {
  const FetchConstant f = Texture2D(0x1000);
  UploadTexture(f);
  DrawPacket p = Draw();
  p.fetchConstants[7] = f;
  auto vs = std::make_shared<ShaderConstants>();
  (*vs)[0] = 0x42;
  p.vertexConstantsShared = vs;
  std::vector<uint64_t> references;
  bindings->SetProfiling(true);
  for (int i = 0; i < 129; ++i) {
    uint64_t reference = 0;
    ASSERT_TRUE(bindings->PrepareDraw(p, *store, 1, reference, error)) << error.message;
    references.push_back(reference);
  }
  EXPECT_EQ(references[0] & 0xFFFFFFFF, 0u);
  EXPECT_EQ(references[127] & 0xFFFFFFFF, 127u);
  EXPECT_EQ(references[128] & 0xFFFFFFFF, 0u);  // the 129th opens a second block
  EXPECT_NE(references[128] >> 32, references[0] >> 32);
  EXPECT_EQ(bindings->statistics().blocks, 2u);
  EXPECT_EQ(bindings->statistics().draws, 129u);
  EXPECT_EQ(bindings->statistics().fetchMisses, 1u);
  EXPECT_EQ(bindings->statistics().fetchHits, 128u);
  uint64_t profiled = 0;
  for (uint64_t t : bindings->stageTimers()) profiled += t;
  EXPECT_GT(profiled, 0u);

  // One real draw of the global ABI reading draw 127's record and blocks.
  tracker = std::make_unique<ImageTracker>(ctx().dispatch);
  targets = std::make_unique<TargetStore>(ctx(), *tracker);
  cache = std::make_unique<GamePipelineCache>(ctx());
  const VkDescriptorSetLayout heapLayout = bindings->heap().layout();
  ASSERT_TRUE(cache->Open({&heapLayout, 1}, {}, error, 2)) << error.message;
  auto vertex = GlobalShader(kFullScreen, 0);
  auto pixel = GlobalShader(kReadDrawRecords, 1);
  DrawPacket target;
  target.colorTargets[0] = {1, 0, 8, 8, 0, 0, 0, 4, 0};
  target.rbColorMask = 0xF;
  target.colorWriteMask = 0xF;
  target.rbBlendControl0 = 0x00010001;  // one, zero: the shader's value as it is
  ASSERT_TRUE(targets->BeginSubmission(cmd, 1, error));
  auto pass = targets->BeginRenderPass(PlanAttachments(target, error, 0), error, nullptr);
  ASSERT_TRUE(pass) << error.message;
  auto pipeline = cache->GetDrawPipeline(target, *pass, vertex, pixel, 1, error);
  ASSERT_TRUE(pipeline) << error.message;
  testing::RecordFullScreenDraw(ctx(), cmd, *pass, pipeline->pipeline, [&] {
    const VkDescriptorSet heapSet = bindings->heap().set();
    ctx().dispatch.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, cache->layout(), 0, 1, &heapSet, 0, nullptr);
    ctx().dispatch.vkCmdPushConstants(cmd, cache->layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8,
                                      &references[127]);
  });
  targets->MarkPassUse(*pass);
  SubmitAndRetire();
  const auto pixels = testing::ReadImage(*device, *store, *tracker, targets->FindSurfaceTarget(target.colorTargets[0])->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  uint32_t w[20];
  std::memcpy(w, pixels.data(), sizeof(w));
  EXPECT_EQ(w[0], w[2]);  // the block's arena chunk, twice
  EXPECT_EQ(w[3], 0u);
  EXPECT_EQ(w[7], 0u);
  // Draw 127's stream and constant blocks, in one allocation whose 128 constant blocks come first.
  EXPECT_EQ((uint64_t(w[5]) - 528 * 127) - (uint64_t(w[6]) - 8704 * 127), 128u * 8704);
  EXPECT_EQ(w[8], 0x42u);                                // vertex constant 0 of the draw
  EXPECT_EQ(w[9] >> 31, 1u);                             // gamma
  EXPECT_NE(w[9] & 0x7FFFFFFF, 0u);                      // the texture, not the dummy at 0
  EXPECT_EQ(w[10], 0u);                                  // repeat and point filtering: the dummy sampler's
  EXPECT_EQ(w[12], 16u);                                 // stream 3: base offset 16, stride 32
  EXPECT_EQ(w[13], 32u);
  EXPECT_EQ(w[14], 0u);
  EXPECT_EQ(w[15], 3u);  // element 0: stream 3, offset 20 - 16, format
  EXPECT_EQ(w[16], 4u);
  EXPECT_EQ(w[18], 0x2C23A5u);
  EXPECT_EQ(w[19], 0x01010101u);  // the stream's own bytes
}

constexpr const char* kGreen = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(0.0, 1.0, 0.0, 1.0); }
)";

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The cache of the global ABI with its files: a built-in pipeline prewarmed for a colour format is the one a pass of
// that format gets and draws with; a draw's pipeline enters the ABI 2 description seed, which the next run's cache
// prewarms, again for the passes of the target store, and which the ABI 1 cache refuses to read.
TEST_F(GlobalDrawTest, TheGlobalCacheKeepsItsFilesAndItsFixedPipelinesDraw) {
  const auto dir = testing::TestFolder("global_cache");
  const auto path = dir / "game.cache.global";
  auto vertex = GlobalShader(kFullScreen, 0);
  auto green = GlobalShader(kGreen, 1);
  const VkDescriptorSetLayout heapLayout = bindings->heap().layout();
  tracker = std::make_unique<ImageTracker>(ctx().dispatch);
  targets = std::make_unique<TargetStore>(ctx(), *tracker);
  cache = std::make_unique<GamePipelineCache>(ctx());
  ASSERT_TRUE(cache->Open({&heapLayout, 1}, path, error, 2)) << error.message;
  DrawPacket state;
  state.colorTargets[0] = {1, 0, 8, 8, 0, 0, 0, 4, 0};
  state.rbColorMask = 0xF;
  state.colorWriteMask = 0xF;
  state.rbBlendControl0 = 0x00010001;
  PrewarmResult warm = cache->PrewarmFixedPipeline(state, VK_FORMAT_R8G8B8A8_UNORM, *vertex, green.get(), error);
  EXPECT_TRUE(warm.ready && warm.attempted) << error.message;
  EXPECT_EQ(cache->counters().prewarmed, 1u);
  warm = cache->PrewarmFixedPipeline(state, VK_FORMAT_R8G8B8A8_UNORM, *vertex, green.get(), error);
  EXPECT_TRUE(warm.ready && warm.attempted);
  EXPECT_EQ(cache->counters().created, 1u);  // already there

  ASSERT_TRUE(targets->BeginSubmission(cmd, 1, error));
  auto pass = targets->BeginRenderPass(PlanAttachments(state, error, 0), error, nullptr);
  ASSERT_TRUE(pass) << error.message;
  EXPECT_FALSE(cache->GetFixedPipeline(state, *pass, *vertex, green.get(), 0, error));
  EXPECT_EQ(error.message, "Pipeline layout/serial/shaders invalid");
  auto fixed = cache->GetFixedPipeline(state, *pass, *vertex, green.get(), 1, error);
  ASSERT_TRUE(fixed) << error.message;
  EXPECT_EQ(cache->counters().created, 1u);  // the prewarmed pipeline, compatible with the store's pass
  EXPECT_EQ(cache->counters().mapHits, 1u);
  testing::RecordFullScreenDraw(ctx(), cmd, *pass, fixed->pipeline, [] {});
  targets->MarkPassUse(*pass);
  DrawPacket adding = state;
  adding.rbBlendControl0 = 0x00010101;  // one + one
  ASSERT_TRUE(cache->GetDrawPipeline(adding, *pass, vertex, green, 1, error)) << error.message;
  SubmitAndRetire();
  const auto pixels = testing::ReadImage(*device, *store, *tracker, targets->FindSurfaceTarget(state.colorTargets[0])->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));

  ASSERT_TRUE(cache->WriteCheckpoint(error)) << error.message;
  std::vector<std::vector<uint64_t>> seed;
  std::string reason;
  ASSERT_TRUE(ParseDescriptionSeed(FileBytes(path.string() + ".descriptions"), 2, seed, reason)) << reason;
  ASSERT_EQ(seed.size(), 1u);  // the draw's pipeline; built-in ones are made at every start and not seeded
  EXPECT_EQ(seed[0][3], 0x00010101u);  // its blend control
  EXPECT_FALSE(ReadDriverCacheFile(path, ctx().properties).empty());
  cache.reset();

  testing::LibraryShaders library;
  library.Add(vertex);
  library.Add(green);
  GamePipelineCache next(ctx());
  ASSERT_TRUE(next.Open({&heapLayout, 1}, path, error, 2)) << error.message;
  ASSERT_TRUE(next.Prewarm(library, error)) << error.message;
  EXPECT_EQ(next.counters().prewarmed, 1u);
  device->Run([&](VkCommandBuffer frame) {
    ASSERT_TRUE(targets->BeginSubmission(frame, 3, error));
    pass = targets->BeginRenderPass(PlanAttachments(adding, error, 0), error, nullptr);
    ASSERT_TRUE(pass) << error.message;
    auto prewarmed = next.GetDrawPipeline(adding, *pass, vertex, green, 3, error);
    ASSERT_TRUE(prewarmed) << error.message;
    EXPECT_EQ(next.counters().created, 1u);
    testing::RecordFullScreenDraw(ctx(), frame, *pass, prewarmed->pipeline, [] {});
  });
  targets->Retire(3);
  next.Retire(3);

  DescriptorStore descriptors(ctx());
  ASSERT_TRUE(descriptors.Initialize(error)) << error.message;
  std::vector<std::string> log;
  auto deviceSink = ctx().logSink;
  ctx().logSink = [&](const std::string& line) { log.push_back(line); };
  {
    GamePipelineCache abi1(ctx());
    ASSERT_TRUE(abi1.Open(descriptors.layouts(), path, error, 1)) << error.message;
  }
  ctx().logSink = deviceSink;
  EXPECT_EQ(log, std::vector<std::string>{"Vulkan description seed rejected; preserving original: Vulkan seed version/ABI mismatch"});
  std::filesystem::remove_all(dir);
}

TEST_F(GlobalDrawTest, StreamAndLayoutRefusals) {
  uint64_t reference = 0;
  DrawPacket duplicate = Draw();
  duplicate.streams.push_back({3, 0, 0, 16, 500});
  EXPECT_FALSE(bindings->PrepareDraw(duplicate, *store, 1, reference, error));
  EXPECT_EQ(error.message, "Invalid or duplicate global vertex stream");
  DrawPacket inlineDraw = Draw();
  inlineDraw.inlineVertices = 1;
  inlineDraw.inlineVertexBufferId = 600;
  inlineDraw.vertexElements = std::vector<VertexElement>{{1, 0, 0x2C23A5, 5, 0}};
  ASSERT_NE(store->UploadTransient(600 | (1ull << 63), std::vector<uint8_t>(64, 0), 0, error), nullptr);
  EXPECT_TRUE(bindings->PrepareDraw(inlineDraw, *store, 1, reference, error)) << error.message;  // inline: stream 0
  DrawPacket missing = Draw();
  missing.vertexElements = std::vector<VertexElement>{{1, 0, 0x2C23A5, 5, 0}};
  EXPECT_FALSE(bindings->PrepareDraw(missing, *store, 1, reference, error));
  EXPECT_EQ(error.message, "Global vertex layout references a missing stream");
  DrawPacket below = Draw();
  below.vertexMetadata[0].offset = 8;
  EXPECT_FALSE(bindings->PrepareDraw(below, *store, 1, reference, error));
  EXPECT_EQ(error.message, "Vertex metadata references an invalid stream offset");
  DrawPacket far = Draw();
  far.streams[0].baseOffset = 300;
  far.vertexMetadata[0].offset = 320;
  EXPECT_FALSE(bindings->PrepareDraw(far, *store, 1, reference, error));
  EXPECT_EQ(error.message, "Global vertex stream offset exceeds buffer");
  DrawPacket untextured = Draw();
  untextured.fetchConstants[0] = Texture2D(0x9999);
  EXPECT_FALSE(bindings->PrepareDraw(untextured, *store, 1, reference, error));
  EXPECT_EQ(error.message, "Texture has no upload or resolve");
  EXPECT_FALSE(bindings->PrepareDraw(Draw(), *store, 2, reference, error));
  EXPECT_EQ(error.message, "Draw differs from global recording submission");
}

TEST_F(GlobalDrawTest, FetchCacheKeepsTwoTexturesPerSlotAndMissesOnANewObject) {
  const FetchConstant a = Texture2D(0x1000), b = Texture2D(0x2000), c = Texture2D(0x3000);
  for (const auto& f : {a, b, c}) UploadTexture(f);
  uint64_t reference = 0;
  auto drawWith = [&](const FetchConstant& f) {
    DrawPacket p = Draw();
    p.fetchConstants[0] = f;
    EXPECT_TRUE(bindings->PrepareDraw(p, *store, 1, reference, error)) << error.message;
  };
  drawWith(a);
  drawWith(b);
  drawWith(a);
  drawWith(b);
  EXPECT_EQ(bindings->statistics().fetchMisses, 2u);
  EXPECT_EQ(bindings->statistics().fetchHits, 2u);
  drawWith(c);  // evicts a
  drawWith(a);
  EXPECT_EQ(bindings->statistics().fetchMisses, 4u);
  UploadTexture(b, 2);  // same bytes, another texture object under the key
  drawWith(b);
  EXPECT_EQ(bindings->statistics().fetchMisses, 5u);
}

TEST_F(GlobalDrawTest, AZeroFirstCharacterTurnsTheFetchCacheOff) {
  EXPECT_TRUE(bindings->fetchCacheEnabled());
  test_support::ScopedEnvironment off("KX_VULKAN_TEXTURE_BINDING_CACHE", "0ff");
  GlobalDrawBindings other(ctx());
  ASSERT_TRUE(other.Initialize(error)) << error.message;
  EXPECT_FALSE(other.fetchCacheEnabled());
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
