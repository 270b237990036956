/*
 * Turns level 0 of a decoded texture into 8-bit RGBA and back, and moves such images to and from
 * PNG files. ToImage checks the level's pitch, rows and data up front, so the pixel readers and
 * block decoders it calls do no bounds checks of their own. FromImage goes the other way and
 * builds the smaller levels, one from the other. The PNG half works through stb_image, except that
 * ReadPngSize looks at the header alone, which lets a caller reject a file by its size before
 * paying for the decoding. No state is kept between calls.
 */
#include "graphics/texture_mods/texture_mod_image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace aerolith::texture_mods {

namespace {

// The top bits are repeated in the low ones so that the full range is reached: 31 becomes 248 | 7
// = 255, where a plain shift would stop at 248. The argument must already be masked to its width.
uint8_t Expand5(uint32_t c) { return uint8_t((c << 3) | (c >> 2)); }
uint8_t Expand6(uint32_t c) { return uint8_t((c << 2) | (c >> 4)); }
uint8_t Expand4(uint32_t c) { return uint8_t(c * 17); }

// Little-endian whatever the host is, and without any demand on the alignment of p.
uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The caller keeps x and y inside the image and has pixels sized beforehand; nothing is checked
// here.
void SetPixel(Image& image, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

using Rgba = std::array<uint8_t, 4>;

// The colour half of a BC1/2/3 block; a BC1 block with c0 <= c1 has three colours and transparent black.
void DecodeColorBlock(const uint8_t* block, bool bc1, std::array<Rgba, 16>& out) {
  // The order of the two end colours selects the BC1 mode, so they are compared as raw 16-bit
  // values, before expansion.
  const uint16_t c0 = Load16(block), c1 = Load16(block + 2);
  std::array<Rgba, 4> palette;
  auto expand = [](uint16_t c) {
    return Rgba{Expand5(c >> 11), Expand6((c >> 5) & 63), Expand5(c & 31), 255};
  };
  palette[0] = expand(c0);
  palette[1] = expand(c1);
  for (int i = 0; i < 3; ++i) {
    const uint32_t a = palette[0][i], b = palette[1][i];
    // BC2 and BC3 pass bc1 = false and get four colours in either order. With red 0xF800 and blue
    // 0x001F, c0 is the larger, so entry 2 is (170, 0, 85) and entry 3 is (85, 0, 170).
    if (bc1 && c0 <= c1) {
      palette[2][i] = uint8_t((a + b) / 2);
      palette[3][i] = 0;
    } else {
      palette[2][i] = uint8_t((2 * a + b) / 3);
      palette[3][i] = uint8_t((a + 2 * b) / 3);
    }
  }
  palette[2][3] = 255;
  palette[3][3] = (bc1 && c0 <= c1) ? 0 : 255;
  // Two bits per texel, with texel 0 (top left) in the lowest bits, then row by row.
  const uint32_t indices = uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
                           uint32_t(block[7]) << 24;
  for (int i = 0; i < 16; ++i) out[i] = palette[(indices >> (2 * i)) & 3];
}

// One 8-byte channel block: two end values and sixteen 3-bit indices. It serves as the alpha of
// BC3 and, used twice, as the red and green of BC5.
void DecodeChannelBlock(const uint8_t* block, std::array<uint8_t, 16>& out) {
  const uint32_t a0 = block[0], a1 = block[1];
  std::array<uint8_t, 8> values;
  values[0] = uint8_t(a0);
  values[1] = uint8_t(a1);
  // The order of the ends selects the mode here too. Ends 255 and 0 give six steps between them,
  // the first being 6 * 255 / 7 = 218; ends 0 and 255 give four steps, the first 51, and leave the
  // last two entries for exact 0 and 255.
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; ++i) values[i + 1] = uint8_t(((7 - i) * a0 + i * a1) / 7);
  } else {
    for (uint32_t i = 1; i <= 4; ++i) values[i + 1] = uint8_t(((5 - i) * a0 + i * a1) / 5);
    values[6] = 0;
    values[7] = 255;
  }
  // The 48 index bits need a 64-bit value, because some 3-bit indices straddle a byte boundary.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out[i] = values[(bits >> (3 * i)) & 7];
}

