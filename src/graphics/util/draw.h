// Guest register state turned into host draw decisions, and the decoding of guest resolves (EDRAM to memory
// copies and clears).
#pragma once

#include <cstdint>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"

ZIV_DECLARE_FLAG_BOOL(half_pixel_offset);
ZIV_DECLARE_FLAG_BOOL(resolve_resolution_scale_fill_half_pixel_offset);

namespace ziv::graphics::draw_util {

// What the draw decisions read of a shader's analysis.
struct ShaderAnalysisFacts {
  bool kills_pixels = false;
  bool writes_depth = false;
  bool exports_memory = false;
  uint32_t color_targets_written = 0;              // 4 bits
  std::vector<uint32_t> memexport_stream_constants;  // float constant indices
};

// Components of the color render-target formats 0-15 (RB_COLOR_INFO bits 16-19).
uint32_t GetColorFormatComponentCount(uint32_t format);

bool IsRasterizationEnabled(const RegisterFile& regs, bool primitive_polygonal);
uint32_t GetEffectiveDepthControl(const RegisterFile& regs);
void GetPolygonOffset(const RegisterFile& regs, bool primitive_polygonal, float& scale_out, float& offset_out);
bool IsPixelShaderNeeded(const ShaderAnalysisFacts& pixel_shader, const RegisterFile& regs, bool memexport_allowed);
uint32_t GetEffectiveColorWriteMask(const RegisterFile& regs, uint32_t color_targets_written);

struct Scissor {
  uint32_t left, top, width, height;
};
void GetScissor(const RegisterFile& regs, Scissor& scissor_out, bool clamp_to_surface_pitch = true);

struct HostViewport {
  uint32_t left, top, width, height;
  float depth_min, depth_max;
  float ndc_scale[3];
  float ndc_offset[3];
};
void ComputeHostViewport(const RegisterFile& regs, uint32_t draw_resolution_scale_x,
                         uint32_t draw_resolution_scale_y, bool flip_y, uint32_t host_max_width,
                         uint32_t host_max_height, bool allow_reversed_depth, uint32_t normalized_depth_control,
                         bool round_depth_to_20e4, bool halve_float24_depth, bool pixel_shader_writes_depth,
                         HostViewport& out);

struct MemExportRange {
  uint32_t base_address_dwords;
  uint32_t size_bytes;
};
void AddMemExportRanges(const RegisterFile& regs, bool is_pixel_shader, const ShaderAnalysisFacts& shader,
                        std::vector<MemExportRange>& ranges);

// Resolves.
struct ResolveCopyShaderConstants {
  uint32_t edram_info;
  uint32_t coordinate_info;
  uint32_t dest_info;
  uint32_t dest_coordinate_info;
  uint32_t dest_base;
};

struct ResolveInfo {
  uint32_t rb_copy_control;
  uint32_t depth_edram_info;
  uint32_t color_edram_info;
  uint32_t depth_register_base;
  uint32_t color_register_base;
  uint32_t coordinate_info;
  uint32_t height_div_8;
  uint32_t dest_info;
  uint32_t dest_coordinate_info;
  uint32_t copy_dest_extent_start;
  uint32_t copy_dest_extent_base;
  uint32_t copy_dest_extent_length;
  uint32_t rb_depth_clear;
  uint32_t rb_color_clear;
  uint32_t rb_color_clear_lo;

  bool IsCopyingDepth() const { return (rb_copy_control >> 2) & 1; }
  // The copy shader number (kNoCopyShader when none fits) and its dispatch size.
  uint32_t GetCopyShader(uint32_t resolution_scale_x, uint32_t resolution_scale_y,
                         ResolveCopyShaderConstants& constants_out, uint32_t& group_count_x_out,
                         uint32_t& group_count_y_out) const;
};
inline constexpr uint32_t kNoCopyShader = 9;
// Pixels (in 8-pixel units' log2) a group of each copy shader covers across.
inline constexpr uint32_t kCopyShaderGroupWidthLog2[9] = {3, 3, 2, 2, 3, 3, 3, 2, 1};

// False when the resolve must not be performed (logged). The rectangle's vertices are read from guest memory
// through the shared memory's runtime memory object.
bool GetResolveInfo(const RegisterFile& regs, const SharedMemory& shared_memory, uint32_t resolution_scale_x,
                    uint32_t resolution_scale_y, bool fixed_16_truncated, bool fixed_16_as_float,
                    ResolveInfo& info_out);

void GetResolveEdramTileSpan(uint32_t edram_info, uint32_t coordinate_info, uint32_t height_div_8,
                             uint32_t& base_out, uint32_t& row_length_used_out, uint32_t& rows_out);

}  // namespace ziv::graphics::draw_util
