// The test title's native scene through the Vulkan game renderer on the software device: its recorded frames as
// the packet sink receives them, replayed packet by packet with stand-in game shaders for its captured ones (the
// runtime shader store serves the real ones), their clears, draws and resolves recorded under the validation layer
// and the swap's front buffer found; their textures decoded as the program decodes them, through the texture mods.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "cvar/cvar.h"
#include "child_process.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "graphics/vulkan/game_abi.h"
#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_decoding.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"
#include "title_run.h"
#include "title_scene_reference.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

std::vector<RenderPacket> RecordTitlePackets() {
  native::NativeRendererMode.store(1);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  native::Renderer::ReplaceInstanceForTesting();
  std::mutex mutex;
  std::vector<RenderPacket> packets;
  EXPECT_TRUE(native::Renderer::Get().SetPacketSink(
      [&](RenderPacket&& packet, std::string&) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(packet));
        return true;
      },
      nullptr));
  test_support::RunTitleDevicePath();
  native::Renderer::ReplaceInstanceForTesting();  // the replay worker ends
  return packets;
}

// What a replay of the recorded frames gave.
struct Replay {
  uint64_t frames = 0, drawPackets = 0, recorded = 0, fronts = 0;
  std::shared_ptr<TextureResource> front;
  std::vector<std::string> failures;
};

// The first draw that binds the title's plain texture (fetch slot 1), and that texture as the title laid it out,
// before the mods had it.
void FindPlainTexture(const std::vector<RenderPacket>& packets, const DrawPacket*& textured,
                      native::DecodedTexture& decoded) {
  textured = nullptr;
  for (const RenderPacket& packet : packets) {
    if (packet.index() == 0 && std::get<0>(packet)->count != 0 && std::get<0>(packet)->textureCaptures[1]) {
      textured = std::get<0>(packet).get();
      break;
    }
  }
  ASSERT_NE(textured, nullptr);
  LinearTexture linear;
  std::string message;
  const native::TextureCapture& capture = *textured->textureCaptures[1];
  ASSERT_TRUE(native::DecodeTextureLayout(capture.fetch.data(), capture, linear, message)) << message;
  decoded = native::ToDecodedTexture(std::move(linear));
}

class TitleReplayTest : public VulkanDeviceTest {
 protected:
  // The title's inline vertices: a float3 position and a B8G8R8A8 colour in stream 0. Its textures are decoded as
  // the program decodes them, through the texture mods.
  std::unique_ptr<GameRenderer> MakeRenderer() {
    vs = testing::InlineColourVertexShader("float3");
    ps = testing::InlineColourPixelShader(false);
    auto renderer = std::make_unique<GameRenderer>(
        ctx(),
        [this](const guest::ShaderCapture& capture) {
          ShaderStoreResult result;
          result.status = 1;
          result.shader = capture.vertex ? vs : ps;
          return result;
        },
        CapturedTextureDecoder(), AliasOptions{});
    Error error;
    EXPECT_TRUE(renderer->Initialize({}, error, false)) << error.message;
    return renderer;
  }

  // Records, submits and retires the packets frame by frame, as the presenter does; frame serials follow `serial`.
  Replay ReplayPackets(GameRenderer& renderer, const std::vector<RenderPacket>& packets, uint64_t serial = 0) {
    Replay r;
    Error error;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    for (const RenderPacket& packet : packets) {
      if (!cmd) {
        cmd = device->Begin();
        if (!renderer.BeginFrame(cmd, serial + ++r.frames, error, VK_NULL_HANDLE)) {
          ADD_FAILURE() << error.message;
          return r;
        }
      }
      if (packet.index() != kSwapPacketIndex) {
        r.drawPackets += packet.index() == 0;
        if (!renderer.RecordPacket(packet, cmd, error)) r.failures.push_back(error.operation + ": " + error.message);
        continue;
      }
      renderer.EndFrame();
      r.recorded += renderer.draws;
      if (auto found = renderer.FindFrontBuffer(std::get<SwapPacket>(packet), error)) {
        r.front = std::move(found);
        ++r.fronts;
      }
      device->SubmitAndWait();
      renderer.Retire(serial + r.frames);
      cmd = VK_NULL_HANDLE;
    }
    if (cmd) {
      renderer.EndFrame();
      device->SubmitAndWait();
      renderer.Retire(serial + r.frames);
    }
    return r;
  }

  CompiledShader vs, ps;
};

