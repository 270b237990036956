// Guest sampler state to keys, and keys to Direct3D 12 sampler descriptions.
#include <gtest/gtest.h>

#include "graphics/pipeline/texture/sampler.h"

namespace {

using namespace ziv::graphics;

// Checks the path from guest sampler state to a compact key and from the key to a Direct3D 12
// description, along with the anisotropy override and the key built straight from fetch constants.
// The helper returns a state that meets the conditions of the override: linear filters and more
// than one mip level. Each case then changes just the fields it is about. Descriptions are always
// made through a key, so anything the key drops cannot reach them.
SamplerState Linear(uint32_t min_level = 0, uint32_t max_level = 5) {
  SamplerState s;
  s.mag_linear = s.min_linear = true;
  s.mip_filter = SamplerMipFilter::kLinear;
  s.mip_min_level = min_level;
  s.mip_max_level = max_level;
  return s;
}

TEST(SamplerKey, ClampModesFoldAndBorderColourOnlyWithABorder) {
  // Indexed by guest mode. Modes 4, 5 and 7 have no counterpart of their own and fold to clamp (2)
  // or mirror once (3); only 6 remains a border mode.
  const uint32_t folded[8] = {0, 1, 2, 3, 2, 3, 6, 3};
  for (uint32_t mode = 0; mode < 8; ++mode) {
    SamplerState s;
    s.clamp_x = mode;
    // The axes are one mode apart and wrap at 8, so each axis meets all eight modes and swapped
    // axes are noticed: mode 7 gives y 0 and z 1.
    s.clamp_y = (mode + 1) & 7;
    s.clamp_z = (mode + 2) & 7;
    s.border_color = 2;
    SamplerKey key = MakeSamplerKey(s);
    EXPECT_EQ(key.clamp_x(), folded[mode]);
    EXPECT_EQ(key.clamp_y(), folded[(mode + 1) & 7]);
    EXPECT_EQ(key.clamp_z(), folded[(mode + 2) & 7]);
    // One axis in mode 6 is enough to keep the colour, which happens for mode 4 (through z), 5
    // (through y) and 6 (through x).
    bool border = mode == 6 || ((mode + 1) & 7) == 6 || ((mode + 2) & 7) == 6;
    EXPECT_EQ(key.border_color(), border ? 2u : 0u) << mode;
  }
  // Wrapped samplers that differ only in the unused border colour share a key.
  SamplerState a, b;
  a.border_color = 1;
  b.border_color = 3;
  EXPECT_EQ(MakeSamplerKey(a), MakeSamplerKey(b));
}

TEST(SamplerKey, FieldsAndAnisotropy) {
  SamplerState s = Linear(3, 9);
  s.mip_filter = SamplerMipFilter::kBaseMap;
  s.mag_linear = false;
  SamplerKey key = MakeSamplerKey(s);
  // Comparing the whole value also catches stray bits. Set are min linear (bit 12), minimum level
  // 3 (from bit 17) and base map (bit 21): 0x261000. The maximum level 9 leaves no trace in the
  // key.
  EXPECT_EQ(key.value, (0u << 11) | (1u << 12) | (0u << 13) | (3u << 17) | (1u << 21));
  s.anisotropy = 7;  // above 5: 16 samples, and every filter linear
  key = MakeSamplerKey(s);
  EXPECT_EQ(key.anisotropy(), 5u);
  // The state still asks for point magnification and a base map. Anisotropic filtering has no
  // separate filter choices in Direct3D 12, so the key reports all three as linear.
  EXPECT_TRUE(key.mag_linear() && key.min_linear() && key.mip_linear());

  struct Case {
    SamplerState state;
    // -1 leaves the guest's value, 0 disables anisotropy and 1 to 5 force a level.
    int32_t override_value;
    uint32_t expected;
  } cases[] = {
      {[] { auto s = Linear(); s.anisotropy = 2; return s; }(), -1, 2},  // no override
      {[] { auto s = Linear(); s.anisotropy = 2; return s; }(), 0, 0},   // disabled
      {Linear(), 3, 3},
      {Linear(), 6, 0},                                                  // outside 0-5: ignored
      {[] { auto s = Linear(4, 4); s.anisotropy = 1; return s; }(), 5, 1},  // one mip level in range
      {[] { auto s = Linear(); s.mag_linear = false; return s; }(), 4, 0},
      {[] { auto s = Linear(); s.min_linear = false; return s; }(), 4, 0},
      {[] { auto s = Linear(); s.mip_filter = SamplerMipFilter::kPoint; return s; }(), 4, 4},
      {[] { auto s = Linear(); s.mip_filter = SamplerMipFilter::kBaseMap; return s; }(), 4, 0},
  };
  for (const Case& c : cases) {
    // A forced level needs linear magnification and minification, more than one mip level and a
    // mip filter other than base map; a point mip filter is accepted. Otherwise the guest's own
    // value stays: levels 4 to 4 with anisotropy 1 and override 5 give 1.
    EXPECT_EQ(ApplyAnisotropicOverride(c.state, c.override_value), c.expected) << c.override_value;
  }
}

TEST(SamplerDesc, FromKey) {
  struct Case {
    SamplerState state;
    D3D12_FILTER filter;
    D3D12_TEXTURE_ADDRESS_MODE u, v, w;
    // The sample count is a power of two of the guest level: 1 gives 1, 4 gives 8 and 5 gives 16.
    // Without anisotropy it is 1.
    uint32_t max_anisotropy;
    float border[4];
    // The lower bound is the guest's minimum level. The upper one is open, even for states with a
    // maximum level of 5, except for base map cases.
    float min_lod, max_lod;
  } cases[] = {
      {SamplerState(), D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1, {0, 0, 0, 0}, 0, D3D12_FLOAT32_MAX},
      {[] { auto s = Linear(2); s.clamp_x = 1; s.clamp_y = 4; s.clamp_z = 6; s.border_color = 1; return s; }(),
       D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_MIRROR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
       D3D12_TEXTURE_ADDRESS_MODE_BORDER, 1, {1, 1, 1, 1}, 2, D3D12_FLOAT32_MAX},
      {[] { auto s = SamplerState(); s.min_linear = true; s.clamp_x = 3; s.clamp_y = 5; s.clamp_z = 7;
            // A base map limits the range to a quarter level, 1 to 1.25, which the point mip
            // filter still rounds to level 1. The anisotropic base map case further down has 3 to
            // 3 instead, because its mip filter is linear and would blend in level 4.
            s.mip_filter = SamplerMipFilter::kBaseMap; s.mip_min_level = 1; return s; }(),
       D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
       D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE, 1, {0, 0, 0, 0}, 1, 1.25f},
      {[] { auto s = SamplerState(); s.mag_linear = true; s.clamp_x = 6; s.border_color = 2; return s; }(),
       D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_BORDER,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1, {0.5f, 0, 0.5f, 0}, 0,
       D3D12_FLOAT32_MAX},
      {[] { auto s = SamplerState(); s.mip_filter = SamplerMipFilter::kLinear; s.clamp_y = 6; s.border_color = 3;
            return s; }(),
       D3D12_FILTER_MIN_MAG_POINT_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_BORDER,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1, {0, 0.5f, 0.5f, 0}, 0, D3D12_FLOAT32_MAX},
      {[] { auto s = Linear(); s.anisotropy = 4; return s; }(), D3D12_FILTER_ANISOTROPIC,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 8,
       {0, 0, 0, 0}, 0, D3D12_FLOAT32_MAX},
      {[] { auto s = Linear(3); s.anisotropy = 1; s.mip_filter = SamplerMipFilter::kBaseMap; return s; }(),
       D3D12_FILTER_ANISOTROPIC, D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1, {0, 0, 0, 0}, 3, 3},
      {[] { auto s = Linear(); s.anisotropy = 5; return s; }(), D3D12_FILTER_ANISOTROPIC,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 16,
       {0, 0, 0, 0}, 0, D3D12_FLOAT32_MAX},
  };
  int index = 0;
  for (const Case& c : cases) {
    D3D12_SAMPLER_DESC desc = MakeSamplerDesc(MakeSamplerKey(c.state));
    EXPECT_EQ(desc.Filter, c.filter) << index;
    EXPECT_EQ(desc.AddressU, c.u) << index;
    EXPECT_EQ(desc.AddressV, c.v) << index;
    EXPECT_EQ(desc.AddressW, c.w) << index;
    EXPECT_EQ(desc.MaxAnisotropy, c.max_anisotropy) << index;
    EXPECT_EQ(desc.ComparisonFunc, D3D12_COMPARISON_FUNC_NEVER);
    EXPECT_EQ(desc.MipLODBias, 0.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(desc.BorderColor[i], c.border[i]) << index << " component " << i;
    EXPECT_EQ(desc.MinLOD, c.min_lod) << index;
    EXPECT_EQ(desc.MaxLOD, c.max_lod) << index;
    ++index;
  }
}

}  // namespace

namespace {

TEST(SamplerKey, FromFetchConstants) {
  // 2D 64 x 64 with mips 0-5; clamp x border, y repeat, z (unused) mirror; border colour 2; the fetch constant
  // filters linear, linear, linear, 4x anisotropy.
  uint32_t fetch[6] = {2 | (6u << 10) | (0u << 13) | (1u << 16),          0x00100006, 63u | (63u << 13),
                       (1u << 19) | (1u << 21) | (1u << 23) | (3u << 25), 5u << 6,    (1u << 9) | 0x00200000 | 2};
  struct Case {
    // These are the filter fields of the shader's fetch instruction. The value 3, or 7 for
    // anisotropy, defers to the fetch constant; other values replace what it says.
    uint32_t mag, min, mip, aniso;
    int32_t override_value;
    bool single_level;
    uint32_t anisotropy;
    bool mag_linear, mip_linear;
  } cases[] = {
      {3, 3, 3, 7, -1, false, 3, true, true},  // all from the fetch constant
      {3, 3, 3, 7, 0, false, 0, true, true},   // the override disables it
      {3, 3, 3, 7, 5, false, 5, true, true},
      {3, 3, 3, 0, 4, true, 0, true, true},     // one level: the override does not apply
      {0, 3, 2, 0, 4, false, 0, false, false},  // the shader's point magnification and base map
  };
  for (const Case& c : cases) {
    // Works on a copy, since clearing the mip address below must not carry over to the next case.
    uint32_t f[6];
    std::copy(fetch, fetch + 6, f);
    // Clears the mip address in the upper 20 bits and keeps the border colour and dimension below
    // them: 0x00200202 becomes 0x202. The maximum level still says 5, but without mip data just
    // one level is left.
    if (c.single_level) f[5] &= ~0xFFFFF000u;
    ziv::graphics::SamplerKey key = ziv::graphics::ComputeSamplerKey(f, c.mag, c.min, c.mip, c.aniso, c.override_value);
    EXPECT_EQ(key.clamp_x(), 6u);
    EXPECT_EQ(key.clamp_y(), 0u);
    EXPECT_EQ(key.clamp_z(), 2u) << "2D: z reads as clamp to edge";
    EXPECT_EQ(key.border_color(), 2u);
    EXPECT_EQ(key.anisotropy(), c.anisotropy) << c.override_value;
    // An anisotropic key reports linear filters whatever was asked for, so a nonzero level is
    // enough to expect true.
    EXPECT_EQ(key.mag_linear(), c.mag_linear || c.anisotropy);
    EXPECT_EQ(key.mip_linear(), c.mip_linear || c.anisotropy);
    EXPECT_EQ(key.mip_base_map(), c.mip == 2);
  }
}

}  // namespace
