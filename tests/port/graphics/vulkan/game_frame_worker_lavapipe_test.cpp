// The game frame worker on the software device under the validation layer: frames of clears, resolves and a
// swap recorded and submitted, their output copies read back; the packet queue's hand-off, cancellation and stop
// with the frame thread running.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "graphics/vulkan/game_frame_worker.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

constexpr uint32_t kFrontPage = 0x1F000;

SurfaceDesc ColourTarget(uint32_t width, uint32_t height) { return {7, 0, width, height, 0, 0, 0, 4, 0}; }

// One frame as the replay hands it over: a clear of an 8:8:8:8 colour target, its resolve into the front buffer's
// page, the swap.
void AppendFrame(std::vector<RenderPacket>& out, std::array<float, 4> colour, uint64_t frame, uint32_t width = 16,
                 uint32_t height = 8) {
  ClearPacket clear;
  clear.flags = 1;
  clear.color = colour;
  clear.colorTargets[0] = ColourTarget(width, height);
  out.emplace_back(std::move(clear));
  out.emplace_back(testing::ResolveToTexture(ColourTarget(width, height), kFrontPage, width, height));
  SwapPacket swap;
  swap.frame = frame;
  swap.frontbuffer_page = kFrontPage;
  out.emplace_back(swap);
}

class GameFrameWorkerTest : public VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    worker = std::make_unique<GameFrameWorker>(ctx(), queueMutex, nullptr, nullptr);
    Error error;
    ASSERT_TRUE(worker->Initialize({}, error, false)) << error.message;
  }
  void TearDown() override {
    worker.reset();
    VulkanDeviceTest::TearDown();
  }

  // Submits every packet; the result of the last one, with its front texture.
  bool SubmitAll(std::vector<RenderPacket> packets, std::shared_ptr<TextureResource>& front, Error& error) {
    bool ok = true;
    for (RenderPacket& packet : packets) {
      ok = worker->Submit(std::move(packet), front, error);
      if (!ok) break;
    }
    return ok;
  }

  std::vector<uint8_t> Read(const TextureResource& texture) {
    ResourceStore store(ctx());
    return testing::ReadImage(*device, store, worker->renderer().tracker(), texture.image, VK_IMAGE_ASPECT_COLOR_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT, texture.width, texture.height, 4, ++readSerial);
  }

  static void ExpectAll(const std::vector<uint8_t>& pixels, std::array<uint8_t, 4> rgba) {
    ASSERT_FALSE(pixels.empty());
    for (size_t i = 0; i < pixels.size(); i += 4) {
      for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(pixels[i + c], rgba[c], 1) << "pixel " << i / 4 << " channel " << c;
    }
  }

  std::mutex queueMutex;
  std::unique_ptr<GameFrameWorker> worker;
  uint64_t readSerial = 1000;
};

TEST_F(GameFrameWorkerTest, ClearResolveAndSwapGiveTheOutputCopyOfTheFrontBuffer) {
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {0.25f, 0.5f, 0.75f, 1.0f}, 1);
  std::shared_ptr<TextureResource> front;
  Error error;
  const auto deviceSink = ctx().logSink;
  std::vector<std::string> log;
  ctx().logSink = [&](const std::string& line) {
    log.push_back(line);
    deviceSink(line);  // the fixture still sees validation messages
  };
  const bool submitted = SubmitAll(std::move(frame), front, error);
  ctx().logSink = deviceSink;
  ASSERT_TRUE(submitted) << error.message;
  // The first frame always says what it took and what the device holds.
  const std::regex line(
      "Submitted native Vulkan frame=1, draws=0, pending=0, failed=0, shaders_ms=[0-9]+, fence_ms=[0-9]+, "
      "queue_ms=[0-9]+, record_submit_ms=[0-9]+, packets=2, live_buffers=([0-9]+), live_mb=[0-9]+");
  std::smatch match;
  const auto said = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, match, line); });
  ASSERT_NE(said, log.end()) << ::testing::PrintToString(log);
  EXPECT_GT(std::stoull(match[1].str()), 0u);  // the resolve's scratch buffer at least
  ASSERT_TRUE(front);
  EXPECT_EQ(front->width, 16u);
  EXPECT_EQ(front->height, 8u);
  EXPECT_EQ(front->format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(worker->frameSerial(), 1u);
  ExpectAll(Read(*front), {64, 128, 191, 255});

  // The next frame's colour reaches the screen through a copy the presenter does not share with the front buffer.
  std::vector<RenderPacket> next;
  AppendFrame(next, {1.0f, 0.0f, 0.0f, 1.0f}, 2);
  std::shared_ptr<TextureResource> second;
  ASSERT_TRUE(SubmitAll(std::move(next), second, error)) << error.message;
  ASSERT_TRUE(second);
  EXPECT_NE(second->image, front->image);
  ExpectAll(Read(*second), {255, 0, 0, 255});
  ExpectAll(Read(*front), {64, 128, 191, 255});
}

