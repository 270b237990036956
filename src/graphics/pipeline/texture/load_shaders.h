// The texture-load compute shaders: guest texture data (tiled or linear, in the guest's byte order) read from the
// shared memory and written as host blocks into a staging buffer, one level (or one layer) per dispatch. Generated
// as DXBC at start-up; no shader compiler runs.
#pragma once

#include <cstdint>
#include <vector>

namespace ziv::graphics {

inline constexpr uint32_t kTextureLoadShaderCount = 37;
inline constexpr uint32_t kTextureLoadShaderNone = 37;

struct TextureLoadShaderInfo {
  // log2 of the element sizes of the source and destination views.
  uint32_t source_element_size_log2;
  uint32_t destination_element_size_log2;
  uint32_t bytes_per_host_block;
  // log2 of the guest blocks one thread converts along x.
  uint32_t guest_blocks_per_thread_x_log2;
};
// Any index below 37; shaders this system has no code for keep their row.
const TextureLoadShaderInfo& GetTextureLoadShaderInfo(uint32_t shader);
// Whether this system has the shader, and whether it has a variant reading resolution-scaled resolve data.
bool HasTextureLoadShader(uint32_t shader);
bool HasScaledTextureLoadShader(uint32_t shader);

// The root constants at b0, in order.
struct TextureLoadConstants {
  // Bit 0 tiled, bit 1 3D guest data, bits 2-3 endianness, bits 4-6 scale x, bits 7-9 scale y.
  uint32_t flags;
  // Byte address of the level (the layer for stacked and cube textures) in the source view.
  uint32_t guest_offset;
  // Tiled: blocks per row; linear: bytes per row.
  uint32_t guest_pitch;
  // Tiled 3D: block rows per slice of the tiling; linear 3D: bytes between slices.
  uint32_t guest_z_stride_or_rows;
  // Block position of the level in a packed tail: x in bits 0-15, y in bits 16-31. The x of a packed level is a
  // multiple of 4 texels, which the shaders rely on: its blocks start a run of 8 or 16 guest bytes or half of one.
  uint32_t guest_packed_offset;
  uint32_t width_blocks;
  uint32_t height_blocks;
  uint32_t depth;
  uint32_t host_offset;
  // Bytes between host rows; slices are host_pitch x height_blocks apart.
  uint32_t host_pitch;
  // Decompressing shaders: texel rows of the level on the host (slices are host_pitch x host_height apart); the
  // rows of the last blocks past it are not written.
  uint32_t host_height;
};
static_assert(sizeof(TextureLoadConstants) == 11 * 4);
// Root constants for them: whole 16-byte vectors, as the shaders declare them (a Vulkan push-constant range must
// cover the declared block).
inline constexpr uint32_t kTextureLoadRootConstantCount = 12;

// Eight threads a row: lavapipe runs eight threads at once, so the eight write one stretch of a host row (with four a
// row, they wrote two rows far apart and a load took 1.3 to 2 times the time of a bare copy of its bytes).
inline constexpr uint32_t kTextureLoadGroupWidth = 8, kTextureLoadGroupHeight = 16;

struct TextureLoadDispatch {
  uint32_t groups_x, groups_y, groups_z;
};
// Groups of 8 x 16 threads over a level of width x height blocks and depth slices: a group converts 8 threads' blocks
// along x in each of 16 rows (the shaders declare the 128 threads in one row and place them so).
TextureLoadDispatch GetTextureLoadDispatch(uint32_t shader, uint32_t width_blocks, uint32_t height_blocks,
                                           uint32_t depth);

// The DXBC container of the shader; empty when this system has none for the index. Bindings: b0 the constants
// above, t0 the guest data as a typed buffer of the source element size (R32G32_UINT for 8 bytes, else
// R32G32B32A32_UINT), u0 the staging buffer as a typed R32G32B32A32_UINT buffer. Every thread writes whole 16-byte
// elements, up to 64 bytes of a row from a multiple of its span: the host offset must be a multiple of 16 and the
// row pitch of 64 (copy footprints' 256 are).
//
// The resolution-scaled variant reads resolve data written at scale x * y (flags bits 4-9): guest byte b of the
// resolved range is held at byte b * x * y of the scaled memory, so a guest block is a run of x * y host blocks of
// the same bytes per block, row by row (host block (i, j) of the block, i < x, j < y, at (j * x + i) * bytes). The
// width and height constants count host blocks (times the scale), the packed offset guest blocks, and
// guest_offset is the scaled byte address of the level in the source view (the level's guest address times
// x * y, less the view's scaled start).
std::vector<uint32_t> GenerateTextureLoadShader(uint32_t shader, bool scaled = false);

}  // namespace ziv::graphics
