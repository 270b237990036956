// Descriptor sets, pipelines and the pipeline cache files on the software device: a real draw through the
// per-draw ABI at the game's own 32 vertex streams, the limit refusals of a device reporting fewer descriptors,
// and a cache written by one run and used by the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "fifo_watchdog.h"
#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_files.h"
#include "render_test_support.h"
#include "spirv_tools.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// The three arguments are what tells one test surface from another. The 8 x 8 size is fixed and
// matches the 8, 8 given to ReadImage, and the same arguments passed again to FindSurfaceTarget
// find the target that a draw made.
SurfaceDesc Color(uint64_t identity, uint32_t format, uint32_t base = 0) { return {identity, 0, 8, 8, base, format, 0, 4, 0}; }

// A file that cannot be opened gives an empty vector, not an error, since the stream iterator is
// then already at its end. A caller that indexes the result needs a size check first.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The same software device reporting 32 storage buffers and 128 resources per stage, fewer than the game's layout
// needs in the vertex stage (34 and 130).
class LowLimitDeviceTest : public VulkanDeviceTest {
 protected:
  LowLimitDeviceTest() : VulkanDeviceTest({.lowLimits = true}) {}
};

// The limit table is enforced in two places, and both are driven here: when DescriptorStore makes
// the layouts, and when GamePipelineCache is asked for a pipeline. Both have to report the same
// code and the same message.
TEST_F(LowLimitDeviceTest, TheGameLayoutFailsTheLimitChecks) {
  // Shows that the lowered limit has reached the context; without it the refusals below could have
  // another cause.
  EXPECT_EQ(ctx().properties.limits.maxPerStageDescriptorStorageBuffers, testing::kLowStorageBuffers);
  DescriptorStore store(ctx());
  Error error;
  EXPECT_FALSE(store.Initialize(error));
  EXPECT_EQ(error.operation, "Descriptor layout limits");
  EXPECT_EQ(error.code, -8);
  EXPECT_EQ(error.message, "VS layout storage_buffers requires 34, available 32");
  // A refused Initialize leaves the first layout handle null, so a caller can't go on with a
  // half-made set.
  EXPECT_EQ(store.layouts()[0], VK_NULL_HANDLE);

  // The pipeline cache checks each shader pair against the same table: the four layouts made directly (the
  // driver itself takes them) still give no pipeline.
  const auto& d = ctx().dispatch;
  // The handles start as null, and Vulkan ignores the destruction of a null handle, so the
  // destructor can run over the four even if creation stopped at set 2. The cache lives in the
  // inner block below and is gone before its layouts are.
  struct Layouts {  // destroyed also when an assertion ends the test early
    Context& context;
    std::array<VkDescriptorSetLayout, 4> handles{};
    ~Layouts() {
      for (VkDescriptorSetLayout l : handles) context.dispatch.vkDestroyDescriptorSetLayout(context.device, l, nullptr);
    }
  } made{ctx()};
  auto& layouts = made.handles;
  // Sorts the flat ABI table into one layout per set number. The bindings vector has to stay alive
  // until the create call returns, because info only points into it.
  for (uint32_t set = 0; set < 4; ++set) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& b : GameAbiBindings()) {
      if (b.set == set) bindings.push_back({b.binding, VkDescriptorType(b.type), b.count, b.stages, nullptr});
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = uint32_t(bindings.size());
    info.pBindings = bindings.data();
    ASSERT_EQ(d.vkCreateDescriptorSetLayout(ctx().device, &info, nullptr, &layouts[set]), VK_SUCCESS);
  }
  {
    GamePipelineCache cache(ctx());
    // Open takes the layouts even on this device: the refusal comes later, when a shader pair is
    // presented to GetDrawPipeline.
    ASSERT_TRUE(cache.Open(layouts, {}, error, 1)) << error.message;
    ImageTracker tracker(ctx().dispatch);
    TargetStore targets(ctx(), tracker);
    auto vs = testing::FullScreenVertexShader();
    auto ps = testing::ConstantPixelShader(1, 0, 0, 1);
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
      DrawPacket draw;
      draw.colorTargets[0] = Color(1, 0);
      auto pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
      ASSERT_TRUE(pass);
      EXPECT_FALSE(cache.GetDrawPipeline(draw, *pass, vs, ps, 1, error));
      EXPECT_EQ(error.operation, "Game pipeline requirements");
      EXPECT_EQ(error.code, -8);
      EXPECT_EQ(error.message, "VS layout storage_buffers requires 34, available 32");
    });
    targets.Retire(1);
    // The refused request must not leave an entry behind in the cache.
    EXPECT_EQ(cache.pipelineCount(), 0u);
  }
}

