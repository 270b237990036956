// The plain 8-bit RGBA images the texture mods work on: level 0 of a decoded texture as an image, an image back
// into a decoded texture with a fresh level chain, and PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "native_renderer/capture/decoded_texture.h"

namespace aerolith::texture_mods {

using native::DecodedTexture;

// Rows top to bottom, pixels left to right, each red, green, blue, alpha. Valid when both sizes are non-zero and
// pixels holds width * height * 4 bytes. Shared images are never changed once stored.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  bool Valid() const {
    return width != 0 && height != 0 && pixels.size() == uint64_t(width) * height * 4;
  }
};

// Level 0 as RGBA (formats R8, R8G8, R8G8B8A8, B5G6R5, B5G5R5A1, B4G4R4A4, BC1, BC2, BC3, BC5). False for other
// formats, a texture without levels, or a level whose pitch, rows or data are too small for its size.
bool ToImage(const DecodedTexture& texture, Image& image);
// The texture becomes the image in R8G8B8A8 with as many box-filtered levels as it had (at least the image).
void FromImage(const Image& image, DecodedTexture& texture);

bool WritePng(const std::filesystem::path& path, const Image& image);
// The size from the header alone; false unless the file starts with a PNG signature and IHDR of non-zero size.
bool ReadPngSize(const std::filesystem::path& path, uint32_t& width, uint32_t& height);
// Decodes the file into RGBA; has_alpha tells whether the file itself has an alpha channel.
bool LoadPng(const std::filesystem::path& path, Image& image, bool* has_alpha);
// The same for a file already in memory.
bool DecodePng(const uint8_t* bytes, size_t size, Image& image, bool* has_alpha);

}  // namespace aerolith::texture_mods
