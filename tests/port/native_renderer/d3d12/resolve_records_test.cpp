// Resolve records on lavapipe through the replay target's resolve replay: stacked resolves into the slices of one
// volume texture and the record of a slice that cannot be stacked, kept side by side with the identity cache and
// made again in place without it; each read back through the frame dump against the clear colours resolved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "log_lines.h"
#include "replay_draw_scene.h"

namespace {

using aerolith::native::Surface;
using aerolith::native::test::DrawScene;

constexpr uint32_t kBase = 0x1A000000, kWidth = 16, kHeight = 8, kDepth = 4;

uint32_t Pack8888(const float* c) {
  auto byte = [](float v) { return uint32_t(std::lround(v * 255.0f)); };
  return byte(c[0]) | (byte(c[1]) << 8) | (byte(c[2]) << 16) | (byte(c[3]) << 24);
}

class ResolveRecordsTest : public aerolith::native::test::ReplayDeviceTest {
 protected:
  // Guest swap 0 ends a frame with the trace set for the frame after it, which is then begun: traced.
  void BeginTracedFrame(DrawScene& scene) {
    FLAGS_kx_native_trace_swap = 1;
    ASSERT_TRUE(target->BeginFrame());
    target->ExecSwap(scene.memory.data(), 0, 0);
    FLAGS_kx_native_trace_swap = 0;
    ASSERT_TRUE(target->BeginFrame());
  }
};

// Four resolves into slices 0..3 of a 4-deep stacked 8:8:8:8 texture fill one volume of four layers, a slice each;
// slice 4 of the same texture is not stacked and becomes a 2D record, which the base then names. With the identity
// cache the volume stays beside it (each dumped: the volume a file a slice); without it the 2D record is made in the
// volume's place.
TEST_F(ResolveRecordsTest, StackedResolvesFillOneVolumeAndAnUnstackableSliceIsA2dRecordBesideIt) {
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "identity cache" : "no identity cache");
    DrawScene scene(cache ? "stacked_cache" : "stacked_no_cache", 0, kWidth, kHeight);
    // Fetch type 2, format 8:8:8:8 with the stacked bit, 16 x 8 x 4, no mips, dimension 2D-stacked.
    const uint32_t fetch[6] = {2, kBase | (1u << 10) | 6, (kWidth - 1) | ((kHeight - 1) << 13) | ((kDepth - 1) << 26),
                               0, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) scene.Put(DrawScene::kTexture + 28 + 4 * i, fetch[i]);
    FLAGS_kx_native_resolve_identity_cache = cache;
    FLAGS_kx_native_dump_swap = 1;
    FLAGS_kx_native_dump_frame_at_s = 0;  // swap 1 alone is dumped
    MakeTarget();
    const ziv::graphics::test::LogLines logs;
    float colours[kDepth + 1][4];
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      // The frame is traced: each slice's copy is logged.
      ASSERT_NO_FATAL_FAILURE(BeginTracedFrame(scene));
      for (uint32_t slice = 0; slice <= kDepth; ++slice) {
        const float colour[4] = {float(slice) / 4, 1.0f - float(slice) / 4, 0.5f, 1.0f};
        std::copy(colour, colour + 4, colours[slice]);
        scene.Clear(*target, colour);
        target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, slice);
      }
      const Surface* named = target->surfaces().FindByDestination(kBase);
      ASSERT_NE(named, nullptr);
      EXPECT_FALSE(named->volume);
      uint32_t records = 0;
      target->surfaces().ForEach([&](uint64_t, Surface& s) { records += s.resolve_destination; });
      EXPECT_EQ(records, cache ? 2u : 1u);
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    EXPECT_EQ(logs.Starting("native stacked resolve:"),
              std::vector<std::string>{"native stacked resolve: created volume base=1A000000 size=16x8x4 format=28"});
    std::vector<std::string> traced;
    for (uint32_t slice = 0; slice < kDepth; ++slice) {
      traced.push_back(
          fmt::format("trace stacked resolve base=1A000000 mip=0 slice={} host_z={} layers=4", slice, slice));
    }
    EXPECT_EQ(logs.Starting("trace stacked resolve"), traced);
    EXPECT_EQ(logs.Starting("native: unsupported stacked resolve").size(), cache ? 1u : 0u)
        << "logged once a process";
    auto expect_colour = [&](const std::string& name, const float* colour) {
      const std::vector<uint32_t> texels = scene.Read(name);
      ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight) << name;
      const uint32_t want = Pack8888(colour);
      for (const uint32_t texel : texels) {
        for (uint32_t c = 0; c < 4; ++c) {
          ASSERT_LE(std::abs(int((texel >> (8 * c)) & 0xFF) - int((want >> (8 * c)) & 0xFF)), 1) << name;
        }
      }
    };
    // The unstackable slice's record: identity 1 with the cache, base, format and size without it.
    const std::string flat = cache ? "resolve_1A000000_f28_16x8_id1.raw" : "resolve_1A000000_f28_16x8_id1A00000000E00F1C.raw";
    expect_colour(flat, colours[kDepth]);
    for (uint32_t slice = 0; slice < kDepth; ++slice) {
      const std::string name = fmt::format("resolve_1A000000_f28_16x8_id0_z{:03}.raw", slice);
      if (cache) {
        expect_colour(name, colours[slice]);
      } else {
        EXPECT_TRUE(scene.Read(name).empty()) << name;
      }
    }
    target.reset();
  }
}

