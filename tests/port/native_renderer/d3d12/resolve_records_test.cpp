// Resolve records on lavapipe through the replay target's resolve replay: stacked resolves into the slices of one
// volume texture and the record of a slice that cannot be stacked, kept side by side with the identity cache and
// made again in place without it; each read back through the frame dump against the clear colours resolved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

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

using ResolveRecordsTest = aerolith::native::test::ReplayDeviceTest;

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
      // The frame is traced (from the end of the one after guest swap 0): each slice's copy is logged.
      FLAGS_kx_native_trace_swap = 1;
      ASSERT_TRUE(target->BeginFrame());
      target->ExecSwap(scene.memory.data(), 0, 0);
      FLAGS_kx_native_trace_swap = 0;
      ASSERT_TRUE(target->BeginFrame());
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

}  // namespace
