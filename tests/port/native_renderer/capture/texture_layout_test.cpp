// Texture layout decoding: the untiled image of a fetch constant is the emulation's tiling read block by block, every
// level lies in its own memory, and a failure leaves the output as it was.
#include "native_renderer/capture/texture_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "graphics/format_info.h"
#include "graphics/guest_draw_data.h"
#include "graphics/texture_util.h"
#include "native_renderer/replay/draw_state.h"

namespace {

namespace native = aerolith::native;
namespace tu = ziv::graphics::texture_util;
using aerolith::graphics::LinearTexture;
using native::MemoryRange;

struct Fetch {
  uint32_t w[6] = {};
  // A texture of width x height (x depth) texels: format, physical base and mip addresses (4 KiB aligned).
  static Fetch Make(uint32_t dimension, uint32_t width, uint32_t height, uint32_t depth, uint32_t format,
                    uint32_t base, bool tiled, uint32_t mips = 0, uint32_t max_level = 0, uint32_t endian = 0) {
    Fetch f;
    // The pitch is rounded up to whole units of 32 texels: a width of 72 gives 3, a pitch of 96
    // texels.
    f.w[0] = 2 | (((width + 31) / 32) << 22) | (tiled ? 0x80000000u : 0);
    f.w[1] = format | (endian << 6) | (base & 0x1FFFF000u);
    if (dimension == 2) {
      // Volumes pack their sizes as 11, 11 and 10 bits, other textures as 13, 13 and 6, each minus
      // one. A 64 x 32 x 6 volume is 63 | 31 << 11 | 5 << 22.
      f.w[2] = (width - 1) | ((height - 1) << 11) | ((depth - 1) << 22);
    } else {
      f.w[2] = (width - 1) | ((height - 1) << 13) | ((depth - 1) << 26);
    }
    // The flag is set for 2D textures with layers. A cube's six faces need no flag, since its
    // depth field of 5 already gives them.
    if (dimension == 1 && depth > 1) f.w[1] |= 1u << 10;  // stacked
    f.w[3] = 0x688 << 1;                                   // swizzle x y z w
    f.w[4] = max_level << 6;
    f.w[5] = (dimension << 9) | (mips & 0x1FFFF000u) | (max_level ? 1u << 11 : 0);  // mips end in a packed tail
    return f;
  }
};

// Guest physical memory [0, 16 MiB) of random bytes, read through the untiler's reader.
struct PhysicalBytes {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(16u << 20);
  std::vector<MemoryRange> reads;
  PhysicalBytes() {
    // The fixed seed gives the same bytes in every run, so a failing block can be reproduced.
    std::mt19937 random(7);
    for (auto& b : bytes) b = uint8_t(random());
  }
  // `short_level` counts reads since `reads` was last cleared, starting at 0, and the read with
  // that number comes back one byte short. The default shortens nothing. The reader holds `this`,
  // so it must not outlive the object.
  native::TextureReader Reader(uint32_t short_level = UINT32_MAX) {
    return [this, short_level](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
      // The mask drops the window bits: 0xA0100000 becomes 0x00100000.
      const uint32_t physical = address & 0x1FFFFFFFu;
      // Must be decided before the push below, which raises the count; afterwards the wrong read
      // would be shortened.
      const bool shorten = reads.size() == short_level;
      reads.push_back({physical, size});
      if (uint64_t(physical) + size > bytes.size()) return {};
      return {bytes.data() + physical, shorten ? size - 1 : size};
    };
  }
};

// Exact for powers of two, such as 16 giving 4. Zero must not be passed, as __builtin_clz is
// undefined for it.
uint32_t Log2(uint32_t v) { return 31 - __builtin_clz(v); }

// The emulation's layout of level `level`, as the reference reads it: one block at a time.
void SwapReference(uint8_t* to, const uint8_t* from, uint32_t n, uint32_t endian) {
  // Order 1 swaps the bytes of each pair, 2 reverses each four, and 3 swaps the halves of each
  // four, so bytes 0 1 2 3 come out as 2 3 0 1. `n` must be a multiple of the swap unit, or the
  // index runs past it: with order 2 and n = 2, byte 0 would be read from byte 3. The two buffers
  // must not overlap.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t j = i;
    if (endian == 1) j = i ^ 1;
    if (endian == 2) j = i ^ 3;
    if (endian == 3) j = i ^ 2;
    to[i] = from[j];
  }
}

