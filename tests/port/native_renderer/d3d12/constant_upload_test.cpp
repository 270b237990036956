// Constant upload: a bank is bound again by generation or when only registers the shader does not read changed,
// the device shadow is read with the mirror off, the shared block's slots, bool/loop constants and derived values,
// and an exhausted upload binds nothing.
#include "native_renderer/d3d12/constant_upload.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "log_lines.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/d3d12/constant_shadow.h"

namespace aerolith::native {
namespace {

constexpr uint32_t kDevice = 0x1000;

// Registers 64 w .. 64 w + 63 of the mask.
void SetWord(UsedConstantMask& mask, uint32_t w, uint64_t bits) {
  for (uint32_t b = 0; b < 8; ++b) mask.bits[8 * w + b] = uint8_t(bits >> (8 * b));
}

class ConstantUploadTest : public ::testing::Test {
 protected:
  ConstantUploadTest() : guest_(0x10000, 0), pages_(64 * kConstantPageBytes) {
    in_.guest_base = guest_.data();
    in_.device = kDevice;
    in_.mirror = &mirror_;
    allocate_ = [this](uint32_t size, uint32_t alignment, UploadAllocation& out) {
      EXPECT_EQ(size, kConstantPageBytes);
      EXPECT_EQ(alignment, 256u);
      if (allocations_left_ == 0) return false;
      --allocations_left_;
      const size_t page = next_page_++ % 64;
      out.cpu = pages_.data() + page * kConstantPageBytes;
      out.gpu = 0x100000 + page * kConstantPageBytes;
      return true;
    };
  }
  // Vertex (bank 0) or pixel (bank 1) constant c`reg` component 0 in the mirror.
  void SetMirrored(uint32_t bank, uint32_t reg, float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint8_t be[4] = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    mirror_.WriteRegisters(Pm4Mirror::kAluFirst + 1024 * bank + 4 * reg, be, 1);
  }
  void Be32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) guest_[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  float Uploaded(uint64_t gpu, uint32_t reg, uint32_t component = 0) {
    float v;
    std::memcpy(&v, pages_.data() + (gpu - 0x100000) + 16 * reg + 4 * component, 4);
    return v;
  }
  bool Upload() { return upload_.UploadConstants(in_, allocate_, nullptr); }

  std::vector<uint8_t> guest_;
  std::vector<uint8_t> pages_;
  size_t next_page_ = 0;
  uint32_t allocations_left_ = 1000;
  Pm4Mirror mirror_;
  ConstantUploadInputs in_;
  UploadAllocator allocate_;
  ConstantUpload upload_;
};

TEST(ConstantPageEqual, ComparesOnlyTheMaskedRegistersWhenTheMaskIsValid) {
  std::vector<uint8_t> a(kConstantPageBytes, 0), b(kConstantPageBytes, 0);
  b[16 * 70 + 5] = 1;  // register 70
  UsedConstantMask mask;
  EXPECT_FALSE(ConstantPageEqual(a.data(), b.data(), mask));  // not valid: everything
  mask.present = 1;
  SetWord(mask, 0, ~0ull);                             // 0..63
  SetWord(mask, 1, (1ull << 5) | (1ull << 63));        // 69, 127
  SetWord(mask, 3, 0xF000000000000000ull);             // 252..255: a run to the word's end
  EXPECT_TRUE(ConstantPageEqual(a.data(), b.data(), mask));
  SetWord(mask, 1, (1ull << 5) | (1ull << 63) | (1ull << 6));  // 70
  EXPECT_FALSE(ConstantPageEqual(a.data(), b.data(), mask));
  SetWord(mask, 1, 0);
  b[16 * 255 + 15] = 1;
  EXPECT_FALSE(ConstantPageEqual(a.data(), b.data(), mask));
  SetWord(mask, 3, 0);
  mask.relative = 1;
  EXPECT_FALSE(ConstantPageEqual(a.data(), b.data(), mask));
}

TEST_F(ConstantUploadTest, ABankIsBoundAgainByGenerationOrMaskAndUploadedWhenAReadRegisterChanged) {
  in_.vertex_mask.present = 1;
  SetWord(in_.vertex_mask, 0, 0xF);  // c0..c3
  SetMirrored(0, 1, 1.5f);
  ASSERT_TRUE(Upload());
  const uint64_t first = upload_.bound().vertex;
  EXPECT_FLOAT_EQ(Uploaded(first, 1), 1.5f);
  EXPECT_EQ(upload_.counters().vs_uploads, 1u);

  const struct Step {
    const char* name;
    uint32_t reg;  // 999: no change
    float value;
    bool reused;
  } steps[] = {
      {"unchanged bank: same generation", 999, 0, true},
      {"a register outside the mask", 10, 7.0f, true},
      {"the same comparison again", 999, 0, true},
      {"a register inside the mask", 2, 3.0f, false},
      {"unchanged after the upload", 999, 0, true},
  };
  uint64_t address = first;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.reg != 999) SetMirrored(0, s.reg, s.value);
    const auto before = upload_.counters();
    ASSERT_TRUE(Upload());
    EXPECT_EQ(upload_.bound().vertex == address, s.reused);
    EXPECT_EQ(upload_.counters().vs_reuses - before.vs_reuses, s.reused ? 1u : 0u);
    address = upload_.bound().vertex;
  }
  EXPECT_FLOAT_EQ(Uploaded(address, 2), 3.0f);
  EXPECT_FLOAT_EQ(Uploaded(address, 10), 7.0f);
  EXPECT_EQ(upload_.bound().previous_vertex, address);

