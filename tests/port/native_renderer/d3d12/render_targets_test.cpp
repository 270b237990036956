// Render targets of the replay target on lavapipe, drawn through its draw path with shaders of the system's DXBC
// writer: a depth surface smaller than colour target 0 is made at colour target 0's size, and a 4x guest target is
// multisampled on the host and averaged by its resolve.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_lines.h"
#include "replay_draw_scene.h"

namespace {

using aerolith::native::Surface;
using aerolith::native::test::DrawScene;

constexpr uint32_t kWidth = 16, kHeight = 8, kDepthObject = 0x5300;

class RenderTargetsTest : public aerolith::native::test::ReplayDeviceTest, public ziv::test::D3D12Commands {
 protected:
  ID3D12Device* device_of_target() {
    ID3D12Device* device = nullptr;
    target->frame_slots().list()->GetDevice(IID_PPV_ARGS(&device));
    if (device) device->Release();  // the target holds it
    return device;
  }
  // One frame: a clear, a draw over the left (with `resolve`, then resolved) or the right half, the swap dumped.
  void Run(DrawScene& scene, bool resolve) {
    FLAGS_kx_native_dump_swap = 1;
    MakeTarget();
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float black[4] = {0, 0, 0, 1};
    scene.Clear(*target, black);
    scene.Draw(*target, resolve ? 0 : 1);
    if (resolve) target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  // The depth copies of resolves, their shaders from the system's DXBC writer (with `multisampled`, the one for
  // multisampled depth surfaces too).
  void UseDepthCopyShaders(bool multisampled) {
    namespace shaders = aerolith::native::test_shaders;
    aerolith::native::BuiltinShaders builtin;
    builtin.depth_copy_vs = shaders::Bytes(shaders::FullScreenTriangleVertexShader());
    builtin.depth_copy_ps = shaders::Bytes(shaders::DepthCopyPixelShader());
    if (multisampled) builtin.depth_copy_msaa_ps = shaders::Bytes(shaders::DepthCopyMsaaPixelShader());
    target->UseBuiltinShaders(builtin);
  }
};

// The guest's depth surface is 8x8 under a 16x8 colour target: the host depth surface takes the colour target's
// size, and a draw over the right half lands whole. The surface probe armed for the swap records the binding.
TEST_F(RenderTargetsTest, ADepthSurfaceTakesColourTargetZerosSizeAtLeast) {
  DrawScene scene("depth_minimum", 0, kWidth, kHeight);
  scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
  scene.Put(kDepthObject + 28, 20);
  scene.Put(kDepthObject + 36, ((8 - 1) << 18) | ((kHeight - 1) << 3));
  FLAGS_kx_native_surface_probe_swap = 1;
  const ziv::graphics::test::LogLines logs;
  Run(scene, false);
  EXPECT_TRUE(logs.Contains("native surface sequence: segment=0 first_draw=0 draws=1 color_edram=5 color=16x8 "
                            "fmt=0 depth_edram=20 depth=16x8"));
  EXPECT_EQ(logs.Starting("native surface sample: segment=0 draw_offset=0 guest_pass=").size(), 1u);
  const Surface* depth = nullptr;
  target->surfaces().ForEach([&](uint64_t, Surface& s) {
    if (s.is_depth()) depth = &s;
  });
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->width, kWidth);
  const std::vector<uint32_t> texels = scene.Read(fmt::format("surf_{:08X}_{}x{}_color.raw", 5, kWidth, kHeight));
  ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
  EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, 1), kWidth * kHeight / 2);
  EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, 0), 0u);
}