// The dump switches are read once per process: this file's frames are dumped whenever the trigger file exists.
const std::filesystem::path kDumpRoot = std::filesystem::temp_directory_path() /
                                        ("aerolith_vk_dump_" + std::to_string(::getpid()));
const bool kDumpEnvironment = [] {
  ::setenv("KX_VULKAN_DUMP_TRIGGER", (kDumpRoot / "trigger").c_str(), 1);
  ::setenv("KX_VULKAN_DUMP_DIR", (kDumpRoot / "out").c_str(), 1);
  return true;
}();

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Creating the trigger file dumps exactly the next frame: a line per packet, the resolve's texture and the frame's
// target as raw images with their header, once the frame has completed.
TEST_F(GameFrameWorkerTest, TheTriggerFileDumpsOneFrameWithItsPacketsResolvesAndTargets) {
  ASSERT_TRUE(kDumpEnvironment);
  std::filesystem::remove_all(kDumpRoot);
  std::filesystem::create_directories(kDumpRoot);
  const std::filesystem::path out = kDumpRoot / "out";
  const auto deviceSink = ctx().logSink;
  std::vector<std::string> log;
  ctx().logSink = [&](const std::string& line) {
    log.push_back(line);
    deviceSink(line);
  };
  Error error;
  std::shared_ptr<TextureResource> front;
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    if (frame != 2) std::ofstream(kDumpRoot / "trigger").put('1');
    std::filesystem::remove_all(out);
    std::vector<RenderPacket> packets;
    AppendFrame(packets, {0.25f, 0.5f, 0.75f, 1.0f}, frame);
    ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
    EXPECT_FALSE(std::filesystem::exists(kDumpRoot / "trigger"));
    const bool said = std::find(log.begin(), log.end(), "Dumped native Vulkan frame " + std::to_string(frame) +
                                                            " to " + out.string()) != log.end();
    EXPECT_EQ(said, frame != 2) << frame;
    EXPECT_EQ(std::filesystem::exists(out), frame != 2) << frame;
  }
  ctx().logSink = deviceSink;
  // Frame 3's packets are the renderer's packets 4 and 5.
  const std::string packets = ReadText(out / "packets.txt");
  EXPECT_TRUE(packets.starts_with("4 clear flags=1 c0=e0/f0/16x8 ds=- color=0.25,0.5,0.75,1 depth=0 rects=0\n5 resolve src="))
      << packets;
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 2) << packets;
  const std::string resolved = ReadText(out / "p5_resolve_1f000.raw");
  ASSERT_EQ(resolved.size(), 16u + 16 * 8 * 4);
  uint32_t header[4];
  std::memcpy(header, resolved.data(), 16);
  EXPECT_EQ(header[0], 16u);
  EXPECT_EQ(header[1], 8u);
  EXPECT_EQ(header[2], uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(header[3], 4u);
  ExpectAll(std::vector<uint8_t>(resolved.begin() + 16, resolved.end()), {64, 128, 191, 255});
  EXPECT_EQ(ReadText(out / "end_target_e0_f0_16x8.raw").size(), 16u + 16 * 8 * 4);
  std::filesystem::remove_all(kDumpRoot);
}

