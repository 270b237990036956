// Fetch constants to texture keys, and the texture requests of a draw: which textures a binding creates, shares,
// drops and loads, through a cache whose host side only records what it is asked.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "tracking_shared_memory.h"

namespace {

using ziv::graphics::RegisterFile;
using ziv::graphics::TextureCache;
using ziv::graphics::TextureFormat;
using TextureKey = TextureCache::TextureKey;

ziv::test::TrackingGuest& SharedGuest() {
  ziv::test::TrackingGuest& guest = ziv::test::TrackingGuest::Get();
  EXPECT_TRUE(guest.initialized);
  return guest;
}

// Six fetch constant words of a 2D texture.
struct Fetch {
  uint32_t words[6] = {};
  Fetch(uint32_t base, uint32_t width, uint32_t height, uint32_t format = 6, uint32_t mips = 0,
        uint32_t max_level = 0) {
    words[0] = 2 | (((width + 31) / 32) << 22) | (1u << 31);  // tiled
    words[1] = format | base;
    words[2] = (width - 1) | ((height - 1) << 13);
    words[3] = Swizzle(0, 1, 2, 3);
    words[4] = max_level << 6;
    words[5] = (1u << 9) | mips;
  }
  static uint32_t Swizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    return (x | y << 3 | z << 6 | w << 9) << 1;
  }
  Fetch& Signs(uint32_t sign) {
    words[0] = (words[0] & ~0x3FCu) | (sign * 0x55u) << 2;
    return *this;
  }
};

class RecordingTextureCache : public TextureCache {
 public:
  class RecordedTexture : public Texture {
   public:
    RecordedTexture(TextureCache& cache, const TextureKey& key) : Texture(cache, key) {}
  };

  RecordingTextureCache() : TextureCache(registers, *SharedGuest().shared, 1, 1) {}
  ~RecordingTextureCache() override { ClearCache(); }

  void SetFetch(uint32_t index, const Fetch& fetch) {
    std::copy(fetch.words, fetch.words + 6, &registers.values[0x4800 + 6 * index]);
    InvalidateBindingsInSync(1u << index);
  }

  RegisterFile registers;
  std::vector<TextureKey> created;
  std::vector<const Texture*> loaded;
  std::vector<uint32_t> resets;
  bool fail_loads = false;
  uint32_t max_extent_xy = 16384;

  using TextureCache::GetTextureCount;

 protected:
  bool IsSignedVersionSeparate(TextureFormat format) const override {
    return format == TextureFormat::k_10_11_11 || format == TextureFormat::k_11_11_10;
  }
  uint32_t GetHostFormatSwizzle(const TextureKey& key) const override {
    return key.format() == uint32_t(TextureFormat::k_5_6_5) ? 0x488 : 0x688;  // rgbb for 5:6:5
  }
  uint32_t GetMaxHostExtentXY(uint32_t) const override { return max_extent_xy; }
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override {
    created.push_back(key);
    return std::make_unique<RecordedTexture>(*this, key);
  }
  bool LoadTextureData(Texture& texture, bool, bool) override {
    if (fail_loads) return false;
    loaded.push_back(&texture);
    return true;
  }
  void OnBindingsReset(uint32_t mask) override { resets.push_back(mask); }
};