TEST(TiledOffsets, EveryBlockOfWholeTilesGetsItsOwnPlaceInTheSurface) {
  for (uint32_t log2 = 0; log2 <= 4; ++log2) {
    for (const uint32_t pitch : {32u, 64u, 128u}) {
      const uint32_t height = 64;
      std::set<int32_t> offsets;
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < pitch; ++x) {
          // The offset is in bytes and must be a multiple of the block size. Shifted right by log2
          // it becomes a block number, which the set collects.
          const int32_t o = tu::GetTiledOffset2D(int32_t(x), int32_t(y), pitch, log2);
          ASSERT_EQ(o % (1 << log2), 0);
          offsets.insert(o >> log2);
        }
      }
      // No two blocks share a place, and all lie inside the surface's padded extent; tiles of 4 KiB or more fill
      // it exactly (smaller ones interleave in 4 KiB groups).
      EXPECT_EQ(offsets.size(), size_t(pitch) * height) << "bpb " << (1 << log2) << " pitch " << pitch;
      EXPECT_LT(uint64_t(*offsets.rbegin()) << log2, tu::GetTiledAddressUpperBound2D(pitch, height, pitch, log2));
      // As many distinct block numbers as blocks, with the highest one less than the count, leave
      // no hole. A tile is 32 x 32 blocks, so it reaches 4 KiB from 4 bytes a block on.
      if (log2 >= 2) EXPECT_EQ(*offsets.rbegin(), int32_t(pitch * height - 1)) << "bpb " << (1 << log2);
    }
    std::set<int32_t> volume;
    // Eight slices cover two groups of four, so a clash between slice groups shows as well as one
    // inside a group.
    const uint32_t pitch = 32, height = 32, depth = 8;
    for (uint32_t z = 0; z < depth; ++z) {
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < pitch; ++x) {
          volume.insert(tu::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(z), pitch, height, log2) >> log2);
        }
      }
    }
    EXPECT_EQ(volume.size(), size_t(pitch) * height * depth) << "3D bpb " << (1 << log2);
    EXPECT_LT(uint64_t(*volume.rbegin()) << log2,
              tu::GetTiledAddressUpperBound3D(pitch, height, depth, pitch, height, log2));
  }
}

