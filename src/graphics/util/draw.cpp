/*
 * Turns raw guest register values into the settings a host draw needs, and decodes a guest resolve
 * into packed words for a copy shader. The functions keep no state of their own: they read the
 * register file, two flags and, for a resolve, the rectangle's vertices in guest memory. The draw
 * queries don't depend on one another's results. For resolves the order matters: GetResolveInfo
 * has to succeed before ResolveInfo::GetCopyShader picks a shader and its dispatch size.
 * GetCopyShader and GetResolveEdramTileSpan unpack bit fields that GetResolveInfo packs, so a
 * change of layout has to be made in all of them together.
 */
#include "graphics/util/draw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "graphics/format_info.h"
#include "graphics/gpu_log.h"
#include "graphics/texture_util.h"
#include "graphics/xenos.h"

// ComputeHostViewport shifts by half a pixel only with this flag on, while GetResolveInfo shifts
// the resolve vertices by register state alone and uses the flag just for the fill bit.
ZIV_DEFINE_FLAG_BOOL(half_pixel_offset, true, "GPU", "Enable half pixel offset");
ZIV_DEFINE_FLAG_BOOL(resolve_resolution_scale_fill_half_pixel_offset, true, "GPU",
                     "Fill half pixel offset during resolution scale resolve");

namespace ziv::graphics::draw_util {

namespace {

// Moves the field's top bit to bit 31, then lets the signed shift copy it back down. With 15 bits,
// 0x7FFF becomes -1 and 0x4000 becomes -16384. The bit count must be from 1 to 32.
inline int32_t SignExtend(uint32_t value, uint32_t bits) { return int32_t(value << (32 - bits)) >> (32 - bits); }

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO, reg::RB_COLOR2_INFO,
                                             reg::RB_COLOR3_INFO};

// Looks at the upper two of the three mode bits, so modes 4 and 5 both pass. EdramModeIsColor
// compares all three and accepts 4 alone, which is why mode 5 can rasterize but gets no pixel
// shader and no color writes.
bool EdramModeIsColorDepth(const RegisterFile& regs) { return ((regs[reg::RB_MODECONTROL] >> 1) & 3) == 2; }
bool EdramModeIsColor(const RegisterFile& regs) { return (regs[reg::RB_MODECONTROL] & 7) == 4; }

// The format's component mask: the bits of the components it has.
uint32_t FormatComponentMask(uint32_t format) { return (1u << GetColorFormatComponentCount(format)) - 1; }

}  // namespace

uint32_t GetColorFormatComponentCount(uint32_t format) {
  // Formats with a count of 0 give an empty component mask, so a target in such a format never
  // counts as written. The index is cut to four bits to stay inside the table.
  static constexpr uint8_t kCounts[16] = {4, 4, 4, 4, 2, 4, 2, 4, 0, 0, 4, 0, 4, 0, 1, 2};
  return kCounts[format & 15];
}

// Each test alone is enough to drop the draw's rasterization. A zero surface pitch leaves nothing
// to draw into.
bool IsRasterizationEnabled(const RegisterFile& regs, bool primitive_polygonal) {
  if (!EdramModeIsColorDepth(regs)) return false;
  if (((regs[reg::SQ_PROGRAM_CNTL] >> 24) & 7) == 7) return false;
  if (!(regs[reg::RB_SURFACE_INFO] & 0x3FFF)) return false;
  // Both cull bits set removes every polygon, front and back. Points and lines have no facing, so
  // the caller's primitive_polygonal decides whether this applies.
  if (primitive_polygonal && (regs[reg::PA_SU_SC_MODE_CNTL] & 3) == 3) return false;
  return true;
}

// Returns the register with a pointless depth test removed: 0x72 (bit 1 on, bit 2 off, function 7)
// becomes 0x70. Outside the color and depth mode the result is 0, which reads as test and writes
// both off.
uint32_t GetEffectiveDepthControl(const RegisterFile& regs) {
  if (!EdramModeIsColorDepth(regs)) return 0;
  uint32_t control = regs[reg::RB_DEPTHCONTROL];
  // Test on, writes off, function always: no test at all.
  if ((control & 6) == 2 && ((control >> 4) & 7) == 7) control &= ~6u;
  return control;
}

// Yields one scale and offset pair for the whole draw, though the guest has separate ones for
// front and back faces. The front pair wins if it is enabled and front faces aren't culled. Other
// primitives use the front registers too, but under their own enable, bit 13.
void GetPolygonOffset(const RegisterFile& regs, bool primitive_polygonal, float& scale_out, float& offset_out) {
  scale_out = 0.0f;
  offset_out = 0.0f;
  uint32_t mode = regs[reg::PA_SU_SC_MODE_CNTL];
  if (primitive_polygonal) {
    if (((mode >> 11) & 1) && !(mode & 1)) {
      scale_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
      offset_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET);
    }
    // The back pair is taken when the front gave nothing, which includes a front pair that is
    // enabled but zero in both values.
    if (scale_out == 0.0f && offset_out == 0.0f && ((mode >> 12) & 1) && !(mode & 2)) {
      scale_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE);
      offset_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_OFFSET);
    }
  } else if ((mode >> 13) & 1) {
    scale_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
    offset_out = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET);
  }
}

