// Texture keys, the texture cache's settings and the configured resolution scale.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cvar/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "log_lines.h"

namespace {

using Key = ziv::graphics::TextureCache::TextureKey;

TEST(TextureKey, FieldsPackIntoTheirBits) {
  // One multi-bit field: the key word that holds it, its lowest bit there and its width, with the
  // accessors as member pointers so that one loop can drive them all.
  struct Field {
    int word, shift, bits;
    void (Key::*set)(uint32_t);
    uint32_t (Key::*get)() const;
  };
  // The gaps in this table, bits 13 and 14 of word 1, bit 31 of word 2 and the low bits of word 3,
  // belong to the single-bit flags, which are set and checked separately below.
  const Field fields[] = {
      {0, 0, 17, &Key::set_base_page, &Key::base_page},
      {0, 17, 2, &Key::set_dimension, &Key::dimension},
      {0, 19, 13, &Key::set_width_minus_1, &Key::width_minus_1},
      {1, 0, 13, &Key::set_height_minus_1, &Key::height_minus_1},
      {1, 15, 17, &Key::set_mip_page, &Key::mip_page},
      {2, 0, 10, &Key::set_depth_or_array_size_minus_1, &Key::depth_or_array_size_minus_1},
      {2, 10, 9, &Key::set_pitch, &Key::pitch},
      {2, 19, 4, &Key::set_mip_max_level, &Key::mip_max_level},
      {2, 23, 6, &Key::set_format, &Key::format},
      {2, 29, 2, &Key::set_endianness, &Key::endianness},
  };
  std::mt19937 random(3);
  for (int i = 0; i < 500; ++i) {
    Key key;
    uint32_t values[std::size(fields)];
    for (size_t f = 0; f < std::size(fields); ++f) {
      // Values are cut to the field's width, 0x1FFFF for 17 bits, so the setters see only values
      // that fit.
      values[f] = uint32_t(random()) & uint32_t((1ull << fields[f].bits) - 1);
      (key.*fields[f].set)(values[f]);
    }
    bool flags[5] = {bool(random() & 1), bool(random() & 1), bool(random() & 1), bool(random() & 1),
                     bool(random() & 1)};
    key.set_tiled(flags[0]);
    key.set_packed_mips(flags[1]);
    key.set_signed_separate(flags[2]);
    key.set_scaled_resolve(flags[3]);
    key.set_is_valid(flags[4]);
    uint32_t expected[4] = {};
    // Reading starts only after every setter has run, so a setter that disturbs a neighbouring
    // field shows up here.
    for (size_t f = 0; f < std::size(fields); ++f) {
      EXPECT_EQ((key.*fields[f].get)(), values[f]);
      expected[fields[f].word] |= values[f] << fields[f].shift;
    }
    expected[1] |= uint32_t(flags[0]) << 13 | uint32_t(flags[1]) << 14;
    expected[2] |= uint32_t(flags[2]) << 31;
    expected[3] |= uint32_t(flags[3]) | uint32_t(flags[4]) << 1;
    // Compares all 16 bytes, so the bits that no field uses must be zero too, as they are in the
    // expected words.
    EXPECT_EQ(std::memcmp(key.words, expected, 16), 0);
    EXPECT_EQ(key.tiled(), flags[0]);
    EXPECT_EQ(key.packed_mips(), flags[1]);
    EXPECT_EQ(key.signed_separate(), flags[2]);
    EXPECT_EQ(key.scaled_resolve(), flags[3]);
    EXPECT_EQ(key.is_valid(), flags[4]);
  }
  static_assert(sizeof(Key) == 16);
}

TEST(TextureKey, AddressesSizesAndEquality) {
  Key key;
  // 0xFFFFF123 becomes 0x1FFFF123 under the mask, then page 0x1FFFF, and reads back as 0x1FFFF000:
  // the offset within the page is lost.
  key.set_base_address(0xFFFFF123);  // masked to 29 bits, then pages
  key.set_mip_address(0x00042000);
  key.set_width_minus_1(8191);
  // The pitch counts units of 32 texels: 256 * 32 = 8192.
  key.set_pitch(256);
  // The highest level is stored, not the count; level 0 makes it 13 levels.
  key.set_mip_max_level(12);
  EXPECT_EQ(key.GetBaseAddress(), 0x1FFFF000u);
  EXPECT_EQ(key.GetMipAddress(), 0x00042000u);
  EXPECT_EQ(key.GetWidth(), 8192u);
  EXPECT_EQ(key.GetPitchTexels(), 8192u);
  EXPECT_EQ(key.GetMipCount(), 13u);
  Key other = key;
  EXPECT_EQ(other, key);
  // Equal keys must hash alike. Nothing is asserted about the hashes of unequal keys, since those
  // may collide.
  EXPECT_EQ(ziv::graphics::TextureCache::TextureKeyHasher()(other),
            ziv::graphics::TextureCache::TextureKeyHasher()(key));
  other.set_endianness(2);
  EXPECT_NE(other, key);
  EXPECT_FALSE(key.IsEmpty());
  key.MakeEmpty();
  EXPECT_TRUE(key.IsEmpty());
}

TEST(TextureKey, LogActionText) {
  ziv::graphics::test::LogLines lines;
  Key key;
  key.set_is_valid(true);
  key.set_tiled(true);
  key.set_dimension(1);
  key.set_width_minus_1(255);
  key.set_height_minus_1(127);
  key.set_format(18);
  key.set_mip_max_level(3);
  key.set_packed_mips(true);
  key.set_base_address(0x1000000);
  key.set_mip_address(0x1010000);
  // 8 units of 32 texels, printed as pitch 256.
  key.set_pitch(8);
  key.LogAction("Created");
  // The same key is changed in place, so the size, format, pitch and both addresses carry over
  // into the second message.
  key.set_dimension(3);
  // Stored minus one, so the text shows a depth of 6 where the first message had 1.
  key.set_depth_or_array_size_minus_1(5);
  key.set_packed_mips(false);
  // One level is left, which switches the text to the singular "level"; the mip address is still
  // printed.
  key.set_mip_max_level(0);
  key.set_tiled(false);
  key.set_scaled_resolve(true);
  key.LogAction("Failed to create");
  EXPECT_TRUE(lines.Contains("Created tiled 256x128x1 2D k_DXT1 texture with 4 packed mip levels, base at "
                             "0x01000000 (pitch 256), mips at 0x01010000"));
  EXPECT_TRUE(lines.Contains("Failed to create linear scaled 256x128x6 cube k_DXT1 texture with 1 unpacked mip "
                             "level, base at 0x01000000 (pitch 256), mips at 0x01010000"));
}

TEST(TextureSettings, Registered) {
  using ziv::cvar::Lifecycle;
  // What the registry must hold for one setting. Type 0 rows have true/false defaults and type 1
  // rows have integer ones.
  struct Expected {
    const char* name;
    int32_t type;
    const char* default_text;
    double minimum, maximum;
    Lifecycle lifecycle;
  } table[] = {
      {"texture_cache_memory_limit_render_to_texture", 1, "24", 1, 256, Lifecycle::kRestart},
      {"texture_cache_memory_limit_soft", 1, "384", 64, 4096, Lifecycle::kRestart},
      {"texture_cache_memory_limit_hard", 1, "768", 128, 8192, Lifecycle::kRestart},
      {"texture_cache_memory_limit_soft_lifetime", 1, "30", 1, 3600, Lifecycle::kNormal},
      {"gpu_3d_to_2d_texture", 0, "true", 0, 0, Lifecycle::kNormal},
      {"anisotropic_override", 1, "3", -1, 5, Lifecycle::kNormal},
      {"draw_resolution_scale_x", 1, "1", 1, 8, Lifecycle::kRestart},
      {"draw_resolution_scale_y", 1, "1", 1, 8, Lifecycle::kRestart},
      {"resolution_scale", 1, "1", 1, 8, Lifecycle::kRestart},
      {"pre_mask_resolve_l2_block", 0, "true", 0, 0, Lifecycle::kNormal},
  };
  for (const Expected& e : table) {
    // Stays null when no entry has the name, and the ASSERT below then ends the test before the
    // pointer is used.
    const ziv::cvar::FlagEntry* found = nullptr;
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      if (entry.name == e.name) found = &entry;
    }
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->category, "GPU") << e.name;
    EXPECT_EQ(found->type, e.type) << e.name;
    EXPECT_EQ(found->default_text, e.default_text) << e.name;
    EXPECT_EQ(found->lifecycle, e.lifecycle) << e.name;
    // The zero bounds in the type 0 rows are only fillers and are not compared.
    if (e.type == 1) {
      EXPECT_EQ(found->minimum, e.minimum) << e.name;
      EXPECT_EQ(found->maximum, e.maximum) << e.name;
    }
    if (std::string(e.name) == "anisotropic_override") {
      EXPECT_EQ(found->description,
                "Forces anisotropic filtering for eligible textures.\nHigher values keep textures sharper at "
                "oblique angles, but increase texture sampling cost.\n -1 = No override\n  0 = Disable "
                "anisotropic filtering\n  1 = Force 1x anisotropic filtering\n  2 = Force 2x anisotropic "
                "filtering\n  3 = Force 4x anisotropic filtering\n  4 = Force 8x anisotropic filtering\n  5 = "
                "Force 16x anisotropic filtering");
    }
  }
}

