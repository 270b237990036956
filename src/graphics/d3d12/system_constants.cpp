/*
 * Derives the system constant block of a draw from the guest registers, the draw's input and
 * lookups through `sources`, and tells the caller whether the block changed. It edits a copy of
 * the previous block, so fields that don't matter to the draw keep their old values and cause no
 * change. On the interlock path the written colour targets are worked out first, because they
 * decide whether depth and stencil stay enabled, which in turn shapes the flags and the stencil
 * fields. The EDRAM fields are filled only on that path.
 */
#include "graphics/d3d12/system_constants.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ziv::graphics::d3d12 {

namespace {

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO, reg::RB_COLOR2_INFO,
                                             reg::RB_COLOR3_INFO};
constexpr uint32_t kBlendControlRegisters[4] = {reg::RB_BLENDCONTROL0, reg::RB_BLENDCONTROL1, reg::RB_BLENDCONTROL2,
                                                reg::RB_BLENDCONTROL3};

// Type 16 counts as lines only while the low two bits of VGT_OUTPUT_PATH_CNTL are 1; the other
// four types count whatever that register holds.
bool IsLinePrimitive(const RegisterFile& regs) {
  uint32_t type = regs[reg::VGT_DRAW_INITIATOR] & 0x3F;
  if (type == 2 || type == 3 || type == 12 || type == 21) {
    return true;
  }
  return type == 16 && (regs[reg::VGT_OUTPUT_PATH_CNTL] & 3) == 1;
}

// The format stays in bits 0-3 and traits go above it: format 5 gives 0x75, 7 gives 0x17, 12 gives
// 0x4C, and 14 stays 0xE.
uint32_t EdramFormatFlags(uint32_t format) {
  uint32_t flags = format & 0xF;
  if (format == 5 || format == 7 || format == 15) {
    flags |= 1u << 4;
  }
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
    case 10:
      flags |= (1u << 5) | (1u << 6);
      break;
    case 3:
    case 12:
      flags |= 1u << 6;
      break;
    default:
      break;
  }
  return flags;
}

}  // namespace