// True as soon as one effect of the shader could be seen: dropped pixels, written depth, exported
// memory, or a color component that reaches a target.
bool IsPixelShaderNeeded(const ShaderAnalysisFacts& pixel_shader, const RegisterFile& regs, bool memexport_allowed) {
  // Comes first on purpose: outside the color mode even a shader that kills pixels or writes depth
  // is reported as not needed.
  if (!EdramModeIsColor(regs)) return false;
  if (pixel_shader.kills_pixels || pixel_shader.writes_depth) return true;
  if (pixel_shader.exports_memory && memexport_allowed) return true;
  // Alpha to coverage and the alpha test work on the alpha of target 0, so they matter only if the
  // shader writes that target.
  if (pixel_shader.color_targets_written & 1) {
    uint32_t color_control = regs[reg::RB_COLORCONTROL];
    if ((color_control >> 4) & 1) return true;                              // alpha to coverage
    if (((color_control >> 3) & 1) && (color_control & 7) != 7) return true;  // alpha test not "always"
  }
  uint32_t mask = regs[reg::RB_COLOR_MASK];
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((pixel_shader.color_targets_written >> i) & 1)) continue;
    uint32_t format = (regs[kColorInfoRegisters[i]] >> 16) & 15;
    // Mask bits for components the format lacks don't count. For format 14, with one component, a
    // mask of 0xE leaves nothing to write.
    if ((mask >> (4 * i)) & FormatComponentMask(format)) return true;
  }
  return false;
}

uint32_t GetEffectiveColorWriteMask(const RegisterFile& regs, uint32_t color_targets_written) {
  if (!EdramModeIsColor(regs)) return 0;
  uint32_t mask = regs[reg::RB_COLOR_MASK];
  uint32_t result = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((color_targets_written >> i) & 1)) continue;
    uint32_t components = FormatComponentMask((regs[kColorInfoRegisters[i]] >> 16) & 15);
    uint32_t target = (mask >> (4 * i)) & 15;
    // Components the format lacks are marked as written, so a write of all that exists shows up as
    // a full 15. Format 4 has two components: a mask of 3 becomes 15, a mask of 1 becomes 13, and
    // a mask of 12 touches nothing real and gives 0.
    if (target & components) result |= (target | (15 & ~components)) << (4 * i);
  }
  return result;
}

// Intersects the window scissor, moved by the window offset, with the screen scissor and
// optionally the surface pitch. The work is done in signed integers because the offset and the
// screen scissor can be negative.
void GetScissor(const RegisterFile& regs, Scissor& out, bool clamp_to_surface_pitch) {
  uint32_t tl = regs[reg::PA_SC_WINDOW_SCISSOR_TL], br = regs[reg::PA_SC_WINDOW_SCISSOR_BR];
  int32_t left = int32_t(tl & 0x3FFF), top = int32_t((tl >> 16) & 0x3FFF);
  int32_t right = int32_t(br & 0x3FFF), bottom = int32_t((br >> 16) & 0x3FFF);
  // Bit 31 set means that the window scissor is already absolute and the window offset must not be
  // added.
  if (!(tl >> 31)) {
    uint32_t offset = regs[reg::PA_SC_WINDOW_OFFSET];
    int32_t x = SignExtend(offset & 0x7FFF, 15), y = SignExtend((offset >> 16) & 0x7FFF, 15);
    left += x;
    right += x;
    top += y;
    bottom += y;
  }
  uint32_t screen_tl = regs[reg::PA_SC_SCREEN_SCISSOR_TL], screen_br = regs[reg::PA_SC_SCREEN_SCISSOR_BR];
  left = std::max(left, SignExtend(screen_tl & 0x7FFF, 15));
  top = std::max(top, SignExtend((screen_tl >> 16) & 0x7FFF, 15));
  right = std::min(right, SignExtend(screen_br & 0x7FFF, 15));
  bottom = std::min(bottom, SignExtend((screen_br >> 16) & 0x7FFF, 15));
  if (clamp_to_surface_pitch) {
    int32_t pitch = int32_t(regs[reg::RB_SURFACE_INFO] & 0x3FFF);
    right = std::min(right, pitch);
    // Left is limited as well, so a rectangle wholly beyond the pitch ends up empty at the pitch
    // and not somewhere past it.
    left = std::min(left, pitch);
  }
  // Has to come before the sizes are taken, so that the part left of or above zero is cut off and
  // not shifted in. From -16 to 64 gives left 0 and width 64. Edges that cross give a size of 0.
  left = std::max(left, 0);
  top = std::max(top, 0);
  out.left = uint32_t(left);
  out.top = uint32_t(top);
  out.width = uint32_t(std::max(right - left, 0));
  out.height = uint32_t(std::max(bottom - top, 0));
}