void DecodeBlock(uint32_t format, const uint8_t* block, std::array<Rgba, 16>& out) {
  std::array<uint8_t, 16> channel;
  switch (format) {
    case native::kDecodedBC1:
      DecodeColorBlock(block, true, out);
      break;
    case native::kDecodedBC2:
      DecodeColorBlock(block + 8, false, out);
      // Explicit 4-bit alpha, two texels to a byte with the low half first: texel 5 is the high
      // half of byte 2.
      for (int i = 0; i < 16; ++i) out[i][3] = Expand4((block[i / 2] >> (4 * (i & 1))) & 15);
      break;
    case native::kDecodedBC3:
      DecodeColorBlock(block + 8, false, out);
      DecodeChannelBlock(block, channel);
      for (int i = 0; i < 16; ++i) out[i][3] = channel[i];
      break;
    // ToImage lets only the four block formats through, so nothing but BC5 arrives here. Blue
    // stays 0; it is not rebuilt from the other two channels.
    default: {  // BC5
      DecodeChannelBlock(block, channel);
      for (int i = 0; i < 16; ++i) out[i] = {channel[i], 0, 0, 255};
      DecodeChannelBlock(block + 8, channel);
      for (int i = 0; i < 16; ++i) out[i][1] = channel[i];
      break;
    }
  }
}

}  // namespace

// All the checks come before the first write to image, so a false return leaves the caller's image
// as it was.
bool ToImage(const DecodedTexture& texture, Image& image) {
  if (texture.levels.empty() || texture.width == 0 || texture.height == 0) return false;
  const native::DecodedLevel& level = texture.levels[0];
  const uint32_t w = level.width, h = level.height;
  if (w == 0 || h == 0) return false;
  // Held in 64 bits so that offset + pitch * rows below is not computed in 32.
  const uint64_t p = level.row_pitch, o = level.offset;
  const uint8_t* data = texture.data.data();
  const uint32_t format = texture.format;
  // Exactly one of the two becomes non-zero: bytes per pixel for the linear formats, bytes per 4x4
  // block for the BC ones.
  uint32_t bpp = 0, block = 0;
  switch (format) {
    case native::kDecodedR8: bpp = 1; break;
    case native::kDecodedR8G8: bpp = 2; break;
    case native::kDecodedR8G8B8A8: bpp = 4; break;
    case native::kDecodedB5G6R5:
    case native::kDecodedB5G5R5A1:
    case native::kDecodedB4G4R4A4: bpp = 2; break;
    case native::kDecodedBC1: block = 8; break;
    case native::kDecodedBC2:
    case native::kDecodedBC3:
    case native::kDecodedBC5: block = 16; break;
    default: return false;
  }
  if (bpp != 0) {
    // The pitch may exceed the pixels' own bytes, but the last row must then be present with its
    // full pitch as well.
    if (p < uint64_t(bpp) * w || level.row_count < h || texture.data.size() < o + p * h) return false;
  } else {
    // Sizes round up to whole blocks: a 6x6 BC1 level has 2x2 blocks and needs a pitch of at least
    // 16.
    const uint64_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    if (p < bw * block || level.row_count < bh || texture.data.size() < o + p * bh) return false;
  }
  image.width = w;
  image.height = h;
  image.pixels.assign(size_t(w) * h * 4, 0);
  if (bpp != 0) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = data + o + y * p;
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = row + size_t(x) * bpp;
        switch (format) {
          case native::kDecodedR8: SetPixel(image, x, y, s[0], 0, 0, 255); break;
          case native::kDecodedR8G8: SetPixel(image, x, y, s[0], s[1], 0, 255); break;
          case native::kDecodedR8G8B8A8: SetPixel(image, x, y, s[0], s[1], s[2], s[3]); break;
          case native::kDecodedB5G6R5: {
            const uint16_t v = Load16(s);
            SetPixel(image, x, y, Expand5(v >> 11), Expand6((v >> 5) & 63), Expand5(v & 31), 255);
            break;
          }
          case native::kDecodedB5G5R5A1: {
            const uint16_t v = Load16(s);
            SetPixel(image, x, y, Expand5((v >> 10) & 31), Expand5((v >> 5) & 31), Expand5(v & 31),
                     (v & 0x8000) ? 255 : 0);
            break;
          }
          default: {  // B4G4R4A4
            const uint16_t v = Load16(s);
            SetPixel(image, x, y, Expand4((v >> 8) & 15), Expand4((v >> 4) & 15), Expand4(v & 15),
                     Expand4(v >> 12));
            break;
          }
        }
      }
    }
    return true;
  }
  std::array<Rgba, 16> texels;
  for (uint32_t by = 0; by < (h + 3) / 4; ++by) {
    const uint8_t* row = data + o + by * p;
    for (uint32_t bx = 0; bx < (w + 3) / 4; ++bx) {
      DecodeBlock(format, row + size_t(bx) * block, texels);
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        if (x >= w || y >= h) continue;  // beyond the image's edge
        const Rgba& t = texels[i];
        SetPixel(image, x, y, t[0], t[1], t[2], t[3]);
      }
    }
  }
  return true;
}