TEST(TextureBindingInfo, KeysOfFetchConstants) {
  TextureKey key;
  uint8_t signs;
  Fetch fetch(0x00123000, 100, 50, 54, 0x00200000, 3);
  fetch.words[1] |= 2u << 6;  // 8-in-32
  fetch.words[5] |= 1u << 11;
  fetch.Signs(1);
  TextureCache::BindingInfoFromFetchConstant(fetch.words, key, &signs);
  ASSERT_TRUE(key.is_valid());
  EXPECT_EQ(key.base_page(), 0x123u);
  EXPECT_EQ(key.mip_page(), 0x200u);
  EXPECT_EQ(key.GetWidth(), 100u);
  EXPECT_EQ(key.GetHeight(), 50u);
  EXPECT_EQ(key.pitch(), 4u);
  EXPECT_EQ(key.mip_max_level(), 3u);
  EXPECT_EQ(key.format(), uint32_t(TextureFormat::k_2_10_10_10)) << "54 is read as 7";
  EXPECT_EQ(key.endianness(), 2u);
  EXPECT_TRUE(key.tiled());
  EXPECT_TRUE(key.packed_mips());
  EXPECT_EQ(key.dimension(), 1u);
  EXPECT_EQ(signs, 0x55);

  // Fetch constants that give no texture.
  struct Refused {
    const char* what;
    uint32_t word, clear, set;
  } refused[] = {
      {"type 3", 0, 3, 3},
      {"type 1", 0, 3, 1},
      {"type 0 while invalid types are refused", 0, 3, 0},
      {"no base and no mips", 1, 0xFFFFF000, 0},
      {"tiled 1D", 5, 3u << 9, 0},
      {"1D with packed mips", 5, 3u << 9 | 1u << 31, 1u << 11},
  };
  for (const Refused& r : refused) {
    Fetch f(0x00123000, 64, 1);
    f.words[r.word] = (f.words[r.word] & ~r.clear) | r.set;
    TextureCache::BindingInfoFromFetchConstant(f.words, key, &signs);
    EXPECT_TRUE(key.IsEmpty()) << r.what;
  }
  // A linear 1D texture is accepted, and so is type 0 when the setting allows it.
  Fetch linear_1d(0x00123000, 64, 1);
  linear_1d.words[0] &= ~(1u << 31);
  linear_1d.words[5] &= ~(3u << 9);
  TextureCache::BindingInfoFromFetchConstant(linear_1d.words, key, nullptr);
  EXPECT_TRUE(key.is_valid());
  ziv::cvar::SetFlagByName("gpu_allow_invalid_fetch_constants", "true");
  linear_1d.words[0] &= ~3u;
  TextureCache::BindingInfoFromFetchConstant(linear_1d.words, key, nullptr);
  EXPECT_TRUE(key.is_valid());
  ziv::cvar::SetFlagByName("gpu_allow_invalid_fetch_constants", "false");
}

TEST(TextureRequests, SharingReloadAndWatches) {
  RecordingTextureCache cache;
  cache.BeginSubmissionAt(1, 0);
  // One texture through two fetch constants with different swizzles; 5:6:5 has blue in its third host selector.
  Fetch a(0x00400000, 64, 64, 4);
  Fetch b = a;
  b.words[3] = Fetch::Swizzle(2, 2, 4, 5);
  cache.SetFetch(0, a);
  cache.SetFetch(3, b);
  cache.RequestTextures(0b1001);
  ASSERT_EQ(cache.created.size(), 1u);
  ASSERT_EQ(cache.loaded.size(), 1u) << "loaded once for both bindings";
  EXPECT_EQ(cache.GetBinding(0).texture, cache.GetBinding(3).texture);
  EXPECT_EQ(cache.GetBinding(0).host_swizzle, 0x488u);
  EXPECT_EQ(cache.GetBinding(3).host_swizzle, (2u | 2u << 3 | 4u << 6 | 5u << 9));
  ASSERT_EQ(cache.resets, std::vector<uint32_t>{0b1001});
  const TextureCache::Texture* texture = cache.GetBinding(0).texture;
  EXPECT_TRUE(texture->IsBaseWatched());
  EXPECT_FALSE(texture->IsMipsWatched()) << "no mips";
  EXPECT_EQ(texture->GetOutdatedBits(), 0u);

  // The same words written again: nothing changes, nothing loads.
  cache.SetFetch(0, a);
  cache.RequestTextures(0b1001);
  EXPECT_EQ(cache.loaded.size(), 1u);
  EXPECT_EQ(cache.resets.size(), 1u);

  // A CPU write into the base: the watch fires, the bindings are reset and the texture is loaded again.
  SharedGuest().memory.TriggerPhysicalMemoryCallbacks(0x00400000 + 100, 4);
  EXPECT_EQ(texture->GetOutdatedBits(), 1u);
  EXPECT_FALSE(texture->IsBaseWatched());
  cache.RequestTextures(0b1001);
  EXPECT_EQ(cache.created.size(), 1u);
  ASSERT_EQ(cache.loaded.size(), 2u);
  EXPECT_EQ(cache.loaded[1], texture);
  EXPECT_TRUE(texture->IsBaseWatched());

  // A failed load leaves the texture outdated and unwatched, and it is loaded at its next request.
  SharedGuest().memory.TriggerPhysicalMemoryCallbacks(0x00400000, 4);
  cache.fail_loads = true;
  cache.RequestTextures(0b1);
  EXPECT_EQ(texture->GetOutdatedBits(), 1u);
  EXPECT_FALSE(texture->IsBaseWatched());
  cache.fail_loads = false;
  cache.BeginFrame();
  cache.RequestTextures(0b1);
  EXPECT_EQ(cache.loaded.size(), 3u);
  EXPECT_EQ(texture->GetOutdatedBits(), 0u);

  // No base: only the mips are outdated, loaded and watched.
  Fetch mips_only(0, 64, 64, 6, 0x00500000, 2);
  cache.SetFetch(1, mips_only);
  cache.RequestTextures(0b10);
  const TextureCache::Texture* mips = cache.GetBinding(1).texture;
  ASSERT_NE(mips, nullptr);
  EXPECT_EQ(mips->GetGuestBaseSize(), 0u);
  EXPECT_FALSE(mips->IsBaseWatched());
  EXPECT_TRUE(mips->IsMipsWatched());
}

