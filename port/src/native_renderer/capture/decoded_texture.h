// A texture untiled from guest memory into the host's layout, as the texture decoders hand it to the texture mods
// and then to the upload.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace aerolith::native {

// Host formats of a decoded texture. Uncompressed rows are little-endian; block formats are stored as 4x4 blocks,
// one row of blocks per row-pitch step.
enum DecodedFormat : uint32_t {
  kDecodedNone = 0,
  kDecodedR8 = 1,
  kDecodedR8G8 = 2,
  kDecodedR8G8B8A8 = 3,
  kDecodedR10G10B10A2 = 4,
  kDecodedB5G6R5 = 5,
  kDecodedB5G5R5A1 = 6,
  kDecodedB4G4R4A4 = 7,
  kDecodedBC1 = 8,
  kDecodedBC2 = 9,
  kDecodedBC3 = 10,
  kDecodedBC5 = 11,
  kDecodedR16 = 12,
  kDecodedR16G16 = 13,
  kDecodedR16G16B16A16 = 14,
  kDecodedR16Float = 15,
  kDecodedR16G16Float = 16,
  kDecodedR16G16B16A16Float = 17,
  kDecodedR32Float = 18,
  kDecodedR32G32Float = 19,
  kDecodedR32G32B32A32Float = 20,
};

// One per level; a level's layers (3D: slices) lie back to back, row_pitch x row_count bytes each.
struct DecodedLevel {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;  // bytes
  uint32_t row_count = 0;  // rows of pixels, or of blocks for a block format
  uint64_t offset = 0;     // into data
};

struct DecodedTexture {
  // These six lie first and in this order: the texture mods' content key hashes them as they are.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 1;
  uint32_t mip_levels = 0;
  uint32_t dimension = 1;  // 1 2D, 2 3D, 3 cube
  uint32_t format = kDecodedNone;
  std::array<uint32_t, 4> swizzle{0, 1, 2, 3};
  // Set when a custom costume slot replaces this texture, so the caches make it again when the selection changes.
  bool costume_dependent = false;
  // What the Direct3D 12 upload makes of it: the DXGI format (0: none), the shader 4-component mapping of the
  // swizzle, and where it came from.
  uint32_t dxgi_format = 0;
  uint32_t component_mapping = 0x1688;
  uint32_t guest_format = 0;
  uint32_t guest_base = 0;
  uint32_t base_level_bytes = 0;  // guest bytes of the base level, all layers
  bool replaced = false;          // a texture mod replaced the image
  // The content key of the image as decoded, before a mod replaced it; worked out only while custom costumes are
  // on, for the renderers' hidden-cape test.
  uint64_t mods_key = 0;
  bool mods_key_known = false;
  std::vector<DecodedLevel> levels;
  std::vector<uint8_t> data;
};

}  // namespace aerolith::native