// A frame's resolve of a D24S8 target runs through the depth helper: the page it names holds the float depth
// plane, with the stencil plane as its second texture.
TEST_F(GameFrameWorkerTest, ADepthResolveOfTheFrameLeavesItsDepthAndStencilPlanesUnderThePage) {
  constexpr uint32_t kDepthPage = 0x2A000;
  const SurfaceDesc depth{9, 1, 16, 8, 100, 0, 0, 4, 0};
  std::vector<RenderPacket> packets;
  ClearPacket clear;
  clear.flags = 0x30;
  clear.depth = 0.25f;
  clear.stencil = 0x5A;
  clear.depthTarget = depth;
  packets.emplace_back(std::move(clear));
  ResolvePacket resolve = testing::ResolveToTexture(depth, kDepthPage, 16, 8);
  resolve.flags = 4;  // the depth slot
  packets.emplace_back(std::move(resolve));
  AppendFrame(packets, {0.0f, 1.0f, 0.0f, 1.0f}, 1);
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
  ASSERT_TRUE(front);
  const auto record = worker->renderer().resolved().find(kDepthPage);
  ASSERT_NE(record, worker->renderer().resolved().end());
  ASSERT_TRUE(record->second.texture && record->second.second);
  EXPECT_EQ(record->second.texture->format, VK_FORMAT_R32_SFLOAT);
  const std::vector<uint8_t> planeDepth = Read(*record->second.texture);
  const std::vector<uint8_t> planeStencil = Read(*record->second.second);
  ASSERT_EQ(planeDepth.size(), 16u * 8 * 4);
  ASSERT_EQ(planeStencil.size(), 16u * 8 * 4);
  // 0.25 through 24-bit normalised depth.
  const float stored = float(double(std::lround(0.25 * 16777215.0)) / 16777215.0);
  for (size_t i = 0; i < planeDepth.size(); i += 4) {
    float value;
    std::memcpy(&value, &planeDepth[i], 4);
    ASSERT_NEAR(value, stored, 1e-7) << i / 4;
    ASSERT_EQ(planeStencil[i], 0x5A) << i / 4;
  }
}

TEST_F(GameFrameWorkerTest, AnOutputSizeOtherThanTheFrontBufferIsBlitted) {
  worker->output_extent = [] { return VkExtent2D{40, 24}; };
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {0.0f, 1.0f, 0.0f, 1.0f}, 1);
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(std::move(frame), front, error)) << error.message;
  ASSERT_TRUE(front);
  EXPECT_EQ(front->width, 40u);
  EXPECT_EQ(front->height, 24u);
  ExpectAll(Read(*front), {0, 255, 0, 255});

  // A zero size keeps the front buffer's own.
  worker->output_extent = [] { return VkExtent2D{0, 24}; };
  std::vector<RenderPacket> same;
  AppendFrame(same, {0.0f, 0.0f, 1.0f, 1.0f}, 2);
  ASSERT_TRUE(SubmitAll(std::move(same), front, error)) << error.message;
  EXPECT_EQ(front->width, 16u);
  ExpectAll(Read(*front), {0, 0, 255, 255});
}