// Splits the guest's viewport transform into a host viewport of whole pixels and an NDC scale and
// offset that carry the remainder. The rectangle is in host pixels, with the resolution scale
// applied.
void ComputeHostViewport(const RegisterFile& regs, uint32_t scale_x, uint32_t scale_y, bool flip_y,
                         uint32_t host_max_width, uint32_t host_max_height, bool allow_reversed_depth,
                         uint32_t normalized_depth_control, bool round_depth_to_20e4, bool halve_float24_depth,
                         bool pixel_shader_writes_depth, HostViewport& out) {
  // A scale of 0 would divide by zero when the host limits are converted to guest pixels.
  scale_x = std::max(scale_x, 1u);
  scale_y = std::max(scale_y, 1u);
  uint32_t vte = regs[reg::PA_CL_VTE_CNTL];
  // Each part of the transform has its own enable bit; a disabled one falls back to the identity,
  // scale 1 or offset 0.
  float x_scale = (vte & 1) ? regs.GetFloat(reg::PA_CL_VPORT_XSCALE) : 1.0f;
  float x_offset = ((vte >> 1) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_XOFFSET) : 0.0f;
  float y_scale = ((vte >> 2) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YSCALE) : 1.0f;
  float y_offset = ((vte >> 3) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YOFFSET) : 0.0f;
  float z_scale = ((vte >> 4) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_ZSCALE) : 1.0f;
  float z_offset = ((vte >> 5) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_ZOFFSET) : 0.0f;

  float window_x = 0.0f, window_y = 0.0f;
  if ((regs[reg::PA_SU_SC_MODE_CNTL] >> 16) & 1) {
    uint32_t offset = regs[reg::PA_SC_WINDOW_OFFSET];
    window_x = float(SignExtend(offset & 0x7FFF, 15));
    window_y = float(SignExtend((offset >> 16) & 0x7FFF, 15));
  }
  if (!(regs[reg::PA_SU_VTX_CNTL] & 1) && FLAGS_half_pixel_offset) {
    window_x += 0.5f;
    window_y += 0.5f;
  }
  // The limits are in guest pixels and rounded down, so multiplying by the scale later can't pass
  // the host maximum: 8191 at scale 2 gives 4095, and so at most 8190.
  uint32_t max_x = host_max_width / scale_x, max_y = host_max_height / scale_y;

  // With clipping disabled, positions may lie outside the guest viewport, so the host one is made
  // as large as allowed and the whole guest transform moves into NDC.
  if ((regs[reg::PA_CL_CLIP_CNTL] >> 16) & 1) {
    uint32_t w = std::min(max_x, 8192u), h = std::min(max_y, 8192u);
    out.left = 0;
    out.top = 0;
    out.width = scale_x * w;
    out.height = scale_y * h;
    float fw = float(std::max(w, 1u)), fh = float(std::max(h, 1u));
    out.ndc_scale[0] = x_scale * 2.0f / fw;
    // Guest pixels are recentered on the large viewport. With a width of 8192 and guest scale and
    // offset of 640, the NDC scale is 0.15625 and the offset -0.84375, so guest -1 to 1 lands on
    // pixels 0 to 1280.
    out.ndc_offset[0] = (x_offset + window_x - fw * 0.5f) * 2.0f / fw;
    out.ndc_scale[1] = y_scale * 2.0f / fh;
    out.ndc_offset[1] = (y_offset + window_y - fh * 0.5f) * 2.0f / fh;
    out.depth_min = 0.0f;
    out.depth_max = 1.0f;
    out.ndc_scale[2] = z_scale;
    out.ndc_offset[2] = z_offset;
  } else {
    // Clamps one axis to the host limits, cuts it to whole pixels and puts what was lost into NDC.
    // With offset 640, window 0.5 and scale 640, the span is 0 to 1280, the NDC scale 1 and the
    // NDC offset 1/1280, which is the half pixel.
    auto axis = [](float offset, float window, float scale, uint32_t max, uint32_t resolution, uint32_t& start,
                   uint32_t& size, float& ndc_scale, float& ndc_offset) {
      float x = offset + window, s = std::fabs(scale);
      float x0 = std::trunc(std::clamp(x - s, 0.0f, float(max)));
      float x1 = std::trunc(std::clamp(x + s, 0.0f, float(max)));
      start = resolution * uint32_t(x0);
      size = resolution * uint32_t(x1 - x0);
      // An empty span would divide by zero below; the size is 0 here, so the identity does no
      // harm.
      if (x1 == x0) {
        ndc_scale = 1.0f;
        ndc_offset = 0.0f;
      } else {
        // Uses the signed scale, while the extent came from its absolute value. A negative guest
        // scale therefore mirrors through NDC and the size stays positive.
        ndc_scale = 2.0f * scale / (x1 - x0);
        ndc_offset = 2.0f * (x - x0 - (x1 - x0) * 0.5f) / (x1 - x0);
      }
    };
    axis(x_offset, window_x, x_scale, max_x, scale_x, out.left, out.width, out.ndc_scale[0], out.ndc_offset[0]);
    axis(y_offset, window_y, y_scale, max_y, scale_y, out.top, out.height, out.ndc_scale[1], out.ndc_offset[1]);
    float a, c;
    if ((regs[reg::PA_CL_CLIP_CNTL] >> 19) & 1) {
      a = 1.0f;
      c = 0.0f;
    } else {
      // Without bit 19, clip space depth runs from -1 to 1. This moves the range to 0 to 1, with a
      // and c doing the same to the position. Scale 0.5 and offset 0.5 become scale 1 and offset
      // 0. The offset must be changed first, as it needs the scale before doubling.
      z_offset -= z_scale;
      z_scale *= 2.0f;
      a = 0.5f;
      c = 0.5f;
    }
    // Depth that comes from the shader doesn't go through the guest's viewport transform, so near
    // and far must not narrow the range.
    if (pixel_shader_writes_depth) {
      out.depth_min = 0.0f;
      out.depth_max = 1.0f;
      out.ndc_scale[2] = a;
      out.ndc_offset[2] = c;
    } else {
      float near = std::clamp(z_offset, 0.0f, 1.0f), far = std::clamp(z_offset + z_scale, 0.0f, 1.0f);
      // Written as a negated comparison, so equal values take the direct path.
      if (allow_reversed_depth || !(near > far)) {
        out.depth_min = near;
        out.depth_max = far;
        out.ndc_scale[2] = a;
        out.ndc_offset[2] = c;
      } else {
        // The host wants an ordered range, so the ends are swapped and the position's depth is
        // mirrored to make up for it. With near 1 and far 0.25, the near plane now maps to 1
        // within a range of 0.25 to 1, which is still depth 1.
        out.depth_min = far;
        out.depth_max = near;
        out.ndc_scale[2] = -a;
        out.ndc_offset[2] = 1.0f - c;
      }
    }
  }
  // Applies only when the depth test is on (bit 1) and the depth buffer has the floating-point
  // format (bit 16).
  if ((normalized_depth_control >> 1) & 1 && (regs[reg::RB_DEPTH_INFO] >> 16) & 1) {
    if (round_depth_to_20e4) {
      out.depth_min = xenos::Float20e4To32(xenos::Float32To20e4(out.depth_min, true));
      out.depth_max = xenos::Float20e4To32(xenos::Float32To20e4(out.depth_max, true));
    }
    // Halving follows rounding, because the rounding has to see values on the guest's own scale.
    if (halve_float24_depth) {
      out.depth_min *= 0.5f;
      out.depth_max *= 0.5f;
    }
  }
  // Mirrors around the middle of the viewport; the rectangle itself stays where it is.
  if (flip_y) {
    out.ndc_scale[1] = -out.ndc_scale[1];
    out.ndc_offset[1] = -out.ndc_offset[1];
  }
}

