#include "native_renderer/capture/texture_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <tmmintrin.h>

#include "base/memory.h"
#include "graphics/format_info.h"
#include "graphics/guest_draw_data.h"
#include "graphics/texture_info.h"
#include "graphics/texture_util.h"

namespace aerolith::native {

namespace {

namespace tu = ziv::graphics::texture_util;
using ziv::memory::Memory;

struct FormatRow {
  uint32_t code;
  uint32_t components;
};

FormatRow FormatOf(uint32_t guest_format) {
  switch (guest_format) {
    case 2: case 8: case 9: return {1, 1};
    case 10: return {2, 2};
    case 6: case 14: return {3, 4};
    case 7: return {4, 4};
    case 4: return {5, 3};
    case 3: return {6, 4};
    case 15: return {7, 4};
    case 18: return {8, 4};
    case 19: return {9, 4};
    case 20: return {10, 4};
    case 49: return {11, 2};
    case 24: return {12, 1};
    case 25: return {13, 2};
    case 26: return {14, 4};
    case 27: case 30: return {15, 1};
    case 28: case 31: return {16, 2};
    case 29: case 32: return {17, 4};
    case 36: return {18, 1};
    case 37: return {19, 2};
    case 38: return {20, 4};
    default: return {0, 4};
  }
}

namespace gfx = ziv::graphics;

// A fetch constant as the runtime's texture description gives it, with what decoding derives from it.
struct FetchLayout {
  gfx::TextureInfo info;
  uint32_t format = 0;
  tu::DataDimension dimension = tu::DataDimension::k2DOrStacked;
  uint32_t width = 1, height = 1, depth = 1;  // depth: layers, or slices of a 3D texture
  uint32_t endian = 0;
  uint32_t level_count = 1;
  uint32_t bpb = 0;
  const gfx::FormatInfo* format_info = nullptr;
};

// Where a level lies and how large it is: its address, its padded storage, a layer's padded bytes (whole pages when
// tiled) and the bytes of all its layers.
struct LevelPlace {
  uint32_t address = 0;
  uint32_t x_offset = 0, y_offset = 0;
  gfx::TextureExtent extent;
  uint64_t layer_size = 0;
  uint64_t size = 0;
};

LevelPlace PlaceLevel(const FetchLayout& f, uint32_t level) {
  LevelPlace p;
  p.address = f.info.GetMipLocation(level, &p.x_offset, &p.y_offset, true);
  p.extent = f.info.GetMipExtent(level, true);
  const GuestLevelBytes bytes = GetGuestLevelBytes(f.info, level);
  p.layer_size = bytes.layer;
  p.size = bytes.total;
  return p;
}

}  // namespace

GuestLevelBytes GetGuestLevelBytes(const gfx::TextureInfo& info, uint32_t level) {
  const gfx::TextureExtent extent = info.GetMipExtent(level, true);
  GuestLevelBytes bytes;
  bytes.layer = uint64_t(extent.pitch) * extent.height * info.format_info()->bytes_per_block();
  if (info.is_tiled) bytes.layer = (bytes.layer + 4095) & ~uint64_t(4095);
  uint64_t layers = uint64_t(info.depth) + 1;
  if (info.is_tiled && info.dimension == tu::DataDimension::k3D) layers = (layers + 3) & ~uint64_t(3);
  bytes.total = bytes.layer * layers;
  return bytes;
}

namespace {

// Null when the fetch (a texture fetch) has an accepted layout and the runtime describes it, else the reason.
const char* DescribeFetch(const uint32_t fetch[6], FetchLayout& out) {
  const uint32_t format = fetch[1] & 0x3F;
  const auto dimension = tu::DataDimension((fetch[5] >> 9) & 3);
  const bool stacked = (fetch[1] >> 10) & 1;
  if (FormatOf(format).code == 0 || (dimension == tu::DataDimension::kCube && (fetch[2] >> 26) != 5) ||
      (stacked && dimension != tu::DataDimension::k2DOrStacked)) {
    return "invalid texture fetch layout";
  }
  gfx::xenos::ziv_gpu_texture_fetch_t copy;
  std::memcpy(copy.dword, fetch, sizeof(copy.dword));
  if (!gfx::TextureInfo::Prepare(copy, &out.info)) return "TextureInfo::Prepare failed";
  const gfx::TextureInfo& info = out.info;
  out.format = info.format;
  out.dimension = info.dimension;
  out.width = info.width + 1;
  out.height = info.height + 1;
  out.depth = info.depth + 1;
  out.endian = uint32_t(info.endianness);
  out.format_info = info.format_info();
  out.bpb = out.format_info->bytes_per_block();
  out.level_count = info.mip_address == 0 || info.dimension == tu::DataDimension::k3D
                        ? 1
                        : info.mip_max_level - info.mip_min_level + 1;
  return nullptr;
}

// Copies n guest bytes at `offset` of the source converting them to host order (endian 0 none, 1 8-in-16, 2 8-in-32,
// 3 16-in-32). A piece smaller than the swap unit or off its alignment (a 1-byte block in 8-in-16 order) takes its
// bytes from inside its aligned unit, which the caller has checked lies in the source.
template <uint32_t kEndian>
inline void CopySwap(uint8_t* to, const uint8_t* source, uint64_t offset, uint32_t n) {
  const uint8_t* from = source + offset;
  constexpr uint32_t kUnit = kEndian == 0 ? 1 : kEndian == 1 ? 2 : 4;
  constexpr uint32_t kSwap = kEndian == 0 ? 0 : kEndian == 1 ? 1 : kEndian == 2 ? 3 : 2;
  if (n % kUnit != 0 || offset % kUnit != 0) {
    for (uint32_t i = 0; i < n; ++i) to[i] = source[(offset + i) ^ kSwap];
    return;
  }
  gfx::texture_conversion::CopySwapBlock(gfx::xenos::Endian(kEndian), to, from, n);
}

// 16 bytes from a 16-byte aligned source offset converted to host order.
template <uint32_t kEndian>
inline void Swap16(uint8_t* to, const uint8_t* from) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  if constexpr (kEndian == 1) {
    v = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  } else if constexpr (kEndian == 2) {
    v = _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  } else if constexpr (kEndian == 3) {
    v = _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}

// The end of the bytes a copy of n bytes at `offset` reads: its whole swap units.
uint64_t SwapEnd(uint64_t offset, uint32_t n, uint32_t endian) {
  return endian == 0 ? offset + n : ((offset + n + 3) & ~uint64_t(3));
}

struct LevelSource {
  std::span<const uint8_t> span;
  uint32_t pitch, rows;  // padded blocks per row and block rows per slice
  uint64_t layer_size;   // padded bytes of a layer
  uint32_t x_offset, y_offset;  // blocks, inside the packed tail
  uint32_t bx, by;              // blocks of the decoded level
  uint32_t bpb, bpb_log2, endian;
};

// Whether every run of a tiled layer is whole and lies in the source: then the runs are copied without a check each.
bool TiledRunsFit2D(const LevelSource& s, uint64_t layer_start) {
  const uint32_t run = std::min(8u, 16u >> s.bpb_log2);
  return s.bpb >= 2 && s.bpb <= 16 && (s.x_offset & (run - 1)) == 0 && s.bx % run == 0 &&
         layer_start + tu::GetTiledAddressUpperBound2D(s.x_offset + s.bx, s.y_offset + s.by, s.pitch, s.bpb_log2) <=
             s.span.size();
}

bool TiledRunsFit3D(const LevelSource& s, uint32_t z) {
  const uint32_t run = std::min(8u, 16u >> s.bpb_log2);
  return s.bpb >= 2 && s.bpb <= 16 && (s.x_offset & (run - 1)) == 0 && s.bx % run == 0 &&
         tu::GetTiledAddressUpperBound3D(s.x_offset + s.bx, s.y_offset + s.by, z + 1, s.pitch, s.rows,
                                         s.bpb_log2) <= s.span.size();
}

// Whether untiling a layer cannot fail: it takes a path without checks, or its last (highest) row or block lies in
// the source.
bool LayerFits(const LevelSource& s, bool is_3d, bool tiled, uint32_t layer) {
  if (tiled) return is_3d ? TiledRunsFit3D(s, layer) : TiledRunsFit2D(s, uint64_t(layer) * s.layer_size);
  if (is_3d) {
    const uint64_t last = uint64_t(s.x_offset + s.bx - 1) * s.bpb +
                          (uint64_t(layer) * s.rows + s.y_offset + s.by - 1) * s.pitch * s.bpb;
    return SwapEnd(last, s.bpb, s.endian) <= s.span.size();
  }
  const uint64_t stride = uint64_t(s.pitch) * s.bpb;
  const uint64_t last = uint64_t(layer) * s.layer_size + uint64_t(s.x_offset) * s.bpb +
                        uint64_t(s.y_offset + s.by - 1) * stride;
  return SwapEnd(last, uint32_t(uint64_t(s.bx) * s.bpb), s.endian) <= s.span.size();
}

// One layer of a 2D level (array layer or cube face) starting `layer_start` bytes into the span.
template <uint32_t kEndian>
const char* Untile2D(const LevelSource& s, bool tiled, uint64_t layer_start, uint8_t* out) {
  const uint64_t out_pitch = uint64_t(s.bx) * s.bpb;
  if (!tiled) {
    const uint64_t stride = uint64_t(s.pitch) * s.bpb;
    const uint64_t first = layer_start + uint64_t(s.x_offset) * s.bpb + uint64_t(s.y_offset) * stride;
    for (uint32_t y = 0; y < s.by; ++y) {
      const uint64_t start = first + y * stride;
      if (SwapEnd(start, uint32_t(out_pitch), s.endian) > s.span.size()) return "linear row exceeds captured source";
      CopySwap<kEndian>(out + y * out_pitch, s.span.data(), start, uint32_t(out_pitch));
    }
    return nullptr;
  }
  // Inside a tile, runs of up to 8 blocks and 16 bytes along a row are contiguous: one address per run.
  const uint32_t run = std::min(8u, 16u >> s.bpb_log2);
  const uint32_t pitch = s.pitch;
  // When every block of the layer lies in the source (the common case), the rows whose runs are all whole take the
  // fast path: no bounds check per run, and the address's row terms computed once per row.
  if (TiledRunsFit2D(s, layer_start)) {
    const uint8_t* source = s.span.data() + layer_start;
    const uint32_t log2 = s.bpb_log2;
    const uint32_t pitch_tiles = (pitch + 31) >> 5;
    if (log2 >= 2 && (s.x_offset & 31) == 0) {
      // With blocks of 4 bytes and more a tile's address bits sit above all of its in-tile bits: a block's address
      // is its offset inside its 32 x 32-block tile plus the tile's index times the tile's bytes. The in-tile
      // offsets of the runs are the same in every tile, so they are computed once per layer.
      const uint32_t runs = 32 / run;
      uint32_t in_tile[32][32];
      for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t r = 0; r < runs; ++r) {
          in_tile[y][r] = uint32_t(tu::GetTiledOffset2D(int32_t(r * run), int32_t(y), pitch, log2));
        }
      }
      const uint32_t tile_shift = log2 + 10;
      const uint32_t run_bytes = run * s.bpb;
      // Rows in pairs: the two rows of a micro tile share the source's cache lines.
      for (uint32_t y = 0; y < s.by;) {
        const uint32_t ty = s.y_offset + y;
        const bool pair = (ty & 1) == 0 && y + 1 < s.by;
        const uint32_t* offsets = in_tile[ty & 31];
        const uint32_t* next_offsets = in_tile[(ty + 1) & 31];
        uint8_t* row = out + y * out_pitch;
        const uint8_t* tile = source + (uint64_t((ty >> 5) * pitch_tiles + (s.x_offset >> 5)) << tile_shift);
        for (uint32_t x = 0; x < s.bx; x += 32, tile += uint64_t(1) << tile_shift) {
          const uint32_t count = std::min(runs, (s.bx - x) / run);
          uint8_t* to = row + uint64_t(x) * s.bpb;
          if (pair) {
            // A cache line holds two runs of each row of the pair: the next row's 16 bytes on, the next run's 32
            // (for blocks of 4 bytes and more), so one address serves four runs.
            uint32_t r = 0;
            for (; r + 1 < count; r += 2) {
              const uint8_t* line = tile + offsets[r];
              Swap16<kEndian>(to + r * run_bytes, line);
              Swap16<kEndian>(to + (r + 1) * run_bytes, line + 32);
              Swap16<kEndian>(to + out_pitch + r * run_bytes, line + 16);
              Swap16<kEndian>(to + out_pitch + (r + 1) * run_bytes, line + 48);
            }
            if (r < count) {
              Swap16<kEndian>(to + r * run_bytes, tile + offsets[r]);
              Swap16<kEndian>(to + out_pitch + r * run_bytes, tile + next_offsets[r]);
            }
          } else {
            for (uint32_t r = 0; r < count; ++r) Swap16<kEndian>(to + r * run_bytes, tile + offsets[r]);
          }
        }
        y += pair ? 2 : 1;
      }
      return nullptr;
    }
    for (uint32_t y = 0; y < s.by; ++y) {
      const uint32_t ty = s.y_offset + y;
      const uint32_t macro_row = ((ty >> 5) * pitch_tiles) << (log2 + 7);
      const uint32_t micro_row = ((ty & 14) << 2) << log2;
      const uint32_t row_bits = (ty & 1) << 4, bank_row = (ty & 16) << 7, bank_y = (ty & 8) >> 2;
      uint8_t* row = out + y * out_pitch;
      for (uint32_t x = 0; x < s.bx; x += run) {
        const uint32_t tx = s.x_offset + x;
        const uint32_t micro = ((tx & 7) << log2) + micro_row;
        const uint32_t offset = macro_row + ((tx >> 5) << (log2 + 7)) + ((micro & ~15u) << 1) + (micro & 15) + row_bits;
        const uint32_t address = ((offset & ~0x1FFu) << 3) + ((offset & 0x1C0) << 2) + (offset & 0x3F) + bank_row +
                                 (((bank_y + (tx >> 3)) & 3) << 6);
        Swap16<kEndian>(row + uint64_t(x) * s.bpb, source + address);
      }
    }
    return nullptr;
  }
  for (uint32_t y = 0; y < s.by; ++y) {
    const int32_t ty = int32_t(s.y_offset + y);
    uint8_t* row = out + y * out_pitch;
    for (uint32_t x = 0; x < s.bx;) {
      const uint32_t tx = s.x_offset + x;
      const uint32_t blocks = (tx & (run - 1)) == 0 && x + run <= s.bx ? run : 1;
      const int32_t offset = tu::GetTiledOffset2D(int32_t(tx), ty, pitch, s.bpb_log2);
      const uint32_t bytes = blocks * s.bpb;
      if (offset < 0 || SwapEnd(layer_start + uint64_t(offset), bytes, s.endian) > s.span.size()) {
        return "tiled block exceeds captured source";
      }
      CopySwap<kEndian>(row + uint64_t(x) * s.bpb, s.span.data(), layer_start + uint64_t(offset), bytes);
      x += blocks;
    }
  }
  return nullptr;
}