// Uses the spirv-dis program as an independent second opinion on the entry point's name and stage,
// so the test needs that program to be runnable. After that it edits the words of a good module to
// reach the two error paths.
TEST(ReflectEntryPoint, AgreesWithSpirvDis) {
  auto vs = testing::FullScreenVertexShader();
  auto ps = testing::ConstantPixelShader(0, 0, 0, 0);
  const auto dir = testing::TestFolder("dis");
  for (const auto& shader : {vs, ps}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // spirv-dis opens the file. The size is counted in 32-bit words, hence the factor 4.
    std::ofstream(dir / "m.spv", std::ios::binary)
        .write(reinterpret_cast<const char*>(shader->spirv.data()), std::streamsize(shader->spirv.size() * 4));
    std::string text;
    ASSERT_EQ(testing::RunProgram({"spirv-dis", (dir / "m.spv").string()}, text), 0) << text;
    const auto at = text.find("OpEntryPoint ");
    ASSERT_NE(at, std::string::npos);
    // The name is the text between the first two quotes after OpEntryPoint. With quotes at 25 and
    // 30, substr takes 30 - 25 - 1 = 4 characters from 26, as for "main".
    const auto open = text.find('"', at), close = text.find('"', open + 1);
    std::string name;
    Error error;
    ASSERT_TRUE(ReflectEntryPoint(shader->spirv, shader->stage, name, error)) << error.message;
    EXPECT_EQ(name, text.substr(open + 1, close - open - 1));
    EXPECT_NE(text.find(shader->stage == 0 ? "OpEntryPoint Vertex" : "OpEntryPoint Fragment"), std::string::npos);
    // Stages are 0 for vertex and 1 for pixel, so 1 - stage asks for the one that the module does
    // not have.
    EXPECT_FALSE(ReflectEntryPoint(shader->spirv, 1 - shader->stage, name, error));
    EXPECT_EQ(error.message, "SPIR-V entry point stage/count mismatch");
  }
  // A second entry point of the same stage, and a cut instruction.
  std::vector<uint32_t> twice = vs->spirv;
  // A SPIR-V module starts with a five-word header. After it, the first word of an instruction
  // holds its length in words in the upper 16 bits and its opcode in the lower 16. 0x0005000F is
  // thus a five-word instruction with opcode 15, OpEntryPoint, and the next one starts five words
  // on.
  for (size_t at = 5; at < twice.size(); at += twice[at] >> 16) {
    if ((twice[at] & 0xFFFF) == 15) {
      // The copy is needed because a vector can't insert a range of its own elements into itself.
      // The break after the insertion matters too: the loop would otherwise meet the same opcode
      // again and keep on inserting.
      std::vector<uint32_t> copy(twice.begin() + ptrdiff_t(at), twice.begin() + ptrdiff_t(at + (twice[at] >> 16)));
      twice.insert(twice.begin() + ptrdiff_t(at), copy.begin(), copy.end());
      break;
    }
  }
  std::string name;
  Error error;
  EXPECT_FALSE(ReflectEntryPoint(twice, 0, name, error));
  EXPECT_EQ(error.message, "SPIR-V entry point stage/count mismatch");
  std::vector<uint32_t> cut = vs->spirv;
  for (size_t at = 5; at < cut.size(); at += cut[at] >> 16) {
    if ((cut[at] & 0xFFFF) == 15) {
      // Only the upper half changes: the count becomes 65535 while the opcode stays 15, so the
      // reader still sees an entry point but one that claims more words than are left.
      cut[at] |= 0xFFFF0000u;  // a word count running past the end
      break;
    }
  }
  EXPECT_FALSE(ReflectEntryPoint(cut, 0, name, error));
  EXPECT_EQ(error.message, "Truncated SPIR-V instruction");
  std::filesystem::remove_all(dir);
}