// Adds to the caller's list without clearing it, so the ranges of several shaders can be gathered
// by repeated calls. Constants that don't hold a valid stream are skipped without a message.
void AddMemExportRanges(const RegisterFile& regs, bool is_pixel_shader, const ShaderAnalysisFacts& shader,
                        std::vector<MemExportRange>& ranges) {
  if (!shader.exports_memory) return;
  uint32_t base = regs[is_pixel_shader ? reg::SQ_PS_CONST : reg::SQ_VS_CONST] & 0x1FF;
  for (uint32_t constant : shader.memexport_stream_constants) {
    uint32_t index = base + constant;
    if (index >= 512) continue;
    uint32_t first = reg::SHADER_CONSTANT_000_X + 4 * index;
    uint32_t x = regs[first], z = regs[first + 2], w = regs[first + 3];
    // The subtractions are unsigned, so smaller values wrap to huge ones and one comparison checks
    // both ends. The range for w starts one above 0x4B000000, which rules out an element count of
    // zero.
    if (!(x > 0x3FFFFFFF && z - 0x4B000000u < 0x100000 && w - 0x4B000001u < 0x7FFFFF)) continue;
    uint32_t format = (z >> 8) & 63;
    const FormatInfo* info = FormatInfo::Get(format);
    if (info->block_width > 1 || info->block_height > 1) {
      ZIV_ERROR(GpuLog(), "Unsupported memexport format {}", info->name);
      continue;
    }
    // Unlike the block formats above, these are merely reported and their range is still added.
    if (format == 8 || format == 9 || format == 14) {
      ZIV_WARN(GpuLog(),
               "Memexport format {} is not researched yet; report the game to the developers!", info->name);
    }
    // At 16 bytes per element the largest count gives 134217712 bytes, which fits in 32 bits.
    uint32_t size = (w & 0x7FFFFF) * (info->bits_per_pixel / 8);
    uint32_t address = x & 0x3FFFFFFF;
    auto it = std::find_if(ranges.begin(), ranges.end(),
                           [address](const MemExportRange& r) { return r.base_address_dwords == address; });
    if (it != ranges.end()) {
      // Streams with the same start share one entry that keeps the longest size. Ranges that
      // overlap from different starts stay separate.
      it->size_bytes = std::max(it->size_bytes, size);
    } else {
      ranges.push_back({address, size});
    }
  }
}

// Resolves.

namespace {

// Asked for color copies alone; the formats 22 and 23 that depth copies get aren't in the list.
bool IsColorFormat(uint32_t format) {
  switch (format) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 14: case 15: case 16: case 17:
    case 24: case 25: case 26: case 30: case 31: case 32: case 36: case 37: case 38: case 50: case 54: case 55:
    case 56:
      return true;
    default:
      return false;
  }
}

// The EDRAM description of a surface for a rectangle starting at (x8, y8) (8-pixel units).
uint32_t MakeEdramInfo(uint32_t surface_pitch, uint32_t msaa, bool is_depth, uint32_t register_base,
                       uint32_t format, bool is_64bpp, bool fill_half_pixel, uint32_t base_tile_offset) {
  // Mode 2 (4x) has two samples across, whereas mode 1 (2x) only adds rows. A 64-bit sample counts
  // as two. A pitch of 1280 takes 16 tiles, or 64 with 4x and 64 bits.
  uint32_t samples_across = surface_pitch * (msaa == 2 ? 2 : 1) * (is_64bpp ? 2 : 1);
  uint32_t pitch_tiles = (samples_across + 79) / 80;
  // Tile addresses wrap around at 2048.
  uint32_t base = (register_base + base_tile_offset) & 2047;
  // Bits 0-9 hold the pitch in tiles, 10-11 the MSAA mode, 12 the depth flag, 13-23 the base,
  // 24-27 the format, 28 the 64-bit flag and 29 the half-pixel fill.
  return (pitch_tiles & 1023) | msaa << 10 | uint32_t(is_depth) << 12 | base << 13 | (format & 15) << 24 |
         uint32_t(is_64bpp) << 28 | uint32_t(fill_half_pixel) << 29;
}

}  // namespace