TEST_F(GameFrameWorkerTest, HeldOutputsAreNeverReusedAndTheListKeepsAtMostFour) {
  std::vector<std::shared_ptr<TextureResource>> held;
  Error error;
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    std::vector<RenderPacket> packets;
    AppendFrame(packets, {float(frame) / 8.0f, 0.0f, 0.0f, 1.0f}, frame);
    std::shared_ptr<TextureResource> front;
    ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
    ASSERT_TRUE(front);
    for (const auto& earlier : held) EXPECT_NE(earlier->image, front->image) << "frame " << frame;
    held.push_back(front);
    EXPECT_LE(worker->outputTextureCount(), 4u);
  }
  // Every held frame still shows its own colour.
  for (size_t i = 0; i < held.size(); ++i) {
    const uint8_t red = uint8_t(std::lround(255.0 * double(i + 1) / 8.0));
    ExpectAll(Read(*held[i]), {red, 0, 0, 255});
  }
  // Released ones are taken again: the next frame makes no new texture.
  std::set<VkImage> images;
  for (const auto& texture : held) images.insert(texture->image);
  held.clear();
  std::vector<RenderPacket> packets;
  AppendFrame(packets, {0.0f, 0.0f, 0.0f, 1.0f}, 7);
  std::shared_ptr<TextureResource> front;
  ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
  EXPECT_TRUE(images.count(front->image));
}

TEST_F(GameFrameWorkerTest, AFrontBufferWithoutResolveFailsTheFrameAndStopsTheRenderer) {
  SwapPacket swap;
  swap.frame = 1;
  swap.frontbuffer_page = 0x2000;
  std::shared_ptr<TextureResource> front;
  Error error;
  EXPECT_FALSE(worker->Submit(swap, front, error));
  EXPECT_EQ(error.message, "Frontbuffer has no completed native resolve");
  EXPECT_FALSE(front);
  EXPECT_FALSE(worker->Submit(ClearPacket{}, front, error));
  EXPECT_EQ(error.operation, "Game frame");
  EXPECT_EQ(error.message, "Renderer stopped");
}

// Without a shader provider a draw cannot be looked up: the frame fails at that packet instead of being submitted
// with the draw left out, and the renderer stops.
TEST_F(GameFrameWorkerTest, ADrawWithoutAShaderProviderFailsTheFrameAtItsPacket) {
  auto vertexCapture = std::make_shared<guest::ShaderCapture>();
  vertexCapture->key = 0x51;
  vertexCapture->vertex = 1;
  const float triangle[3][6] = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {0.25f, 0.5f, 0.75f, 1.0f}, 1);
  frame.insert(frame.begin() + 1, DrawPacketOwner(testing::InlineDraw(ColourTarget(16, 8), std::span(&triangle[0][0], 18),
                                                                      std::make_shared<ShaderConstants>(),
                                                                      vertexCapture, nullptr, 1)));
  std::shared_ptr<TextureResource> front;
  Error error;
  EXPECT_FALSE(SubmitAll(std::move(frame), front, error));
  EXPECT_EQ(error.message, "Captured vertex shader/lookup absent (frame packet 1, kind=0)");
  EXPECT_FALSE(front);
  EXPECT_TRUE(worker->failed());
  EXPECT_EQ(worker->renderer().failedDraws, 1u);
  EXPECT_EQ(worker->renderer().pendingDraws, 0u);
}

TEST_F(GameFrameWorkerTest, TheFramePacketLimitIsTwoHundredAndSixtyTwoThousandOneHundredAndFortyFour) {
  std::shared_ptr<TextureResource> front;
  Error error;
  for (size_t i = 0; i < kFramePacketLimit; ++i) {
    ASSERT_TRUE(worker->Submit(PassPacket{4, uint32_t(i)}, front, error)) << i;
  }
  EXPECT_FALSE(worker->Submit(PassPacket{4, 0}, front, error));
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(error.message, "Frame packet limit exceeded");
  EXPECT_TRUE(worker->failed());
  std::vector<RenderPacket> frame;
  AppendFrame(frame, {1, 1, 1, 1}, 1);
  EXPECT_FALSE(SubmitAll(std::move(frame), front, error));
  EXPECT_EQ(error.message, "Renderer stopped");
}

// The profile switch is read when a worker is made: every worker of this program profiles.
const bool kProfileEnvironment = [] {
  ::setenv("KX_VULKAN_PROFILE", "1", 1);
  return true;
}();

