// The material lookup of captured draws: plain, tinted and building-palette pixel shaders, usable fetch slots,
// texture generations, alpha references and texture coordinates from pixel constants.
#include "native_renderer/rt_materials.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace aerolith::native;

// The state holds raw pointers to this object's own vectors, so a Draw must stay where it was
// built: a copy would still point at the original's constants and generations.
struct Draw {
  std::vector<float> constants = std::vector<float>(256 * 4);
  std::vector<uint32_t> generations = std::vector<uint32_t>(64, 0);
  RtDrawMaterialState state;
  Draw(uint64_t pixel_shader) {
    // Each component gets its own value, so reading the wrong register shows up. C(1, 1) is
    // element 5, or 1.25, and C(63, 0) is element 252, or 63.
    for (size_t i = 0; i < constants.size(); ++i) constants[i] = float(i) * 0.25f;
    state.pixel_shader = pixel_shader;
    state.pixel_constants = constants.data();
    state.generation = [](uint32_t index, const void* context) {
      const auto& list = *static_cast<const std::vector<uint32_t>*>(context);
      // An index outside the list reads as generation 0 instead of running past the vector.
      return index < list.size() ? list[index] : 0u;
    };
    state.generation_context = &generations;
  }
  float C(int reg, int component) const { return constants[reg * 4 + component]; }
};

TEST(RtMaterials, PlainTableSlotTextureCoordinatesAndAlpha) {
  Draw draw(0x19F2721057EAECADull);  // colour in t0, texture coordinates in interpolant 7 from c1.xy, c2.xy
  // The top bit is a flag and the rest is descriptor index 5. The generation is set for index 5
  // below, so the lookup has to strip the flag before asking for it.
  draw.state.descriptor_words[0] = 0x80000005;
  draw.state.texture_identity[0] = 0xAB;
  draw.generations[5] = 9;
  RtMaterial m;
  float palette[8] = {};
  ASSERT_TRUE(RtLookupMaterial(draw.state, 7, true, m, palette));
  EXPECT_EQ(m.colour_texture, 0x8005u) << "the flag moves to bit 15";
  EXPECT_EQ(m.colour_generation, 9u);
  EXPECT_EQ(m.colour_identity, 0xABu);
  EXPECT_EQ(m.texcoord_interpolant, 7);
  EXPECT_EQ(m.texcoord_code, 4u);
  EXPECT_EQ(m.texcoord_transform[0], draw.C(1, 0));
  EXPECT_EQ(m.texcoord_transform[1], draw.C(1, 1));
  EXPECT_EQ(m.texcoord_transform[2], draw.C(2, 0));
  EXPECT_EQ(m.texcoord_transform[3], draw.C(2, 1));
  // 0xFFFFFF is the value for no blend texture; it can be told from a real index such as the 20
  // used in the next test.
  EXPECT_EQ(m.blend_texture, 0xFFFFFFu);
  EXPECT_EQ(m.alpha_reference, -1.0f);
  // Another interpolant: no texture coordinates.
  ASSERT_TRUE(RtLookupMaterial(draw.state, 6, true, m, palette));
  EXPECT_EQ(m.texcoord_interpolant, -1);
  // The material object is reused, so this also checks that the scale of the earlier lookup was
  // replaced by 1 and not left in place.
  EXPECT_EQ(m.texcoord_transform[0], 1.0f);

  // A reference is kept only when the draw's alpha test is on, the setting is on and the function
  // is 3. Any one of them missing, or function 7 or 0, gives -1.
  struct Alpha {
    bool enabled;
    uint32_t function;
    bool setting;
    float reference;
  } alphas[] = {{true, 3, true, 0.5f}, {true, 7, true, -1.0f}, {true, 0, true, -1.0f}, {true, 3, false, -1.0f},
                {false, 3, true, -1.0f}};
  for (const Alpha& a : alphas) {
    draw.state.alpha_test = a.enabled;
    draw.state.alpha_function = a.function;
    draw.state.alpha_reference = 0.5f;
    ASSERT_TRUE(RtLookupMaterial(draw.state, 7, a.setting, m, palette));
    EXPECT_EQ(m.alpha_reference, a.reference) << a.enabled << a.function << a.setting;
  }
  // A slot naming one of the renderer's first three descriptors holds no texture of the draw.
  draw.state.descriptor_words[0] = 2;
  EXPECT_FALSE(RtLookupMaterial(draw.state, 7, true, m, palette));
  Draw unlisted(0x1234);
  // Slot 40 is usable, so the refusal that follows comes from the unlisted shader and not from its
  // texture.
  unlisted.state.descriptor_words[0] = 40;
  EXPECT_FALSE(RtLookupMaterial(unlisted.state, 7, true, m, palette));
}