// Finds the rectangle from three vertices, limits and aligns it, then packs source and
// destination. All failing exits come before the packing, so after false everything in info except
// rb_copy_control is zero.
bool GetResolveInfo(const RegisterFile& regs, const SharedMemory& shared_memory, uint32_t scale_x, uint32_t scale_y,
                    bool fixed_16_truncated, bool fixed_16_as_float, ResolveInfo& info) {
  info = {};
  uint32_t copy_control = regs[reg::RB_COPY_CONTROL];
  info.rb_copy_control = copy_control;
  uint32_t copy_command = (copy_control >> 20) & 3;
  if (copy_command >= 2) {
    ZIV_ERROR(GpuLog(), "Copy command {} not supported in a resolve; report the game to the developers!",
              copy_command);
    return false;
  }

  uint32_t fetch0 = regs[reg::SHADER_CONSTANT_FETCH_00_0], fetch1 = regs[reg::SHADER_CONSTANT_FETCH_00_0 + 1];
  uint32_t vertex_address = fetch0 & ~3u;
  // The fetch constant must be of type 3 and span 6 dwords, which is three vertices of two floats.
  if ((fetch0 & 3) != 3 || ((fetch1 >> 2) & 0xFFFFFF) != 6) {
    ZIV_ERROR(GpuLog(), "Unsupported resolve vertex buffer format");
    return false;
  }
  const uint8_t* physical = shared_memory.memory().physical_membase();
  // Three vertices of two floats, inside guest physical memory.
  if (!physical || vertex_address > xenos::kPhysicalMemorySize - 24) {
    ZIV_ERROR(GpuLog(), "Unsupported resolve vertex buffer format");
    return false;
  }
  auto endian = xenos::Endian(fetch1 & 3);
  float half = (regs[reg::PA_SU_VTX_CNTL] & 1) ? 0.0f : 0.5f;
  int32_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t c = 0; c < 2; ++c) {
      uint32_t raw;
      std::memcpy(&raw, physical + vertex_address + 8 * v + 4 * c, 4);
      float value = std::bit_cast<float>(xenos::GpuSwap32(raw, endian)) + half;
      // 8 fractional bits, limited to what the rectangle fields can hold.
      float fixed = value * 256.0f;
      // NaN isn't equal to itself and becomes 0. The clamp has to precede the cast, since
      // converting an out-of-range float to an integer is undefined.
      fixed = fixed == fixed ? std::clamp(fixed, -16777216.0f, 16777216.0f) : 0.0f;
      int32_t f = int32_t(fixed);
      if (c == 0) {
        min_x = std::min(min_x, f);
        max_x = std::max(max_x, f);
      } else {
        min_y = std::min(min_y, f);
        max_y = std::max(max_y, f);
      }
    }
  }
  // Rounds to the nearest pixel with exact halves going down, so the half added above doesn't move
  // whole coordinates: 1280.5 is 327808 in fixed point and gives 1280, while 129/256 gives 1.
  int32_t left = (min_x + 127) >> 8, right = (max_x + 127) >> 8;
  int32_t top = (min_y + 127) >> 8, bottom = (max_y + 127) >> 8;
  uint32_t window_offset = regs[reg::PA_SC_WINDOW_OFFSET];
  int32_t window_x = SignExtend(window_offset & 0x7FFF, 15), window_y = SignExtend((window_offset >> 16) & 0x7FFF, 15);
  if ((regs[reg::PA_SU_SC_MODE_CNTL] >> 16) & 1) {
    left += window_x;
    right += window_x;
    top += window_y;
    bottom += window_y;
  }
  Scissor scissor;
  // The pitch limit is left out here because it is checked further down, where going past it is
  // logged.
  GetScissor(regs, scissor, false);
  left = std::max(left, int32_t(scissor.left));
  top = std::max(top, int32_t(scissor.top));
  right = std::min(right, int32_t(scissor.left + scissor.width));
  bottom = std::min(bottom, int32_t(scissor.top + scissor.height));
  // Grows the rectangle outward to multiples of 8, the unit of the packed fields: 12 to 100
  // becomes 8 to 104.
  left = std::max(left, 0) & ~7;
  top = std::max(top, 0) & ~7;
  right = (std::max(right, 0) + 7) & ~7;
  bottom = (std::max(bottom, 0) + 7) & ~7;

  uint32_t surface_info = regs[reg::RB_SURFACE_INFO];
  uint32_t msaa = (surface_info >> 16) & 3;
  if (msaa == 3) {
    ZIV_ERROR(GpuLog(), "{}x MSAA requested by the guest in a resolve, Xenos only supports up to 4x", 8);
    return false;
  }
  // Dropping the low three bits keeps the right edge a multiple of 8 when it is cut to the pitch.
  int32_t pitch = int32_t(surface_info & 0x3FF8);
  if (right > pitch) {
    ZIV_ERROR(GpuLog(), "Resolve region {} <= x < {} is outside the surface pitch {}", left, right, pitch);
    right = pitch;
    // A region wholly beyond the pitch collapses to zero width and is turned down by the empty
    // check below.
    left = std::min(left, right);
  }
  // 16376 is 2047 units of 8 rows.
  if (bottom - top > 16376) {
    ZIV_ERROR(GpuLog(), "Resolve region {} <= y < {} is taller than {}", top, bottom, 16376);
    bottom = top + 16376;
  }
  if (right <= left || bottom <= top) {
    ZIV_ERROR(GpuLog(), "Resolve region is empty");
    return false;
  }

  bool copy_depth = (copy_control >> 2) & 1;
  uint32_t source = copy_control & 7;
  // A source of 4 or more copies depth, but color may still be cleared in the same resolve, so the
  // low two bits select the color target either way.
  uint32_t color_info = regs[kColorInfoRegisters[source & 3]];
  uint32_t color_format = (color_info >> 16) & 15;
  bool color_64bpp = IsColorRenderTargetFormat64bpp(ColorRenderTargetFormat(color_format));
  bool clear_color = (copy_control >> 8) & 1, clear_depth = (copy_control >> 9) & 1;
  bool need_color = !copy_depth || clear_color;
  bool need_depth = copy_depth || clear_depth;

  uint32_t x8 = uint32_t(left) >> 3, y8 = uint32_t(top) >> 3;
  uint32_t width8 = uint32_t(right - left) >> 3, height8 = uint32_t(bottom - top) >> 3;
  // Whole tiles above and to the left go into the base; the rest stays in the coordinate word. Tiles are 80
  // samples by 16 sample rows. Columns split at 32-bit tile boundaries (10 or 5 units of 8 pixels), which are
  // boundaries of 64-bit tiles too, so one coordinate word serves a color and a depth surface alike.
  uint32_t row_shift = msaa ? 4 : 3;
  uint32_t column_shift = msaa == 2 ? 4 : 3;
  // With no MSAA, a top of 24 is y8 = 3, which gives one whole tile row and 1 unit left over. With
  // MSAA, 8 pixel rows are 16 sample rows, so nothing is left over.
  uint32_t tile_rows = (y8 << row_shift) >> 4;
  uint32_t y_in_tile = y8 - ((tile_rows << 4) >> row_shift);
  // With no MSAA, a left of 200 is x8 = 25: two whole columns, 20 units, go into the base and 5
  // units remain.
  uint32_t tile_columns = (x8 << column_shift) / 80;
  uint32_t x_in_tile = x8 - ((tile_columns * 80) >> column_shift);

  info.height_div_8 = height8;
  // The remainder in x is at most 9 and the width at most 2047, so both fit their fields. The
  // scales are limited to what three bits hold.
  info.coordinate_info = (x_in_tile & 15) | (y_in_tile & 1) << 4 | (width8 & 2047) << 5 |
                         (std::clamp(scale_x, 1u, 7u)) << 16 | (std::clamp(scale_y, 1u, 7u)) << 19;

  uint32_t sample_select = (copy_control >> 4) & 7, effective = sample_select;
  if (msaa == 0) {
    effective = 0;
  } else if (msaa == 1) {
    // With two samples, 0, 1 and the average 4 are valid. Sample 3 is read as 1, 2 as 0, and the
    // larger averages as 4.
    if (!(sample_select <= 1 || sample_select == 4)) effective = sample_select == 3 ? 1 : sample_select == 2 ? 0 : 4;
  } else if (sample_select > 6) {
    effective = 6;
  }
  if (effective != sample_select) {
    ZIV_WARN(GpuLog(), "Incorrect resolve sample selected for {}-sample {}: {}, treating like {}", 1u << msaa,
             copy_depth ? "depth" : "color", sample_select, effective);
  }

  uint32_t dest_info = regs[reg::RB_COPY_DEST_INFO];
  uint32_t dest_format = (dest_info >> 7) & 63;
  int32_t exp_bias = 0;
  if (copy_depth) {
    dest_format = ((regs[reg::RB_DEPTH_INFO] >> 16) & 1) ? 23 : 22;
    dest_info &= ~(1u << 24);
  } else {
    uint32_t replaced = dest_format == 8 || dest_format == 9 ? 2 : dest_format == 14 ? 6 : dest_format;
    if (replaced != dest_format) {
      ZIV_WARN(GpuLog(), "Resolving to format {}, which is untested - treating like {}. Report the game to the "
               "developers!", FormatInfo::Get(dest_format)->name, FormatInfo::Get(replaced)->name);
      dest_format = replaced;
    }
    if (!IsColorFormat(dest_format)) {
      ZIV_ERROR(GpuLog(), "Tried to resolve to format {}, which is not a ColorFormat", FormatInfo::Get(dest_format)->name);
    }
    exp_bias = SignExtend((dest_info >> 16) & 63, 6);
    bool fixed16 = color_format == uint32_t(ColorRenderTargetFormat::k_16_16) ||
                   color_format == uint32_t(ColorRenderTargetFormat::k_16_16_16_16);
    if (fixed16 && fixed_16_as_float) exp_bias = std::min(exp_bias + 5, 26);
  }
  (void)fixed_16_truncated;
  // Writes the final format and bias back, since GetCopyShader reads them from here and not from
  // the register. A negative bias is stored as six bits of two's complement.
  info.dest_info = (dest_info & ~(63u << 7) & ~(63u << 16)) | dest_format << 7 | (uint32_t(exp_bias) & 63) << 16;

  uint32_t dest_pitch_register = regs[reg::RB_COPY_DEST_PITCH];
  uint32_t dest_pitch = dest_pitch_register & 0x3FFF, dest_height = (dest_pitch_register >> 16) & 0x3FFF;
  uint32_t dest_pitch_aligned = (dest_pitch + 31) & ~31u, dest_height_aligned = (dest_height + 31) & ~31u;
  // Pitch and height are in units of 32 pixels. The next two fields give the rectangle's position
  // within its 32 x 32 destination tile in steps of 8, so a left of 40 is stored as 1.
  info.dest_coordinate_info = ((dest_pitch_aligned >> 5) & 1023) | ((dest_height_aligned >> 5) & 1023) << 10 |
                              ((uint32_t(left) & 31) >> 3) << 20 | ((uint32_t(top) & 31) >> 3) << 24 |
                              effective << 28;

  // The modified guest range, in the destination's 32 x 32 tiling.
  const FormatInfo* dest_format_info = FormatInfo::Get(dest_format);
  // The floor of 1 keeps the logarithm on the next line from wrapping below zero.
  uint32_t bytes_per_block = std::max(dest_format_info->bytes_per_block(), 1u);
  uint32_t bpb_log2 = std::bit_width(bytes_per_block) - 1;
  uint32_t dest_base = regs[reg::RB_COPY_DEST_BASE] & 0x1FFFFFFF;
  uint32_t tile_x = uint32_t(left) & ~31u, tile_y = uint32_t(top) & ~31u;
  // 64 bits wide, so that base plus offset can't wrap before it is limited to the size of physical
  // memory.
  uint64_t start, end;
  if ((dest_info >> 3) & 1) {
    uint32_t slice = (dest_info >> 4) & 7;
    start = uint64_t(dest_base) +
            uint32_t(texture_util::GetTiledOffset3D(int32_t(tile_x), int32_t(tile_y), int32_t(slice),
                                                    dest_pitch_aligned, dest_height_aligned, bpb_log2));
    end = uint64_t(dest_base) + texture_util::GetTiledAddressUpperBound3D(uint32_t(right), uint32_t(bottom),
                                                                          slice + 1, dest_pitch_aligned,
                                                                          dest_height_aligned, bpb_log2);
  } else {
    start = uint64_t(dest_base) + uint32_t(texture_util::GetTiledOffset2D(int32_t(tile_x), int32_t(tile_y),
                                                                          dest_pitch_aligned, bpb_log2));
    end = uint64_t(dest_base) +
          texture_util::GetTiledAddressUpperBound2D(uint32_t(right), uint32_t(bottom), dest_pitch_aligned, bpb_log2);
  }
  // The extent begins on a 4096-byte boundary and its length counts from there, while
  // copy_dest_extent_start keeps the exact address.
  uint64_t base = start & ~uint64_t(4095);
  end = std::min<uint64_t>(std::max(end, start), xenos::kPhysicalMemorySize);
  base = std::min<uint64_t>(base, end);
  info.copy_dest_extent_start = uint32_t(std::min<uint64_t>(start, xenos::kPhysicalMemorySize));
  info.copy_dest_extent_base = uint32_t(base);
  info.copy_dest_extent_length = uint32_t(end - base);

  bool fill_half_pixel = FLAGS_half_pixel_offset && FLAGS_resolve_resolution_scale_fill_half_pixel_offset &&
                         !(regs[reg::PA_SU_VTX_CNTL] & 1);
  if (need_color) {
    uint32_t register_base = color_info & 0x7FF;
    info.color_register_base = register_base;
    uint32_t samples_across = uint32_t(pitch) * (msaa == 2 ? 2 : 1) * (color_64bpp ? 2 : 1);
    // Must match the pitch MakeEdramInfo computes, because the skipped tile rows are counted in
    // it. A 1280 pitch at 32 bits is 16 tiles, so one row and two columns move the base by 18. For
    // 64-bit colors each column is two tiles.
    uint32_t pitch_tiles = (samples_across + 79) / 80;
    info.color_edram_info = MakeEdramInfo(uint32_t(pitch), msaa, false, register_base, color_format, color_64bpp,
                                          fill_half_pixel,
                                          pitch_tiles * tile_rows + tile_columns * (color_64bpp ? 2 : 1));
  }
  if (need_depth) {
    uint32_t depth_info = regs[reg::RB_DEPTH_INFO];
    uint32_t register_base = depth_info & 0x7FF;
    info.depth_register_base = register_base;
    uint32_t samples_across = uint32_t(pitch) * (msaa == 2 ? 2 : 1);
    uint32_t pitch_tiles = (samples_across + 79) / 80;
    // Depth samples are 32 bits wide, so each skipped column is one tile, even when the color
    // surface of the same resolve is 64-bit.
    info.depth_edram_info = MakeEdramInfo(uint32_t(pitch), msaa, true, register_base, (depth_info >> 16) & 1, false,
                                          fill_half_pixel, pitch_tiles * tile_rows + tile_columns);
  }
  info.rb_depth_clear = regs[reg::RB_DEPTH_CLEAR];
  info.rb_color_clear = regs[reg::RB_COLOR_CLEAR];
  info.rb_color_clear_lo = regs[reg::RB_COLOR_CLEAR_LO];
  ZIV_TRACE(GpuLog(),
            "Resolve: {},{} <= x,y < {},{}, {} -> {} at 0x{:08X} (potentially modified memory range 0x{:08X} to "
            "0x{:08X})",
            left, top, right, bottom,
            copy_depth ? GetDepthRenderTargetFormatName(DepthRenderTargetFormat((regs[reg::RB_DEPTH_INFO] >> 16) & 1))
                       : GetColorRenderTargetFormatName(ColorRenderTargetFormat(color_format)),
            dest_format_info->name, dest_base, info.copy_dest_extent_base,
            info.copy_dest_extent_base + info.copy_dest_extent_length);
  return true;
}