// 120 frames of two inline draws with real game shaders: the first samples one fresh capture through two fetch
// constants that differ only in their clamp modes, the second has the first's constants. The profile line says
// what these frames did.
TEST_F(GameFrameWorkerTest, TheProfileLineCountsWhatTheFramesReplayed) {
  ASSERT_TRUE(kProfileEnvironment);
  const CompiledShader vs = testing::InlineColourVertexShader("float2"), ps = testing::InlineColourPixelShader(true);
  int decodes = 0;
  worker.reset();
  worker = std::make_unique<GameFrameWorker>(
      ctx(), queueMutex,
      [&](const guest::ShaderCapture& capture) { return ShaderStoreResult{1, capture.vertex ? vs : ps, {}}; },
      [&](const native::TextureCapture&, LinearTexture& out, std::string&) {
        ++decodes;
        out.width = out.height = 16;
        out.format = 3;
        out.subresources = {{16, 16, 64, 16, 0}};
        out.data.assign(16 * 16 * 4, 0x80);
        return true;
      });
  Error error;
  ASSERT_TRUE(worker->Initialize({}, error, false)) << error.message;
  worker->renderer().constantBankCache = true;
  worker->renderer().textureStorageReuse = true;

  auto vertexCapture = std::make_shared<guest::ShaderCapture>();
  vertexCapture->key = 0x51;
  vertexCapture->vertex = 1;
  auto pixelCapture = std::make_shared<guest::ShaderCapture>();
  pixelCapture->key = 0x52;
  auto constants = std::make_shared<ShaderConstants>();
  const float add[4] = {0.25f, 0, 0, 0};
  std::memcpy(constants->data(), add, sizeof add);
  FetchConstant clamped{2 | (2u << 10), 0x3000 | 6, 15 | (15u << 13), 1u << 19, 0, 1u << 9};
  FetchConstant wrapped = clamped;
  wrapped[0] = 2;
  const float triangle[3][6] = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};
  uint64_t serial = 0;
  auto draw = [&](const std::shared_ptr<const native::TextureCapture>& texture) {
    auto d = testing::InlineDraw(ColourTarget(16, 8), std::span(&triangle[0][0], 18), constants, vertexCapture,
                                 pixelCapture, ++serial);
    d->fetchConstants[0] = clamped;
    d->fetchConstants[1] = wrapped;
    d->textureCaptures[0] = d->textureCaptures[1] = texture;
    return DrawPacketOwner(d);
  };

  const auto deviceSink = ctx().logSink;
  std::vector<std::string> profileLines;
  ctx().logSink = [&](const std::string& line) {
    if (line.starts_with("Vulkan profile")) profileLines.push_back(line);
    deviceSink(line);
  };
  std::shared_ptr<TextureResource> front;
  for (uint64_t frame = 1; frame <= kProfileFrames && !HasFailure(); ++frame) {
    auto capture = std::make_shared<native::TextureCapture>();
    capture->serial = frame;
    std::vector<RenderPacket> packets;
    ClearPacket clear;
    clear.flags = 1;
    clear.colorTargets[0] = ColourTarget(16, 8);
    packets.emplace_back(std::move(clear));
    packets.emplace_back(draw(capture));
    packets.emplace_back(draw(capture));
    packets.emplace_back(testing::ResolveToTexture(ColourTarget(16, 8), kFrontPage, 16, 8));
    SwapPacket swap;
    swap.frame = frame;
    swap.frontbuffer_page = kFrontPage;
    packets.emplace_back(swap);
    EXPECT_TRUE(SubmitAll(std::move(packets), front, error)) << frame << ": " << error.message;
    EXPECT_EQ(profileLines.size(), frame == kProfileFrames ? 1u : 0u) << frame;
  }
  ctx().logSink = deviceSink;
  ASSERT_EQ(profileLines.size(), 1u);
  EXPECT_EQ(decodes, int(kProfileFrames));
  // Each frame: one decode of 1,024 bytes and its reuse under the second fetch constant; the second draw binds
  // the first one's constant pages; the four packets before the swap. The texture store's window also holds the
  // first frame's three dummy textures (2D, 3D and cube: 32 bytes in 8 regions). The first draw's descriptors are
  // made for the frame's new upload, the second draw finds them.
  const std::string ms = "[0-9]+\\.[0-9]";
  const std::regex expected(
      "Vulkan profile \\(ms/frame over 120\\): interval=" + ms + " shaders=" + ms + " fence=" + ms + " record=" +
      ms + " queue=" + ms + " tail=" + ms + " \\| uploads=" + ms + " targets=" + ms + " textures=" + ms +
      " bindings=" + ms + " descriptors=" + ms + " pipeline=" + ms + " commands=" + ms + " resolves=" + ms +
      " clears=" + ms +
      " \\| draws=2 packets=4 buffer_uploads=0 buffer_kb=0 texture_uploads=1 texture_kb=1 texture_storage_reuses=1 "
      "texture_storage_reuses_total=120 vs_constant_reuses=1 ps_constant_reuses=1 \\| texture_updates_window "
      "uploads=123 bytes=122912 mips_uploaded=128 mips_skipped=0 resource_reuses=0 \\| descriptor_cache "
      "hits=1 misses=1 evicted=[0-9]+ entries=[0-9]+ \\| global_bindings pages=0 acquires=0 allocations=0 "
      "layout_ms=0\\.0 streams_ms=0\\.0 page_ms=0\\.0 constants_ms=0\\.0 textures_ms=0\\.0 finish_ms=0\\.0 "
      "texture_prepares=0 texture_reuses=0 \\| pipelines created=1 plans=[0-9]+ memo_hits=[0-9]+ \\| live "
      "buffers=[0-9]+ \\([0-9]+ MB\\) images=[0-9]+ \\([0-9]+ MB\\)");
  EXPECT_TRUE(std::regex_match(profileLines[0], expected)) << profileLines[0];
  EXPECT_EQ(worker->renderer().profiled.draws, 0u);  // the line took them
}