// `block` is both the previous state and the result, so the caller has to pass the same block from
// draw to draw for the return value to mean anything.
bool FillSystemConstants(const RegisterFile& regs, const SystemConstantsInput& input,
                         const SystemConstantsSources& sources, DxbcSystemConstants& block) {
  DxbcSystemConstants c = block;
  const bool interlock = input.path == RenderTargetCache::Path::kPixelShaderInterlock;
  const uint32_t depth_control = input.normalized_depth_control;
  const uint32_t color_control = regs[reg::RB_COLORCONTROL];
  const uint32_t depth_info = regs[reg::RB_DEPTH_INFO];
  const uint32_t surface_info = regs[reg::RB_SURFACE_INFO];
  // A scale of 0 is treated as 1, which keeps the tile size and the point radius factors from
  // becoming zero.
  const uint32_t scale_x = std::max(input.draw_resolution_scale_x, 1u);
  const uint32_t scale_y = std::max(input.draw_resolution_scale_y, 1u);

  // Interlock: which colour targets the draw writes.
  float clamps[4][4] = {};
  uint32_t keep_masks[4][2] = {};
  bool written[4] = {};
  if (interlock) {
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t format = (regs[kColorInfoRegisters[i]] >> 16) & 0xF;
      sources.GetPsiColorClampsAndKeepMasks(format, (input.normalized_color_mask >> (4 * i)) & 0xF, clamps[i],
                                            keep_masks[i]);
      // A set bit in the keep mask preserves the stored bit, so a target counts as written unless
      // both words are all ones.
      written[i] = keep_masks[i][0] != UINT32_MAX || keep_masks[i][1] != UINT32_MAX;
    }
  }

  bool depth_stencil_enabled = (depth_control & 0b11) != 0;
  if (interlock && depth_stencil_enabled) {
    // A colour target aliasing the depth buffer's EDRAM makes the depth data meaningless for this draw.
    for (uint32_t i = 0; i < 4; ++i) {
      // Only a target that is really written disables depth and stencil, and only when its 11-bit
      // EDRAM base equals the depth buffer's.
      if (written[i] && (regs[kColorInfoRegisters[i]] & 0x7FF) == (depth_info & 0x7FF)) {
        depth_stencil_enabled = false;
        break;
      }
    }
  }

  uint32_t flags = 0;
  if (input.shared_memory_is_uav) {
    flags |= 1u << 0;
  }
  flags |= ((regs[reg::PA_CL_VTE_CNTL] >> 8) & 7) << 1;
  if (input.primitive_polygonal) {
    flags |= 1u << 4;
  }
  if (IsLinePrimitive(regs)) {
    flags |= 1u << 5;
  }
  if (depth_info & (1u << 16)) {
    flags |= 1u << 6;
  }
  // With the alpha test off the function is forced to 7, the value treated as passing everywhere,
  // so the shader needs no separate enable bit.
  uint32_t alpha_function = (color_control & (1u << 3)) ? (color_control & 7) : 7;
  flags |= alpha_function << 7;
  if (!input.gamma_render_target_as_unorm16) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (((regs[kColorInfoRegisters[i]] >> 16) & 0xF) == 1) {
        flags |= 1u << (10 + i);
      }
    }
  }
  if (interlock && depth_stencil_enabled) {
    if (depth_control & (1u << 1)) {
      flags |= 1u << 14;
      flags |= ((depth_control >> 4) & 7) << 15;
      if (depth_control & (1u << 2)) {
        flags |= 1u << 18;
      }
    } else {
      // A stencil-only draw sets bits 14-17: depth marked enabled with comparison 7 and without
      // the write bit 18, so depth neither rejects samples nor changes.
      flags |= 0xFu << 14;
    }
    if (depth_control & 1) {
      flags |= 1u << 19;
    }
    // Set only when neither the alpha test nor alpha to mask can drop samples after shading.
    if (alpha_function == 7 && !(color_control & (1u << 4))) {
      flags |= 1u << 20;
    }
  }
  c.flags = flags;

  c.tessellation_factor_range[0] = regs.GetFloat(reg::VGT_HOS_MIN_TESS_LEVEL) + 1.0f;
  c.tessellation_factor_range[1] = regs.GetFloat(reg::VGT_HOS_MAX_TESS_LEVEL) + 1.0f;
  c.line_loop_closing_index = input.line_loop_closing_index;
  c.vertex_index_endian = input.index_endian;
  // Offset and limits are cut to 24 bits without sign extension, so an offset register of all ones
  // arrives as 0xFFFFFF.
  c.vertex_index_offset = regs[reg::VGT_INDX_OFFSET] & 0xFFFFFF;
  c.vertex_index_min_max[0] = regs[reg::VGT_MIN_VTX_INDX] & 0xFFFFFF;
  c.vertex_index_min_max[1] = regs[reg::VGT_MAX_VTX_INDX] & 0xFFFFFF;

  uint32_t clip_control = regs[reg::PA_CL_CLIP_CNTL];
  if (!(clip_control & (1u << 16))) {
    // Enabled planes are packed without gaps: planes 0 and 3 land in slots 0 and 1. Slots past the
    // last enabled plane keep their earlier contents.
    uint32_t slot = 0;
    for (uint32_t plane = 0; plane < 6; ++plane) {
      if (clip_control & (1u << plane)) {
        std::memcpy(c.user_clip_planes[slot++], &regs.values[reg::PA_CL_UCP_0_X + 4 * plane], 4 * sizeof(float));
      }
    }
  }

  // Without a viewport the previous scale and offset stay in the block.
  if (input.viewport) {
    std::memcpy(c.ndc_scale, input.viewport->ndc_scale, sizeof(c.ndc_scale));
    std::memcpy(c.ndc_offset, input.viewport->ndc_offset, sizeof(c.ndc_offset));
  }

  if ((regs[reg::VGT_DRAW_INITIATOR] & 0x3F) == 1) {
    uint32_t minmax = regs[reg::PA_SU_POINT_MINMAX];
    uint32_t size = regs[reg::PA_SU_POINT_SIZE];
    c.point_vertex_diameter_min = float(minmax & 0xFFFF) * 0.125f;
    c.point_vertex_diameter_max = float(minmax >> 16) * 0.125f;
    c.point_constant_diameter[0] = float(size >> 16) * 0.125f;
    c.point_constant_diameter[1] = float(size & 0xFFFF) * 0.125f;
    uint32_t extent_x = input.viewport ? input.viewport->width : 0;
    uint32_t extent_y = input.viewport ? input.viewport->height : 0;
    // NDC is 2 units wide and a radius is half a diameter, so the two factors cancel: 64 pixels on
    // an extent of 1280 give a radius of 0.05. The lower limit of 1 avoids dividing by zero when
    // there is no viewport.
    c.point_screen_diameter_to_ndc_radius[0] = float(scale_x) / float(std::max(extent_x, 1u));
    c.point_screen_diameter_to_ndc_radius[1] = float(scale_y) / float(std::max(extent_y, 1u));
  }

  uint32_t resolved = 0;
  for (uint32_t mask = input.used_texture_mask; mask; mask &= mask - 1) {
    uint32_t i = uint32_t(std::countr_zero(mask));
    SystemConstantsSources::TextureBinding binding = sources.GetTextureBinding(i);
    uint32_t shift = 8 * (i & 3);
    uint32_t& word = c.texture_swizzled_signs[i >> 2];
    // Replaces one byte of the word: texture 5 goes to word 1, bits 8-15. Textures the draw
    // doesn't use keep their byte, an invalid binding gets 0, and the resolved mask is rebuilt
    // from zero instead.
    word = (word & ~(0xFFu << shift)) | (uint32_t(binding.valid ? binding.swizzled_signs : 0) << shift);
    if (binding.valid && binding.resolved) {
      resolved |= 1u << i;
    }
  }
  c.textures_resolution_scaled = resolved;

  uint32_t sample_log2_x = (surface_info >> 17) & 1;
  c.sample_count_log2[0] = sample_log2_x;
  // Vertical sampling doubles first: a field value of 1 gives 1x2 samples and 2 gives 2x2.
  c.sample_count_log2[1] = (surface_info & (3u << 16)) ? 1 : 0;

  c.alpha_test_reference = regs.GetFloat(reg::RB_ALPHA_REF);
  // Bit 8 marks alpha to mask as enabled, so the constant is non-zero even when the register's top
  // byte is 0.
  c.alpha_to_mask = (color_control & (1u << 4)) ? ((color_control >> 24) | 0x100) : 0;

  const uint32_t tile_dwords = scale_x * scale_y * 1280;  // a tile is 80x16 samples
  if (interlock) {
    uint32_t pitch_samples = (surface_info & 0x3FFF) << sample_log2_x;
    // Rounds up to whole tiles: 1300 samples need 17 tiles, or 21760 dwords at scale 1.
    c.edram_32bpp_tile_pitch_dwords_scaled = (pitch_samples + 79) / 80 * tile_dwords;
  }

  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t info = regs[kColorInfoRegisters[i]];
    uint32_t format = (info >> 16) & 0xF;
    int32_t bias = int32_t(info << 6) >> 26;  // signed 6 bits at 20-25
    if (!interlock && (format == 4 || format == 5) && input.snorm16_render_target_full_range) {
      bias -= 5;
    }
    // Adds the bias to the exponent field of 1.0, which yields 2 to the power of the bias: -1
    // gives 0x3F000000, or 0.5. The bias lies between -37 and 31, so the exponent can't leave the
    // normal range.
    c.color_exp_bias[i] = std::bit_cast<float>(uint32_t(int32_t(0x3F800000) + bias * (1 << 23)));
    if (interlock) {
      c.edram_rt_keep_mask[2 * i] = keep_masks[i][0];
      c.edram_rt_keep_mask[2 * i + 1] = keep_masks[i][1];
      // Keep masks are refreshed for each target, while the other fields of an unwritten target
      // stay as they were.
      if (written[i]) {
        c.edram_rt_base_dwords_scaled[i] = (info & 0x7FF) * tile_dwords;
        c.edram_rt_format_flags[i] = EdramFormatFlags(format);
        std::memcpy(c.edram_rt_clamp[i], clamps[i], sizeof(clamps[i]));
        c.edram_rt_blend_factors_ops[i] = regs[kBlendControlRegisters[i]] & 0x1FFF1FFF;
      }
    }
  }

  if (interlock) {
    c.edram_depth_base_dwords_scaled = (depth_info & 0x7FF) * tile_dwords;

    float factor = float(std::max(scale_x, scale_y)) * 0.0625f;
    uint32_t mode_control = regs[reg::PA_SU_SC_MODE_CNTL];
    float front[2] = {regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE) * factor,
                      regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET)};
    float back[2] = {regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE) * factor,
                     regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_OFFSET)};
    // Starting from zero matters: a disabled offset must replace whatever an earlier draw left in
    // the block.
    float front_out[2] = {}, back_out[2] = {};
    if (input.primitive_polygonal) {
      if (mode_control & (1u << 11)) {
        std::memcpy(front_out, front, sizeof(front));
      }
      if (mode_control & (1u << 12)) {
        std::memcpy(back_out, back, sizeof(back));
      }
    } else if (mode_control & (1u << 13)) {
      std::memcpy(front_out, front, sizeof(front));
      std::memcpy(back_out, front, sizeof(front));
    }
    std::memcpy(c.edram_poly_offset_front, front_out, sizeof(front_out));
    std::memcpy(c.edram_poly_offset_back, back_out, sizeof(back_out));

    if (depth_stencil_enabled && (depth_control & 1)) {
      auto stencil = [](uint32_t ref_mask, uint32_t ops, uint32_t* out) {
        out[0] = ref_mask & 0xFF;
        out[1] = (ref_mask >> 8) & 0xFF;
        out[2] = (ref_mask >> 16) & 0xFF;
        out[3] = ops & 0xFFF;
      };
      stencil(regs[reg::RB_STENCILREFMASK], depth_control >> 8, &c.edram_stencil[0]);
      // Separate back-face stencil needs its enable bit and a polygonal primitive. Otherwise the
      // front values are copied, so both halves are valid.
      if ((depth_control & (1u << 7)) && input.primitive_polygonal) {
        stencil(regs[reg::RB_STENCILREFMASK_BF], depth_control >> 20, &c.edram_stencil[4]);
      } else {
        std::memcpy(&c.edram_stencil[4], &c.edram_stencil[0], 4 * sizeof(uint32_t));
      }
    }

    c.edram_blend_constant[0] = regs.GetFloat(reg::RB_BLEND_RED);
    c.edram_blend_constant[1] = regs.GetFloat(reg::RB_BLEND_GREEN);
    c.edram_blend_constant[2] = regs.GetFloat(reg::RB_BLEND_BLUE);
    c.edram_blend_constant[3] = regs.GetFloat(reg::RB_BLEND_ALPHA);
  }

  // The comparison is bytewise, so a change from 0.0 to -0.0 counts, while a NaN with the same
  // bits doesn't.
  bool changed = std::memcmp(&c, &block, sizeof(c)) != 0;
  block = c;
  return changed;
}

}  // namespace ziv::graphics::d3d12