TEST(RtMaterials, TintedRowsAndTheBuildingPalette) {
  Draw tinted(0x0D62162D76A532D1ull);  // blend in t2, colour in t3, codes 0,1,2,1, tints c63-c65, extra c61
  tinted.state.descriptor_words[2] = 20;
  tinted.state.descriptor_words[3] = 21;
  RtMaterial m;
  float palette[8] = {};
  ASSERT_TRUE(RtLookupMaterial(tinted.state, 6, true, m, palette));
  EXPECT_EQ(m.blend_texture, 20u);
  EXPECT_EQ(m.colour_texture, 21u);
  // The four codes take two bits each from bit 0: 0, 1 << 2 = 4, 2 << 4 = 32 and 1 << 6 = 64,
  // together 0x64. With the two flag bits the whole word is 0x1E4.
  EXPECT_EQ(m.flags, (0u | 1u << 2 | 2u << 4 | 1u << 6) | 0x80u | 0x100u);
  EXPECT_EQ(m.tints[0][0], tinted.C(63, 0));
  // Tint row r comes from register c63 + r, so the first and last components of the block pin both
  // of its ends.
  EXPECT_EQ(m.tints[2][3], tinted.C(65, 3));
  EXPECT_EQ(m.tint_extra[1], tinted.C(61, 1));
  EXPECT_EQ(m.texcoord_transform[2], tinted.C(60, 0));
  // Without its blend slot the plain table's row serves (colour in t3, same coordinates).
  tinted.state.descriptor_words[2] = 0;
  ASSERT_TRUE(RtLookupMaterial(tinted.state, 6, true, m, palette));
  EXPECT_EQ(m.colour_texture, 21u);
  EXPECT_EQ(m.blend_texture, 0xFFFFFFu);
  EXPECT_EQ(m.flags, 0u);

  Draw building(kRtBuildingPalettePixelShader);
  building.state.descriptor_words[2] = 30;
  building.state.descriptor_words[0] = 31;
  ASSERT_TRUE(RtLookupMaterial(building.state, 3, true, m, palette));
  // Three codes give 0x24, and the flags make it 0x524. Bit 0x80, which the tinted row with its
  // fourth register has, is absent.
  EXPECT_EQ(m.flags, (0u | 1u << 2 | 2u << 4) | 0x100u | 0x400u) << "no fourth tint register";
  EXPECT_EQ(m.colour_texture, 31u);
  EXPECT_EQ(m.palette_register[2], building.C(13, 2));
  EXPECT_EQ(m.palette_codes[0], 0);
  EXPECT_EQ(m.palette_codes[1], 5);
  EXPECT_EQ(m.palette_codes[2], 3);
  EXPECT_EQ(m.palette_scale, 8.0f);
  EXPECT_EQ(m.tint_extra[0], building.C(28, 0));
  // The parameters are gathered from three registers and packed: c44.xyz, c16.x, c17.xyz and a
  // closing constant 1.
  const float expected[8] = {building.C(44, 0), building.C(44, 1), building.C(44, 2), building.C(16, 0),
                             building.C(17, 0), building.C(17, 1), building.C(17, 2), 1.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(palette[i], expected[i]) << i;
  EXPECT_EQ(m.texcoord_transform[3], building.C(14, 3));
}

TEST(RtMaterials, InterpolantsTintedTableFirst) {
  EXPECT_EQ(RtMaterialInterpolant(0x86DB24438BA76BBBull), 6) << "tinted row 6, plain row -1";
  EXPECT_EQ(RtMaterialInterpolant(0x1539C80E799DF0F5ull), -1);
  EXPECT_EQ(RtMaterialInterpolant(0x38FB0FB7CC91DFA8ull), 4);
  // A shader value without a row gives -1, the same answer as a row that names no interpolant, so
  // callers have one case to handle.
  EXPECT_EQ(RtMaterialInterpolant(0x42), -1);
}

}  // namespace