TEST(MemoizeFinal, KeepsFinalAnswersUntilTheCaptureChanges) {
  int calls = 0;
  uint32_t status = 0;
  ShaderProvider memo = MemoizeFinal([&](const guest::ShaderCapture&) {
    ++calls;
    return ShaderStoreResult{status, nullptr, status == 2 ? "broken" : ""};
  });
  guest::ShaderCapture capture;
  capture.key = 5;
  capture.container = {1, 2, 3};
  EXPECT_EQ(memo(capture).status, 0u);
  EXPECT_EQ(memo(capture).status, 0u);
  EXPECT_EQ(calls, 2);  // pending is asked again
  status = 2;
  EXPECT_EQ(memo(capture).message, "broken");
  status = 1;
  EXPECT_EQ(memo(capture).status, 2u);  // served from the map
  EXPECT_EQ(calls, 3);
  capture.container.push_back(4);
  EXPECT_EQ(memo(capture).status, 1u);
  capture.key = 6;
  EXPECT_EQ(memo(capture).status, 1u);
  EXPECT_EQ(calls, 5);
}

// Holds the frame thread in the frame-complete callback until released: the frame stays in the hand-off slot.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

std::vector<RenderPacket> Frame(std::array<float, 4> colour, uint64_t number) {
  std::vector<RenderPacket> packets;
  AppendFrame(packets, colour, number);
  return packets;
}