TEST(UntileTexture, EachBlockIsTheEmulationsBlockInHostOrder) {
  // The cases vary one property at a time around the tiling: block size, byte order, partial
  // tiles, layers, slices and the packed tail. The sizes are chosen for the edges: 72 x 33 leaves
  // 8 texels in the last tile column and one row in the last tile row.
  struct Case {
    const char* name;
    uint32_t dimension, width, height, depth, format;
    bool tiled;
    uint32_t max_level, endian;
  } cases[] = {
      {"tiled R8, 8-in-16", 1, 64, 64, 1, 2, true, 0, 1},
      {"tiled R8G8 with mips down to the packed tail", 1, 128, 64, 1, 10, true, 7, 1},
      {"tiled 8:8:8:8, 8-in-32", 1, 96, 40, 1, 6, true, 0, 2},
      {"tiled DXT1 with mips", 1, 256, 256, 1, 18, true, 8, 1},
      {"tiled DXT4/5, 16 bytes a block", 1, 128, 128, 1, 20, true, 0, 2},
      {"tiled 32:32:32:32 float", 1, 40, 40, 1, 38, true, 0, 2},
      {"tiled 8:8:8:8 unswapped, a partial tile row and column", 1, 72, 33, 1, 6, true, 0, 0},
      {"tiled 8:8:8:8, a last tile column of three runs", 1, 44, 34, 1, 6, true, 0, 2},
      {"tiled 16:16:16:16 in 8-in-16 order across several tile rows", 1, 64, 100, 1, 26, true, 0, 1},
      {"linear 8:8:8:8 with mips", 1, 64, 32, 1, 6, false, 6, 2},
      {"linear DXT1", 1, 64, 64, 1, 18, false, 0, 1},
      {"16:16 in 16-in-32 order", 1, 64, 64, 1, 25, true, 0, 3},
      {"a stacked 2D texture of three layers", 1, 64, 64, 3, 6, true, 0, 2},
      {"a cube", 3, 32, 32, 6, 6, true, 0, 2},
      {"a tiled volume", 2, 64, 32, 6, 6, true, 0, 2},
      {"a tiled R8 volume", 2, 32, 32, 4, 2, true, 0, 0},
      {"a tiled 16:16:16:16 volume over several tiles and slice groups", 2, 72, 48, 5, 26, true, 0, 1},
      {"a linear volume", 2, 32, 16, 3, 10, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalBytes memory;
    // The mip address stays 0 when a case has no mips, and the reference below takes that as a
    // single level.
    const Fetch f = Fetch::Make(c.dimension, c.width, c.height, c.depth, c.format, 0x100000, c.tiled,
                                c.max_level ? 0x400000 : 0, c.max_level, c.endian);
    LinearTexture t;
    std::string error;
    ASSERT_TRUE(native::UntileTexture(f.w, memory.Reader(), t, error)) << error;

    // The reference: texture_util's layout and offsets, one block at a time.
    uint32_t wm1, hm1, dm1, base_page, mip_page, min_level, max_level;
    tu::GetSubresourcesFromFetchConstant(f.w, &wm1, &hm1, &dm1, &base_page, &mip_page, &min_level, &max_level);
    const auto dimension = tu::DataDimension(c.dimension);
    const auto format = ziv::graphics::TextureFormat(c.format);
    // The arguments repeat what the fetch words encode: the pitch in units of 32 texels, the
    // packed-tail bit 11 of word 5, and no levels past the base when there is no mip page.
    const auto layout = tu::GetGuestTextureLayout(dimension, (c.width + 31) / 32, c.width, c.height, c.depth,
                                                  c.tiled, format, (f.w[5] >> 11) & 1, true,
                                                  mip_page ? max_level : 0);
    const auto* info = ziv::graphics::FormatInfo::Get(c.format);
    const uint32_t bpb = info->bytes_per_block(), log2 = Log2(bpb);
    // For a volume the base level alone is expected, and its slices are counted from the case's
    // depth, while other textures take their layer count from the layout.
    const uint32_t levels = mip_page && c.dimension != 2 ? layout.max_level + 1 : 1;
    const uint32_t layers = c.dimension == 2 ? c.depth : layout.array_size;
    ASSERT_EQ(t.mips, levels);
    ASSERT_EQ(t.slices, layers);
    ASSERT_EQ(t.subresources.size(), size_t(levels) * layers);
    EXPECT_EQ(t.guestFormat, c.format);
    EXPECT_EQ(t.baseAddress, 0x100000u);
    std::vector<MemoryRange> ranges;
    ASSERT_TRUE(native::GetTextureLevelRanges(f.w, ranges, error)) << error;
    // The base size is the whole padded memory of level 0, which may be more than the bytes its
    // blocks occupy; the next check asks for at least those.
    EXPECT_EQ(t.baseSize, ranges[0].length);
    EXPECT_GE(t.baseSize, layout.levels[0].level_data_extent_bytes) << "the base's memory holds all it reads";
    uint64_t expected_offset = 0;
    for (uint32_t level = 0; level < levels; ++level) {
      const auto& l = layout.levels[level];
      const uint32_t address = level == 0 ? 0x100000 : 0x400000 + l.offset_bytes;
      uint32_t xo = 0, yo = 0, zo = 0;
      // Levels in the packed tail share one piece of memory, and each has its own place in it. The
      // offsets are counted in blocks and are added to x and y below; they stay 0 for earlier
      // levels.
      if (level >= layout.packed_level) tu::GetPackedMipOffset(c.width, c.height, c.depth, format, level, xo, yo, zo);
      const uint32_t w = std::max(1u, c.width >> level), h = std::max(1u, c.height >> level);
      // Sizes round up to whole blocks, so a 2-texel level of a DXT1 texture still has one block
      // of 4 texels.
      const uint32_t bx = (w + info->block_width - 1) / info->block_width;
      const uint32_t by = (h + info->block_height - 1) / info->block_height;
      for (uint32_t layer = 0; layer < layers; ++layer) {
        // Records go level by level with the layers inside a level, the reverse nesting of the DDS
        // dump, which goes layer by layer.
        const auto& record = t.subresources[level * layers + layer];
        ASSERT_EQ(record.width, w);
        ASSERT_EQ(record.height, h);
        // Host rows are tight: the 72-texel case gives 288 bytes, without the guest's padding to
        // its pitch.
        ASSERT_EQ(record.rowPitch, bx * bpb);
        ASSERT_EQ(record.rowCount, by);
        // Records lie back to back in the data, so each offset is the sum of the sizes before it.
        ASSERT_EQ(record.offset, expected_offset);
        expected_offset += uint64_t(bx) * bpb * by;
        for (uint32_t y = 0; y < by; ++y) {
          for (uint32_t x = 0; x < bx; ++x) {
            uint64_t source;
            if (c.dimension == 2) {
              // In a tiled volume the slice takes part in the tiling itself, so no slice stride is
              // added; a linear volume adds one. The tail offsets are left out because volumes are
              // compared at level 0 alone.
              source = c.tiled ? uint64_t(tu::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(layer),
                                                                l.x_extent_blocks, l.y_extent_blocks, log2))
                               : uint64_t(x) * bpb + uint64_t(y) * l.row_pitch_bytes +
                                     uint64_t(layer) * l.array_slice_stride_bytes;
            } else {
              // Each array layer or cube face is a 2D surface of its own, one slice stride after
              // the previous one.
              source = uint64_t(layer) * l.array_slice_stride_bytes +
                       (c.tiled ? uint64_t(tu::GetTiledOffset2D(int32_t(x + xo), int32_t(y + yo), l.x_extent_blocks,
                                                                log2))
                                : uint64_t(x + xo) * bpb + uint64_t(y + yo) * l.row_pitch_bytes);
            }
            // Checked before the bytes are used, so that a wrong reference offset stops the test
            // here instead of comparing a block of some other level.
            ASSERT_LE(source + bpb, l.level_data_extent_bytes);
            uint8_t expected[16];
            // True when the block is a whole number of swap units, so it can be swapped on its
            // own.
            if (bpb >= 4 || c.endian == 0 || (c.endian == 1 && bpb == 2)) {
              SwapReference(expected, memory.bytes.data() + address + source, bpb, c.endian);
            } else {
              // Blocks narrower than the swap unit take their bytes from the neighbour the swap pairs them with.
              const uint64_t unit = c.endian == 1 ? 2 : 4;
              const uint64_t at = address + source;
              uint8_t word[4];
              SwapReference(word, memory.bytes.data() + (at & ~(unit - 1)), uint32_t(unit), c.endian);
              std::memcpy(expected, word + (at & (unit - 1)), bpb);
            }
            ASSERT_EQ(std::memcmp(t.data.data() + record.offset + uint64_t(y) * record.rowPitch + uint64_t(x) * bpb,
                                  expected, bpb),
                      0)
                << "level " << level << " layer " << layer << " block " << x << "," << y;
          }
        }
      }
    }
    EXPECT_EQ(t.data.size(), expected_offset);
  }
}