// The image must be valid. The texture's dimension field is not touched, and its old level count
// has to be read before the levels are cleared.
void FromImage(const Image& image, DecodedTexture& texture) {
  const uint32_t levels = std::max<uint32_t>(1, texture.mip_levels);
  texture.format = native::kDecodedR8G8B8A8;
  texture.width = image.width;
  texture.height = image.height;
  texture.depth = 1;
  texture.levels.clear();
  texture.data = image.pixels;
  uint32_t w = image.width, h = image.height;
  uint64_t offset = 0;
  texture.levels.push_back({w, h, w * 4, h, 0});
  for (uint32_t level = 1; level < levels; ++level) {
    // A side stops at 1, so a texture that asks for more levels than its size needs gets repeated
    // 1x1 ones and keeps its count. A 4x2 image with three levels lies at offsets 0, 32 and 40.
    const uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
    const uint64_t next = offset + uint64_t(w) * h * 4;
    texture.data.resize(next + uint64_t(nw) * nh * 4);
    // Taken only after the resize, which may move the data.
    const uint8_t* src = texture.data.data() + offset;
    uint8_t* dst = texture.data.data() + next;
    for (uint32_t y = 0; y < nh; ++y) {
      // The clamp matters only for a side of 1, where both samples fall on the same row or column.
      // An odd side of 5 shrinks to 2 and its last row or column is not sampled.
      const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
      for (uint32_t x = 0; x < nw; ++x) {
        const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
        const uint8_t* a = src + (size_t(y0) * w + x0) * 4;
        const uint8_t* b = src + (size_t(y0) * w + x1) * 4;
        const uint8_t* c = src + (size_t(y1) * w + x0) * 4;
        const uint8_t* d = src + (size_t(y1) * w + x1) * 4;
        uint8_t* out = dst + (size_t(y) * nw + x) * 4;
        // The + 2 rounds to nearest. Alpha is averaged like the colours and does not weight them,
        // so the colour of fully transparent pixels reaches the smaller levels.
        for (int i = 0; i < 4; ++i) out[i] = uint8_t((a[i] + b[i] + c[i] + d[i] + 2) >> 2);
      }
    }
    texture.levels.push_back({nw, nh, nw * 4, nh, next});
    offset = next;
    w = nw;
    h = nh;
  }
  texture.mip_levels = uint32_t(texture.levels.size());
}

bool WritePng(const std::filesystem::path& path, const Image& image) {
  // The stb writer takes int sizes, and the stride of width * 4 must fit an int as well.
  if (!image.Valid() || image.width > uint32_t(std::numeric_limits<int>::max() / 4) ||
      image.height > uint32_t(std::numeric_limits<int>::max())) {
    return false;
  }
  // The file is built in memory and written in one go.
  std::vector<uint8_t> file;
  // The writer may hand over its output in several pieces, so each is added at the end.
  auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (!stbi_write_png_to_func(append, &file, int(image.width), int(image.height), 4, image.pixels.data(),
                              int(image.width * 4))) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  // Flushed before the test so that a late write error still counts. A failed open leaves the
  // stream failed too, so the one result covers open, write and flush.
  out.flush();
  return bool(out);
}

bool ReadPngSize(const std::filesystem::path& path, uint32_t& width, uint32_t& height) {
  static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::ifstream in(path, std::ios::binary);
  // Signature (8 bytes), chunk length (4), chunk type (4), width (4) and height (4); a shorter
  // file fails the read.
  uint8_t header[24];
  if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) return false;
  if (std::memcmp(header, kSignature, 8) != 0 || std::memcmp(header + 12, "IHDR", 4) != 0) return false;
  // PNG stores its numbers with the high byte first: 0, 0, 2, 0 is 512.
  auto be32 = [&](int at) {
    return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 | uint32_t(header[at + 2]) << 8 |
           uint32_t(header[at + 3]);
  };
  width = be32(16);
  height = be32(20);
  return width != 0 && height != 0;
}

bool DecodePng(const uint8_t* bytes, size_t size, Image& image, bool* has_alpha) {
  // stb_image takes the length as an int.
  if (size == 0 || size > size_t(std::numeric_limits<int>::max())) return false;
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file holds, while channels still reports the file's own
  // count: 2 is grey with alpha, 4 is colour with alpha. A file without alpha comes out with 255
  // everywhere.
  stbi_uc* pixels = stbi_load_from_memory(bytes, int(size), &w, &h, &channels, 4);
  if (!pixels) return false;
  if (has_alpha) *has_alpha = channels == 2 || channels == 4;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.pixels.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  return true;
}

bool LoadPng(const std::filesystem::path& path, Image& image, bool* has_alpha) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1 and ends here together with the empty file.
  if (size <= 0 || size > std::streamoff(std::numeric_limits<int>::max())) return false;
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  return DecodePng(bytes.data(), bytes.size(), image, has_alpha);
}

}  // namespace aerolith::texture_mods