TEST_F(TitleReplayTest, TheTitlesNativeScenePacketsAreReplayed) {
  std::vector<RenderPacket> packets = RecordTitlePackets();
  ASSERT_FALSE(packets.empty());
  std::unique_ptr<GameRenderer> renderer = MakeRenderer();
  const Replay r = ReplayPackets(*renderer, packets);
  ASSERT_GE(r.frames, 2u);
  EXPECT_GT(r.drawPackets, 0u);
  // Every frame draws its inline, plain and indexed draws: the indexed one from the indices captured with it.
  EXPECT_GE(r.recorded, 4 * (r.frames - 1));
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  EXPECT_GE(r.fronts, r.frames - 1);
  // The title's scene over its clear colour, resolved into its front buffer: its vertices fetched from the streams
  // the draws captured and from the inline strip, in their colours.
  ASSERT_TRUE(r.front);
  ASSERT_EQ(r.front->width, test_support::kSceneWidth);
  ASSERT_EQ(r.front->height, test_support::kSceneHeight);
  const auto pixels = testing::ReadImage(*device, renderer->resources(), renderer->tracker(), r.front->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 1280, 720, 4, r.frames + 1);
  ASSERT_EQ(pixels.size(), 1280u * 720 * 4);
  EXPECT_EQ(test_support::CompareWithTitleScene(pixels.data(), 1280 * 4, false), "");
}

// The title's frames recorded twice, decoded once by the direct replay and once by the prepared replay (four
// decode threads, both schedulings), and each recording replayed on a renderer of its own: every frame's front
// buffer reads back the same, pixel for pixel.
TEST_F(TitleReplayTest, DirectAndPreparedReplayOfTheTitlesFramesReadBackTheSamePixels) {
  const auto frontBuffers = [&](const char* threads, const char* scheduling) {
    test_support::SetReplayThreads(threads, scheduling);
    EXPECT_EQ(native::ParseReplayOptions(std::getenv("KX_NATIVE_REPLAY_THREADS"),
                                         std::getenv("KX_NATIVE_REPLAY_SCHEDULING"), true)
                  .prepared,
              threads != nullptr);
    std::vector<RenderPacket> packets = RecordTitlePackets();
    std::unique_ptr<GameRenderer> renderer = MakeRenderer();
    // Frame by frame: each swap's front buffer read back before the next frame draws.
    std::vector<std::vector<uint8_t>> fronts;
    std::vector<RenderPacket> frame;
    uint64_t serial = 0;
    for (RenderPacket& packet : packets) {
      const bool swap = packet.index() == kSwapPacketIndex;
      frame.push_back(std::move(packet));
      if (!swap) continue;
      const Replay r = ReplayPackets(*renderer, frame, serial);
      serial += r.frames + 1;
      frame.clear();
      EXPECT_EQ(r.failures, std::vector<std::string>{});
      if (!r.front) continue;
      fronts.push_back(testing::ReadImage(*device, renderer->resources(), renderer->tracker(), r.front->image, 1,
                                          VK_IMAGE_ASPECT_COLOR_BIT, r.front->width, r.front->height, 4, serial));
    }
    return fronts;
  };
  const std::vector<std::vector<uint8_t>> direct = frontBuffers(nullptr, nullptr);
  ASSERT_GE(direct.size(), 2u);
  EXPECT_EQ(test_support::CompareWithTitleScene(direct.back().data(), 1280 * 4, false), "");
  for (const char* scheduling : {"contiguous", "interleaved"}) {
    SCOPED_TRACE(scheduling);
    const std::vector<std::vector<uint8_t>> prepared = frontBuffers("4", scheduling);
    ASSERT_EQ(prepared.size(), direct.size());
    for (size_t f = 0; f < direct.size(); ++f) EXPECT_TRUE(prepared[f] == direct[f]) << "frame " << f;
  }
  test_support::SetReplayThreads(nullptr, nullptr);
}