// Picks a raw copy when the source and destination formats match bit for bit, and otherwise a
// converting copy by destination size. Requires an info filled by a successful GetResolveInfo.
uint32_t ResolveInfo::GetCopyShader(uint32_t scale_x, uint32_t scale_y, ResolveCopyShaderConstants& constants,
                                    uint32_t& group_count_x, uint32_t& group_count_y) const {
  uint32_t shader = kNoCopyShader;
  uint32_t edram = IsCopyingDepth() ? depth_edram_info : color_edram_info;
  if (IsCopyingDepth()) {
    // Bit 11 is the upper bit of the MSAA mode, so shader 1 serves 4x and shader 0 the rest.
    shader = (depth_edram_info >> 11) & 1;
  } else {
    uint32_t source = (color_edram_info >> 24) & 15;
    uint32_t dest = (dest_info >> 7) & 63;
    bool exp_bias_zero = ((dest_info >> 16) & 63) == 0;
    bool fast = false;
    switch (source) {
      case 0: case 1: fast = dest == 6 || dest == 18 || dest == 50; break;
      case 2: case 10: fast = dest == 7 || dest == 54; break;
      case 6: fast = dest == 31; break;
      case 7: fast = dest == 32; break;
      case 14: fast = dest == 36; break;
      case 15: fast = dest == 37; break;
      default: break;
    }
    // The fast copies move a sample's bits; an average needs the channels, which the converting copies unpack
    // (not made at a draw resolution scale, nor for compressed destinations, which keep the first sample).
    const bool average = ((dest_coordinate_info >> 28) & 7) >= 4;
    if (average && scale_x <= 1 && scale_y <= 1 && dest != 18) fast = false;
    // A raw copy can't scale values, so any exponent bias forces the converting shaders.
    if (exp_bias_zero && fast) {
      shader = ((color_edram_info >> 11) & 1) + (((color_edram_info >> 28) & 1) ? 2 : 0);
    } else {
      switch (FormatInfo::Get(dest)->bits_per_pixel) {
        case 8: shader = 4; break;
        case 16: shader = 5; break;
        case 32: shader = 6; break;
        case 64: shader = 7; break;
        case 128: shader = 8; break;
        default:
          ZIV_ERROR(GpuLog(), "No resolve copy compute shader for the provided configuration");
          // Leaves the constants and group counts unwritten, so callers must check the result
          // before using them.
          return kNoCopyShader;
      }
    }
  }
  // The last value is the exact destination address, not the page-aligned one.
  constants = {edram, coordinate_info, dest_info, dest_coordinate_info, copy_dest_extent_start};
  uint32_t k = kCopyShaderGroupWidthLog2[shader];
  uint32_t width8 = (coordinate_info >> 5) & 2047;
  // Rounds up to cover a partial group. A width of 1280 pixels is 160 units: 20 groups for shader
  // 0 and 80 for shader 8. Down the rectangle, one group covers 8 rows.
  group_count_x = (width8 * std::max(scale_x, 1u) + (1u << k) - 1) >> k;
  group_count_y = height_div_8 * std::max(scale_y, 1u);
  return shader;
}

