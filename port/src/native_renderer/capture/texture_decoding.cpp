/*
 * Turns a guest texture into a DecodedTexture ready for upload. Both DecodeTexture overloads
 * untile into a LinearTexture, one from live memory and one from a capture, and end in Finish,
 * which converts the result, runs the texture mods and then picks the host format. WriteDdsFile
 * takes such a texture and relies on the layers of a level lying one after another in its data.
 */
#include "native_renderer/capture/texture_decoding.h"

#include <cstring>
#include <vector>

#include "base/memory.h"
#include "filesystem/atomic_file.h"
#include "graphics/guest_draw_data.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_layout.h"

namespace aerolith::native {

namespace {

using ziv::memory::Memory;

constexpr uint32_t kDxgiR8G8B8A8Unorm = 28;

// The common end of both decoders. The result is assembled in a local and moved to out last, so a
// failed decode leaves out as it was; error may be null.
bool Finish(bool ok, graphics::LinearTexture& linear, const std::string& error_text, DecodedTexture& out,
            std::string* error) {
  if (!ok) {
    if (error) *error = error_text;
    return false;
  }
  DecodedTexture t = ToDecodedTexture(std::move(linear));
  // A draw that samples the cape is skipped while its costume hides it: the key names the game's own image.
  texture_mods::KeyHint hint;
  // The key is computed from the untouched image, before ApplyTextureMods can replace it. With
  // custom costumes off the hint keeps its defaults.
  if (texture_mods::CustomCostumesEnabled()) hint = {texture_mods::TextureModsKey(t), true};
  t.mods_key = hint.key;
  t.mods_key_known = hint.known;
  t.replaced = texture_mods::ApplyTextureMods(t, hint);
  // Chosen after the mods have run, since a replaced texture is RGBA8 whatever its guest format
  // was: guest format 18 gives 71 untouched and 28 when replaced.
  t.dxgi_format = t.replaced ? kDxgiR8G8B8A8Unorm : DxgiFormatOfGuestFormat(t.guest_format);
  // Packs four 3-bit selectors in the layout of a D3D12 component mapping, where bit 12 is set in
  // every valid value. The swizzle 0, 1, 2, 3 gives 0x1688.
  t.component_mapping = t.swizzle[0] | t.swizzle[1] << 3 | t.swizzle[2] << 6 | t.swizzle[3] << 9 | 0x1000;
  out = std::move(t);
  return true;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

}  // namespace

DecodedTexture ToDecodedTexture(graphics::LinearTexture linear) {
  DecodedTexture t;
  t.width = linear.width;
  t.height = linear.height;
  t.depth = linear.slices;
  t.mip_levels = linear.mips;
  t.dimension = linear.dimension;
  t.format = linear.format;
  t.swizzle = linear.swizzle;
  t.guest_format = linear.guestFormat;
  t.guest_base = linear.baseAddress;
  t.base_level_bytes = linear.baseSize;
  for (uint32_t level = 0; level < linear.mips; ++level) {
    // Subresources are ordered level by level with all slices of a level together, so with 6
    // slices level 2 begins at index 12. The first slice's layout stands for the others.
    const graphics::LinearSubresource& first = linear.subresources[size_t(level) * linear.slices];
    t.levels.push_back({first.width, first.height, first.rowPitch, first.rowCount, first.offset});
  }
  t.data = std::move(linear.data);
  return t;
}

uint32_t DxgiFormatOfGuestFormat(uint32_t guest_format) {
  switch (guest_format) {
    case 2: case 8: case 9: return 61;    // R8_UNORM
    case 3: return 86;                     // B5G5R5A1_UNORM
    case 4: return 85;                     // B5G6R5_UNORM
    case 6: case 14: return 28;            // R8G8B8A8_UNORM
    case 7: return 24;                     // R10G10B10A2_UNORM
    case 10: return 49;                    // R8G8_UNORM
    case 15: return 115;                   // B4G4R4A4_UNORM
    case 18: return 71;                    // BC1_UNORM
    case 19: return 74;                    // BC2_UNORM
    case 20: return 77;                    // BC3_UNORM
    case 22: case 23: return 42;           // R32_UINT
    case 24: return 56;                    // R16_UNORM
    case 25: return 35;                    // R16G16_UNORM
    case 26: return 11;                    // R16G16B16A16_UNORM
    case 27: case 30: return 54;           // R16_FLOAT
    case 28: case 31: return 34;           // R16G16_FLOAT
    case 29: case 32: return 10;           // R16G16B16A16_FLOAT
    case 36: return 41;                    // R32_FLOAT
    case 37: return 16;                    // R32G32_FLOAT
    case 38: return 2;                     // R32G32B32A32_FLOAT
    case 49: return 83;                    // BC5_UNORM
    default: return 0;
  }
}

bool DecodeTexture(const Memory& memory, const uint32_t fetch[6], DecodedTexture& out, std::string* error) {
  const TextureReader reader = [&memory](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
    // UntileTexture asks with the window base set, and the mask brings the address back to a
    // physical one.
    const uint32_t physical = address & (Memory::kPhysicalSize - 1);
    // An empty span makes the untile fail as truncated instead of reading past the end of physical
    // memory.
    if (uint64_t(physical) + size > Memory::kPhysicalSize) return {};
    return {memory.TranslatePhysical(physical), size};
  };
  graphics::LinearTexture linear;
  std::string text;
  const bool ok = UntileTexture(fetch, reader, linear, text);
  return Finish(ok, linear, text, out, error);
}

bool DecodeTexture(const TextureCapture& capture, DecodedTexture& out, std::string* error) {
  graphics::LinearTexture linear;
  std::string text;
  // Uses the fetch constant stored with the bytes, so the layout matches the ranges that were
  // copied.
  const bool ok = DecodeTextureLayout(capture.fetch.data(), capture, linear, text);
  return Finish(ok, linear, text, out, error);
}

bool WriteDdsFile(const DecodedTexture& texture, const std::filesystem::path& path) {
  // Room for the 4-byte magic, the 124-byte header and the 20-byte DX10 extension. Fields not set
  // below stay zero.
  std::vector<uint8_t> bytes(148, 0);
  std::memcpy(bytes.data(), "DDS ", 4);
  Put32(bytes, 4, 124);
  Put32(bytes, 8, 0x00021007);  // caps, height, width, pixel format, mip count
  Put32(bytes, 12, texture.height);
  Put32(bytes, 16, texture.width);
  Put32(bytes, 28, uint32_t(texture.levels.size()));
  Put32(bytes, 76, 32);
  Put32(bytes, 80, 4);  // four-character code
  std::memcpy(bytes.data() + 84, "DX10", 4);
  Put32(bytes, 108, 0x1000);  // texture
  Put32(bytes, 128, texture.dxgi_format);
  Put32(bytes, 132, 3);  // 2D
  Put32(bytes, 140, texture.depth);
  // DDS wants all levels of one layer before the next layer, while the data holds all layers of
  // one level together, so the loops reorder it.
  for (uint32_t layer = 0; layer < texture.depth; ++layer) {
    for (const DecodedLevel& level : texture.levels) {
      const uint64_t layer_bytes = uint64_t(level.row_pitch) * level.row_count;
      // A level with a pitch of 256 and 64 rows takes 16384 bytes per layer, so its layer 2 starts
      // 32768 bytes after the level's offset.
      const uint64_t at = level.offset + layer * layer_bytes;
      // Checked before the copy, and a level reaching past the data ends the call before any file
      // is touched.
      if (at + layer_bytes > texture.data.size()) return false;
      bytes.insert(bytes.end(), texture.data.begin() + at, texture.data.begin() + at + layer_bytes);
    }
  }
  return ziv::filesystem::WriteFileAtomic(path, bytes) == ziv::filesystem::AtomicWriteResult::kOk;
}

}  // namespace aerolith::native
