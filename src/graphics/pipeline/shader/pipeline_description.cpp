/*
 * Turns guest register values and per-draw decisions into the packed pipeline description and the
 * geometry shader key. The fixed-function builder works through the state in stages, with early
 * exits for disabled rasterization and for the ROV path, and leaves fields that don't apply at
 * fixed values. That matters because descriptions are hashed and compared as bytes, so an
 * irrelevant difference would produce another pipeline.
 */
#include "graphics/pipeline/shader/pipeline_description.h"

#include <xxhash.h>

#include <bit>
#include <cmath>

namespace ziv::graphics {

// The fields fill the 64 bytes without padding, so no indeterminate bytes enter the hash. Floats
// count by their bits: 0.0 and -0.0 hash differently.
uint64_t HashPipelineDescription(const PipelineDescription& description) {
  return XXH3_64bits(&description, sizeof(description));
}

namespace {
// RB_BLENDCONTROL factors 0-16; 17-31 have no meaning and map to zero.
constexpr uint8_t kColorFactors[17] = {0, 1, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 12};
// Alpha blending cannot take colour factors, so these become their alpha counterparts: guest
// factor 4 is source colour (2) in the table above but source alpha (4) here.
constexpr uint8_t kAlphaFactors[17] = {0, 1, 0, 0, 4, 5, 4, 5, 8, 9, 8, 9, 10, 11, 10, 11, 12};
}  // namespace

// The guest field has five bits, so values up to 31 can arrive; the check keeps them inside the
// 17-entry table.
uint32_t GuestColorBlendFactorToPipeline(uint32_t guest_factor) {
  return guest_factor < 17 ? kColorFactors[guest_factor] : 0;
}
uint32_t GuestAlphaBlendFactorToPipeline(uint32_t guest_factor) {
  return guest_factor < 17 ? kAlphaFactors[guest_factor] : 0;
}

bool MakeGeometryShaderKey(uint32_t type, uint64_t vertex_modification, uint64_t pixel_modification,
                           GeometryShaderKey& key_out) {
  // key_out is left untouched in this case.
  if (!type) return false;
  uint32_t key = type & 3;
  // The low 16 bits are a mask of interpolators, and only their number is kept: 0x0007 gives 3,
  // stored as 3 << 2. The maximum of 16 needs all five bits of the field.
  key |= uint32_t(std::popcount(uint32_t(vertex_modification & 0xFFFF))) << 2;
  key |= uint32_t((vertex_modification >> 16) & 0x3F) << 7;
  key |= uint32_t((pixel_modification >> 37) & 1) << 13;
  key |= uint32_t((vertex_modification >> 30) & 3) << 14;
  key_out.key = key;
  return true;
}

bool BuildPipelineFixedFunctionState(const PipelineRegisters& regs, const PipelineDrawInputs& draw, bool has_pixel_shader,
                                     bool edram_rov_used, bool tessellation_wireframe, PipelineDescription& out) {
  // Clears the shader fields as well, so the caller has to fill them after this call. The reset
  // happens even when the function then returns false.
  out = {};
  const uint32_t primitive_type = regs.vgt_draw_initiator & 0x3F;
  // Culling, fill mode and separate back-face stencil apply to polygons. Types 17 and 18 count as
  // polygons only with output path 1.
  const bool polygonal = ((regs.vgt_output_path_cntl & 3) == 1 && (primitive_type == 17 || primitive_type == 18)) ||
                         primitive_type == 4 || primitive_type == 5 || primitive_type == 6 || primitive_type == 7 ||
                         primitive_type == 13 || primitive_type == 14 || primitive_type == 15;
  if (has_pixel_shader && !draw.rasterization_enabled) return false;
  const bool tessellated = IsTessellatedVertexShaderKind(draw.host_vertex_shader_kind);
  uint32_t a = 0;
  if (draw.host_primitive_reset_enabled) a |= draw.host_index_format == 0 ? 1u : 2u;
  uint32_t topology;
  if (tessellated) {
    topology = draw.tessellation_mode & 3;
  } else {
    switch (draw.host_primitive_type) {
      case 1: topology = 0; break;
      case 2: case 3: case 13: case 21: topology = 1; break;  // quads are line lists with adjacency
      default: topology = 2; break;
    }
    // A quad list (13) thus gets topology 1 and geometry shader 3.
    const uint32_t geometry = draw.host_primitive_type == 13 ? 3 : draw.host_primitive_type == 8 ? 2
                              : draw.host_primitive_type == 1 ? 1 : 0;
    a |= geometry << 4;
  }
  a |= topology << 2;
  // Depth, stencil, blend and sample fields stay zero, so draws that differ only in those share
  // one description.
  if (!draw.rasterization_enabled) {
    out.state_a = a | 3u << 7;
    return true;
  }
  const uint32_t mode = regs.pa_su_sc_mode_cntl;
  if (polygonal) {
    if (!((mode >> 2) & 1)) a |= 1u << 9;
    const bool cull_front = mode & 1;
    // Front wins when both cull bits are set, as the field holds a single mode.
    const bool cull_back = !cull_front && ((mode >> 1) & 1);
    a |= (cull_front ? 1u : cull_back ? 2u : 0u) << 7;
    // Wireframe needs polygon mode 1 and a face that is not culled with a fill type other than 2;
    // the fill type of a culled face is ignored.
    if (((mode >> 3) & 3) == 1 && ((!cull_front && ((mode >> 5) & 7) != 2) || (!cull_back && ((mode >> 8) & 7) != 2))) {
      a |= 1u << 6;
    }
  }
  if (!edram_rov_used) {
    const float offset = draw.poly_offset_offset;
    // Rounds the magnitude up and then restores the sign, so a small nonzero offset doesn't
    // vanish: -0.0000001 becomes -2 for the integer depth format and -8 for the float one.
    int32_t bias = (regs.rb_depth_info >> 16) & 1 ? int32_t(8 * std::ceil(std::fabs(offset) * 2097152.0f))
                                                 : int32_t(std::ceil(std::fabs(offset) * 16777215.0f));
    if (offset < 0) bias = -bias;
    out.depth_bias = bias;
    out.depth_bias_slope_scaled = draw.poly_offset_scale * 0.0625f;
  }
  if (tessellated && tessellation_wireframe) a |= 1u << 6;
  if (!((regs.pa_cl_clip_cntl >> 16) & 1)) a |= 1u << 10;
  // On this path depth bias, depth, stencil and render target fields stay zero, and a sample field
  // of 1 is raised to 2.
  if (edram_rov_used) {
    uint32_t samples = (regs.rb_surface_info >> 16) & 3;
    if (samples == 1) samples = 2;
    out.state_a = a | samples << 11;
    return true;
  }
  const uint32_t dc = draw.normalized_depth_control;
  uint32_t depth_function = 7;
  bool depth_write = false, stencil = false;
  uint32_t b = 0;
  bool depth_used = false;
  if (draw.bound_render_targets & 1) {
    if ((dc >> 1) & 1) {
      depth_write = (dc >> 2) & 1;
      depth_function = (dc >> 4) & 7;
    }
    if (dc & 1) {
      stencil = true;
      const bool back_face = polygonal && ((dc >> 7) & 1);
      // The description has one pair of stencil masks for both faces, so the back-face register is
      // used only when front faces are culled.
      const uint32_t ref_mask = back_face && (mode & 1) ? regs.rb_stencilrefmask_bf : regs.rb_stencilrefmask;
      a |= ((ref_mask >> 8) & 0xFF) << 19;
      b |= (ref_mask >> 16) & 0xFF;
      // Reorders the guest's function, fail, pass, depth fail into fail, depth fail, pass,
      // function. A guest function of 7 with the rest zero gives 7 << 9, which ends up in bits
      // 17-19 of word B.
      const uint32_t front = ((dc >> 11) & 7) | ((dc >> 17) & 7) << 3 | ((dc >> 14) & 7) << 6 | ((dc >> 8) & 7) << 9;
      const uint32_t back = back_face ? ((dc >> 23) & 7) | ((dc >> 29) & 7) << 3 | ((dc >> 26) & 7) << 6 | ((dc >> 20) & 7) << 9
                                      : front;
      b |= front << 8 | back << 20;
    }
    // A test that always passes, without depth writes or stencil, makes the depth buffer
    // irrelevant, so its format is left out.
    depth_used = !(depth_function == 7 && !depth_write && !stencil);
    if (depth_used) a |= (draw.bound_formats[0] & 1) << 13;
  }
  a |= depth_function << 14 | uint32_t(depth_write) << 17 | uint32_t(stencil) << 18;
  bool any_color = false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((draw.bound_render_targets >> (1 + i)) & 1)) continue;
    any_color = true;
    const uint32_t write_mask = (draw.normalized_color_mask >> (4 * i)) & 0xF;
    const uint32_t format = draw.bound_formats[1 + i] & 15;
    if (write_mask) {
      const uint32_t blend = regs.rb_blendcontrol[i];
      out.render_targets[i] = pipeline_state::MakeRenderTarget(
          format, GuestColorBlendFactorToPipeline(blend & 0x1F), GuestColorBlendFactorToPipeline((blend >> 8) & 0x1F),
          (blend >> 5) & 7, GuestAlphaBlendFactorToPipeline((blend >> 16) & 0x1F),
          GuestAlphaBlendFactorToPipeline((blend >> 24) & 0x1F), (blend >> 21) & 7, write_mask);
    } else {
      // With no channel written the blend registers have no effect, so fixed factors one and zero
      // replace them and such draws share a description.
      out.render_targets[i] = pipeline_state::MakeRenderTarget(format, 1, 0, 0, 1, 0, 0, 0);
    }
  }
  // Without a colour target or a used depth buffer the sample count stays 0.
  if (any_color || depth_used) a |= ((regs.rb_surface_info >> 16) & 3) << 11;
  out.state_a = a;
  out.state_b = b;
  return true;
}

}  // namespace ziv::graphics