// Holds the shaders that the draw and cache tests share. red2 and blue2 are made with an extra
// argument of 2 and serve the draw with two colour targets; the cache file tests, which have one
// target, use red and blue.
class GameDrawTest : public VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    vs = testing::FullScreenVertexShader();
    red = testing::ConstantPixelShader(1.0f, 0.0f, 0.0f, 1.0f);
    blue = testing::ConstantPixelShader(0.0f, 0.0f, 1.0f, 0.5f);
    red2 = testing::ConstantPixelShader(1.0f, 0.0f, 0.0f, 1.0f, 2);
    blue2 = testing::ConstantPixelShader(0.0f, 0.0f, 1.0f, 0.5f, 2);
  }
  CompiledShader vs, red, blue, red2, blue2;
};

// Records the same draw in three submissions and changes only the pixel shader, in the third. The
// first creates the red pipeline, the second is answered by the memo and the third creates the
// blue one, while the descriptors of the first serve the other two as well.
TEST_F(GameDrawTest, ADrawThroughDescriptorsAndPipelineRendersAndRepeatsFromTheCaches) {
  testing::GameDrawParts parts(ctx());
  // Structured bindings go by position, so these names must follow the order and number of the
  // members of GameDrawParts.
  auto& [context, tracker, resources, targets, descriptors, cache] = parts;
  Error error;
  ASSERT_TRUE(parts.Open(error)) << error.message;

  // A captured texture in fetch slot 0, a stream, and blending on guest format 4 (no blend support on this device).
  DrawPacket draw;
  draw.colorTargets[0] = Color(1, 0);
  draw.colorTargets[1] = Color(2, 4, 500);
  // The masks have four bits per colour slot: 0xFF covers slots 0 and 1, as 0xF00 covers slot 2
  // alone in the next test.
  draw.colorWriteMask = 0xFF;
  draw.rbColorMask = 0xFF;
  // The low half, 0x0101, sets source one and destination one for colour; the high half, 0x0001,
  // sets source one and destination zero for alpha. Colour therefore adds up over the draws while
  // alpha is overwritten.
  draw.rbBlendControl0 = 0x00010101;  // one + one
  FetchConstant fetch{};
  fetch[0] = 2 | (2u << 10);
  fetch[3] = 1u << 19;
  fetch[5] = 1u << 9;
  // The upload in the loop is keyed by the hash of these same words. Changing them in only one of
  // the two places would put the texture under a key that the draw does not carry.
  draw.fetchConstants[0] = fetch;
  draw.streams = {{0, 0, 0, 16, 77}};
  LinearTexture texture;
  texture.width = texture.height = 2;
  texture.format = 3;
  // Two texels of 4 bytes make a row of 8 bytes, and two rows make the 16 bytes assigned below.
  texture.subresources = {{2, 2, 8, 2, 0}};
  texture.data.assign(16, 0x40);

  // One round is one complete submission. Both stores must be told of the command buffer and
  // serial before anything is uploaded or drawn, and Retire may follow only after SubmitAndWait,
  // when the device has finished with what that serial used.
  for (uint64_t serial = 1; serial <= 3; ++serial) {
    SCOPED_TRACE(serial);
    VkCommandBuffer cmd = device->Begin();
    ASSERT_TRUE(resources.BeginSubmission(cmd, serial, error));
    ASSERT_TRUE(targets.BeginSubmission(cmd, serial, error));
    ASSERT_TRUE(resources.EnsureDummyResources(error)) << error.message;
    ASSERT_TRUE(resources.UploadTexture(HashFetchConstant(fetch), texture, 1, error)) << error.message;
    ASSERT_TRUE(resources.UploadBuffer(77, std::vector<uint8_t>(64, 0), 1, error)) << error.message;
    ASSERT_TRUE(parts.RecordDraw(cmd, draw, vs, serial == 3 ? blue2 : red2, serial, [&] {
      // Binding 31 is the last of the 32 vertex streams, counted from 0. No upload in this test
      // uses the key uint64_t(-4); the lookup is made after EnsureDummyResources has run.
      VkBuffer zero = (*resources.FindBuffer(uint64_t(-4)))->buffer;
      VkDeviceSize offset = 0;
      ctx().dispatch.vkCmdBindVertexBuffers(cmd, 31, 1, &zero, &offset);
    }));
    device->SubmitAndWait();
    parts.Retire(serial);
  }
  EXPECT_EQ(cache.counters().created, 2u);   // red, then blue
  EXPECT_EQ(cache.counters().memoHits, 1u);  // the second draw
  // Going from red2 to blue2 changes the pipeline but not the descriptors, so the third draw is a
  // hit here although it creates a pipeline.
  EXPECT_EQ(descriptors.statistics().built, 1u);
  EXPECT_EQ(descriptors.statistics().hits, 2u);
  auto target = targets.FindSurfaceTarget(Color(1, 0));
  // The final 4 is the serial of the readback's own submission, the next one after the loop's 3.
  const auto pixels = testing::ReadImage(*device, resources, tracker, target->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 4);
  // Colour adds up (one + one): red, red, then blue; alpha is one + zero, so the last draw's 0.5 stays.
  EXPECT_EQ(pixels[0], 255) << int(pixels[0]) << " " << int(pixels[1]) << " " << int(pixels[2]) << " " << int(pixels[3]);
  EXPECT_EQ(pixels[2], 255);
  // 0.5 x 255 = 127.5, stored as 128.
  EXPECT_EQ(pixels[3], 128);
  // No draw outputs green, and with destination factor one any green already in the target would
  // have stayed, so this also shows that the target started without it.
  EXPECT_EQ(pixels[1], 0);
}