// A 4x guest target (kx_native_msaa_samples 0 keeps the guest's count) is a 4-sample host surface; its resolve
// averages the samples into the destination: the left half drawn green, the rest the clear. A one-sample depth
// surface cannot be bound with it and is left unbound, reported.
TEST_F(RenderTargetsTest, AMultisampledTargetIsAveragedIntoItsResolveDestination) {
  FLAGS_kx_native_msaa_samples = 0;
  DrawScene scene("msaa_resolve", 0, kWidth, kHeight);
  scene.Put(DrawScene::kTarget + 24, 2u << 16);
  scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
  scene.Put(kDepthObject + 28, 20);
  scene.Put(kDepthObject + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
  const ziv::graphics::test::LogLines logs;
  Run(scene, true);
  EXPECT_EQ(logs.Starting("native: depth surface MSAA"),
            std::vector<std::string>{"native: depth surface MSAA (1) differs from RT (4), depth unbound"});
  const Surface* colour = nullptr;
  target->surfaces().ForEach([&](uint64_t, Surface& s) {
    if (!s.resolve_destination) colour = &s;
  });
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->samples, 4u);
  const std::vector<uint32_t> texels = scene.Read("resolve_1A000000_f28_16x8_id0.raw");
  ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
  EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, 0), kWidth * kHeight / 2);
  for (size_t i = 0; i < texels.size(); ++i) {
    if (i % kWidth >= kWidth / 2) {
      EXPECT_EQ(texels[i], 0xFF000000u) << i;
    }
  }
}

}  // namespace

namespace {

// A resolve's depth clear (flag 0x200; here of a resolve from the depth surface, selector 4, into no texture) clears
// the device's depth surface: a draw at depth 0 under a LESS depth test is then hidden. Without the flag, or with
// kx_native_debug_resolve_mode 2 (resolves never clear), the depth stays 1 and the draw lands.
TEST_F(RenderTargetsTest, AResolveClearsTheDepthSurfaceItsFlagsName) {
  const struct {
    const char* name;
    uint32_t flags;
    int32_t debug_mode;
    bool drawn;
  } cases[] = {{"depth clear", 0x204, 0, false}, {"no clear", 0x004, 0, true}, {"never clear", 0x204, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawScene scene(std::string("resolve_depth_clear_") + (c.drawn ? "drawn" : "hidden") + c.name[0], 0, kWidth,
                    kHeight);
    scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
    scene.Put(kDepthObject + 28, 20);
    scene.Put(kDepthObject + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
    scene.Put(DrawScene::kDevice + 0x28B4, 0x16);  // RB_DEPTHCONTROL: z test LESS, z write
    FLAGS_kx_native_debug_resolve_mode = c.debug_mode;
    FLAGS_kx_native_dump_swap = 1;
    MakeTarget();
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      const float black[4] = {0, 0, 0, 1};
      target->ExecClear(scene.memory.data(), 0, 0, 0x11, black, 1.0f, 0);
      target->ExecResolve(scene.memory.data(), c.flags, 0, 0, 0, 0, 0.0f, 0, 0, 0);
      scene.Draw(*target, 0);
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    FLAGS_kx_native_debug_resolve_mode = 0;
    const std::vector<uint32_t> texels = scene.Read(fmt::format("surf_{:08X}_{}x{}_color.raw", 5, kWidth, kHeight));
    ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
    EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, 0), c.drawn ? kWidth * kHeight / 2 : 0u);
    target.reset();
  }
}

// A depth resolve is drawn (the depth-copy pipeline, its shader from the system's DXBC writer) into an R32_FLOAT
// record of the destination and an 8:8:8:8 colour form beside it: the left half drawn at depth 0, the right as
// cleared (0.75, stencil 0x5A). A record drawn 512 wide of a depth surface that is not a shadow map is the scene's
// depth. Without the pipeline (the shipped build) the record is made but not drawn, which is said once, and it is
// not the scene's depth.
TEST_F(RenderTargetsTest, ADepthResolveIsDrawnIntoAFloatRecordAndItsColourForm) {
  constexpr uint32_t kWide = 512, kOtherTexture = 0x7400;
  for (const bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "with the depth copy" : "without it");
    DrawScene scene(pipeline ? "depth_resolve" : "depth_resolve_off", 0, kWide, kHeight);
    scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
    scene.Put(kDepthObject + 28, 20);
    scene.Put(kDepthObject + 36, ((kWide - 1) << 18) | ((kHeight - 1) << 3));
    scene.Put(DrawScene::kDevice + 0x28B4, 0x16);  // RB_DEPTHCONTROL: z test LESS, z write
    scene.Put(kOtherTexture + 32, 0x1B000000 | 6);
    scene.Put(kOtherTexture + 36, (kWide - 1) | ((kHeight - 1) << 13));
    FLAGS_kx_native_dump_swap = 1;
    MakeTarget();
    if (pipeline) UseDepthCopyShaders(false);
    const ziv::graphics::test::LogLines logs;
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      const float black[4] = {0, 0, 0, 1};
      target->ExecClear(scene.memory.data(), 0, 0, 0x31, black, 0.75f, 0x5A);
      scene.Draw(*target, 0);
      // A colour resolve first, so that the depth record's identity is not the first one.
      target->ExecResolve(scene.memory.data(), 0, 0, kOtherTexture, 0, 0, 0.0f, 0, 0, 0);
      target->ExecResolve(scene.memory.data(), 4, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    Surface* record = target->surfaces().FindByDestination(0x1A000000);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->format, DXGI_FORMAT_R32_FLOAT);
    ASSERT_NE(record->depth_colour, nullptr);
    EXPECT_NE(record->identity, 0u);
    EXPECT_EQ(target->scene_depth_resolve(), pipeline ? std::optional<uint64_t>(record->identity) : std::nullopt);
    EXPECT_EQ(logs.Starting("native: unsupported depth copy").size(), pipeline ? 0u : 1u);
    if (!pipeline) {
      target.reset();
      continue;
    }
    const std::vector<uint32_t> words = scene.Read(fmt::format("resolve_{:08X}_f{}_{}x{}_id{:X}.raw", 0x1A000000,
                                                               uint32_t(DXGI_FORMAT_R32_FLOAT), kWide, kHeight,
                                                               record->identity));
    ASSERT_EQ(words.size(), size_t(kWide) * kHeight);
    for (uint32_t i = 0; i < words.size(); ++i) {
      const float depth = std::bit_cast<float>(words[i]);
      ASSERT_NEAR(depth, i % kWide < kWide / 2 ? 0.0f : 0.75f, 1e-6f) << i;
    }
    UseDevice(device_of_target(), target->frame_slots().queue());
    const std::vector<uint32_t> colour = ReadTexture(record->depth_colour.Get(), record->depth_colour_state);
    ASSERT_EQ(colour.size(), size_t(kWide) * kHeight);
    for (uint32_t i = 0; i < colour.size(); ++i) {
      // (depth, stencil / 255, 0, 1) in 8 bits.
      const uint32_t want = i % kWide < kWide / 2 ? 0xFF005A00u : 0xFF005ABFu;
      ASSERT_EQ(colour[i], want) << i;
    }
    ReleaseDevice();
    target.reset();
  }
}