  // Without a valid mask, a change anywhere uploads; the pixel bank follows the same rules.
  in_.vertex_mask = {};
  SetMirrored(0, 200, 1.0f);
  ASSERT_TRUE(Upload());
  EXPECT_NE(upload_.bound().vertex, address);
  const uint64_t pixel = upload_.bound().pixel;
  ASSERT_TRUE(Upload());
  EXPECT_EQ(upload_.bound().pixel, pixel);
}

TEST_F(ConstantUploadTest, WithTheMirrorOffEveryDrawUploadsBothBanksFromTheDeviceShadow) {
  in_.mirror = nullptr;
  ConstantShadow shadow;
  in_.shadow = &shadow;
  Be32(kDevice + kVertexConstantShadow + 16 * 3 + 4, std::bit_cast<uint32_t>(2.5f));
  Be32(kDevice + kPixelConstantShadow + 16 * 4, 0x7FC00001);  // NaN: read as 0
  Be32(kDevice + kPixelConstantShadow + 16 * 5, 0x7F800000);  // infinity stays
  for (int draw = 0; draw < 2; ++draw) {
    const uint64_t vertex = upload_.bound().vertex, pixel = upload_.bound().pixel;
    ASSERT_TRUE(Upload());
    EXPECT_NE(upload_.bound().vertex, vertex);
    EXPECT_NE(upload_.bound().pixel, pixel);
  }
  EXPECT_EQ(upload_.counters().vs_uploads, 2u);
  EXPECT_EQ(upload_.counters().ps_uploads, 2u);
  EXPECT_EQ(upload_.counters().vs_reuses + upload_.counters().ps_reuses, 0u);
  EXPECT_FLOAT_EQ(Uploaded(upload_.bound().vertex, 3, 1), 2.5f);
  EXPECT_EQ(Uploaded(upload_.bound().pixel, 4), 0.0f);
  EXPECT_TRUE(std::isinf(Uploaded(upload_.bound().pixel, 5)));
}