// A draw whose only target is colour slot 2: the subpass leaves slots 0 and 1 unused, and the pixel shader's third
// output reaches the target.
TEST_F(GameDrawTest, ADrawIntoColourSlotTwoAloneReachesItsTarget) {
  testing::GameDrawParts parts(ctx());
  Error error;
  ASSERT_TRUE(parts.Open(error)) << error.message;
  // Outputs 0 and 1 are white and output 2 is green. If the wrong output were routed to the
  // target, the texels would read 255, 255, 255, 255 and not 0, 255, 0, 255.
  const CompiledShader third = testing::CompileGameShader(
      "struct Out { float4 a : SV_Target0; float4 b : SV_Target1; float4 c : SV_Target2; };\n"
      "Out PSMain() { Out o; o.a = float4(1, 1, 1, 1); o.b = o.a; o.c = float4(0, 1, 0, 1); return o; }\n",
      1, "PSMain", {});
  DrawPacket draw;
  draw.colorTargets[2] = Color(7, 0, 300);
  draw.colorWriteMask = 0xF00;
  draw.rbColorMask = 0xFFF;
  draw.rbBlendControl0 = 0x00010001;  // one/zero: no blending
  draw.streams = {{0, 0, 0, 16, 77}};
  VkCommandBuffer cmd = device->Begin();
  ASSERT_TRUE(parts.resources.BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(parts.targets.BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(parts.resources.EnsureDummyResources(error)) << error.message;
  ASSERT_TRUE(parts.resources.UploadBuffer(77, std::vector<uint8_t>(64, 0), 1, error)) << error.message;
  ASSERT_TRUE(parts.RecordDraw(cmd, draw, vs, third, 1, [&] {
    VkBuffer zero = (*parts.resources.FindBuffer(uint64_t(-4)))->buffer;
    VkDeviceSize offset = 0;
    ctx().dispatch.vkCmdBindVertexBuffers(cmd, 31, 1, &zero, &offset);
  }));
  device->SubmitAndWait();
  parts.Retire(1);
  auto target = parts.targets.FindSurfaceTarget(Color(7, 0, 300));
  ASSERT_TRUE(target);
  EXPECT_EQ(parts.targets.AllTargets().size(), 1u);  // nothing made for the unused slots
  const auto pixels = testing::ReadImage(*device, parts.resources, parts.tracker, target->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  // The first and the last texel are compared, so a draw that covers only part of the target does
  // not pass.
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(pixels.end() - 4, pixels.end()), (std::vector<uint8_t>{0, 255, 0, 255}));
}

// The blocks depend on their order, since each works with the files left by the one before: run 1
// writes them, run 2 reads them, then the seed is damaged on disk, and last the driver file.
// Pipeline requests use serials 2 to 5, one per block, each retired at the block's end; serial 1
// belongs to the render pass.
TEST_F(GameDrawTest, ACacheWrittenByOneRunPrewarmsTheNext) {
  const auto dir = testing::TestFolder("cache");
  // The test itself does not make the "pipelines" folder, so finding the file there later shows
  // that the cache creates it.
  const auto path = dir / "pipelines" / "game.cache";
  DescriptorStore descriptors(ctx());
  Error error;
  ASSERT_TRUE(descriptors.Initialize(error));
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  std::shared_ptr<TargetPass> pass;
  DrawPacket draw;
  draw.colorTargets[0] = Color(1, 0);
  draw.rbColorMask = 0xF;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
  });
  // An ASSERT inside the lambda leaves only the lambda, so a failure there has to be caught again
  // here before the blocks below dereference pass.
  ASSERT_TRUE(pass);
  {  // Run 1: two pipelines created at run time, then a checkpoint.
    GamePipelineCache cache(ctx());
    ASSERT_TRUE(cache.Open(descriptors.layouts(), path, error, 1)) << error.message;
    ASSERT_TRUE(cache.GetDrawPipeline(draw, *pass, vs, red, 2, error)) << error.message;
    ASSERT_TRUE(cache.GetDrawPipeline(draw, *pass, vs, blue, 2, error)) << error.message;
    // The seed records descriptions, and the two shader pairs differ, so there is one entry for
    // red and one for blue.
    EXPECT_EQ(cache.seed().size(), 2u);
    ASSERT_TRUE(cache.WriteCheckpoint(error)) << error.message;
    EXPECT_FALSE(cache.checkpointPending());
    const auto before = std::filesystem::last_write_time(path);
    ASSERT_TRUE(cache.WriteCheckpoint(error));  // nothing new: no file is touched
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    cache.Retire(2);
  }
  const auto driverFile = ReadFile(path);
  ASSERT_GE(driverFile.size(), 36u + 32u);  // lavapipe's blob is its 32-byte header
  const auto header = BuildDriverCacheHeader(ctx());
  // std::equal is given no end for the second range and would read past a file shorter than the
  // header, which is why the size assertion comes first.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), driverFile.begin()));
  EXPECT_FALSE(ReadDriverCacheFile(path, ctx().properties).empty());
  // A finished checkpoint leaves no temporary file beside the real one.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  const auto deviceSink = ctx().logSink;
  std::vector<std::string> log;
  ctx().logSink = [&](const std::string& line) {
    log.push_back(line);
    deviceSink(line);  // the fixture still sees validation messages
  };
  {  // Run 2: both come back from the seed before any draw asks.
    GamePipelineCache cache(ctx());
    ASSERT_TRUE(cache.Open(descriptors.layouts(), path, error, 1)) << error.message;
    EXPECT_EQ(cache.seed().size(), 2u);
    testing::LibraryShaders library;
    library.Add(vs);
    library.Add(red);  // blue is not in the library yet: deferred
    // Prewarm can only build descriptions whose shaders the library holds. Of the two observed,
    // red is ready and blue is deferred, which does not count as a failure.
    ASSERT_TRUE(cache.Prewarm(library, error)) << error.message;
    EXPECT_NE(std::find(log.begin(), log.end(), "Vulkan description prewarm: observed=2 ready=1 deferred=1 failed=0"), log.end());
    ASSERT_TRUE(cache.GetDrawPipeline(draw, *pass, vs, red, 3, error));
    // The pipeline is found in the map that Prewarm filled, so the created counter below stays at
    // 1.
    EXPECT_EQ(cache.counters().mapHits, 1u);
    EXPECT_EQ(cache.counters().created, 1u);  // only the prewarm
    cache.Retire(3);
  }
  {  // A damaged seed is refused, logged, and survives the next checkpoint untouched.
    auto seed = ReadFile(path.string() + ".descriptions");
    // XOR with 0xFF changes a byte whatever its value, so the stored contents are sure to differ
    // from what was written.
    seed[40] ^= 0xFF;
    std::ofstream(path.string() + ".descriptions", std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
    log.clear();
    GamePipelineCache cache(ctx());
    // A bad seed does not make Open fail. The cache still works for drawing and only stops writing
    // the seed file.
    ASSERT_TRUE(cache.Open(descriptors.layouts(), path, error, 1));
    EXPECT_FALSE(cache.seedPersistent());
    EXPECT_NE(std::find(log.begin(), log.end(), "Vulkan description seed rejected; preserving original: Vulkan seed count/checksum invalid"),
              log.end());
    // Asks for a pipeline first, so that the checkpoint has a new description it could write; the
    // comparison after it then proves that the file was left alone.
    ASSERT_TRUE(cache.GetDrawPipeline(draw, *pass, vs, red, 4, error));
    ASSERT_TRUE(cache.WriteCheckpoint(error)) << error.message;
    EXPECT_EQ(ReadFile(path.string() + ".descriptions"), seed);
    cache.Retire(4);
  }
  {  // A driver cache of another driver version is ignored and replaced.
    auto foreign = driverFile;
    // Flipping a single bit is enough for ReadDriverCacheFile to reject the file, which it reports
    // by returning an empty result.
    foreign[16] ^= 1;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(foreign.data()), foreign.size());
    EXPECT_TRUE(ReadDriverCacheFile(path, ctx().properties).empty());
    GamePipelineCache cache(ctx());
    ASSERT_TRUE(cache.Open(descriptors.layouts(), path, error, 1));
    ASSERT_TRUE(cache.GetDrawPipeline(draw, *pass, vs, blue, 5, error));
    ASSERT_TRUE(cache.WriteCheckpoint(error));
    EXPECT_FALSE(ReadDriverCacheFile(path, ctx().properties).empty());
    cache.Retire(5);
  }
  targets.Retire(1);
  pass.reset();
  // The capturing sink refers to log and deviceSink, which are locals of this test, while the
  // context belongs to the fixture and is still used after the body ends.
  ctx().logSink = deviceSink;
  std::filesystem::remove_all(dir);
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, and no one
// does here. Open has to notice that these are not regular files and go on as if there were no
// cache.
TEST_F(GameDrawTest, CacheFilesThatAreFifosAreNotWaitedOn) {
  const auto dir = testing::TestFolder("fifo");
  const auto path = dir / "game.cache";
  const std::filesystem::path seedPath = path.string() + ".descriptions";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(seedPath.c_str(), 0600), 0);
  DescriptorStore descriptors(ctx());
  Error error;
  ASSERT_TRUE(descriptors.Initialize(error)) << error.message;
  {
    // Created before the cache so that it is already active when Open reaches the files.
    ziv::test::FifoWatchdog watchdog({path, seedPath});
    GamePipelineCache cache(ctx());
    ASSERT_TRUE(cache.Open(descriptors.layouts(), path, error, 1)) << error.message;
    EXPECT_FALSE(watchdog.fired()) << "Open blocked on a FIFO";
    EXPECT_TRUE(cache.seed().empty());
    EXPECT_TRUE(cache.seedPersistent());  // no seed file was read, so none is being preserved
  }
  std::filesystem::remove_all(dir);
}