// The title's scene textures as its draws bind them, with the dump folder and the mods folder set as a run sets
// them: every distinct texture is dumped once (index.csv names it; the PNG passes pngcheck and reads back as the
// texture's own pixels), and the texture whose key names a PNG in the mods folder is uploaded, for the draws to
// sample, as that PNG's pixels; the others keep their own format.
TEST_F(TitleReplayTest, TheTitlesTexturesAreDumpedAndTheModsFolderReplacesTheOneItNames) {
  namespace tm = aerolith::texture_mods;
  std::vector<RenderPacket> packets = RecordTitlePackets();
  const DrawPacket* textured = nullptr;
  for (const RenderPacket& packet : packets) {
    if (packet.index() != 0) continue;
    const DrawPacket& draw = *std::get<0>(packet);
    if (draw.count != 0 && draw.textureCaptures[1] && draw.textureCaptures[2] && draw.textureCaptures[3]) {
      textured = &draw;
      break;
    }
  }
  ASSERT_NE(textured, nullptr) << "no draw of the title binds its three scene textures";
  // The textures as the title laid them out, before the mods had them: the three scene textures and the cape's,
  // which its draw binds in the plain texture's slot.
  std::map<uint64_t, native::DecodedTexture> sources;
  native::DecodedTexture plain;
  for (const RenderPacket& packet : packets) {
    if (packet.index() != 0) continue;
    for (uint32_t slot = 1; slot <= 3; ++slot) {
      if (!std::get<0>(packet)->textureCaptures[slot]) continue;
      LinearTexture linear;
      std::string message;
      const native::TextureCapture& capture = *std::get<0>(packet)->textureCaptures[slot];
      ASSERT_TRUE(native::DecodeTextureLayout(capture.fetch.data(), capture, linear, message)) << message;
      native::DecodedTexture decoded = native::ToDecodedTexture(std::move(linear));
      if (std::get<0>(packet).get() == textured && slot == 1) plain = decoded;
      sources.emplace(tm::TextureModsKey(decoded), std::move(decoded));
    }
  }
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources.count(test_title::device::kSceneCapeKey), 1u);
  ASSERT_EQ(plain.format, uint32_t(native::kDecodedR8G8B8A8));
  ASSERT_EQ(plain.levels.size(), 1u);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("title_texture_mods_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  const std::filesystem::path dumps = folder / "dump", mods = folder / "mods";
  std::filesystem::create_directories(mods);
  tm::Image mod;
  mod.width = plain.width;
  mod.height = plain.height;
  for (uint32_t y = 0; y < mod.height; ++y) {
    for (uint32_t x = 0; x < mod.width; ++x) mod.pixels.insert(mod.pixels.end(), {uint8_t(4 * x), 0xC8, uint8_t(4 * y), 255});
  }
  ASSERT_TRUE(tm::WritePng(mods / (tm::KeyText(tm::TextureModsKey(plain)) + ".png"), mod));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_dump_dir", dumps.string()));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", mods.string()));

  std::unique_ptr<GameRenderer> renderer = MakeRenderer();
  const Replay r = ReplayPackets(*renderer, packets);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  const auto* replaced = renderer->resources().FindTexture(HashFetchConstant(textured->fetchConstants[1]));
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->format, VK_FORMAT_R8G8B8A8_UNORM);
  ASSERT_EQ((*replaced)->mips, 1u);
  const auto bytes = testing::ReadSampledTexture(*device, renderer->resources(), **replaced, 4, 1, r.frames + 1);
  EXPECT_TRUE(bytes == mod.pixels);
  const auto* kept = renderer->resources().FindTexture(HashFetchConstant(textured->fetchConstants[2]));
  ASSERT_TRUE(kept && *kept);
  EXPECT_NE((*kept)->format, VK_FORMAT_R8G8B8A8_UNORM);

  // One index line per texture, each naming its dump.
  std::ifstream index(dumps / "index.csv");
  std::string line;
  ASSERT_TRUE(std::getline(index, line));
  EXPECT_EQ(line, "key,width,height,format");
  std::vector<std::string> lines;
  while (std::getline(index, line)) lines.push_back(line);
  std::vector<std::string> expected;
  for (const auto& [content_key, source] : sources) {
    const std::string key = tm::KeyText(content_key);
    SCOPED_TRACE(key);
    expected.push_back(key + "," + std::to_string(source.width) + "," + std::to_string(source.height) + "," +
                       std::to_string(source.format));
    const std::filesystem::path png = dumps / (key + ".png");
    const auto check = test_support::RunChild({"/usr/bin/pngcheck", "-q", png.string()});
    ASSERT_TRUE(check.started) << check.error;
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    tm::Image want, got;
    ASSERT_TRUE(tm::ToImage(source, want));
    ASSERT_TRUE(tm::LoadPng(png, got, nullptr));
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  std::filesystem::remove_all(folder);
}