TEST(TextureSettings, ConfiguredResolutionScale) {
  // The three settings as text, null for one left at "1", then the scale expected on each axis and
  // whether it is exactly the one asked for. An axis setting other than 1 wins over
  // resolution_scale for its own axis only: "2" with x "4" gives 4 by 2.
  struct Case {
    const char* scale;
    const char* x;
    const char* y;
    uint32_t expected_x, expected_y;
    bool exact;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1, 1, true},
      {"3", nullptr, "2", 3, 2, true},
      {"3", nullptr, nullptr, 3, 3, true},
      {nullptr, "2", "5", 2, 5, true},
      {"2", "4", nullptr, 4, 2, true},
      {nullptr, "8", nullptr, 7, 1, false},
      {"8", nullptr, "2", 7, 2, false},
      {"4", nullptr, "1", 4, 4, true},  // set to its default value, so resolution_scale counts
  };
  for (const Case& c : cases) {
    for (const char* name : {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y"}) {
      // Flags outlive a case, so each one starts by putting all three back to 1; otherwise the
      // previous row's values would leak into the rows that pass null.
      ziv::cvar::SetFlagByName(name, "1");
    }
    if (c.scale) ziv::cvar::SetFlagByName("resolution_scale", c.scale);
    if (c.x) ziv::cvar::SetFlagByName("draw_resolution_scale_x", c.x);
    if (c.y) ziv::cvar::SetFlagByName("draw_resolution_scale_y", c.y);
    uint32_t x = 0, y = 0;
    // The result is false when a requested scale had to be lowered: 8 is accepted by the setting
    // but comes out as 7, while the other axis keeps its own value.
    EXPECT_EQ(ziv::graphics::TextureCache::GetConfigResolutionScale(x, y), c.exact);
    EXPECT_EQ(x, c.expected_x);
    EXPECT_EQ(y, c.expected_y);
  }
  // Leaves the flags at their defaults for tests that run later in the same process.
  for (const char* name : {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y"}) {
    ziv::cvar::SetFlagByName(name, "1");
  }
}

}  // namespace