// The refusals build on each other: a second Initialize must not harm the layouts of the first,
// and a refused Open must leave the cache able to be opened, as the successful call with ABI 1
// shows further down.
TEST_F(GameDrawTest, OpenAndMergeRefusals) {
  DescriptorStore descriptors(ctx());
  Error error;
  ASSERT_TRUE(descriptors.Initialize(error));
  EXPECT_FALSE(descriptors.Initialize(error));
  EXPECT_EQ(error.message, "Descriptor store already initialized");
  EXPECT_NE(descriptors.layouts()[3], VK_NULL_HANDLE);
  GamePipelineCache cache(ctx());
  EXPECT_FALSE(cache.Open(descriptors.layouts(), {}, error, 3));
  EXPECT_EQ(error.message, "Unsupported game shader ABI");
  EXPECT_FALSE(cache.Open(descriptors.layouts(), {}, error, 2));
  EXPECT_EQ(error.message, "Invalid/already initialized pipeline layout");
  GamePipelineCache global(ctx());  // this device was made without the global resource ABI's features
  // ABI 2 with four layouts was refused above for its layouts. Passing just one gets past that
  // check and reaches the one for device features.
  EXPECT_FALSE(global.Open({descriptors.layouts().data(), 1}, {}, error, 2));
  EXPECT_EQ(error.message, "Global shader ABI requires enabled descriptor indexing features");
  ASSERT_TRUE(cache.Open(descriptors.layouts(), {}, error, 1));
  // The cache is open by now, so it is the "disabled" half of the message that applies: Open was
  // given a default-constructed path.
  EXPECT_FALSE(cache.MergeEmbeddedSeed({}, error));
  EXPECT_EQ(error.message, "Vulkan description cache is disabled/uninitialized");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