// A draw samples a resolve destination through its fetch slot as the resolve left it; when the command's packets
// carried the guest's copy with bit 24 of its destination info set, red and blue come back exchanged.
TEST_F(ResolveRecordsTest, ADestinationTheGuestsCopySwappedIsSampledWithRedAndBlueExchanged) {
  constexpr uint32_t kView = 3;  // the first view the host textures make, after the three null views
  const uint32_t red = 0xFF0000FFu, blue = 0xFFFF0000u;
  const struct {
    const char* name;
    uint8_t copy_seen;
    uint32_t dest_info;
    uint32_t sampled;
  } cases[] = {{"no copy in the packets", 0, 1u << 24, red},
               {"a copy without the swap", 1, 0, red},
               {"a copy with the swap", 1, 1u << 24, blue}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawScene scene("swapped_resolve_" + std::to_string(&c - cases), 0, kWidth, kHeight);
    scene.WriteShader(scene.pixel_key, "ps", aerolith::native::test_shaders::TexelCopyPixelShaderAt(kView));
    const uint32_t fetch[6] = {2, kBase | 6, (kWidth - 1) | ((kHeight - 1) << 13), 0x688u << 1, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) {
      scene.Put(DrawScene::kTexture + 28 + 4 * i, fetch[i]);
      scene.Put(DrawScene::kDevice + 0x400 + 4 * i, fetch[i]);
    }
    scene.cmd.resolve_copy_seen = c.copy_seen;
    scene.cmd.resolve_dest_info = c.dest_info;
    FLAGS_kx_native_dump_swap = 1;
    MakeTarget();
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      const float colour[4] = {1, 0, 0, 1};
      scene.Clear(*target, colour);
      target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
      const float black[4] = {0, 0, 0, 1};
      scene.Clear(*target, black);
      scene.Draw(*target, 0);
      ASSERT_EQ(target->host_textures().slot_owners().count(kView), 1u);
      target->ExecSwap(scene.memory.data(), 0, 1);
    }
    const std::vector<uint32_t> texels = scene.Dumped("");
    ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
    for (uint32_t i = 0; i < texels.size(); ++i) {
      ASSERT_EQ(texels[i], i % kWidth < kWidth / 2 ? c.sampled : 0xFF000000u) << "texel " << i;
    }
    // Another copy into the destination, with the other bit: where the first copy set the swap this changes it,
    // which frees the view of the old order; without a first copy the swap stays off and the view stays.
    scene.cmd.resolve_copy_seen = 1;
    scene.cmd.resolve_dest_info = c.dest_info ^ (1u << 24);
    {
      const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
      ASSERT_TRUE(target->BeginFrame());
      target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
      EXPECT_EQ(target->host_textures().slot_owners().count(kView), c.copy_seen ? 0u : 1u);
      target->ExecSwap(scene.memory.data(), 0, 2);
    }
    target.reset();
  }
}