template <uint32_t kEndian>
const char* UntileSlice3D(const LevelSource& s, bool tiled, uint32_t z, uint8_t* out) {
  const uint64_t out_pitch = uint64_t(s.bx) * s.bpb;
  // As in 2D: runs of up to 16 bytes along a row lie together, and when the whole slice lies in the source the runs
  // are copied without a check each.
  const uint32_t run = std::min(8u, 16u >> s.bpb_log2);
  if (tiled && TiledRunsFit3D(s, z)) {
    if ((s.x_offset & 31) == 0) {
      // A block's address is its place inside its 32 x 16-block tile of the slice group (which depends on the row
      // and the slice alone) plus the tile's macro address times 32; the in-tile places of the runs are computed
      // once per slice.
      const uint32_t shift = s.bpb_log2 + 6;
      const uint32_t pitch_tiles = (s.pitch + 31) >> 5;
      const uint32_t height_tiles = ((s.rows + 31) >> 4) & ~1u;
      auto macro = [&](uint32_t x, uint32_t y) {
        return (uint32_t((x >> 5) + ((y >> 4) + (z >> 2) * height_tiles) * pitch_tiles) << shift) & 0x0FFFFFFEu;
      };
      const uint32_t runs = 32 / run;
      uint32_t in_tile[16][32];
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t r = 0; r < runs; ++r) {
          in_tile[y][r] = uint32_t(tu::GetTiledOffset3D(int32_t(r * run), int32_t(y), int32_t(z),
                                                        s.pitch, s.rows, s.bpb_log2)) -
                          (macro(r * run, y) << 5);
        }
      }
      const uint32_t run_bytes = run * s.bpb;
      for (uint32_t y = 0; y < s.by; ++y) {
        const uint32_t ty = s.y_offset + y;
        const uint32_t* offsets = in_tile[ty & 15];
        uint8_t* row = out + y * out_pitch;
        for (uint32_t x = 0; x < s.bx; x += 32) {
          const uint8_t* tile = s.span.data() + (macro(s.x_offset + x, ty) << 5);
          const uint32_t count = std::min(runs, (s.bx - x) / run);
          uint8_t* to = row + uint64_t(x) * s.bpb;
          for (uint32_t r = 0; r < count; ++r) Swap16<kEndian>(to + r * run_bytes, tile + offsets[r]);
        }
      }
      return nullptr;
    }
    for (uint32_t y = 0; y < s.by; ++y) {
      uint8_t* row = out + y * out_pitch;
      for (uint32_t x = 0; x < s.bx; x += run) {
        const int32_t o = tu::GetTiledOffset3D(int32_t(s.x_offset + x), int32_t(s.y_offset + y), int32_t(z),
                                               s.pitch, s.rows, s.bpb_log2);
        Swap16<kEndian>(row + uint64_t(x) * s.bpb, s.span.data() + o);
      }
    }
    return nullptr;
  }
  for (uint32_t y = 0; y < s.by; ++y) {
    const uint32_t ty = s.y_offset + y;
    for (uint32_t x = 0; x < s.bx; ++x) {
      const uint32_t tx = s.x_offset + x;
      uint64_t offset;
      if (tiled) {
        const int32_t o = tu::GetTiledOffset3D(int32_t(tx), int32_t(ty), int32_t(z), s.pitch,
                                               s.rows, s.bpb_log2);
        if (o < 0) return "volume block exceeds captured source";
        offset = uint64_t(o);
      } else {
        offset = uint64_t(tx) * s.bpb + (uint64_t(z) * s.rows + ty) * s.pitch * s.bpb;
      }
      if (SwapEnd(offset, s.bpb, s.endian) > s.span.size()) return "volume block exceeds captured source";
      CopySwap<kEndian>(out + y * out_pitch + uint64_t(x) * s.bpb, s.span.data(), offset, s.bpb);
    }
  }
  return nullptr;
}