TEST(UntileTexture, EveryLevelIsReadOnceInsideItsOwnMemory) {
  PhysicalBytes memory;
  // The largest side, 256, needs eight halvings to reach 1, so levels 0 to 8 make nine reads.
  const Fetch f = Fetch::Make(1, 256, 128, 1, 6, 0x100000, true, 0x200000, 8);
  std::vector<MemoryRange> levels;
  std::string error;
  ASSERT_TRUE(native::GetTextureLevelRanges(f.w, levels, error)) << error;
  LinearTexture t;
  ASSERT_TRUE(native::UntileTexture(f.w, memory.Reader(), t, error)) << error;
  ASSERT_EQ(memory.reads.size(), levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    // The reads must equal the level ranges in level order, including the repeated reads of the
    // packed tail.
    EXPECT_EQ(memory.reads[i], levels[i]) << "level " << i;
    EXPECT_GE(levels[i].start, i == 0 ? 0x100000u : 0x200000u);
    // Levels before the packed tail never share memory; those in the tail read the tail's one range.
    for (size_t j = 0; j < i; ++j) {
      const bool same_tail = levels[j] == levels[i];
      // Ranges are half-open, so a level that starts exactly where another ends counts as
      // disjoint.
      const bool disjoint = levels[j].start + levels[j].length <= levels[i].start ||
                            levels[i].start + levels[i].length <= levels[j].start;
      EXPECT_TRUE(same_tail || disjoint) << "levels " << j << " and " << i;
    }
  }
}