// Resolves into the two slices of a stacked texture fill one volume, which a draw then reads through its fetch slot
// from the volume table: the left half of the target shows slice 0, then slice 1, a quarter each. A fetch of another
// shape gets no view of it.
TEST_F(ResolveRecordsTest, AStackedResolveVolumeIsReadFromTheVolumeTable) {
  constexpr uint32_t kView = 3;  // the first view the host textures make, after the three null views
  const uint32_t red = 0xFF0000FFu, blue = 0xFFFF0000u;
  DrawScene scene("stacked_binding", 0, kWidth, kHeight);
  scene.WriteShader(scene.pixel_key, "ps", aerolith::native::test_shaders::VolumeLayerTexelCopyPixelShaderAt(kView, 2));
  const uint32_t fetch[6] = {2, kBase | (1u << 10) | 6, (kWidth - 1) | ((kHeight - 1) << 13) | (1u << 26),
                             0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) {
    scene.Put(DrawScene::kTexture + 28 + 4 * i, fetch[i]);
    scene.Put(DrawScene::kDevice + 0x400 + 4 * i, fetch[i]);
  }
  FLAGS_kx_native_dump_swap = 1;
  MakeTarget();
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_TRUE(target->BeginFrame());
    const float colours[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
    for (uint32_t slice = 0; slice < 2; ++slice) {
      scene.Clear(*target, colours[slice]);
      target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, slice);
    }
    const Surface* volume = target->surfaces().FindByDestination(kBase);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->volume);
    const float black[4] = {0, 0, 0, 1};
    scene.Clear(*target, black);
    scene.Draw(*target, 0);
    const auto& shared = target->constant_upload().shared_block();
    EXPECT_EQ(shared[0], 0u) << "no 2D view";
    EXPECT_EQ(shared[16], kView) << "the volume's view in the 3D entry of slot 0";
    // Fetches of another shape get no view of the volume (logged once for its base).
    const ziv::graphics::test::LogLines logs;
    for (const auto& [name, word, value] : {std::tuple{"not stacked", 1u, kBase | 6u},
                                            std::tuple{"three layers", 2u, fetch[2] + (1u << 26)},
                                            std::tuple{"with mips", 4u, 1u << 6}}) {
      uint32_t other[6];
      std::copy(fetch, fetch + 6, other);
      other[word] = value;
      aerolith::native::TextureBindingInfo info;
      EXPECT_EQ(target->host_textures().GetTextureSrvIndex(other, info), 0u) << name;
    }
    EXPECT_EQ(logs.Starting("native: unsupported stacked resolve binding (1A000000)").size(), 1u);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  const std::vector<uint32_t> texels = scene.Dumped("");
  ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight);
  for (uint32_t i = 0; i < texels.size(); ++i) {
    const uint32_t x = i % kWidth;
    ASSERT_EQ(texels[i], x < kWidth / 4 ? red : x < kWidth / 2 ? blue : 0xFF000000u) << "texel " << i;
  }
  target.reset();
}