TEST_F(ConstantUploadTest, TheSharedBlockHoldsSlotsBoolsLoopsAndDerivedValues) {
  ziv::graphics::test::LogLines log;
  // Slot 1: a texture (type 2) resolved to view 7, 3D; slot 2: used but not a texture; slot 3: unused.
  in_.used_texture_mask = 0b0110;
  Be32(kDevice + 0x400 + 24 * 1, 2);
  Be32(kDevice + 0x400 + 24 * 2, 1);
  in_.fetch_slots = [](uint32_t slot, const std::array<uint32_t, 6>& fetch) {
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(fetch[0], 2u);
    return FetchSlotBinding{7, 9, 2, 0x321};
  };
  // Bools: mirrored vertex bool 0 (written), device pixel bool 0; a pixel loop from the device.
  const uint8_t bits[4] = {0, 0, 0, 5};
  mirror_.WriteRegisters(0x4900, bits, 1);
  Be32(kDevice + 0x2710, 0xAB);
  Be32(kDevice + 0x2760 + 4 * 2, 0xCD);
  // Alpha test LEQUAL (3), enabled, reference 0.5; screen-space draw (VTE bit 0 clear); no target bound.
  Be32(kDevice + 0x28BC, (1u << 27) | (3u << 24));
  Be32(kDevice + 0x2884, std::bit_cast<uint32_t>(0.5f));
  in_.render_scale = 2.0f;
  in_.target_format_codes = {4, 0, 0, 0};
  ASSERT_TRUE(Upload());
  ASSERT_TRUE(Upload());
  const auto& s = upload_.shared_block();
  const auto f = [&](uint32_t i) { return std::bit_cast<float>(s[i]); };
  for (uint32_t slot : {0u, 2u, 3u, 15u}) {
    EXPECT_EQ(s[slot], 0u) << slot;
    EXPECT_EQ(s[16 + slot], 1u) << slot;
    EXPECT_EQ(s[32 + slot], 2u) << slot;
    EXPECT_EQ(s[48 + slot], 0u) << slot;
  }
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[16 + 1], 7u);
  EXPECT_EQ(s[32 + 1], 2u);
  EXPECT_EQ(s[48 + 1], 9u);
  EXPECT_EQ(s[64], 5u);
  EXPECT_EQ(s[68], 0xABu);
  EXPECT_EQ(s[92 + 2], 0xCDu);
  EXPECT_FLOAT_EQ(f(75), 0.5f);
  EXPECT_EQ(s[112] & 2, 2u);
  EXPECT_FLOAT_EQ(f(108), 2.0f / 1280);
  EXPECT_FLOAT_EQ(f(109), -2.0f / 720);
  EXPECT_FLOAT_EQ(f(110), -1.0f);
  EXPECT_FLOAT_EQ(f(111), 1.0f);
  EXPECT_FLOAT_EQ(f(113), 0.5f);
  EXPECT_FLOAT_EQ(f(124), 0.03125f);
  EXPECT_FLOAT_EQ(f(125), 1.0f);
  EXPECT_EQ(log.Starting("native: alpha test func 3 approximated as GEQUAL").size(), 1u);
  // What the ray-traced capture reads of the draw's textures and alpha test.
  const ConstantUpload::DrawTextures& textures = upload_.draw_textures();
  EXPECT_EQ(textures.words[1], 7u);
  EXPECT_EQ(textures.identities[1], 0x321u);
  for (uint32_t slot : {0u, 2u, 3u}) EXPECT_EQ(textures.words[slot], 0u) << slot;
  EXPECT_TRUE(textures.alpha_test);
  EXPECT_EQ(textures.alpha_function, 3u);
  EXPECT_EQ(textures.alpha_reference, 0.5f);
}

// DLSS's jitter moves the half-pixel pair (dwords 73-74) of clip-space draws only (VTE bit 0 set); screen-space
// draws keep it.
TEST_F(ConstantUploadTest, TheJitterMovesTheHalfPixelPairOfClipSpaceDraws) {
  in_.half_pixel_offset = true;
  Be32(kDevice + 0x3060, 640);
  Be32(kDevice + 0x3064, 360);
  in_.jitter = [](float& x, float& y) {
    x += 0.25f;
    y -= 0.125f;
  };
  for (const bool clip_space : {false, true}) {
    SCOPED_TRACE(clip_space);
    Be32(kDevice + 0x28CC, clip_space ? 1 : 0);
    ASSERT_TRUE(Upload());
    const auto& s = upload_.shared_block();
    EXPECT_FLOAT_EQ(std::bit_cast<float>(s[73]), 1.0f / 640 + (clip_space ? 0.25f : 0.0f));
    EXPECT_FLOAT_EQ(std::bit_cast<float>(s[74]), -1.0f / 360 - (clip_space ? 0.125f : 0.0f));
  }
}