// A custom costume slot's folder holds a PNG for the title's plain texture: the replayed draws sample the title's
// own pixels while no slot is selected, and, once slot 1 is selected, the slot's pixels from the next frame on,
// although the captured texture itself has not changed.
TEST_F(TitleReplayTest, SelectingACostumeSlotReplacesTheTitlesTextureFromTheNextFrame) {
  namespace tm = aerolith::texture_mods;
  std::vector<RenderPacket> packets = RecordTitlePackets();
  const DrawPacket* textured = nullptr;
  native::DecodedTexture decoded;
  ASSERT_NO_FATAL_FAILURE(FindPlainTexture(packets, textured, decoded));
  const native::DecodedTexture& plain = decoded;
  tm::Image own;
  ASSERT_TRUE(tm::ToImage(plain, own));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("title_costume_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  const std::filesystem::path slot = folder / "Suits" / "Slot4";
  std::filesystem::create_directories(slot);
  tm::Image suit = own;
  for (size_t i = 0; i < suit.pixels.size(); i += 4) suit.pixels[i + 1] = uint8_t(255 - suit.pixels[i + 1]);
  ASSERT_TRUE(tm::WritePng(slot / (tm::KeyText(tm::TextureModsKey(plain)) + ".png"), suit));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", folder.string()));
  tm::LoadSelectedCostume();  // as the costume menu's start-up does: nothing saved, no slot selected
  ASSERT_EQ(tm::CurrentCustomCostume(), 0u);

  std::unique_ptr<GameRenderer> renderer = MakeRenderer();
  renderer->costumeGeneration = [] { return tm::CustomCostumeGeneration(); };
  const uint64_t id = HashFetchConstant(textured->fetchConstants[1]);
  uint64_t serial = 0;
  // The second pass replays the frames as the recorder would number them later on: its buffer updates (the index
  // buffer comes whole with every frame) are newer versions than the first pass's.
  std::vector<RenderPacket> later;
  for (const RenderPacket& packet : packets) {
    if (packet.index() == 0) {
      auto draw = std::make_shared<DrawPacket>(*std::get<0>(packet));
      draw->serial += 1000000;
      later.emplace_back(DrawPacketOwner(std::move(draw)));
    } else {
      later.push_back(packet);
    }
  }
  for (const bool selected : {false, true}) {
    SCOPED_TRACE(selected);
    if (selected) tm::SetCustomCostume(1);
    const Replay r = ReplayPackets(*renderer, selected ? later : packets, serial);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    serial += r.frames + 1;
    const auto* uploaded = renderer->resources().FindTexture(id);
    ASSERT_TRUE(uploaded && *uploaded);
    const auto bytes = testing::ReadSampledTexture(*device, renderer->resources(), **uploaded, 4, 1, serial);
    EXPECT_TRUE(bytes == (selected ? suit : own).pixels);
  }
  std::filesystem::remove_all(folder);
}

// The hidden-texture test names the title's plain texture (as the program's names the cape while the selected
// costume hides it): the title's textured strip, whose pixel shader samples that texture, is not drawn, and its
// pixels keep the clear colour; the title's other draws, whose shaders sample nothing although the texture is
// bound, are drawn as before. With the test answering no, the strip is drawn.
TEST_F(TitleReplayTest, ADrawThatSamplesAHiddenTextureIsNotDrawn) {
  namespace tm = aerolith::texture_mods;
  tm::LoadSelectedCostume();  // custom costumes on, as the costume archives' start-up turns them on
  std::vector<RenderPacket> packets = RecordTitlePackets();
  const DrawPacket* textured = nullptr;
  native::DecodedTexture decoded;
  ASSERT_NO_FATAL_FAILURE(FindPlainTexture(packets, textured, decoded));
  const uint64_t key = tm::TextureModsKey(decoded);

  const test_support::PixelBox box = test_support::TitleSceneTexturedBox();
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide);
    std::unique_ptr<GameRenderer> renderer = MakeRenderer();
    std::vector<uint64_t> asked;
    renderer->hiddenTexture = [&](uint64_t k) {
      asked.push_back(k);
      return hide && k == key;
    };
    const Replay r = ReplayPackets(*renderer, packets);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    EXPECT_NE(std::find(asked.begin(), asked.end(), key), asked.end());
    // Seven draws a frame, the strip one of them.
    EXPECT_EQ(r.recorded, (hide ? 6 : 7) * r.frames);
    ASSERT_TRUE(r.front);
    const auto pixels = testing::ReadImage(*device, renderer->resources(), renderer->tracker(), r.front->image, 1,
                                           VK_IMAGE_ASPECT_COLOR_BIT, 1280, 720, 4, r.frames + 1);
    ASSERT_EQ(pixels.size(), 1280u * 720 * 4);
    EXPECT_EQ(test_support::CompareWithTitleScene(pixels.data(), 1280 * 4, false), "");
    size_t cleared = 0, inside = 0;
    for (uint32_t y = box.y0 + 2; y + 2 < box.y1; ++y) {
      for (uint32_t x = box.x0 + 2; x + 2 < box.x1; ++x) {
        const uint8_t* p = pixels.data() + (uint64_t(y) * 1280 + x) * 4;
        cleared += p[0] == 32 && p[1] == 64 && p[2] == 96;
        ++inside;
      }
    }
    EXPECT_EQ(cleared, hide ? inside : 0u);
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