class GameFrameThreadTest : public GameFrameWorkerTest {
 protected:
  void TearDown() override {
    if (producer.joinable()) producer.join();
    // The delivered textures belong to the worker's device: they go first.
    delivered.clear();
    GameFrameWorkerTest::TearDown();
  }
  void StartWorker() {
    worker->StartWorker([this](std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
      gate.Enter();
      std::lock_guard lock(deliveredMutex);
      delivered.emplace_back(swap.frame, std::move(texture));
    });
  }
  std::vector<uint64_t> DeliveredFrames() {
    std::lock_guard lock(deliveredMutex);
    std::vector<uint64_t> frames;
    for (const auto& [frame, texture] : delivered) frames.push_back(frame);
    return frames;
  }
  // Submits the packets on a producer thread of its own; the future holds the last submit's error.
  std::future<Error> SubmitOnThread(std::vector<RenderPacket> packets) {
    auto task = std::make_shared<std::packaged_task<Error()>>([this, packets = std::move(packets)]() mutable {
      std::shared_ptr<TextureResource> texture;
      Error error;
      SubmitAll(std::move(packets), texture, error);
      return error;
    });
    std::future<Error> result = task->get_future();
    producer = std::thread([task] { (*task)(); });
    return result;
  }
  // The first frame handed to the frame thread, which records it and then waits in its delivery.
  void HandOverFirstFrame(std::vector<RenderPacket> packets) {
    std::shared_ptr<TextureResource> front;
    Error error;
    ASSERT_TRUE(SubmitAll(std::move(packets), front, error)) << error.message;
    EXPECT_FALSE(front);  // delivered through the callback
    gate.WaitEntered(1);
  }

  Gate gate;
  std::mutex deliveredMutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<TextureResource>>> delivered;
  std::thread producer;
};

TEST_F(GameFrameThreadTest, ASecondSwapWaitsForTheFrameBeingRecordedThenHandsOver) {
  StartWorker();
  ASSERT_NO_FATAL_FAILURE(HandOverFirstFrame(Frame({1, 0, 0, 1}, 1)));
  std::future<Error> result = SubmitOnThread(Frame({0, 1, 0, 1}, 2));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(result.get().message, "");
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{1, 2}));
  ExpectAll(Read(*delivered[0].second), {255, 0, 0, 255});
  ExpectAll(Read(*delivered[1].second), {0, 255, 0, 255});
}

TEST_F(GameFrameThreadTest, CancelReleasesAWaitingSwapForGood) {
  StartWorker();
  ASSERT_NO_FATAL_FAILURE(HandOverFirstFrame(Frame({1, 0, 0, 1}, 1)));
  std::future<Error> result = SubmitOnThread(Frame({0, 1, 0, 1}, 2));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  worker->Cancel();
  EXPECT_EQ(result.get().message, "Rendering cancelled");
  gate.Open();
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{1}));  // the frame already recorded is still delivered
  std::shared_ptr<TextureResource> front;
  Error error;
  EXPECT_FALSE(worker->Submit(ClearPacket{}, front, error));
  EXPECT_EQ(error.message, "Renderer stopped");
}

TEST_F(GameFrameThreadTest, StopRecordsAndDeliversTheFrameWaitingInTheHandOff) {
  StartWorker();
  gate.Open();
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(SubmitAll(Frame({0, 0, 1, 1}, 9), front, error)) << error.message;
  worker->StopWorker();
  EXPECT_EQ(DeliveredFrames(), (std::vector<uint64_t>{9}));
  // After the stop, swaps are recorded on the producer's thread again.
  ASSERT_TRUE(SubmitAll(Frame({1, 1, 0, 1}, 10), front, error)) << error.message;
  ASSERT_TRUE(front);
  ExpectAll(Read(*front), {255, 255, 0, 255});
}

TEST_F(GameFrameThreadTest, AFrameFailedOnTheFrameThreadStopsTheRenderer) {
  gate.Open();
  StartWorker();
  SwapPacket broken;
  broken.frame = 1;
  broken.frontbuffer_page = 0x2000;  // nothing was resolved there
  std::shared_ptr<TextureResource> front;
  Error error;
  ASSERT_TRUE(worker->Submit(broken, front, error)) << error.message;
  // The next swap waits for the failed frame and is refused with its error, or, arriving after it, as stopped.
  EXPECT_FALSE(worker->Submit(SwapPacket{2}, front, error));
  EXPECT_TRUE(error.message == "Frontbuffer has no completed native resolve" || error.message == "Renderer stopped")
      << error.message;
  worker->StopWorker();
  EXPECT_TRUE(worker->failed());
  EXPECT_TRUE(DeliveredFrames().empty());
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