// A 4x depth surface's resolve takes the multisampled depth-copy pipeline (its shader also from the system's DXBC
// writer, reading sample 0 through multisampled views): the record holds the depth the CPU expects of each pixel
// (the left half drawn at depth 0 into every sample, the rest cleared to 0.75 with stencil 0x5A), the colour form
// beside it (depth, stencil / 255, 0, 1).
TEST_F(RenderTargetsTest, AMultisampledDepthResolveIsCopiedFromItsSamples) {
  FLAGS_kx_native_msaa_samples = 0;  // the guest's count
  DrawScene scene("msaa_depth_resolve", 0, kWidth, kHeight);
  scene.Put(DrawScene::kTarget + 24, 2u << 16);
  scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
  scene.Put(kDepthObject + 24, 2u << 16);
  scene.Put(kDepthObject + 28, 20);
  scene.Put(kDepthObject + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
  scene.Put(DrawScene::kDevice + 0x28B4, 0x16);  // RB_DEPTHCONTROL: z test LESS, z write
  FLAGS_kx_native_dump_swap = 1;
  MakeTarget();
  UseDepthCopyShaders(true);
  ASSERT_NE(target->draw_resources().depth_copy_msaa_pipeline(), nullptr);
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float black[4] = {0, 0, 0, 1};
    target->ExecClear(scene.memory.data(), 0, 0, 0x31, black, 0.75f, 0x5A);
    scene.Draw(*target, 0);
    target->ExecResolve(scene.memory.data(), 4, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  EXPECT_TRUE(logs.Starting("native: depth surface MSAA").empty()) << "the depth surface is bound with the target";
  const Surface* depth = nullptr;
  target->surfaces().ForEach([&](uint64_t, Surface& s) {
    if (s.is_depth() && !s.resolve_destination) depth = &s;
  });
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->samples, 4u);
  Surface* record = target->surfaces().FindByDestination(0x1A000000);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->depth_colour, nullptr);
  // The CPU's picture of the depth: 0 where the left half was drawn, the clear elsewhere.
  std::vector<float> expected(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i % kWidth < kWidth / 2 ? 0.0f : 0.75f;
  const std::vector<uint32_t> words = scene.Read(fmt::format("resolve_{:08X}_f{}_{}x{}_id{:X}.raw", 0x1A000000,
                                                             uint32_t(DXGI_FORMAT_R32_FLOAT), kWidth, kHeight,
                                                             record->identity));
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_NEAR(std::bit_cast<float>(words[i]), expected[i], 1e-6f) << i;
  UseDevice(device_of_target(), target->frame_slots().queue());
  const std::vector<uint32_t> colour = ReadTexture(record->depth_colour.Get(), record->depth_colour_state);
  ASSERT_EQ(colour.size(), expected.size());
  for (size_t i = 0; i < colour.size(); ++i) {
    const uint32_t depth8 = uint32_t(std::lround(expected[i] * 255.0f));
    ASSERT_EQ(colour[i], 0xFF000000u | (0x5Au << 8) | depth8) << i;
  }
  ReleaseDevice();
  target.reset();
}

// Depth resolves into the slices of a stacked texture are drawn into the depth slices of one R32_FLOAT volume, as
// colour resolves are copied into theirs, so that the draws that sample it read a volume: each slice holds the
// depth it was resolved from.
TEST_F(RenderTargetsTest, DepthResolvesIntoAStackedTextureAreDrawnIntoTheSlicesOfOneVolume) {
  constexpr uint32_t kBase = 0x1A000000, kLayers = 2;
  DrawScene scene("stacked_depth_resolve", 0, kWidth, kHeight);
  scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
  scene.Put(kDepthObject + 28, 20);
  scene.Put(kDepthObject + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
  // Fetch type 2, k_32_FLOAT with the stacked bit, 16 x 8 x 2, no mips, dimension 2D-stacked.
  const uint32_t fetch[6] = {2, kBase | (1u << 10) | 36,
                             (kWidth - 1) | ((kHeight - 1) << 13) | ((kLayers - 1) << 26), 0, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) scene.Put(DrawScene::kTexture + 28 + 4 * i, fetch[i]);
  FLAGS_kx_native_dump_swap = 1;
  MakeTarget();
  UseDepthCopyShaders(false);
  const float depths[kLayers] = {0.25f, 0.75f};
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float black[4] = {0, 0, 0, 1};
    for (uint32_t slice = 0; slice < kLayers; ++slice) {
      target->ExecClear(scene.memory.data(), 0, 0, 0x31, black, depths[slice], 0);
      target->ExecResolve(scene.memory.data(), 4, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, slice);
    }
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  Surface* record = target->surfaces().FindByDestination(kBase);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->volume);
  EXPECT_EQ(record->layers, kLayers);
  EXPECT_EQ(record->format, DXGI_FORMAT_R32_FLOAT);
  D3D12_RESOURCE_DESC desc;
  record->resource->GetDesc(&desc);
  EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE3D);
  EXPECT_EQ(desc.DepthOrArraySize, kLayers);
  for (uint32_t slice = 0; slice < kLayers; ++slice) {
    const std::vector<uint32_t> words = scene.Read(fmt::format("resolve_{:08X}_f{}_{}x{}_id{:X}_z{:03}.raw", kBase,
                                                               uint32_t(DXGI_FORMAT_R32_FLOAT), kWidth, kHeight,
                                                               record->identity, slice));
    ASSERT_EQ(words.size(), size_t(kWidth) * kHeight) << slice;
    for (uint32_t i = 0; i < words.size(); ++i) {
      ASSERT_NEAR(std::bit_cast<float>(words[i]), depths[slice], 1e-6f) << slice << " " << i;
    }
  }
  target.reset();
}