template <uint32_t kEndian>
const char* UntileLayerAs(const LevelSource& s, bool is_3d, bool tiled, uint32_t layer, uint8_t* out) {
  return is_3d ? UntileSlice3D<kEndian>(s, tiled, layer, out)
               : Untile2D<kEndian>(s, tiled, uint64_t(layer) * s.layer_size, out);
}

const char* UntileLayer(const LevelSource& s, bool is_3d, bool tiled, uint32_t layer, uint8_t* out) {
  switch (s.endian) {
    case 1: return UntileLayerAs<1>(s, is_3d, tiled, layer, out);
    case 2: return UntileLayerAs<2>(s, is_3d, tiled, layer, out);
    case 3: return UntileLayerAs<3>(s, is_3d, tiled, layer, out);
    default: return UntileLayerAs<0>(s, is_3d, tiled, layer, out);
  }
}

// The output buffer of the last texture this thread replaced, for the next untile (up to 16 MiB kept).
thread_local std::vector<uint8_t> t_spare_bytes;

void KeepSpare(std::vector<uint8_t>&& bytes) {
  if (bytes.capacity() <= (16u << 20) && bytes.capacity() >= t_spare_bytes.capacity()) t_spare_bytes = std::move(bytes);
}

}  // namespace

uint32_t LinearFormatCode(uint32_t guest_format) { return FormatOf(guest_format).code; }