// Root view 9 takes the previous frame's vertex constants the draw is given, else its own; shared dword 122 says
// whether it has any (an unmoved draw has them at its own address). The answer sees the vertex bank as uploaded.
TEST_F(ConstantUploadTest, RootViewNineAndDwordOneTwentyTwoFollowThePreviousConstantsAnswer) {
  SetMirrored(0, 3, 2.5f);
  const struct {
    const char* name;
    bool own_address;
    uint64_t address;
    bool has_previous;
  } cases[] = {{"none", false, 0, false}, {"unmoved", true, 0, true}, {"moved", false, 0x7700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t told = 0;
    in_.previous_vertex = [&](const uint8_t* vertex, uint64_t address, bool& has_previous) {
      float v;
      std::memcpy(&v, vertex + 16 * 3, 4);
      EXPECT_EQ(v, 2.5f);
      told = address;
      has_previous = c.has_previous;
      return c.own_address ? address : c.address;
    };
    ASSERT_TRUE(Upload());
    EXPECT_EQ(told, upload_.bound().vertex);
    EXPECT_EQ(upload_.bound().previous_vertex, c.address != 0 ? c.address : upload_.bound().vertex);
    EXPECT_EQ(upload_.shared_block()[122], c.has_previous ? 1u : 0u);
  }
}

// The shadow factor: 1 / the shadow-map multiplier, or 1 when shadow maps keep their own scale bits (PCF mode 1).
TEST_F(ConstantUploadTest, TheShadowFactorStandsForTheShadowMapScaleUnlessPcfModeOneKeepsTheTexturesOwn) {
  for (const auto& [mode, factor] : {std::pair{0, 2.0f}, std::pair{1, 1.0f}, std::pair{2, 2.0f}}) {
    in_.shadow_multiplier = 0.5f;
    in_.shadow_pcf_mode = mode;
    ASSERT_TRUE(Upload());
    EXPECT_FLOAT_EQ(std::bit_cast<float>(upload_.shared_block()[114]), factor) << "mode " << mode;
  }
}

// The flags of a used slot's view index and its sampler's LOD bias, case by case.
TEST(FetchSlotFlags, ScaleBitsPointShadowsRenderScaleBiasAndGamma) {
  const struct Case {
    const char* name;
    FetchSlotFlagInputs in;
    uint32_t view;
    float bias;
  } cases[] = {
      {"a texture of its own resolution", {5, 1.0f, false, false, 1.0f, 0}, 5, 0.0f},
      {"a half-scale resolve", {5, 0.5f, false, false, 1.0f, 0}, 5 | 128u << 16, 0.0f},
      {"a scale above 16 keeps 4095", {5, 20.0f, false, false, 1.0f, 0}, 5 | 4095u << 16, 0.0f},
      {"a shadow-scaled point shadow map drops its scale", {5, 0.5f, true, false, 1.0f, 0}, 5, 0.0f},
      {"unless PCF mode 1 keeps it", {5, 0.5f, true, false, 1.0f, 1}, 5 | 128u << 16, 0.0f},
      {"a scaled texture at render scale 2 takes bias 1", {5, 2.0f, false, false, 2.0f, 0},
       5 | 512u << 16 | 1u << 28, 1.0f},
      {"render scale 1.01 is not above 1.01", {5, 2.0f, false, false, 1.01f, 0}, 5 | 512u << 16, 0.0f},
      {"an unscaled texture at render scale 2 takes none", {5, 1.0f, false, false, 2.0f, 0}, 5, 0.0f},
      {"gamma", {5, 1.0f, false, true, 1.0f, 0}, 5 | 1u << 31, 0.0f},
      {"a null view carries no flags", {2, 0.5f, false, true, 2.0f, 0}, 2, 1.0f},
      {"DLSS's mip bias is the sampler's, without bit 28", {5, 1.0f, false, false, 1.0f, 0, -0.585f}, 5, -0.585f},
      {"and adds to the render scale's", {5, 2.0f, false, false, 2.0f, 0, -0.585f}, 5 | 512u << 16 | 1u << 28,
       0.415f},
  };
  for (const Case& c : cases) {
    const FetchSlotFlags out = ApplyFetchSlotFlags(c.in);
    EXPECT_EQ(out.view, c.view) << c.name;
    EXPECT_FLOAT_EQ(out.lod_bias, c.bias) << c.name;
  }
}

TEST_F(ConstantUploadTest, AResolvedFetchSlotIsReusedUntilItsConstantOrTheTextureEpochChanges) {
  in_.used_texture_mask = 0b10;
  Be32(kDevice + 0x400 + 24 * 1, 2);
  int resolved = 0;
  in_.fetch_slots = [&](uint32_t, const std::array<uint32_t, 6>&) { return FetchSlotBinding{uint32_t(10 + resolved++)}; };
  const struct {
    const char* name;
    uint32_t word2;  // a fetch word outside the set hash
    uint64_t epoch;
    bool resolved;
  } steps[] = {{"first", 0, 0, true}, {"the same", 0, 0, false}, {"another constant", 5, 0, true},
               {"the first again: still in its set's other way", 0, 0, false}, {"a new texture epoch", 0, 1, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Be32(kDevice + 0x400 + 24 * 1 + 8, step.word2);
    in_.texture_epoch = step.epoch;
    const int before = resolved;
    ASSERT_TRUE(Upload());
    EXPECT_EQ(resolved - before, step.resolved ? 1 : 0);
    EXPECT_GE(upload_.shared_block()[1], 10u);
  }
  EXPECT_EQ(upload_.counters().slot_misses, 3u);
  EXPECT_EQ(upload_.counters().slot_hits, 2u);
}

TEST_F(ConstantUploadTest, AnExhaustedUploadBindsNothing) {
  ASSERT_TRUE(Upload());
  const auto bound = upload_.bound();
  SetMirrored(0, 0, 4.0f);
  for (uint32_t left : {0u, 1u}) {  // the shared block, then the vertex bank fails
    allocations_left_ = left;
    EXPECT_FALSE(Upload()) << left;
    EXPECT_EQ(upload_.bound().vertex, bound.vertex);
    EXPECT_EQ(upload_.bound().shared, bound.shared);
  }
  EXPECT_EQ(upload_.counters().allocation_failures, 2u);
}

}  // namespace
}  // namespace aerolith::native