// The sizes of the levels, worked out by hand: a layer is its padded rows (whole pages when tiled), tiled volumes
// hold whole groups of 4 slices, and a level's layers lie back to back.
TEST(TextureLevelRanges, EachLevelCoversItsPaddedLayers) {
  uint32_t one_d[6] = {2 | (4u << 22), 2 | 0x100000, 99, 0x688 << 1, 0, 0};  // linear 1D R8, 100 texels
  // The first case pads 40 rows to 64: 64 x 64 x 4 = 16384. DXT1 at 256 x 256 is 64 x 64 blocks of
  // 8 bytes, 32768. Its level 1 fills one tile of 32 x 32 blocks, 8192 bytes, and levels 2 and 3
  // are padded to the same. The volume of 6 slices is rounded up to 8, each 64 x 32 x 4 = 8192.
  const struct Case {
    const char* name;
    Fetch fetch;
    std::vector<MemoryRange> levels;
  } cases[] = {
      {"tiled 8:8:8:8 64 x 40: 64 x 64 blocks", Fetch::Make(1, 64, 40, 1, 6, 0x100000, true), {{0x100000, 16384}}},
      {"linear 8:8:8:8 with mips: 256-byte rows, 32 rows",
       Fetch::Make(1, 64, 32, 1, 6, 0x100000, false, 0x200000, 2),
       {{0x100000, 8192}, {0x200000, 8192}, {0x202000, 8192}}},
      // Levels 1-3 one tile each, then the tail's tile for levels 4-8.
      {"tiled DXT1 with a packed tail", Fetch::Make(1, 256, 256, 1, 18, 0x100000, true, 0x200000, 8),
       {{0x100000, 32768},
        {0x200000, 8192},
        {0x202000, 8192},
        {0x204000, 8192},
        {0x206000, 8192},
        {0x206000, 8192},
        {0x206000, 8192},
        {0x206000, 8192},
        {0x206000, 8192}}},
      {"tiled cube: six 4 KiB faces", Fetch::Make(3, 32, 32, 6, 6, 0x100000, true), {{0x100000, 6 * 4096}}},
      {"tiled 8:8:8:8 volume of 6 slices: 8 slices of 8 KiB", Fetch::Make(2, 64, 32, 6, 6, 0x100000, true),
       {{0x100000, 8 * 8192}}},
      {"tiled R8 volume: 1 KiB slices, each a page", Fetch::Make(2, 32, 32, 4, 2, 0x100000, true),
       {{0x100000, 4 * 4096}}},
      {"linear 8:8 volume: 3 slices of 32 rows of 256 bytes", Fetch::Make(2, 32, 16, 3, 10, 0x100000, false),
       {{0x100000, 3 * 8192}}},
      {"linear 1D: one 256-byte row", Fetch{}, {{0x100000, 256}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The linear 1D case carries an unset Fetch, whose first word is 0, and that selects `one_d`.
    // A fetch built by Make has type bits in word 0, so it is never 0.
    const uint32_t* fetch = c.fetch.w[0] ? c.fetch.w : one_d;
    std::vector<MemoryRange> levels;
    std::string error;
    ASSERT_TRUE(native::GetTextureLevelRanges(fetch, levels, error)) << error;
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same count.
    ASSERT_EQ(levels.size(), c.levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(levels[i].start, c.levels[i].start) << "level " << i;
      EXPECT_EQ(levels[i].length, c.levels[i].length) << "level " << i;
    }
  }
}

// The base level's address and bytes, all layers, for any fetch the runtime describes (the untiler's formats or
// not); nothing for what it cannot describe or what has no memory.
TEST(TextureBaseSize, IsTheBaseLevelOfWhatTheRuntimeDescribes) {
  const auto with = [](Fetch f, int word, uint32_t clear, uint32_t set) {
    f.w[word] = (f.w[word] & ~clear) | set;
    return f;
  };
  // Has mips so that the first case can show they are left out: 16384 bytes is the base level
  // alone.
  const Fetch tiled = Fetch::Make(1, 64, 40, 1, 6, 0x100000, true, 0x200000, 3);
  // The 6:5:5 row is 64 x 2 = 128 bytes, padded to 256, and 32 rows make 8192. One R8 layer of 32
  // x 32 is 1 KiB, yet it takes a whole 4 KiB page, so three layers take 12 KiB.
  const struct Case {
    const char* name;
    Fetch fetch;
    bool ok;
    uint32_t address, size;
  } cases[] = {
      {"tiled 8:8:8:8 64 x 40 with mips: the base alone", tiled, true, 0x100000, 16384},
      {"linear 6:5:5 (not untiled): 256-byte rows, 32 rows", Fetch::Make(1, 64, 32, 1, 5, 0x300000, false), true,
       0x300000, 8192},
      {"tiled R8 32 x 32 array of 3: a page each", Fetch::Make(1, 32, 32, 3, 2, 0x100000, true), true, 0x100000,
       3 * 4096},
      {"tiled cube: six 4 KiB faces", Fetch::Make(3, 32, 32, 6, 6, 0x100000, true), true, 0x100000, 6 * 4096},
      {"tiled volume of 6 slices: 8 slices of 8 KiB", Fetch::Make(2, 64, 32, 6, 6, 0x100000, true), true, 0x100000,
       8 * 8192},
      {"not a texture fetch", with(tiled, 0, 3, 3), false, 0, 0},
      {"a 1-bit format", with(tiled, 1, 0x3F, 1), false, 0, 0},
      {"no base address", with(tiled, 1, 0x1FFFF000u, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marker values that no case expects as a result, so a refused fetch that still wrote its
    // outputs would show.
    uint32_t address = 7, size = 9;
    EXPECT_EQ(aerolith::graphics::guest::ComputeTextureBaseSize(c.fetch.w, address, size), c.ok);
    EXPECT_EQ(address, c.ok ? c.address : 7u);
    EXPECT_EQ(size, c.ok ? c.size : 9u);
  }
}

// A mip chain that starts near the top of physical memory and runs past it is refused, never wrapped round to the
// bottom of memory.
TEST(TextureLevelRanges, ALevelPastTheEndOfPhysicalMemoryIsRefused) {
  // 256 x 256 8:8:8:8 with mips from the last 64 KiB: levels 1 (64 KiB) fits, level 2 would start at 512 MiB.
  const Fetch f = Fetch::Make(1, 256, 256, 1, 6, 0x100000, true, 0x1FFF0000, 3);
  std::vector<MemoryRange> levels = {{1, 1}};
  std::string error;
  EXPECT_FALSE(native::GetTextureLevelRanges(f.w, levels, error));
  EXPECT_EQ(error, "texture source exceeds physical memory");
  // The base and level 1 are valid, yet the list stays untouched: a partial result is not handed
  // out.
  EXPECT_EQ(levels, (std::vector<MemoryRange>{{1, 1}}));
}

TEST(UntileTexture, AFailureLeavesTheOutputAsItWasWithTheReason) {
  const Fetch good = Fetch::Make(1, 64, 64, 1, 6, 0x100000, true, 0x200000, 6);
  auto with = [](Fetch f, int word, uint32_t clear, uint32_t set) {
    f.w[word] = (f.w[word] & ~clear) | set;
    return f;
  };
  // Each case changes the good fetch, or shortens one of its reads, so that one reason applies.
  // Read 2 is level 2, since levels are read in order. In the 16-in-32 case format 24 has 2-byte
  // blocks, half of the 4-byte swap unit.
  const struct Case {
    const char* name;
    Fetch fetch;
    uint32_t short_level;
    const char* error;
  } cases[] = {
      {"a short read of level 2", good, 2, "texture source is truncated"},
      {"a short read of the base", good, 0, "texture source is truncated"},
      {"not a texture fetch", with(good, 0, 3, 1), UINT32_MAX, "not a texture fetch constant"},
      {"a cube without the depth field 5", with(with(good, 5, 3u << 9, 3u << 9), 2, 0xFC000000u, 4u << 26),
       UINT32_MAX, "invalid texture fetch layout"},
      {"a stacked volume", with(with(good, 5, 3u << 9, 2u << 9), 1, 0, 1u << 10), UINT32_MAX,
       "invalid texture fetch layout"},
      {"an unaccepted format", with(good, 1, 0x3F, 33), UINT32_MAX, "invalid texture fetch layout"},
      {"a 1D texture", with(good, 5, 3u << 9, 0), UINT32_MAX, "1D texture"},
      {"16-in-32 order on 2-byte blocks", with(good, 1, 0x3F | (3u << 6), 24 | (3u << 6)), UINT32_MAX,
       "16-in-32 block must contain whole words"},
      {"no base memory", with(good, 1, 0x1FFFF000u, 0), UINT32_MAX, "texture mip has no memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalBytes memory;
    LinearTexture t;
    // Recognisable contents for a small output: a failed decode must neither clear nor resize
    // them.
    t.width = 7;
    t.data = {1, 2, 3};
    std::string error = "stale";
    EXPECT_FALSE(native::UntileTexture(c.fetch.w, memory.Reader(c.short_level), t, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(t.width, 7u);
    EXPECT_EQ(t.data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(t.subresources.empty());
    // An output that holds a decoded texture (its buffer large enough to decode into) keeps its bytes too.
    LinearTexture decoded;
    ASSERT_TRUE(native::UntileTexture(good.w, memory.Reader(), decoded, error)) << error;
    // The short-read cases decode the same texture again. Without this change, bytes rewritten
    // before the failure would equal the old ones and go unnoticed.
    for (uint8_t& b : decoded.data) b ^= 0x5A;
    const std::vector<uint8_t> marked = decoded.data;
    memory.reads.clear();  // the short read counts from this call's first level
    EXPECT_FALSE(native::UntileTexture(c.fetch.w, memory.Reader(c.short_level), decoded, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(decoded.data, marked);
  }
  // A reader's exception ends the decode with its text.
  LinearTexture t;
  std::string error;
  // The exception must not escape the call; its what() text becomes the error.
  EXPECT_FALSE(native::UntileTexture(
      good.w, [](uint32_t, uint32_t) -> std::span<const uint8_t> { throw std::runtime_error("reader gone"); }, t,
      error));
  EXPECT_EQ(error, "reader gone");
}

TEST(UntileTexture, TheSwizzleReadsNoComponentPastTheFormatsLast) {
  PhysicalBytes memory;
  // A selector past the format's last component is lowered to that component, so on R8G8 the
  // selectors 2 and 3 both become 1. Constants pass through, with 6 and 7 folded into 5. In the R8
  // case selector 1 therefore becomes 0, while 5 and 7 both give 5.
  const struct Case {
    uint32_t format, selectors;  // x in the lowest 3 bits
    std::array<uint32_t, 4> swizzle;
  } cases[] = {
      {10, 0 | 1 << 3 | 2 << 6 | 3 << 9, {0, 1, 1, 1}},  // R8G8: z and w read its second component
      {6, 3 | 2 << 3 | 4 << 6 | 6 << 9, {3, 2, 4, 5}},   // 4 constant 0, 5 to 7 constant 1
      {2, 1 | 5 << 3 | 7 << 6 | 0 << 9, {0, 5, 5, 0}},
  };
  for (const Case& c : cases) {
    Fetch f = Fetch::Make(1, 32, 32, 1, c.format, 0x100000, true);
    // The swizzle field starts at bit 1 of word 3, hence the shift.
    f.w[3] = c.selectors << 1;
    LinearTexture t;
    std::string error;
    ASSERT_TRUE(native::UntileTexture(f.w, memory.Reader(), t, error)) << error;
    EXPECT_EQ(t.swizzle, c.swizzle) << "format " << c.format;
  }
}

}  // namespace