// Unpacks the words from GetResolveInfo into the tiles the rectangle touches: first tile, tiles
// used per row and number of rows. The first tile isn't wrapped at 2048, so callers have to expect
// larger values.
void GetResolveEdramTileSpan(uint32_t edram_info, uint32_t coordinate_info, uint32_t height_div_8,
                             uint32_t& base_out, uint32_t& row_length_used_out, uint32_t& rows_out) {
  uint32_t x = coordinate_info & 15, w = (coordinate_info >> 5) & 2047, y = (coordinate_info >> 4) & 1;
  uint32_t msaa = (edram_info >> 10) & 3;
  uint32_t r = msaa ? 4 : 3;
  // 64-bit samples double the width in tiles. The stored x can reach 9 units of 8 pixels, which is
  // then already in the second tile, hence the first column below.
  uint32_t c = (msaa == 2 ? 4 : 3) + ((edram_info >> 28) & 1);
  uint32_t first_column = (x << c) / 80;
  uint32_t row_offset = (y << r) >> 4;
  base_out = ((edram_info >> 13) & 2047) + (edram_info & 1023) * row_offset + first_column;
  // The sample count is a multiple of 8, so adding 78 rounds up just as 79 would; the 14 for rows
  // works likewise. With no MSAA at 32 bits, x = 5 and w = 160 make 1320 samples, which is 17
  // tiles.
  row_length_used_out = ((((x + w) << c) + 78) / 80) - first_column;
  rows_out = ((((height_div_8 + y) << r) + 14) >> 4) - row_offset;
}

}  // namespace ziv::graphics::draw_util