// With kx_native_debug_clears, the clears of a resolve are logged: the colour clear of a target at least 1000 wide
// after guest swap 400, every depth clear (with its clear rectangle in guest pixels).
TEST_F(RenderTargetsTest, WithDebugClearsTheClearsOfAResolveAreLogged) {
  constexpr uint32_t kWide = 1024, kRect = 0x7100, kColour = 0x7200;
  DrawScene scene("resolve_clear_lines", 0, kWide, kHeight);
  scene.Put(DrawScene::kDevice + 0x2F98, kDepthObject);
  scene.Put(kDepthObject + 28, 20);
  scene.Put(kDepthObject + 36, ((kWide - 1) << 18) | ((kHeight - 1) << 3));
  const uint32_t rect[4] = {8, 0, 2000, 4};
  for (uint32_t k = 0; k < 4; ++k) scene.Put(kRect + 4 * k, rect[k]);
  const float colour[4] = {0.5f, 0.25f, 1.0f, 1.0f};
  for (uint32_t k = 0; k < 4; ++k) scene.Put(kColour + 4 * k, std::bit_cast<uint32_t>(colour[k]));
  FLAGS_kx_native_debug_clears = true;
  MakeTarget();
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    for (uint32_t swap : {400u, 401u, 402u}) {  // the resolves see swaps 0, 400 and 401
      ASSERT_TRUE(target->BeginFrame());
      target->ExecResolve(scene.memory.data(), 0x300, kRect, 0, 0, kColour, 0.25f, 0x1FF, 0, 0);
      target->ExecSwap(scene.memory.data(), 0, swap);
    }
  }
  FLAGS_kx_native_debug_clears = false;
  EXPECT_EQ(logs.Starting("native: resolve clear ").size(), 1u);
  EXPECT_TRUE(logs.Contains("native: resolve clear f0@5:1024x8 1024x8 color (0.5, 0.25, 1, 1) edram 5 swap 401"));
  EXPECT_EQ(logs.Starting("native dbg depth clear ").size(), 3u);
  EXPECT_TRUE(logs.Contains("native dbg depth clear Z@20:1024x8 z 0.25 stencil 255 rect 8,0-1024,4 pass 0 swap 0"));
  EXPECT_TRUE(logs.Contains("native dbg depth clear Z@20:1024x8 z 0.25 stencil 255 rect 8,0-1024,4 pass 0 swap 400"));
}

}  // namespace