TEST(TextureRequests, SeparateSignedVersions) {
  RecordingTextureCache cache;
  Fetch fetch(0x00600000, 32, 32, uint32_t(TextureFormat::k_10_11_11));
  // All unsigned: only the unsigned texture.
  cache.SetFetch(2, fetch);
  cache.RequestTextures(0b100);
  ASSERT_EQ(cache.created.size(), 1u);
  EXPECT_FALSE(cache.created[0].signed_separate());
  EXPECT_NE(cache.GetBinding(2).texture, nullptr);
  EXPECT_EQ(cache.GetBinding(2).texture_signed, nullptr);

  // All signed: the unsigned one is dropped and a signed one made; the binding changed.
  cache.resets.clear();
  cache.SetFetch(2, fetch.Signs(1));
  cache.RequestTextures(0b100);
  ASSERT_EQ(cache.created.size(), 2u);
  EXPECT_TRUE(cache.created[1].signed_separate());
  EXPECT_EQ(cache.GetBinding(2).texture, nullptr);
  ASSERT_NE(cache.GetBinding(2).texture_signed, nullptr);
  EXPECT_TRUE(cache.GetBinding(2).texture_signed->key().signed_separate());
  EXPECT_EQ(cache.resets, std::vector<uint32_t>{0b100});

  // Mixed: both, the unsigned one found again in the table.
  fetch.words[0] &= ~(3u << 2);
  cache.SetFetch(2, fetch);
  cache.RequestTextures(0b100);
  EXPECT_EQ(cache.created.size(), 2u);
  EXPECT_NE(cache.GetBinding(2).texture, nullptr);
  EXPECT_NE(cache.GetBinding(2).texture_signed, nullptr);

  // A format without a separate version keeps one texture for signed data.
  Fetch plain(0x00700000, 32, 32, 6);
  cache.SetFetch(4, plain.Signs(1));
  cache.RequestTextures(0b10000);
  EXPECT_NE(cache.GetBinding(4).texture, nullptr);
  EXPECT_EQ(cache.GetBinding(4).texture_signed, nullptr);
  EXPECT_FALSE(cache.created.back().signed_separate());
}

TEST(TextureRequests, TooLargeForTheHostShrinksToMipLevelOne) {
  RecordingTextureCache cache;
  cache.max_extent_xy = 64;
  cache.SetFetch(0, Fetch(0x00800000, 100, 40, 6, 0x00900000, 3));
  cache.SetFetch(1, Fetch(0x00A00000, 100, 40));
  cache.RequestTextures(0b11);
  ASSERT_EQ(cache.created.size(), 1u) << "only the one with mips";
  const TextureKey& key = cache.created[0];
  EXPECT_EQ(key.GetBaseAddress(), 0x00900000u);
  EXPECT_EQ(key.GetWidth(), 50u);
  EXPECT_EQ(key.GetHeight(), 20u);
  EXPECT_EQ(key.GetPitchTexels(), 64u) << "level 1 of a 100-wide texture is stored 64 wide";
  EXPECT_EQ(key.mip_max_level(), 0u);
  EXPECT_EQ(key.mip_page(), 0u);
  EXPECT_EQ(cache.GetBinding(1).texture, nullptr);
  EXPECT_TRUE(cache.GetBinding(1).key.is_valid());
}

}  // namespace
