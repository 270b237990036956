// The mod image reader on arbitrary bytes: the header size check and the decoder must agree or fail cleanly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "graphics/texture_mods/texture_mod_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tm = aerolith::texture_mods;
  // The reader takes a path: each input goes through one scratch file in the run's working folder (libFuzzer
  // ends without running destructors, so nothing would remove it from a shared folder).
  static const std::filesystem::path file = "texture_mod_image_fuzz_" + std::to_string(getpid()) + ".png";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  uint32_t width = 0, height = 0;
  const bool sized = tm::ReadPngSize(file, width, height);
  // As the replacement path does, only a file whose header gives a texture's size is decoded.
  if (!sized || uint64_t(width) * height > (uint64_t(1) << 22)) return 0;
  tm::Image image;
  bool has_alpha = false;
  if (tm::LoadPng(file, image, &has_alpha)) {
    if (!image.Valid()) __builtin_trap();
    // A decoded image goes through the replacement path's conversions.
    tm::DecodedTexture texture;
    texture.mip_levels = 3;
    tm::FromImage(image, texture);
    tm::Image back;
    if (!tm::ToImage(texture, back) || back.pixels != image.pixels) __builtin_trap();
  }
  return 0;
}