namespace {

// While tiling is active (its extent the surface's) and kx_native_tile_resolve_in_place is on, a tile (8, 0)-(16, 8)
// resolved to the point (0, 0) of a texture as large as the surface lands where it lies; with the setting off it
// lands at the point.
TEST_F(RenderTargetsTest, ATileResolvedToTheOriginLandsInPlaceWhileTiling) {
  constexpr uint32_t kRect = 0x7100, kPoint = 0x7200, kTiles = 0x7300;
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "at the point");
    DrawScene scene(in_place ? "tile_in_place" : "tile_at_point", 0, kWidth, kHeight);
    const uint32_t rect[4] = {8, 0, 16, 8}, tiles[4] = {0, 0, kWidth, kHeight};
    for (uint32_t k = 0; k < 4; ++k) scene.Put(kRect + 4 * k, rect[k]), scene.Put(kTiles + 4 * k, tiles[k]);
    FLAGS_kx_native_tile_resolve_in_place = in_place;
    FLAGS_kx_native_dump_swap = 1;
    MakeTarget();
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      const float black[4] = {0, 0, 0, 1};
      target->ExecBeginTiling(scene.memory.data(), 1, kTiles, 0, 1.0f, 0);
      scene.Clear(*target, black);
      // The whole black target first, so that the texture holds black where the tile does not land.
      target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
      scene.Draw(*target, 1);  // the right half green
      target->ExecResolve(scene.memory.data(), 0, kRect, DrawScene::kTexture, kPoint, 0, 0.0f, 0, 0, 0);
      target->ExecEndTiling();
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    FLAGS_kx_native_tile_resolve_in_place = true;
    const std::vector<uint32_t> texels = scene.Read("resolve_1A000000_f28_16x8_id0.raw");
    ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
    // In place the right half holds the tile; at the point the left half does.
    EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, in_place ? 1 : 0), kWidth * kHeight / 2);
    EXPECT_EQ(DrawScene::GreenIn(texels, kWidth, in_place ? 0 : 1), 0u);
    target.reset();
  }
}

}  // namespace
