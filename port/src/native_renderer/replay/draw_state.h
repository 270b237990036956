// Guest draw state turned into neutral values: viewport, scissor, render-target layout, EDRAM overlap, primitive
// type, vertex declarations, constant banks and texture base sizes. Pure functions of guest register values and
// guest data (the foliage rule reads two device shadows through the capture view); the replay decoders and the draw
// path share them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace aerolith::graphics::guest {

// x, y, width, height, min depth, max depth.
using Viewport = std::array<float, 6>;

struct ViewportOverride {
  float width = 0.0f;
  float height = 0.0f;
  bool enabled = false;
};

// Window scissor top-left, window scissor bottom-right, window offset, screen scissor top-left, screen scissor
// bottom-right.
using ScissorRegisters = std::array<uint32_t, 5>;
struct ScissorRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScissorRect&) const = default;
};

struct SurfaceLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edram_base = 0;  // tile index
  uint32_t format = 0;
  uint32_t msaa = 0;  // 0 = 1x, 1 = 2x, 2 = 4x
  uint32_t tile_count = 0;
  bool operator==(const SurfaceLayout&) const = default;
};

// A size outside (0, 8192] takes the target size; depths are clamped to [0, 1]; the override replaces the
// rectangle; then the rectangle is scaled. The result is also written back to `viewport`.
Viewport NormalizeViewport(Viewport& viewport, float target_width, float target_height,
                           const ViewportOverride& override_size, float scale);

// The full 16384 square unless the scissor is enabled, not disabled and has a window bottom-right.
ScissorRect ComputeScissor(const ScissorRegisters& registers, bool enabled, bool disabled, float scale);

SurfaceLayout ComputeSurfaceLayout(uint32_t surface_info, uint32_t info, uint32_t size, bool is_depth);

// Whether two EDRAM tile ranges share a tile. Ranges start at their base modulo 2048 and may wrap past the last
// tile onto the first; an empty range overlaps nothing and one of more than 2047 tiles covers all of EDRAM.
bool EdramRangesOverlap(uint32_t base_a, uint32_t tiles_a, uint32_t base_b, uint32_t tiles_b);

// What of the renderer the foliage rule reads: kx_native_foliage_antialiasing as copied at start and the sample
// count of the bound target.
struct FoliageRendererState {
  bool foliage_antialiasing = false;
  uint32_t sample_count = 1;
};
// Alpha-tested foliage drawn with alpha to coverage: the setting is on, the target has 2 samples or more, and the
// device's colour-control and blend-control shadows (through the capture view) show an alpha test with function 4
// or 6 and unblended output (ONE, ZERO, ADD for colour and alpha).
bool UsesFoliageAntialiasing(const FoliageRendererState& renderer, const uint8_t* guest_base, uint32_t device);

// A float constant's bits as shaders read them: a NaN pattern becomes +0, infinities stay.
// Compared signed (the magnitude is below 2^31), which vector code has an instruction for.
constexpr uint32_t ConstantFloatBits(uint32_t bits) { return int32_t(bits & 0x7FFFFFFFu) > 0x7F800000 ? 0u : bits; }
// The 1024 float constants of a bank from the first 1024 words (byte-swapped first when `swap` is set), each through
// ConstantFloatBits. False with "Constant bank is truncated" for fewer words; `out` is unchanged then.
bool ReadConstantBank(std::span<const uint32_t> words, bool swap, std::span<float, 1024> out, std::string& error);

// The guest address and bytes of a texture fetch constant's base level, all its layers: false when the constant is
// not a texture fetch, the runtime cannot describe it, or the address or size is 0 (or the size passes 4 GiB).
bool ComputeTextureBaseSize(std::span<const uint32_t, 6> fetch, uint32_t& address, uint32_t& size);

// The guest primitive as the neutral code (0 point list .. 6 rectangle list); false with "Unsupported Xenos
// primitive N" for any other.
bool MapPrimitiveType(uint32_t xenos_type, uint32_t& code, std::string& error);

// One element of a guest vertex declaration: stream, byte offset, type code, usage, usage index.
struct DeclElement {
  uint32_t stream = 0, offset = 0, type = 0, usage = 0, usage_index = 0;
  bool operator==(const DeclElement&) const = default;
};

struct VertexDeclaration {
  std::vector<uint8_t> bytes;
  std::vector<DeclElement> elements;
  uint32_t stream_mask = 0;  // bit s: an element reads stream s (s below 32)
  uint32_t flags = 0;        // 0x40: a normal, tangent or binormal of type 0x2A2187; 0x01: one of 0x2A2190/0x2A2390
};

// Parsed declarations by their bytes, the last one first. Not shared between threads.
struct VertexDeclarationCache {
  std::shared_ptr<const VertexDeclaration> last;
  std::unordered_multimap<uint64_t, std::shared_ptr<const VertexDeclaration>> entries;
};

// The declaration of `bytes` (12-byte big-endian elements, ended by stream 0xFF): the cached one when the same bytes
// were parsed before. Throws std::invalid_argument "Invalid vertex declaration size" above 768 bytes or for a size
// that is not a multiple of 12.
std::shared_ptr<const VertexDeclaration> ParseVertexDeclaration(VertexDeclarationCache& cache,
                                                                std::span<const uint8_t> bytes);

struct DeclTypeLayout {
  uint32_t size = 0;  // bytes; 0 for an unknown type
  uint32_t unit = 4;  // swap unit in bytes
  bool is_float = false;
};
DeclTypeLayout GetDeclTypeLayout(uint32_t type);

// Reverses, in units of its swap size, each element of `stream` (0xFFFFFFFF: every stream) that fits in the stride,
// in every whole vertex from `start`.
void ByteSwapVertexElements(std::span<uint8_t> vertices, uint32_t stride, uint32_t start, uint32_t stream,
                            std::span<const DeclElement> elements);
// A vertex stream's bytes in host order, the one rule both replays follow: swapped element by element as above
// unless the stream's fetch constant gives them in the GPU's own order (endian mode 0), which is the host's.
void StreamBytesToHostOrder(std::span<uint8_t> vertices, uint32_t stride, uint32_t start, uint32_t stream,
                            uint32_t endian, std::span<const DeclElement> elements);

// A rectangle list as triangles: each three vertices (host byte order) A B C become six, c p q q p and a fourth
// corner whose float elements are p + q - c, c being the right-angle corner (opposite the longest XY side of the
// position element, the first float element of 8 bytes or more, one of usage 0 found later winning; without one
// c = A). Trailing vertices are dropped. False with "Rectangle vertex range invalid" for a zero stride, bytes
// shorter than count * stride, or an output of 0x20000002 bytes or more.
bool ExpandRectangleList(std::span<const uint8_t> vertices, uint32_t count, uint32_t stride,
                         std::span<const DeclElement> elements, std::vector<uint8_t>& out, std::string& error);

}  // namespace aerolith::graphics::guest