uint32_t LinearFormatComponents(uint32_t code) {
  for (uint32_t guest = 0; guest < 64; ++guest) {
    if (FormatOf(guest).code == code && code != 0) return FormatOf(guest).components;
  }
  return 4;
}

bool GetTextureLevelRanges(const uint32_t fetch[6], std::vector<MemoryRange>& ranges, std::string& error) {
  error.clear();
  FetchLayout f;
  const char* invalid = (fetch[0] & 3) != 2 ? "not a texture fetch constant" : DescribeFetch(fetch, f);
  if (invalid != nullptr) {
    error = std::strcmp(invalid, "TextureInfo::Prepare failed") == 0 ? invalid : "invalid or unsupported texture fetch";
    return false;
  }
  std::vector<MemoryRange> levels;
  for (uint32_t i = 0; i < f.level_count; ++i) {
    const LevelPlace place = PlaceLevel(f, i);
    if (place.address == 0) {
      error = "texture mip has no memory";
      return false;
    }
    // Not masked to physical memory: a level past its end would wrap round to its start.
    const uint64_t address = place.address;
    if (place.size == 0 || place.size > 0xFFFFFFFFull || address + place.size > Memory::kPhysicalSize) {
      error = "texture source exceeds physical memory";
      return false;
    }
    levels.push_back({uint32_t(address), uint32_t(place.size)});
  }
  ranges = std::move(levels);
  return true;
}