// A traced frame's resolves recorded by the renderer and replayed on the device: each logs the ring words its
// command mirrored, the ring span, the copies the replay mirror met in those words with the copy destination
// registers it then held, and its source and destination. The second resolve mirrors no words: no copy of its
// own, the registers as the first left them.
TEST_F(ResolveRecordsTest, ATracedResolveLogsItsRingWordsCopiesAndDestination) {
  constexpr uint32_t kDevice = 0x82010000, kSurface = kDevice + 0x5000, kTexture = kDevice + 0x6000;
  constexpr uint32_t kRect = kDevice + 0x7000, kPoint = kDevice + 0x7100, kRing = 0x82110000;
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  auto put = [&](uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.TranslateVirtual(address), &big, 4);
  };
  aerolith::native::NoteGuestDevice(kDevice);
  put(kDevice + 0x2F88, kSurface);
  put(kSurface + 28, (6u << 16) | 5);  // 8:8:8:8 at EDRAM tile 5
  put(kSurface + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
  put(kTexture + 32, kBase | 6);
  put(kTexture + 36, (kWidth - 1) | ((kHeight - 1) << 13));
  const uint32_t rect[4] = {2, 1, 10, 5};
  for (uint32_t i = 0; i < 4; ++i) put(kRect + 4 * i, rect[i]);
  put(kPoint, 3), put(kPoint + 4, 2);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "false"));
  FLAGS_kx_native_debug_no_present = true;
  FLAGS_kx_native_trace_swap = 1;  // the frame after guest swap 0
  MakeTarget();
  auto renderer = std::make_unique<aerolith::native::Renderer>();
  renderer->SetReplayTarget(std::move(target));
  put(kDevice + 40, kRing - 4);
  renderer->ResetRingMirror(base, kDevice);
  const ziv::graphics::test::LogLines logs;
  renderer->OnSwap(base, 0, 0);
  // The copy destination base and info, copy mode, then a draw in copy mode: the guest's copy.
  const uint32_t pm4[] = {0x00002319, kBase, 0x0000231B, 0x01000123, 0x00002208, 6, 0xC0002200, 0};
  for (uint32_t i = 0; i < std::size(pm4); ++i) put(kRing + 4 * i, pm4[i]);
  put(kDevice + 40, kRing + 4 * uint32_t(std::size(pm4)) - 4);
  renderer->Resolve(base, 0, kRect, kTexture, kPoint, 0, 0.0f, 0, 0, 0);
  renderer->Resolve(base, 0, 0, kTexture, 0, 0, 0.0f, 0, 0, 0);
  renderer->Shutdown();
  renderer.reset();
  FLAGS_kx_native_trace_swap = 0;
  FLAGS_kx_native_debug_no_present = false;
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  EXPECT_EQ(logs.Starting("trace resolve"),
            (std::vector<std::string>{
                "trace resolve arguments level=0 slice=0 flags=00000000",
                "trace resolve packets: 00002319 1A000000 0000231B 01000123 00002208 00000006 C0002200 00000000",
                "trace resolve ring 82110000->82110020 copies 1 dest_info 01000123 dest_base 1A000000",
                "trace resolve arguments level=0 slice=0 flags=00000000",
                "trace resolve packets:",
                "trace resolve ring 82110020->82110020 copies 0 dest_info 01000123 dest_base 1A000000"}));
  EXPECT_EQ(logs.Starting("trace p"),
            (std::vector<std::string>{
                "trace p0 after 0 draws: resolve flags 0 src f6@5:16x8 rect 2,1-10,5 -> 1A000000 16x8 fmt 6 at 3,2 "
                "(ptr 82017100) destinfo 01000123",
                "trace p0 after 0 draws: resolve flags 0 src f6@5:16x8 rect 0,0-0,0 -> 1A000000 16x8 fmt 6 at 0,0 "
                "(ptr 00000000) destinfo 01000123"}));
}

// A traced resolve names the draws issued since the last trace line; the count then starts again.
TEST_F(ResolveRecordsTest, ATracedResolveCountsTheDrawsSinceTheLastTraceLine) {
  DrawScene scene("traced_draws", 0, kWidth, kHeight);
  MakeTarget();
  const ziv::graphics::test::LogLines logs;
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    ASSERT_NO_FATAL_FAILURE(BeginTracedFrame(scene));
    const float black[4] = {0, 0, 0, 1};
    scene.Clear(*target, black);
    scene.Draw(*target, 0);
    scene.Draw(*target, 1);
    target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    target->ExecResolve(scene.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    target->ExecSwap(scene.memory.data(), 0, 1);
  }
  const std::vector<std::string> lines = logs.Starting("trace p0 after ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("trace p0 after 2 draws: resolve flags 0 src f0@5:16x8 rect 0,0-0,0 -> 1A000000 16x8", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("trace p0 after 0 draws: resolve", 0), 0u) << lines[1];
}

}  // namespace