bool GetTextureMemoryRanges(const uint32_t fetch[6], std::vector<MemoryRange>& ranges, std::string& error) {
  std::vector<MemoryRange> levels;
  if (!GetTextureLevelRanges(fetch, levels, error)) return false;
  std::sort(levels.begin(), levels.end(), [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
  std::vector<MemoryRange> merged;
  for (const MemoryRange& range : levels) {
    if (range.length == 0) continue;
    if (!merged.empty() && range.start <= uint64_t(merged.back().start) + merged.back().length) {
      MemoryRange& last = merged.back();
      last.length = uint32_t(
          std::max<uint64_t>(uint64_t(last.start) + last.length, uint64_t(range.start) + range.length) - last.start);
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
  return true;
}

bool UntileTexture(const uint32_t fetch[6], const TextureReader& reader, graphics::LinearTexture& out,
                   std::string& error) {
  error.clear();
  try {
    if ((fetch[0] & 3) != 2) {
      error = "not a texture fetch constant";
      return false;
    }
    FetchLayout f;
    if (const char* invalid = DescribeFetch(fetch, f)) {
      error = invalid;
      return false;
    }
    if (f.dimension == tu::DataDimension::k1D) {
      error = "1D texture";
      return false;
    }
    std::vector<MemoryRange> ranges;
    if (!GetTextureLevelRanges(fetch, ranges, error)) return false;
    const FormatRow format = FormatOf(f.format);
    const uint32_t bpb = f.bpb;
    if (f.endian == 3 && bpb % 4 != 0) throw std::invalid_argument("16-in-32 block must contain whole words");
    const bool is_3d = f.dimension == tu::DataDimension::k3D;

    graphics::LinearTexture t;
    uint64_t total_bytes = 0;
    for (uint32_t i = 0; i < f.level_count; ++i) {
      const uint32_t w = std::max(1u, f.width >> i), h = std::max(1u, f.height >> i);
      total_bytes += uint64_t((w + f.format_info->block_width - 1) / f.format_info->block_width) * bpb *
                     ((h + f.format_info->block_height - 1) / f.format_info->block_height) * f.depth;
    }
    t.width = f.width;
    t.height = f.height;
    t.slices = f.depth;
    t.mips = f.level_count;
    t.dimension = uint32_t(f.dimension);
    t.format = format.code;
    t.guestFormat = f.format;
    t.baseAddress = f.info.memory_address;
    // The whole memory of the base level: for tiled 3D data that is whole groups of 4 slices, which every slice's
    // blocks are spread over.
    t.baseSize = ranges[0].length;
    const uint32_t selectors = (fetch[3] >> 1) & 0xFFF;
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t selector = (selectors >> (3 * c)) & 7;
      t.swizzle[c] = selector == 4 ? 4 : selector > 4 ? 5 : std::min(selector, format.components - 1);
    }

    // Every level is read before any byte is written, so that a short read leaves `out` as it was.
    std::vector<LevelSource> sources(f.level_count);
    bool fits = true;
    uint64_t written = 0;
    for (uint32_t i = 0; i < f.level_count; ++i) {
      LevelSource& s = sources[i];
      const LevelPlace place = PlaceLevel(f, i);
      s.x_offset = place.x_offset;
      s.y_offset = place.y_offset;
      if (i == 0 && f.width >= 17 && f.height >= 17) s.x_offset = s.y_offset = 0;  // a base this large is never packed
      s.pitch = place.extent.pitch;
      s.rows = place.extent.height;
      s.layer_size = place.layer_size;
      const uint32_t w = std::max(1u, f.width >> i), h = std::max(1u, f.height >> i);
      s.bx = (w + f.format_info->block_width - 1) / f.format_info->block_width;
      s.by = (h + f.format_info->block_height - 1) / f.format_info->block_height;
      s.bpb = bpb;
      s.bpb_log2 = uint32_t(std::countr_zero(bpb));
      s.endian = f.endian;
      s.span = reader(ranges[i].start | Memory::kPhysicalWindowBase, ranges[i].length);
      if (s.span.size() < ranges[i].length) {
        error = "texture source is truncated";
        return false;
      }
      const uint64_t layer_bytes = uint64_t(s.bx) * bpb * s.by;
      for (uint32_t layer = 0; layer < t.slices; ++layer) {
        t.subresources.push_back({w, h, s.bx * bpb, s.by, written});
        written += layer_bytes;
        fits = fits && LayerFits(s, is_3d, f.info.is_tiled, layer);
      }
    }
    if (t.subresources.empty()) {
      error = "no levels";
      return false;
    }

    // When no layer can fail and the output's buffer holds the texture, it is decoded in place: one buffer per
    // thread stays in the cache. Otherwise into a buffer this thread handed back before (every byte is written, so
    // it serves without clearing), and the output's buffer is kept for the next one.
    const bool in_place = fits && out.data.capacity() >= total_bytes;
    if (in_place) {
      t.data = std::move(out.data);
    } else {
      t.data = std::move(t_spare_bytes);
    }
    t.data.resize(total_bytes);
    for (uint32_t i = 0; i < f.level_count; ++i) {
      for (uint32_t layer = 0; layer < t.slices; ++layer) {
        const char* failed = UntileLayer(sources[i], is_3d, f.info.is_tiled, layer,
                                         t.data.data() + t.subresources[i * t.slices + layer].offset);
        if (failed) {
          error = failed;
          KeepSpare(std::move(t.data));
          return false;
        }
      }
    }
    if (!in_place) KeepSpare(std::move(out.data));
    out = std::move(t);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace aerolith::native
