/*
 * Wraps a translated guest shader in what a Direct3D shader binary needs around it: register
 * assignment, a prologue that loads guest inputs, an epilogue that writes host outputs, and the
 * container chunks describing the result. Control passes from Reset to StartTranslation, the guest
 * instructions and CompleteTranslation; PostTranslation then publishes the bindings. Instructions
 * go into shader_code_ first, and the emitting methods note which inputs, constants and
 * temporaries they touch. Signatures, resource tables and declarations are derived from those
 * notes, so they can be written to shader_object_ only once the body is complete. An index of ~0u
 * marks a register or binding that was not assigned.
 */
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "cvar/flag_definition.h"
#include "base/string_buffer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

// Turning this on is not enough by itself: UseSwitchForControlFlow also looks at the vendor and
// may still choose the if form.
ZIV_DEFINE_FLAG_BOOL(dxbc_switch, true, "GPU/Shader", "Use switch statements in DXBC");
// ORed with the constructor's force_emit_source_map, so either one enables the source map.
ZIV_DEFINE_FLAG_BOOL(dxbc_source_map, false, "GPU/Shader", "Generate source maps for DXBC");

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

// The RDEF type table, in this order.
enum RdefType : uint32_t {
  // The values index the `types` array in WriteResourceDefinition, so an entry inserted here needs
  // a row at the same position there.
  kRdefFloat,
  kRdefFloat2,
  kRdefFloat3,
  kRdefFloat4,
  kRdefUint,
  kRdefUint2,
  kRdefUint4,
  kRdefFloat4Array4,
  kRdefFloat4Array6,
  // The array length of this type is not fixed: it follows the number of float constants the
  // current shader uses.
  kRdefFloat4ConstantArray,
  kRdefUint4Array2,
  kRdefUint4Array8,
  kRdefUint4Array48,
  // Four descriptor indices share one uint4, so the array length is the number of texture and
  // sampler bindings divided by four, rounded up, with a minimum of 1.
  kRdefUint4DescriptorIndexArray,
  // Sizes the type array. A new enumerator without a matching initializer there would still
  // compile and leave a zeroed row.
  kRdefTypeCount,
};

// Compared with the constructor's vendor_id to pick the form of the control flow.
constexpr uint32_t kVendorIntel = 0x8086;

}  // namespace

// Takes offset and size from the C++ struct itself, so the reflected layout follows
// DxbcSystemConstants when its fields move. The name is joined to its prefix by string literal
// concatenation and must therefore be a literal.
#define ZIV_SYS(name, field, type) \
  { "ziv_" name, uint32_t(offsetof(DxbcSystemConstants, field)), uint32_t(sizeof(DxbcSystemConstants::field)), type }
// Indexed by SystemConstantId, both for the offsets in SystemConstantIn and for the bit positions
// in system_constants_used_. The rows must stay in the order of that enum, or the shader would
// read one constant under the name of another. The usage mask has 64 bits, which bounds the number
// of rows.
const DxbcShaderTranslator::SystemConstantInfo DxbcShaderTranslator::kSystemConstants[kSysCount] = {
    ZIV_SYS("flags", flags, kRdefUint),
    ZIV_SYS("tessellation_factor_range", tessellation_factor_range, kRdefFloat2),
    ZIV_SYS("line_loop_closing_index", line_loop_closing_index, kRdefUint),
    ZIV_SYS("vertex_index_endian", vertex_index_endian, kRdefUint),
    ZIV_SYS("vertex_index_offset", vertex_index_offset, kRdefUint),
    ZIV_SYS("vertex_index_min_max", vertex_index_min_max, kRdefUint2),
    ZIV_SYS("user_clip_planes", user_clip_planes, kRdefFloat4Array6),
    ZIV_SYS("ndc_scale", ndc_scale, kRdefFloat3),
    ZIV_SYS("point_vertex_diameter_min", point_vertex_diameter_min, kRdefFloat),
    ZIV_SYS("ndc_offset", ndc_offset, kRdefFloat3),
    ZIV_SYS("point_vertex_diameter_max", point_vertex_diameter_max, kRdefFloat),
    ZIV_SYS("point_constant_diameter", point_constant_diameter, kRdefFloat2),
    ZIV_SYS("point_screen_diameter_to_ndc_radius", point_screen_diameter_to_ndc_radius, kRdefFloat2),
    ZIV_SYS("texture_swizzled_signs", texture_swizzled_signs, kRdefUint4Array2),
    ZIV_SYS("textures_resolution_scaled", textures_resolution_scaled, kRdefUint),
    ZIV_SYS("sample_count_log2", sample_count_log2, kRdefUint2),
    ZIV_SYS("alpha_test_reference", alpha_test_reference, kRdefFloat),
    ZIV_SYS("alpha_to_mask", alpha_to_mask, kRdefUint),
    ZIV_SYS("edram_32bpp_tile_pitch_dwords_scaled", edram_32bpp_tile_pitch_dwords_scaled, kRdefUint),
    ZIV_SYS("edram_depth_base_dwords_scaled", edram_depth_base_dwords_scaled, kRdefUint),
    ZIV_SYS("color_exp_bias", color_exp_bias, kRdefFloat4),
    ZIV_SYS("edram_poly_offset_front", edram_poly_offset_front, kRdefFloat2),
    ZIV_SYS("edram_poly_offset_back", edram_poly_offset_back, kRdefFloat2),
    ZIV_SYS("edram_stencil", edram_stencil, kRdefUint4Array2),
    ZIV_SYS("edram_rt_base_dwords_scaled", edram_rt_base_dwords_scaled, kRdefUint4),
    ZIV_SYS("edram_rt_format_flags", edram_rt_format_flags, kRdefUint4),
    ZIV_SYS("edram_rt_clamp", edram_rt_clamp, kRdefFloat4Array4),
    ZIV_SYS("edram_rt_keep_mask", edram_rt_keep_mask, kRdefUint4Array2),
    ZIV_SYS("edram_rt_blend_factors_ops", edram_rt_blend_factors_ops, kRdefUint4),
    ZIV_SYS("edram_blend_constant", edram_blend_constant, kRdefFloat4),
};
#undef ZIV_SYS

// The two writers separate the body (a_ into shader_code_) from the declarations (ao_ into
// shader_object_) but count into the same statistics_. Resolution scales are raised to at least 1,
// so that the divisions by them in the pixel shader prologue cannot divide by zero.
DxbcShaderTranslator::DxbcShaderTranslator(uint32_t vendor_id, bool bindless_resources_used, bool edram_rov_used,
                                           bool gamma_render_target_as_srgb, bool msaa_2x_supported,
                                           uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y,
                                           bool force_emit_source_map)
    : a_(&shader_code_, &statistics_),
      ao_(&shader_object_, &statistics_),
      emit_source_map_(force_emit_source_map || FLAGS_dxbc_source_map),
      vendor_id_(vendor_id),
      bindless_resources_used_(bindless_resources_used),
      edram_rov_used_(edram_rov_used),
      gamma_render_target_as_srgb_(gamma_render_target_as_srgb),
      msaa_2x_supported_(msaa_2x_supported),
      draw_resolution_scale_x_(std::max(draw_resolution_scale_x, 1u)),
      draw_resolution_scale_y_(std::max(draw_resolution_scale_y, 1u)) {
  // A translator object is reused for many shaders. Clearing a vector keeps its capacity, so these
  // reservations spare later translations most of the regrowth.
  shader_code_.reserve(8192);
  shader_object_.reserve(16384);
  texture_bindings_.reserve(kMaxTextureBindingIndex + 1);
  texture_binding_index_by_srv_.reserve(kMaxTextureBindingIndex + 1);
  sampler_bindings_.reserve(kMaxSamplerBindingIndex + 1);
  rdef_bindings_.reserve(kMaxTextureBindingIndex + kMaxSamplerBindingIndex + 16);
}

// Packs the register count into bits 22 to 29 and the host shader type into bits 32 to 35, with
// the low 16 bits set. 64 registers and type 0 give 0x1000FFFF. The operands are widened before
// shifting because a 32-bit value cannot be shifted by 32. Larger arguments are cut to their field
// by the masks.
uint64_t DxbcShaderTranslator::MakeDefaultVertexShaderModification(uint32_t dynamic_register_count,
                                                                   uint32_t host_vertex_shader_type) const {
  return uint64_t(dynamic_register_count & 0xFF) << 22 | uint64_t(host_vertex_shader_type & 0xF) << 32 | 0xFFFF;
}

// The register count sits at bit 38 here, unlike in the vertex form, so the two words are not
// interchangeable. 64 registers give 0x10000000FFFF.
uint64_t DxbcShaderTranslator::MakeDefaultPixelShaderModification(uint32_t dynamic_register_count) const {
  return uint64_t(dynamic_register_count & 0xFF) << 38 | 0xFFFF;
}

// The count is stored in a different field for each stage, so shader_ must already describe the
// shader when this is called.
uint32_t DxbcShaderTranslator::GetModificationRegisterCount() const {
  return IsPixelShader() ? modification_.pixel_dynamic_addressable_register_count()
                         : modification_.vertex_dynamic_addressable_register_count();
}

// Supplies by hand what Reset and StartTranslation otherwise take from the driver. While
// driven_directly_ is set they leave shader_, modification_ and register_count_ as given here.
// CompleteTranslation clears the flag, so this call has to be repeated before each directly driven
// translation.
void DxbcShaderTranslator::BeginTranslation(const ShaderAnalysis& shader, uint64_t modification,
                                            uint32_t register_count) {
  driven_directly_ = true;
  shader_ = shader;
  modification_.value = modification;
  register_count_ = register_count;
}

// Keeps a copy of the report in errors_, which lasts until the next Reset, and also passes it to
// the base class.
void DxbcShaderTranslator::EmitTranslationError(const char* message, bool is_fatal) {
  errors_.push_back({is_fatal, message});
  ShaderTranslator::EmitTranslationError(message, is_fatal);
}

// Returns the per-shader state to its starting values. Anything that records usage during emission
// has to be cleared here, otherwise a shader would declare inputs or bindings that the one before
// it used.
void DxbcShaderTranslator::Reset() {
  ShaderTranslator::Reset();
  // In direct mode BeginTranslation has already filled these values, and there may be no current
  // shader to read them from.
  if (!driven_directly_) {
    // What the driver's translation says about the shader; the register count follows before the start.
    const Shader& shader = current_shader();
    // Starts from an empty summary, so a field that is not assigned below cannot carry over from
    // the previous shader.
    shader_ = {};
    shader_.is_pixel_shader = shader.type() == ShaderType::kPixel;
    shader_.register_count = shader.register_static_address_bound();
    shader_.uses_register_dynamic_addressing = shader.uses_register_dynamic_addressing();
    shader_.float_constants_used = shader.constant_register_map().float_count;
    shader_.float_constants_dynamically_indexed = shader.constant_register_map().float_dynamic_addressing;
    // One bit per color target; the mask keeps the four that the loops over i < 4 visit.
    shader_.color_targets_written = shader.writes_color_targets() & 0xF;
    shader_.writes_depth = shader.writes_depth();
    shader_.kills_pixels = shader.kills_pixels();
    shader_.writes_point_size_edge_flag_kill_vertex = shader.writes_point_size_edge_flag_kill_vertex() != 0;
    shader_.memexport_eM_written = shader.memexport_eM_written();
    for (uint32_t i = 0; i < 4; ++i) shader_.float_bitmap[i] = shader.constant_register_map().float_bitmap[i];
    modification_.value = current_translation().modification();
  }
  // Clearing the code here also means that nothing may be emitted before Reset.
  errors_.clear();
  shader_code_.clear();
  shader_feature_flags_ = 0;
  statistics_ = {};
  // The system constants own index 0 from the start, which is why counting begins at 1. The other
  // buffers stay at ~0u until something needs them and then take the next number, so their indices
  // depend on the order of first use.
  cbuffer_count_ = 1;
  cbuffer_index_system_constants_ = 0;
  cbuffer_index_float_constants_ = ~0u;
  cbuffer_index_bool_loop_constants_ = ~0u;
  cbuffer_index_fetch_constants_ = ~0u;
  cbuffer_index_descriptor_indices_ = ~0u;
  system_constants_used_ = 0;
  // From here on, usage notes for the inputs: set while the body is emitted, read when the
  // signature and the declarations are written. The two masks collect components, the others are
  // plain flags.
  in_domain_location_used_ = 0;
  in_control_point_index_used_ = false;
  in_position_used_ = 0;
  in_front_face_used_ = false;
  in_sample_index_used_ = false;
  in_coverage_used_ = false;
  // StartTranslation replaces the ones that this shader needs. Later code tests for ~0u to find
  // out whether an optional register, such as the point size output, exists.
  out_reg_vs_interpolators_ = out_reg_vs_position_ = out_reg_vs_clip_cull_distances_ = out_reg_vs_point_size_ = ~0u;
  in_reg_ps_interpolators_ = in_reg_ps_point_coordinates_ = in_reg_ps_position_ =
      in_reg_ps_front_face_sample_index_ = ~0u;
  // The current count moves up and down like a stack pointer, while the maximum only rises and
  // ends up in the temporary declaration.
  system_temp_count_current_ = system_temp_count_max_ = 0;
  system_temp_position_ = system_temp_point_size_edge_flag_kill_vertex_ = ~0u;
  system_temp_depth_stencil_ = ~0u;
  system_temp_edram_state_ = ~0u;
  uav_index_edram_ = ~0u;
  std::fill(std::begin(system_temps_color_), std::end(system_temps_color_), ~0u);
  std::fill(std::begin(system_temps_control_), std::end(system_temps_control_), ~0u);
  // Stays false for the depth-only pixel shader, which gets no main loop, so that
  // CompleteTranslation does not close one.
  control_flow_open_ = false;
  cf_exec_kind_ = ExecCondition::kNone;
  cf_exec_bool_constant_ = ~0u;
  cf_exec_condition_ = false;
  cf_exec_predicate_written_ = false;
  srv_count_ = 0;
  srv_index_shared_memory_ = uav_index_shared_memory_ = ~0u;
  system_temp_fetch_ = system_temp_grad_v_vfetch_address_ = system_temp_grad_h_lod_ = ~0u;
  system_temp_memexport_enabled_and_eM_written_ = system_temp_memexport_address_ = ~0u;
  std::fill(std::begin(system_temps_memexport_data_), std::end(system_temps_memexport_data_), ~0u);
  texture_bindings_.clear();
  texture_binding_index_by_srv_.clear();
  sampler_bindings_.clear();
}

// Asked once when the main loop is opened and again when it is closed. Both answers must agree, or
// a switch would be ended as an if, so the flag has to keep its value during a translation.
bool DxbcShaderTranslator::UseSwitchForControlFlow() const { return FLAGS_dxbc_switch && vendor_id_ != kVendorIntel; }

// A host type other than kVertex counts as a domain shader, including values that the switches
// below do not handle; those end in their default branches with a fatal error.
bool DxbcShaderTranslator::IsDomainShader() const {
  return !IsPixelShader() && modification_.host_vertex_shader_type() != HostVertexShaderType::kVertex;
}

// Registers addressed through a run-time index have to live in the indexable array x0, because
// plain r registers cannot be indexed. The depth-only shader has no guest code and does not need
// the array.
bool DxbcShaderTranslator::GuestRegistersInIndexable() const {
  return shader_.uses_register_dynamic_addressing && !is_depth_only_pixel_shader_;
}

// Hands out consecutive r registers from a stack and returns the first. With 10 guest registers in
// r0 to r9 and 3 temporaries in use, a request for 2 returns 13 and covers r13 and r14. Components
// outside zero_mask hold whatever the slot last contained, so callers must write them before
// reading.
uint32_t DxbcShaderTranslator::AllocateSystemTemps(uint32_t zero_mask, uint32_t count) {
  uint32_t first = system_temp_count_current_;
  // System temporaries start behind the guest registers when those occupy r registers, and at r0
  // otherwise. WriteShaderCode sizes the declaration by the same condition; the two have to change
  // together.
  if (!is_depth_only_pixel_shader_ && !shader_.uses_register_dynamic_addressing) {
    first += register_count_;
  }
  system_temp_count_current_ += count;
  // Slots are reused after being freed, so the declaration needs the peak rather than the sum of
  // the requests.
  system_temp_count_max_ = std::max(system_temp_count_max_, system_temp_count_current_);
  // Integer zero has the same bits as 0.0f, so one move serves both interpretations.
  if (zero_mask & 0xF) {
    for (uint32_t i = 0; i < count; ++i) {
      a_.EmitMov(D::R(first + i, zero_mask & 0xF), S::LU(0));
    }
  }
  return first;
}

// Releases the most recently allocated registers, whichever they are, so allocations and releases
// must nest. The count stops at zero instead of wrapping around if more is released than was
// allocated.
void DxbcShaderTranslator::FreeSystemTemps(uint32_t count) {
  system_temp_count_current_ -= std::min(count, system_temp_count_current_);
}

// The form to use for code of this shader: it notes the constant as used, which the resource
// definition reports, before building the operand.
DxbcSrcOperand DxbcShaderTranslator::SystemConstant(SystemConstantId constant, uint32_t component,
                                                    uint32_t swizzle_count) {
  system_constants_used_ |= uint64_t(1) << constant;
  return SystemConstantIn(cbuffer_index_system_constants_, constant, component, swizzle_count);
}

// Interpolators are packed: a mask of 0b1011 needs three registers, not four.
uint32_t DxbcShaderTranslator::InterpolatorCount() const {
  return uint32_t(std::popcount(IsPixelShader() ? modification_.pixel_interpolator_mask()
                                                : modification_.vertex_interpolator_mask()));
}

// The planes become either clip distances or cull distances, so when culling is requested none
// remain here. Six is the length of the user_clip_planes array.
uint32_t DxbcShaderTranslator::ClipDistanceCount() const {
  return modification_.user_clip_plane_cull() ? 0 : std::min(modification_.user_clip_plane_count(), 6u);
}

// The vertex kill distance is added behind the planes. Three culling planes plus the kill give 0
// clip and 4 cull distances in one register; six clipping planes plus the kill give 6 clip and 1
// cull distance in two.
uint32_t DxbcShaderTranslator::CullDistanceCount() const {
  uint32_t count = modification_.user_clip_plane_cull() ? std::min(modification_.user_clip_plane_count(), 6u) : 0;
  return count + (modification_.vertex_kill_and() ? 1 : 0);
}

// ---- start ------------------------------------------------------------------------------------------------------

void DxbcShaderTranslator::StartTranslation() {
  if (!driven_directly_) {
    // Reset runs too early for this value. Everything below depends on it, since
    // AllocateSystemTemps places its registers behind the guest ones.
    register_count_ = register_count();
  }
  uint32_t n = InterpolatorCount();
  if (IsPixelShader()) {
    // Input registers are numbered without gaps. Three interpolators and point coordinates give v0
    // to v2, v3 for the coordinates, v4 for the position and v5 for front face and sample index.
    // Without interpolators their base stays ~0u and the rest starts at v0.
    uint32_t reg = 0;
    if (n) {
      in_reg_ps_interpolators_ = 0;
      reg = n;
    }
    if (modification_.param_gen_point()) {
      in_reg_ps_point_coordinates_ = reg++;
    }
    in_reg_ps_position_ = reg++;
    in_reg_ps_front_face_sample_index_ = reg++;
  } else {
    // Output registers in the same gapless manner: 3 interpolators, 5 distances and a point size
    // give o0 to o2, position in o3, distances in o4 and o5, and the point size in o6.
    uint32_t reg = 0;
    if (n) {
      out_reg_vs_interpolators_ = 0;
      reg = n;
    }
    out_reg_vs_position_ = reg++;
    uint32_t distances = ClipDistanceCount() + CullDistanceCount();
    if (distances) {
      out_reg_vs_clip_cull_distances_ = reg;
      // Four distances fit into a register, so the count is rounded up: 5 distances take (5 + 3) /
      // 4 = 2 registers.
      reg += (distances + 3) / 4;
    }
    if (modification_.output_point_size()) {
      out_reg_vs_point_size_ = reg++;
    }
  }

  // Stage temporaries.
  if (IsPixelShader()) {
    if (EdramRovPath()) {
      // Filled by the ordered-access start (EmitEdramRovStart).
      system_temp_edram_state_ = AllocateSystemTemps(0);
      // Shader depth in x; otherwise the start writes every sample's depth.
      system_temp_depth_stencil_ = AllocateSystemTemps(shader_.writes_depth ? kDxbcMaskX : 0u);
    } else if (shader_.writes_depth && !is_depth_only_pixel_shader_) {
      // Depth starts at zero, which gives it a defined value on paths where the guest does not
      // write it.
      system_temp_depth_stencil_ = AllocateSystemTemps(kDxbcMaskX);
    }
    for (uint32_t i = 0; i < 4; ++i) {
      // A target the guest does not write gets no register and keeps ~0u. The others start at zero
      // because a guest may write some of the components or skip the write on some paths.
      if ((shader_.color_targets_written >> i) & 1 && !is_depth_only_pixel_shader_) {
        system_temps_color_[i] = AllocateSystemTemps(kDxbcMaskAll);
      }
    }
  } else {
    system_temp_position_ = AllocateSystemTemps(kDxbcMaskAll);
    // Component z is tested as the kill flag at completion, so zero means that the vertex is kept
    // unless the guest says otherwise. Component x is what gets exported as the point size and
    // starts at -1.0 instead.
    system_temp_point_size_edge_flag_kill_vertex_ = AllocateSystemTemps(kDxbcMaskZ);
    a_.EmitMov(D::R(system_temp_point_size_edge_flag_kill_vertex_, kDxbcMaskX), S::LF(-1.0f));
  }

  if (!is_depth_only_pixel_shader_ && shader_.memexport_eM_written) {
    // x: all ones when the shared memory is bound for writing (flags bit 0); y: nothing written yet.
    uint32_t e = system_temp_memexport_enabled_and_eM_written_ = AllocateSystemTemps(0);
    // A signed extraction of one bit spreads it over the whole register: 1 becomes 0xFFFFFFFF and
    // 0 stays 0. RestrictPixelMemoryExport can then AND comparison results straight into it.
    a_.EmitDestSrcSrcSrc(Op::kIBfe, D::R(e, kDxbcMaskX), S::LU(1), S::LU(0), SystemConstant(kSysFlags), false, 0b111);
    ++statistics_.int_instruction_count;
    a_.EmitMov(D::R(e, kDxbcMaskY), S::LU(0));
    system_temp_memexport_address_ = AllocateSystemTemps(kDxbcMaskAll);
    for (uint32_t i = 0; i < 5; ++i) {
      // Export streams that the shader does not write keep ~0u and cost no register.
      if ((shader_.memexport_eM_written >> i) & 1) system_temps_memexport_data_[i] = AllocateSystemTemps(kDxbcMaskAll);
    }
  }
  if (!is_depth_only_pixel_shader_) {
    system_temp_fetch_ = AllocateSystemTemps(0);
    system_temp_grad_v_vfetch_address_ = AllocateSystemTemps(0);
    system_temp_grad_h_lod_ = AllocateSystemTemps(kDxbcMaskAll);
    // The six control registers have to be the last ones allocated here, because
    // CompleteTranslation releases six from the top of the stack once the main loop is closed.
    system_temps_control_[0] = AllocateSystemTemps(0);
    // The zeroing matters for register 1, whose y component is the program counter: it has to be 0
    // for the first pass through the loop to enter the first block.
    for (uint32_t i = 1; i < 6; ++i) {
      system_temps_control_[i] = AllocateSystemTemps(kDxbcMaskAll);
    }
  }

  if (IsPixelShader()) {
    StartPixelShader();
  } else {
    StartVertexOrDomainShader();
  }

  if (!is_depth_only_pixel_shader_) {
    // Guest jumps are expressed as a loop around a selection by program counter. A jump stores its
    // target in the counter and continues the loop, and execution without jumps runs through once
    // and leaves.
    a_.EmitNoOperands(Op::kLoop);
    ++statistics_.dynamic_flow_control_count;
    // Read again on each pass of the loop, so a value stored by a jump takes effect after the next
    // continue.
    S pc = S::R(system_temps_control_[1], kDxbcSwizzleYYYY);
    if (UseSwitchForControlFlow()) {
      a_.EmitSingleSrc(Op::kSwitch, pc);
      ++statistics_.dynamic_flow_control_count;
      a_.EmitSingleSrc(Op::kCase, S::LU(0));
      ++statistics_.static_flow_control_count;
    } else {
      // The last argument asks for a test against zero, so this block runs when the program
      // counter is 0, just as case 0 does in the other form.
      a_.EmitSingleSrc(Op::kIf, pc, false);
      ++statistics_.dynamic_flow_control_count;
    }
    control_flow_open_ = true;
  }
}

// Writes to x0 or r depending on where this shader keeps its guest registers; code that touches
// guest registers has to make that distinction.
void DxbcShaderTranslator::EmitGuestRegisterZero(uint32_t reg) {
  if (GuestRegistersInIndexable()) {
    a_.EmitMov(D::X(0, reg), S::LU(0));
  } else {
    a_.EmitMov(D::R(reg), S::LU(0));
  }
}

// The version for this translator's own shaders. The shared emitter below works with a caller's
// writer and constant buffer and leaves the usage mask alone, so the four constants it reads are
// noted here first.
void DxbcShaderTranslator::EmitVertexIndex(DxbcCodeWriter& a, const DxbcDestOperand& dest,
                                           const DxbcSrcOperand& vertex_id, uint32_t temp) {
  for (SystemConstantId id :
       {kSysLineLoopClosingIndex, kSysVertexIndexEndian, kSysVertexIndexOffset, kSysVertexIndexMinMax}) {
    system_constants_used_ |= uint64_t(1) << id;
  }
  EmitGuestVertexIndex(a, dest, vertex_id, temp, cbuffer_index_system_constants_, true);
}

// Turns a byte offset into a constant buffer register and a swizzle. For a final offset of 20 with
// swizzle_count 2, the register is 1 and the swizzle is yzzz. `component` may go past 3 to step
// through arrays: component 4 is x of the next register. It does not note the constant as used.
DxbcSrcOperand DxbcShaderTranslator::SystemConstantIn(uint32_t cbuffer_id, SystemConstantId constant,
                                                      uint32_t component, uint32_t swizzle_count) {
  uint32_t offset = kSystemConstants[constant].offset + component * 4;
  uint32_t first = (offset & 15) / 4;
  uint32_t swizzle = 0;
  // Positions beyond swizzle_count repeat the last component. The limit of 3 keeps the selector
  // within w, so a value must not straddle two registers; its tail would read w again.
  for (uint32_t i = 0; i < 4; ++i) {
    swizzle |= std::min(first + std::min(i, swizzle_count - 1), 3u) << (2 * i);
  }
  return S::CB(cbuffer_id, 0, offset / 16, swizzle);
}

// Swaps temp.x in place and overwrites temp.y. For 0x11223344, mode 1 gives 0x22114433 (bytes
// within halves), mode 2 gives 0x44332211 (full reversal) and mode 3 gives 0x33441122 (halves).
// Other selector values match no case and leave the value as it is.
void DxbcShaderTranslator::EmitEndianSwap(DxbcCodeWriter& a, uint32_t temp, const DxbcSrcOperand& endian) {
  D t = D::R(temp, kDxbcMaskX), ty = D::R(temp, kDxbcMaskY);
  S tx = S::R(temp, kDxbcSwizzleXXXX), tyr = S::R(temp, kDxbcSwizzleYYYY);
  a.EmitSingleSrc(Op::kSwitch, endian);
  ++a.statistics().dynamic_flow_control_count;
  auto swap_bytes = [&]() {
    // The bytes that move up are saved in y before x is shifted. 0x11223344 splits into y =
    // 0x00220044 and x = 0x00110033, and y * 256 + x is 0x22114433. The parts do not overlap, so
    // the addition works like an OR.
    a.EmitDestSrcSrc(Op::kAnd, ty, tx, S::LU(0x00FF00FF), false, 0b11);
    a.EmitDestSrcSrc(Op::kUShR, t, tx, S::LU(8), false, 0b11);
    a.EmitDestSrcSrc(Op::kAnd, t, tx, S::LU(0x00FF00FF), false, 0b11);
    // imad in place of umad: equal in the low 32 bits, and the shader compilers here read it.
    a.EmitDestSrcSrcSrc(Op::kIMAd, t, tyr, S::LU(256), tx, false, 0b111);
    a.statistics().uint_instruction_count += 3;
    ++a.statistics().int_instruction_count;
  };
  auto swap_halves = [&]() {
    a.EmitDestSrcSrc(Op::kUShR, ty, tx, S::LU(16), false, 0b11);
    // Inserts the low half of x above the old high half held in y; the old x is still intact here
    // because the shift wrote to y.
    a.EmitDestSrcSrcSrcSrc(Op::kBfi, t, S::LU(16), S::LU(16), tx, tyr, false, 0b1111);
    a.statistics().uint_instruction_count += 2;
  };
  for (uint32_t mode = 1; mode <= 3; ++mode) {
    a.EmitSingleSrc(Op::kCase, S::LU(mode));
    ++a.statistics().static_flow_control_count;
    // Mode 2 runs both steps, bytes first and halves second, which together reverse all four
    // bytes.
    if (mode <= 2) swap_bytes();
    if (mode >= 2) swap_halves();
    a.EmitBreak();
  }
  a.EmitEndSwitch();
}

// Steps from the host vertex ID to the float index a guest shader expects: closing index, byte
// order, offset, 24-bit wrap, clamp, conversion. With no swap, ID 5, offset 10 and a range of 0 to
// 12 give 15, then 12, then 12.0. Uses temp.x and, through the byte swap, temp.y, so temp must not
// hold anything needed.
void DxbcShaderTranslator::EmitGuestVertexIndex(DxbcCodeWriter& a, const DxbcDestOperand& dest,
                                                const DxbcSrcOperand& vertex_id, uint32_t temp, uint32_t cbuffer_id,
                                                bool line_loop) {
  D t = D::R(temp, kDxbcMaskX);
  S tx = S::R(temp, kDxbcSwizzleXXXX);
  // The comparison is made on the ID before the byte swap, so the constant has to be in the same
  // byte order as the index buffer. It yields all ones for a different index and zero for the
  // closing one, and the AND turns that into either the ID or 0.
  if (line_loop) {
    // The closing index of a line loop fetches vertex 0.
    a.EmitDestSrcSrc(Op::kINE, t, vertex_id, SystemConstantIn(cbuffer_id, kSysLineLoopClosingIndex), false, 0b11);
    ++a.statistics().int_instruction_count;
    a.EmitDestSrcSrc(Op::kAnd, t, vertex_id, tx, false, 0b11);
    ++a.statistics().uint_instruction_count;
  } else {
    a.EmitMov(t, vertex_id);
  }
  EmitEndianSwap(a, temp, SystemConstantIn(cbuffer_id, kSysVertexIndexEndian));

  a.EmitDestSrcSrc(Op::kIAdd, t, tx, SystemConstantIn(cbuffer_id, kSysVertexIndexOffset), false, 0b11);
  ++a.statistics().int_instruction_count;
  // Wraps the sum to 24 bits, which makes negative offsets work: index 5 with offset 0xFFFFFFFE
  // gives 3. It must come before the clamp, which compares unsigned values.
  a.EmitDestSrcSrc(Op::kAnd, t, tx, S::LU(0x00FFFFFF), false, 0b11);
  a.EmitDestSrcSrc(Op::kUMax, t, tx, SystemConstantIn(cbuffer_id, kSysVertexIndexMinMax, 0), false, 0b11);
  // The upper bound is applied last and therefore wins if the range is reversed.
  a.EmitDestSrcSrc(Op::kUMin, t, tx, SystemConstantIn(cbuffer_id, kSysVertexIndexMinMax, 1), false, 0b11);
  a.statistics().uint_instruction_count += 3;
  // A 24-bit integer fits exactly into a float, so the conversion loses nothing, provided the
  // upper bound stays in that range.
  a.EmitDestSrc(Op::kUToF, dest, tx, false, 1);
  ++a.statistics().conversion_instruction_count;
}

void DxbcShaderTranslator::StartVertexOrDomainShader() {
  // Registers are cleared before the inputs are placed in them, since the inputs fill just parts
  // of r0 and r1.
  for (uint32_t i = 0; i < register_count_; ++i) {
    EmitGuestRegisterZero(i);
  }
  // An interpolator the guest does not export would otherwise reach the pixel shader undefined.
  for (uint32_t k = 0; k < InterpolatorCount(); ++k) {
    a_.EmitMov(D::O(out_reg_vs_interpolators_ + k), S::LU(0));
  }
  // Without guest registers there is nowhere to put the inputs. WriteInputSignature relies on this
  // when it marks the vertex ID as unread for such shaders.
  if (!register_count_) {
    return;
  }
  auto guest = [&](uint32_t reg, uint32_t mask) {
    return GuestRegistersInIndexable() ? D::X(0, reg, mask) : D::R(reg, mask);
  };
  // Reads x of one control point, which carries an index, and notes that the control point input
  // needs declaring.
  auto control_point = [&](uint32_t point) {
    in_control_point_index_used_ = true;
    return S::Indexed(DxbcOperandType::kInputControlPoint, 2, point, 0, {}, kDxbcSwizzleXXXX);
  };
  // `used` names the components the swizzle reads, not the ones written, because the declaration
  // is about the input: the quad patch case writes yz but reads xy.
  auto domain = [&](uint32_t swizzle, uint32_t used) {
    in_domain_location_used_ |= used;
    return S::Indexed(DxbcOperandType::kInputDomainPoint, 0, {}, {}, {}, swizzle);
  };
  bool two_registers = register_count_ >= 2;
  switch (modification_.host_vertex_shader_type()) {
    // The scratch register is released right away, so the guest code can reuse the slot.
    case HostVertexShaderType::kVertex: {
      uint32_t t = AllocateSystemTemps(0);
      EmitVertexIndex(a_, guest(0, kDxbcMaskX), S::V(0, kDxbcSwizzleXXXX), t);
      FreeSystemTemps();
      break;
    }
    case HostVertexShaderType::kTriangleDomainCPIndexed:
    case HostVertexShaderType::kTriangleDomainPatchIndexed:
      // The barycentric coordinates go in reversed: x receives the domain's z, y its y and z its
      // x.
      a_.EmitMov(guest(0, 0b0111), domain(DxbcSwizzle(2, 1, 0, 0), 0b0111));
      if (two_registers) {
        // Separate control point indices fill r1.xyz, whereas a patch has a single index, which
        // goes to r1.x.
        if (modification_.host_vertex_shader_type() == HostVertexShaderType::kTriangleDomainCPIndexed) {
          for (uint32_t i = 0; i < 3; ++i) a_.EmitMov(guest(1, 1u << i), control_point(i));
        } else {
          a_.EmitMov(guest(1, kDxbcMaskX), control_point(0));
          a_.EmitMov(guest(1, kDxbcMaskY), S::LU(0));
        }
      }
      break;
    case HostVertexShaderType::kQuadDomainCPIndexed:
      // Domain coordinates take r0.xy, and the four control point indices continue from there: the
      // first in r0.z, the others in r1.xyz.
      a_.EmitMov(guest(0, 0b0011), domain(DxbcSwizzle(0, 1, 1, 1), 0b0011));
      a_.EmitMov(guest(0, kDxbcMaskZ), control_point(0));
      if (two_registers) {
        for (uint32_t i = 0; i < 3; ++i) a_.EmitMov(guest(1, 1u << i), control_point(i + 1));
      }
      break;
    case HostVertexShaderType::kQuadDomainPatchIndexed:
      // The patch index comes first here and moves the coordinates to yz. The swizzle is padded
      // with a leading x because each written component reads the selector at its own position.
      a_.EmitMov(guest(0, kDxbcMaskX), control_point(0));
      a_.EmitMov(guest(0, 0b0110), domain(DxbcSwizzle(0, 0, 1, 1), 0b0011));
      if (two_registers) a_.EmitMov(guest(1, kDxbcMaskX), S::LU(0));
      break;
    // The type comes from the modification word, so a value outside the handled set is possible
    // and has to stop the translation.
    default:
      EmitTranslationError("Unsupported host vertex shader type in StartVertexOrDomainShader", true);
      break;
  }
}

// Narrows the export mask so that a guest pixel exports once, although several host pixels or
// samples may run for it. It needs the mask set up by StartTranslation and has to run before guest
// code that exports.
void DxbcShaderTranslator::RestrictPixelMemoryExport() {
  const uint32_t e = system_temp_memexport_enabled_and_eM_written_;
  if (e == ~0u) return;
  const uint32_t sx = draw_resolution_scale_x_, sy = draw_resolution_scale_y_;
  DepthStencilMode mode = modification_.depth_stencil_mode();
  // Matches the condition under which WriteShaderCode declares the position with per-sample
  // interpolation. If one changes, the other has to follow, or exports would be repeated or
  // suppressed.
  const bool per_sample = !EdramRovPath() && !shader_.writes_depth &&
                          (mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding);
  if (sx <= 1 && sy <= 1 && !per_sample) return;
  uint32_t t = AllocateSystemTemps(0);
  if (sx > 1 || sy > 1) {
    // The host pixel at scale / 2 within the guest pixel.
    in_position_used_ |= 0b0011;
    a_.EmitDestSrc(Op::kFToU, D::R(t, 0b0011), S::V(in_reg_ps_position_));
    // Only the remainder is kept. At scale 3, host column 7 leaves 1, equal to 3 / 2, and exports;
    // columns 6 and 8 leave 0 and 2 and do not. An axis at scale 1 leaves 0 and compares with 0,
    // so it does not restrict anything.
    a_.EmitDestDestSrcSrc(Op::kUDiv, D::Null(), D::R(t, 0b0011), S::R(t), S::LU(sx, sy, 1, 1), false, 0b11);
    a_.EmitDestSrcSrc(Op::kIEq, D::R(t, 0b0011), S::R(t), S::LU(sx / 2, sy / 2, 0, 0), false, 0b11);
    // Both axes have to match, which leaves one host pixel out of sx * sy.
    a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleYYYY), false,
                      0b11);
    a_.EmitDestSrcSrc(Op::kAnd, D::R(e, kDxbcMaskX), S::R(e, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleXXXX), false,
                      0b11);
    ++statistics_.conversion_instruction_count;
    ++statistics_.uint_instruction_count;
    ++statistics_.int_instruction_count;
    statistics_.uint_instruction_count += 2;
  }
  if (per_sample) {
    // The shader runs once per sample here: only the lowest covered one exports.
    in_sample_index_used_ = true;
    in_coverage_used_ = true;
    // The lowest set bit of the coverage names the exporting sample. A coverage of 0b1100 gives 2,
    // so sample 2 exports and sample 3 does not.
    a_.EmitDestSrc(Op::kFirstBitLo, D::R(t, kDxbcMaskX),
                   S::Indexed(DxbcOperandType::kInputCoverageMask, 0, {}, {}, {}, kDxbcSwizzleXXXX), false, 1);
    a_.EmitDestSrcSrc(Op::kIEq, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX),
                      S::V(in_reg_ps_front_face_sample_index_, kDxbcSwizzleYYYY), false, 0b11);
    a_.EmitDestSrcSrc(Op::kAnd, D::R(e, kDxbcMaskX), S::R(e, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleXXXX), false,
                      0b11);
    statistics_.uint_instruction_count += 2;
    ++statistics_.int_instruction_count;
  }
  FreeSystemTemps();
}

void DxbcShaderTranslator::StartPixelShader() {
  // This comes ahead of the depth-only return because on the ordered-access path that shader has
  // to do the depth and stencil test too.
  if (EdramRovPath()) {
    EmitEdramRovStart();
    // When the shader writes its own depth, the value is not known until the guest code has run,
    // so sample depths cannot be computed in the prologue.
    if (!shader_.writes_depth) EmitEdramSampleDepths();
    if (EdramDepthStencilTestEarly()) EmitEdramDepthStencilTest();
  }
  if (is_depth_only_pixel_shader_) {
    return;
  }
  RestrictPixelMemoryExport();
  uint32_t mask = modification_.pixel_interpolator_mask();
  // A parameter register outside the guest's register range is ignored rather than written past
  // the end.
  bool param_gen = modification_.param_gen_enable() && modification_.param_gen_interpolator() < register_count_;
  uint32_t param_reg = param_gen ? modification_.param_gen_interpolator() : ~0u;
  auto guest = [&](uint32_t reg, uint32_t m) {
    return GuestRegistersInIndexable() ? D::X(0, reg, m) : D::R(reg, m);
  };
  for (uint32_t i = 0; i < register_count_; ++i) {
    // Left out here because it is written as a whole at the end; an interpolator assigned to the
    // same register is dropped, as the input signature also states.
    if (i == param_reg) continue;
    if (i < 16 && (mask >> i) & 1) {
      // Counts the enabled interpolators below i to find the packed input. With a mask of 0b1011,
      // guest register 3 reads input 2. The check for i < 16 comes first, which keeps the shifts
      // in range.
      uint32_t k = uint32_t(std::popcount(mask & ((1u << i) - 1)));
      a_.EmitMov(guest(i, kDxbcMaskAll), S::V(in_reg_ps_interpolators_ + k));
    } else {
      EmitGuestRegisterZero(i);
    }
  }
  if (!param_gen) {
    return;
  }
  // The parameter register: the pixel position, and the primitive kind in signs.
  uint32_t p = AllocateSystemTemps(0);
  in_position_used_ |= 0b0011;
  // Pixel centers lie at half coordinates, so rounding down gives whole pixel numbers: 7.5 becomes
  // 7.
  a_.EmitDestSrc(Op::kRoundNI, D::R(p, 0b0011), S::V(in_reg_ps_position_));
  ++statistics_.float_instruction_count;
  // Dividing after the rounding keeps the place within a guest pixel as a fraction: host column 7
  // at scale 3 becomes about 2.33.
  if (draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1) {
    a_.EmitDestSrcSrc(Op::kDiv, D::R(p, 0b0011), S::R(p),
                      S::LF(float(draw_resolution_scale_x_), float(draw_resolution_scale_y_), 1.0f, 1.0f));
    ++statistics_.float_instruction_count;
  }
  if (modification_.param_gen_point()) {
    // The magnitudes hold the position and the signs hold flags. Negating the absolute value sets
    // the sign bit of y even in row 0, where the result is -0.0, so the sign must be read as a bit
    // and not by comparing with zero.
    a_.EmitMov(D::R(p, kDxbcMaskX), S::R(p).Abs());
    a_.EmitMov(D::R(p, kDxbcMaskY), -S::R(p).Abs());
    a_.EmitMov(D::R(p, 0b1100), S::V(in_reg_ps_point_coordinates_, DxbcSwizzle(0, 0, 0, 1)), true);
  } else {
    a_.EmitMov(D::R(p, 0b0011), S::R(p).Abs());
    // Back faces of polygons negate x.
    uint32_t t = AllocateSystemTemps(0);
    in_front_face_used_ = true;
    // Facing matters for polygons alone, so the run-time flag guards the negation and other
    // primitives keep a positive x.
    a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), SystemConstant(kSysFlags), S::LU(kSysFlagPrimitivePolygonal),
                      false, 0b11);
    ++statistics_.uint_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), true);
    ++statistics_.dynamic_flow_control_count;
    // A nonzero front-face input keeps x; zero takes its negative. Because x was made non-negative
    // above, its sign now depends on the facing alone.
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(p, kDxbcMaskX), S::V(in_reg_ps_front_face_sample_index_, kDxbcSwizzleXXXX),
                         S::R(p, kDxbcSwizzleXXXX), -S::R(p, kDxbcSwizzleXXXX), false, 0b001);
    ++statistics_.movc_instruction_count;
    a_.EmitEndIf();
    FreeSystemTemps();
    // Lines: the sign of z.
    a_.EmitDestSrcSrc(Op::kIShL, D::R(p, kDxbcMaskZ), SystemConstant(kSysFlags), S::LU(31 - 5), false, 0b11);
    // The shift by 26 moved flag bit 5 to the sign bit (0x20 becomes 0x80000000), and the mask
    // drops the rest. That leaves z as 0.0 or -0.0, again readable by its sign bit alone.
    a_.EmitDestSrcSrc(Op::kAnd, D::R(p, kDxbcMaskZ), S::R(p, kDxbcSwizzleZZZZ), S::LU(0x80000000u), false, 0b11);
    ++statistics_.int_instruction_count;
    ++statistics_.uint_instruction_count;
    a_.EmitMov(D::R(p, kDxbcMaskW), S::LU(0));
  }
  // Assembled in a temporary and copied once, since the steps above read components back and the
  // guest register may lie in x0.
  a_.EmitMov(guest(param_reg, kDxbcMaskAll), S::R(p));
  FreeSystemTemps();
}

// ---- completion -------------------------------------------------------------------------------------------------

void DxbcShaderTranslator::CompleteVertexOrDomainShader() {
  // Turns the guest's position into the host's, in an order that matters: w is settled first
  // because the following steps multiply by it, the planes are evaluated next, then the viewport
  // transform is applied, and the kill is handled last. The temporary register holds the result of
  // one flag test at a time.
  uint32_t t = AllocateSystemTemps(0);
  uint32_t p = system_temp_position_;
  D tx = D::R(t, kDxbcMaskX);
  S txr = S::R(t, kDxbcSwizzleXXXX);
  auto if_flag = [&](uint32_t flag) {
    a_.EmitDestSrcSrc(Op::kAnd, tx, SystemConstant(kSysFlags), S::LU(flag), false, 0b11);
    ++statistics_.uint_instruction_count;
    a_.EmitSingleSrc(Op::kIf, txr, true);
    ++statistics_.dynamic_flow_control_count;
  };
  if_flag(kSysFlagWNotReciprocal);
  a_.EmitDestSrc(Op::kRcp, D::R(p, kDxbcMaskW), S::R(p, kDxbcSwizzleWWWW));
  ++statistics_.float_instruction_count;
  a_.EmitEndIf();
  if_flag(kSysFlagXYDividedByW);
  // Undoes a division the guest has already made, because the host divides by w itself after the
  // shader.
  a_.EmitDestSrcSrc(Op::kMul, D::R(p, 0b0011), S::R(p), S::R(p, kDxbcSwizzleWWWW));
  ++statistics_.float_instruction_count;
  a_.EmitEndIf();
  if_flag(kSysFlagZDividedByW);
  a_.EmitDestSrcSrc(Op::kMul, D::R(p, kDxbcMaskZ), S::R(p), S::R(p, kDxbcSwizzleWWWW));
  ++statistics_.float_instruction_count;
  a_.EmitEndIf();

  // Uses the same limit as the distance counts, so the writes below stay within the registers
  // reserved for them.
  uint32_t planes = std::min(modification_.user_clip_plane_count(), 6u);
  for (uint32_t i = 0; i < planes; ++i) {
    // Clip distances come first; as cull distances the planes follow them (there are none then).
    S plane = SystemConstant(kSysUserClipPlanes, i * 4, 4);
    a_.EmitDp4(D::O(out_reg_vs_clip_cull_distances_ + i / 4, 1u << (i & 3)), S::R(p), plane);
  }
  // The dot products above need the position before this transform, as the planes are given in the
  // guest's space. The offset is multiplied by w so that it survives the host's division: (x *
  // scale + offset * w) / w equals x / w * scale + offset.
  a_.EmitDestSrcSrc(Op::kMul, D::R(p, 0b0111), S::R(p), SystemConstant(kSysNdcScale, 0, 3));
  a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(p, 0b0111), SystemConstant(kSysNdcOffset, 0, 3), S::R(p, kDxbcSwizzleWWWW),
                       S::R(p));
  statistics_.float_instruction_count += 2;

  bool kill = shader_.writes_point_size_edge_flag_kill_vertex;
  // The kill distance is the last one. Without distances this wraps to a huge number, but it is
  // used only under vertex_kill_and, which guarantees at least one.
  uint32_t kill_distance = ClipDistanceCount() + CullDistanceCount() - 1;
  if (kill) {
    // Removes the sign bit so that -0.0 counts as zero and does not kill the vertex.
    a_.EmitDestSrcSrc(Op::kAnd, tx, S::R(system_temp_point_size_edge_flag_kill_vertex_, kDxbcSwizzleZZZZ),
                      S::LU(0x7FFFFFFF), false, 0b11);
    ++statistics_.uint_instruction_count;
  }
  if (!modification_.vertex_kill_and()) {
    if (kill) {
      // Here one killed vertex is enough to drop the primitive: w becomes a NaN, which leaves the
      // position invalid. Vertices that are not killed keep their w.
      a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(p, kDxbcMaskW), txr, S::LU(0x7FC00000), S::R(p, kDxbcSwizzleWWWW),
                           false, 0b001);
      ++statistics_.movc_instruction_count;
    }
  } else {
    // A primitive is culled by a cull distance when the value is negative at all of its vertices,
    // which gives the AND of the kills. 0.0 is not negative, so one surviving vertex keeps the
    // primitive.
    D cull = D::O(out_reg_vs_clip_cull_distances_ + kill_distance / 4, 1u << (kill_distance & 3));
    if (kill) {
      a_.EmitDestSrcSrcSrc(Op::kMovC, cull, txr, S::LF(-1.0f), S::LF(0.0f), false, 0b001);
      ++statistics_.movc_instruction_count;
    } else {
      // The distance is declared whenever the mode asks for it, so it needs a value even if the
      // shader has no kill.
      a_.EmitMov(cull, S::LF(0.0f));
    }
  }
  // Written after the last change to the temporary, since nothing below alters the position again.
  a_.EmitMov(D::O(out_reg_vs_position_), S::R(p));
  if (out_reg_vs_point_size_ != ~0u) {
    a_.EmitMov(D::O(out_reg_vs_point_size_, kDxbcMaskX),
               S::R(system_temp_point_size_edge_flag_kill_vertex_, kDxbcSwizzleXXXX));
  }
  FreeSystemTemps();
}

std::vector<uint8_t> DxbcShaderTranslator::CompleteTranslation() {
  // Skipped for the depth-only shader. The order inside is from the innermost block outwards: open
  // exec conditions, then the case or if, then the loop.
  if (control_flow_open_) {
    CloseExecConditionals();
    if (UseSwitchForControlFlow()) {
      a_.EmitBreak();
      a_.EmitEndSwitch();
    } else {
      a_.EmitEndIf();
    }
    // The loop ends here unless a jump continued it. A conditional break on a constant: the shader compiler here
    // (vkd3d 1.2) emits invalid SPIR-V for a plain break right before endloop.
    a_.EmitSingleSrc(Op::kBreakC, S::LU(0xFFFFFFFFu), true);
    ++statistics_.dynamic_flow_control_count;
    a_.EmitNoOperands(Op::kEndLoop);
    // The six control registers, which are on top of the stack at this point. Code emitted below
    // may reuse their slots.
    FreeSystemTemps(6);
    control_flow_open_ = false;
  }
  // An export block still open at the end.
  EmitMemoryExport();
  // The epilogue comes after the last export block, and the return comes after the epilogue, so
  // both apply to shaders that fell out of the loop in whatever way.
  if (IsPixelShader()) {
    CompletePixelShader();
  } else {
    CompleteVertexOrDomainShader();
  }
  a_.EmitNoOperands(Op::kRet);
  ++statistics_.static_flow_control_count;

  // The bindless tables are declared under the same condition, so the index buffer that selects
  // from them gets its number here even if nothing requested it earlier. This has to precede the
  // resource definition, which lists it.
  if (bindless_resources_used_ && (!texture_bindings_.empty() || !sampler_bindings_.empty()) &&
      cbuffer_index_descriptor_indices_ == ~0u) {
    cbuffer_index_descriptor_indices_ = cbuffer_count_++;
  }

  // The chunks.
  bool domain = IsDomainShader();
  DxbcContainerBuilder builder(&shader_object_);
  // The number must match the chunks begun below. A domain shader has one more, the patch constant
  // signature.
  builder.Begin(domain ? 7 : 6);
  builder.BeginChunk(DxbcFourCC('R', 'D', 'E', 'F'));
  WriteResourceDefinition();
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('I', 'S', 'G', 'N'));
  WriteInputSignature();
  builder.EndChunk();
  if (domain) {
    builder.BeginChunk(DxbcFourCC('P', 'C', 'S', 'G'));
    WritePatchConstantSignature();
    builder.EndChunk();
  }
  builder.BeginChunk(DxbcFourCC('O', 'S', 'G', 'N'));
  WriteOutputSignature();
  builder.EndChunk();
  // Must come before the two chunks that follow: writing the code sets feature flags for the UAVs
  // and adds the declarations and tessellation values to the statistics, and both are stored next.
  builder.BeginChunk(DxbcFourCC('S', 'H', 'E', 'X'));
  WriteShaderCode();
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'F', 'I', '0'));
  shader_object_.push_back(uint32_t(shader_feature_flags_));
  shader_object_.push_back(uint32_t(shader_feature_flags_ >> 32));
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'T', 'A', 'T'));
  // The statistics are copied as raw dwords, so the struct's field order is the chunk's layout.
  // Adding, moving or widening a field changes the binary.
  const auto* counters = reinterpret_cast<const uint32_t*>(&statistics_);
  shader_object_.insert(shader_object_.end(), counters, counters + sizeof(statistics_) / 4);
  builder.EndChunk();
  builder.Finish();

  // Direct mode covers a single translation; the next one goes back to the driver's shader unless
  // BeginTranslation is called again.
  driven_directly_ = false;
  // Reuses the storage the base class offers for the result. The dwords are copied, so
  // shader_object_ can be refilled for the next shader.
  std::vector<uint8_t> bytes = TakeBinaryStorage();
  const auto* object = reinterpret_cast<const uint8_t*>(shader_object_.data());
  bytes.assign(object, object + shader_object_.size() * 4);
  return bytes;
}

void DxbcShaderTranslator::PostTranslation() {
  Shader::Translation& translation = current_translation();
  // Bindings of a failed translation are not published, and the shader's one chance to publish
  // stays available for a later one.
  if (!translation.is_valid()) {
    return;
  }
  // Yields null for a shader of another class, which has no binding lists to fill.
  auto* shader = dynamic_cast<DxbcShader*>(&translation.shader());
  // Only the first valid translation of a shader publishes its bindings.
  if (!shader || shader->bindings_setup_entered().exchange(1, std::memory_order_acq_rel)) {
    return;
  }
  // The exchange above returns the earlier value, so of several threads finishing translations of
  // this shader, one gets here and the lists have a single writer.
  auto& textures = shader->texture_bindings_for_host();
  textures.clear();
  uint32_t used_texture_mask = 0;
  for (const TextureBinding& b : texture_bindings_) {
    textures.push_back({b.bindless_descriptor_index, b.fetch_constant, b.dimension, b.is_signed});
    // One bit per fetch constant. Several bindings of the same constant, for example signed and
    // unsigned, share a bit; the mask on the index keeps the shift below 32.
    used_texture_mask |= 1u << (b.fetch_constant & 31);
  }
  shader->used_texture_mask() = used_texture_mask;
  auto& samplers = shader->sampler_bindings();
  samplers.clear();
  for (const SamplerBinding& b : sampler_bindings_) {
    samplers.push_back({0, b.fetch_constant, b.mag_filter, b.min_filter, b.mip_filter, b.aniso_filter});
  }
}

std::vector<uint8_t> DxbcShaderTranslator::TranslateDepthOnlyPixelShader() {
  // Changes the behavior of the methods above and below for the duration of this call: no guest
  // registers, no main loop and no color outputs.
  is_depth_only_pixel_shader_ = true;
  // A pixel shader with no microcode goes through the ordinary path, so prologue, epilogue and
  // chunks are made by the same code as for guest shaders.
  DxbcShader shader(ShaderType::kPixel, 0, nullptr, 0);
  string::StringBuffer disassembly;
  shader.AnalyzeUcode(disassembly);
  Shader::Translation* translation = shader.GetOrCreateTranslation(0);
  TranslateAnalyzedShader(*translation);
  // Reset does not touch this flag, so it has to be cleared here or the next guest shader would be
  // translated as depth-only.
  is_depth_only_pixel_shader_ = false;
  // Returned by value, since the translation belongs to the local shader and ends with it.
  return translation->translated_binary();
}

// ---- chunks -----------------------------------------------------------------------------------------------------

void DxbcShaderTranslator::WriteResourceDefinition() {
  // At least one element, because the buffer may be indexed at run time while no constant is
  // counted; WriteShaderCode applies the same minimum.
  uint32_t float_count = std::max(shader_.float_constants_used, 1u);
  // In the order of RdefType. The fifth value is the array length, with 0 for types that are not
  // arrays.
  DxbcRdefType types[kRdefTypeCount] = {
      {0, 3, 1, 1, 0, "float"},  {1, 3, 1, 2, 0, "float2"}, {1, 3, 1, 3, 0, "float3"},
      {1, 3, 1, 4, 0, "float4"}, {0, 19, 1, 1, 0, "uint"},  {1, 19, 1, 2, 0, "uint2"},
      {1, 19, 1, 4, 0, "uint4"}, {1, 3, 1, 4, 4, "float4"}, {1, 3, 1, 4, 6, "float4"},
      {1, 3, 1, 4, uint16_t(float_count), "float4"},       {1, 19, 1, 4, 2, "uint4"},
      {1, 19, 1, 4, 8, "uint4"}, {1, 19, 1, 4, 48, "uint4"},
      {1, 19, 1, 4, uint16_t(std::max(uint32_t(texture_bindings_.size() + sampler_bindings_.size() + 3) / 4, 1u)),
       "uint4"},
  };
  DxbcRdefVariable system_variables[kSysCount];
  // Lists the whole struct and marks the variables this shader reads. The marks are complete by
  // now because the body has been emitted.
  for (uint32_t i = 0; i < kSysCount; ++i) {
    const SystemConstantInfo& info = kSystemConstants[i];
    system_variables[i] = {info.name, info.offset, info.size, info.type, bool((system_constants_used_ >> i) & 1)};
  }
  DxbcRdefVariable float_variable = {"ziv_float_constants", 0, float_count * 16, kRdefFloat4ConstantArray, true};
  // Booleans take the first 32 bytes and loop constants the next 128, 160 in total, which is the
  // 10 registers declared for this buffer in WriteShaderCode.
  DxbcRdefVariable bool_loop_variables[2] = {{"ziv_bool_constants", 0, 32, kRdefUint4Array2, true},
                                             {"ziv_loop_constants", 32, 128, kRdefUint4Array8, true}};
  DxbcRdefVariable fetch_variable = {"ziv_fetch_constants", 0, 768, kRdefUint4Array48, true};

  // Constant buffers in declaration order: float, system, fetch, descriptor indices, bool/loop.
  DxbcRdefConstantBuffer buffers[5];
  DxbcRdefBinding bindings[5];
  uint32_t count = 0;
  // Skips buffers that were not requested. `index` is the number instructions use, and `reg` is
  // the register the buffer is bound to. The registers are fixed per buffer while the indices
  // vary, so the registers passed below must equal those in WriteShaderCode.
  auto add = [&](uint32_t index, const char* name, const DxbcRdefVariable* variables, uint32_t variable_count,
                 uint32_t size, uint32_t reg) {
    if (index == ~0u) return;
    buffers[count] = {name, variables, variable_count, size};
    bindings[count] = {name, 0, 0, 0, 0, reg, 1, 0, 0, index};
    ++count;
  };
  // The bindings in the order of their declarations: samplers, shader resources (guest memory first), UAVs,
  // constant buffers.
  std::vector<DxbcRdefBinding>& resource_bindings = rdef_bindings_;
  // A member rather than a local, so the allocation is kept from one shader to the next.
  resource_bindings.clear();
  const bool bindless_views = bindless_resources_used_ && (!texture_bindings_.empty() || !sampler_bindings_.empty());
  if (!bindless_resources_used_) {
    for (uint32_t i = 0; i < uint32_t(sampler_bindings_.size()); ++i) {
      resource_bindings.push_back({sampler_bindings_[i].bindful_name, 3, 0, 0, 0, i, 1, 0, 0, i});
    }
  } else if (bindless_views) {
    // A count of 0 stands for a table without a fixed size, matching the ~0u upper bound in its
    // declaration.
    resource_bindings.push_back({"ziv_samplers", 3, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  if (srv_index_shared_memory_ != ~0u) {
    resource_bindings.push_back({"ziv_shared_memory_srv", 7, 6, 11, 0, 0, 1, 0, 0, srv_index_shared_memory_});
  }
  if (!bindless_resources_used_) {
    for (const TextureBinding& t : texture_bindings_) {
      // D3D_SRV_DIMENSION: 2D array 5, 3D 8, cube 9.
      uint32_t dimension = t.dimension == 3 ? 9 : (t.dimension == 2 ? 8 : 5);
      resource_bindings.push_back(
          {t.bindful_name, 2, 5, dimension, ~0u, t.bindful_srv_index, 1, 0xC, 0, t.bindful_srv_index});
    }
  } else if (bindless_views) {
    // The three tables all start at register 0 and are told apart by register space: 1 for cubes,
    // 2 for 2D arrays, 3 for volumes. The declarations in WriteShaderCode use the same indices and
    // spaces.
    resource_bindings.push_back({"ziv_textures_cube", 2, 5, 9, ~0u, 0, 0, 0xC, 1, 1});
    resource_bindings.push_back({"ziv_textures_2d", 2, 5, 5, ~0u, 0, 0, 0xC, 2, 2});
    resource_bindings.push_back({"ziv_textures_3d", 2, 5, 8, ~0u, 0, 0, 0xC, 3, 3});
  }
  uint32_t descriptor_count = std::max(uint32_t(texture_bindings_.size() + sampler_bindings_.size() + 3) / 4, 1u);
  DxbcRdefVariable descriptor_variable = {"ziv_descriptor_indices", 0, descriptor_count * 16,
                                          kRdefUint4DescriptorIndexArray, true};
  add(cbuffer_index_float_constants_, "ziv_float_cbuffer", &float_variable, 1, float_count * 16, 1);
  add(cbuffer_index_system_constants_, "ziv_system_cbuffer", system_variables, kSysCount,
      uint32_t(sizeof(DxbcSystemConstants)), 0);
  add(cbuffer_index_fetch_constants_, "ziv_fetch_cbuffer", &fetch_variable, 1, 768, 3);
  add(cbuffer_index_descriptor_indices_, "ziv_descriptor_indices_cbuffer", &descriptor_variable, 1,
      descriptor_count * 16, 4);
  add(cbuffer_index_bool_loop_constants_, "ziv_bool_loop_cbuffer", bool_loop_variables, 2, 160, 2);

  if (uav_index_shared_memory_ != ~0u) {
    resource_bindings.push_back({"ziv_shared_memory_uav", 8, 6, 1, 0, 0, 1, 0, 0, uav_index_shared_memory_});
  }
  if (uav_index_edram_ != ~0u) {
    // A typed uint buffer UAV at u1.
    resource_bindings.push_back({"ziv_edram", 4, 4, 1, ~0u, 1, 1, 0, 0, uav_index_edram_});
  }
  for (uint32_t i = 0; i < count; ++i) resource_bindings.push_back(bindings[i]);

  DxbcRdef rdef;
  rdef.program_type = IsPixelShader() ? 0xFFFF : (IsDomainShader() ? 0x4453 : 0xFFFE);
  // The structure only points to the local arrays and to rdef_bindings_, so it has to be written
  // out before this method returns.
  rdef.types = types;
  rdef.type_count = kRdefTypeCount;
  rdef.constant_buffers = buffers;
  rdef.constant_buffer_count = count;
  rdef.bindings = resource_bindings.data();
  rdef.binding_count = uint32_t(resource_bindings.size());
  DxbcWriteRdef(shader_object_, rdef);
}

void DxbcShaderTranslator::WriteInputSignature() {
  // A pixel shader fills at most 20 entries: 16 interpolators, point coordinates, position, front
  // face and sample index.
  DxbcSignatureElement elements[24];
  size_t count = 0;
  using C = DxbcComponentType;
  if (!IsPixelShader()) {
    if (!IsDomainShader()) {
      // The last value tells which components are read. Without guest registers the prologue
      // returns before reading the ID, so the mask is empty.
      elements[count++] = {"SV_VertexID", 0, uint32_t(DxbcName::kVertexID), C::kUInt32, 0, kDxbcMaskX,
                           uint8_t(register_count_ ? kDxbcMaskX : 0)};
    } else {
      elements[count++] = {"XEVERTEXID", 0, 0, C::kFloat32, 0, kDxbcMaskX,
                           uint8_t(in_control_point_index_used_ ? kDxbcMaskX : 0)};
    }
  } else if (!is_depth_only_pixel_shader_ || EdramRovPath()) {
    // The ordered-access depth-only shader reads position, face and coverage for its depth/stencil test.
    uint32_t mask = modification_.pixel_interpolator_mask();
    uint32_t k = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      if (!((mask >> i) & 1)) continue;
      // Repeats the prologue's choice: an interpolator counts as read if it has a guest register
      // and that register is not taken by the generated parameters. Unread ones are still listed,
      // because the numbering has to agree with the previous stage.
      bool read = i < register_count_ && !(modification_.param_gen_enable() && modification_.param_gen_interpolator() == i);
      elements[count++] = {"TEXCOORD", k, 0, C::kFloat32, in_reg_ps_interpolators_ + k, kDxbcMaskAll,
                           uint8_t(read ? kDxbcMaskAll : 0)};
      ++k;
    }
    if (in_reg_ps_point_coordinates_ != ~0u) {
      elements[count++] = {"XESPRITETEXCOORD", 0, 0, C::kFloat32, in_reg_ps_point_coordinates_, 0b0011, 0b0011};
    }
    elements[count++] = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, in_reg_ps_position_,
                         kDxbcMaskAll, uint8_t(in_position_used_)};
    elements[count++] = {"SV_IsFrontFace", 0, uint32_t(DxbcName::kIsFrontFace), C::kUInt32,
                         in_reg_ps_front_face_sample_index_, kDxbcMaskX,
                         uint8_t(in_front_face_used_ ? kDxbcMaskX : 0)};
    // Shares a register with the front face, which has x while this has y.
    if (in_sample_index_used_) {
      elements[count++] = {"SV_SampleIndex", 0, uint32_t(DxbcName::kSampleIndex), C::kUInt32,
                           in_reg_ps_front_face_sample_index_, kDxbcMaskY, kDxbcMaskY};
    }
  } else {
    // The plain depth-only shader lists the position without reading it.
    elements[count++] = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, 0, kDxbcMaskAll, 0};
  }
  DxbcWriteSignature(shader_object_, elements, count);
}

// Fills in the factors of one patch type and returns their number: 4 edges and 2 insides for
// quads, 3 and 1 for triangles. Each factor has its own register, insides behind edges, so a
// triangle's inside factor is in register 3. The caller provides room for six.
size_t DxbcShaderTranslator::TessFactorSignatureElements(bool quad, DxbcSignatureElement* elements) {
  using C = DxbcComponentType;
  const uint32_t edges = quad ? 4 : 3, insides = quad ? 2 : 1;
  const DxbcName edge = quad ? DxbcName::kFinalQuadEdgeTessFactor : DxbcName::kFinalTriEdgeTessFactor;
  const DxbcName inside = quad ? DxbcName::kFinalQuadInsideTessFactor : DxbcName::kFinalTriInsideTessFactor;
  size_t count = 0;
  for (uint32_t i = 0; i < edges; ++i) {
    elements[count++] = {"SV_TessFactor", i, uint32_t(edge), C::kFloat32, i, kDxbcMaskX, 0};
  }
  for (uint32_t i = 0; i < insides; ++i) {
    elements[count++] = {"SV_InsideTessFactor", i, uint32_t(inside), C::kFloat32, edges + i, kDxbcMaskX, 0};
  }
  return count;
}

void DxbcShaderTranslator::WritePatchConstantSignature() {
  // Sized for quads, the larger case. After an unsupported type the count stays 0 and an empty
  // signature is written along with the error.
  DxbcSignatureElement elements[6];
  size_t count = 0;
  switch (modification_.host_vertex_shader_type()) {
    case HostVertexShaderType::kTriangleDomainCPIndexed:
    case HostVertexShaderType::kTriangleDomainPatchIndexed:
      count = TessFactorSignatureElements(false, elements);
      break;
    case HostVertexShaderType::kQuadDomainCPIndexed:
    case HostVertexShaderType::kQuadDomainPatchIndexed:
      count = TessFactorSignatureElements(true, elements);
      break;
    default:
      EmitTranslationError("Unsupported host vertex shader type in WritePatchConstantSignature", true);
      break;
  }
  DxbcWriteSignature(shader_object_, elements, count);
}

void DxbcShaderTranslator::WriteOutputSignature() {
  DxbcSignatureElement elements[32];
  size_t count = 0;
  using C = DxbcComponentType;
  if (!IsPixelShader()) {
    for (uint32_t k = 0; k < InterpolatorCount(); ++k) {
      elements[count++] = {"TEXCOORD", k, 0, C::kFloat32, out_reg_vs_interpolators_ + k, kDxbcMaskAll, 0};
    }
    elements[count++] = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, out_reg_vs_position_,
                         kDxbcMaskAll, 0};
    // Clip and cull distances share registers, but an entry covers one kind in one register. Six
    // clip distances and one cull distance give three entries: clip xyzw in the first register,
    // then clip xy and cull z in the second. WriteShaderCode splits them by the same loop and has
    // to stay in step.
    uint32_t clip = ClipDistanceCount(), cull = CullDistanceCount();
    uint32_t clip_index = 0, cull_index = 0;
    for (uint32_t r = 0; r * 4 < clip + cull; ++r) {
      uint32_t clip_mask = 0, cull_mask = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t i = r * 4 + c;
        if (i < clip) clip_mask |= 1u << c;
        else if (i < clip + cull) cull_mask |= 1u << c;
      }
      if (clip_mask) {
        elements[count++] = {"SV_ClipDistance", clip_index++, uint32_t(DxbcName::kClipDistance), C::kFloat32,
                             out_reg_vs_clip_cull_distances_ + r, uint8_t(clip_mask), 0};
      }
      if (cull_mask) {
        elements[count++] = {"SV_CullDistance", cull_index++, uint32_t(DxbcName::kCullDistance), C::kFloat32,
                             out_reg_vs_clip_cull_distances_ + r, uint8_t(cull_mask), 0};
      }
    }
    if (out_reg_vs_point_size_ != ~0u) {
      // For outputs the last mask names the components that are not written, hence yzw for a value
      // that occupies x.
      elements[count++] = {"XEPSIZE", 0, 0, C::kFloat32, out_reg_vs_point_size_, kDxbcMaskX, 0b1110};
    }
  } else if (!EdramRovPath()) {
    // The ordered-access path has no entries at all, because it stores its results through the
    // EDRAM buffer instead of render targets.
    for (uint32_t i = 0; i < 4; ++i) {
      if ((shader_.color_targets_written >> i) & 1 && !is_depth_only_pixel_shader_) {
        elements[count++] = {"SV_Target", i, 0, C::kFloat32, i, kDxbcMaskAll, 0};
      }
    }
    if (WritesCoverage()) {
      elements[count++] = {"SV_Coverage", 0, 0, C::kUInt32, ~0u, kDxbcMaskX, 0b1110};
    }
    DepthStencilMode mode = modification_.depth_stencil_mode();
    bool shader_depth = shader_.writes_depth && !is_depth_only_pixel_shader_;
    bool float24 = mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding;
    if (shader_depth || float24) {
      // Truncation can only lower a depth, so the result may promise to be no greater than the
      // rasterized one, which lets the host reject hidden pixels early. Rounding can go up, and a
      // depth from the shader can be anything, so both need the unrestricted output.
      const char* name = (mode == DepthStencilMode::kFloat24Truncating && !shader_depth) ? "SV_DepthLessEqual"
                                                                                         : "SV_Depth";
      elements[count++] = {name, 0, 0, C::kFloat32, ~0u, kDxbcMaskX, 0b1110};
    }
  }
  DxbcWriteSignature(shader_object_, elements, count);
}

void DxbcShaderTranslator::WriteShaderCode() {
  // Remembers where the program begins in the container, for the length that is filled in at the
  // end.
  size_t start = shader_object_.size();
  bool domain = IsDomainShader();
  shader_object_.push_back(IsPixelShader() ? kDxbcVersionPixel51
                                           : (domain ? kDxbcVersionDomain51 : kDxbcVersionVertex51));
  // Holds the place of the length, which is not known yet.
  shader_object_.push_back(0);

  if (domain) {
    switch (modification_.host_vertex_shader_type()) {
      case HostVertexShaderType::kTriangleDomainCPIndexed:
      case HostVertexShaderType::kTriangleDomainPatchIndexed:
        // Control-point-indexed patches carry one index per corner, patch-indexed ones a single
        // index, so the count is 3 or 1 here and 4 or 1 for quads. It must agree with the points
        // read in the prologue.
        statistics_.c_control_points =
            modification_.host_vertex_shader_type() == HostVertexShaderType::kTriangleDomainCPIndexed ? 3 : 1;
        statistics_.tessellator_domain = 2;
        break;
      case HostVertexShaderType::kQuadDomainCPIndexed:
      case HostVertexShaderType::kQuadDomainPatchIndexed:
        statistics_.c_control_points =
            modification_.host_vertex_shader_type() == HostVertexShaderType::kQuadDomainCPIndexed ? 4 : 1;
        statistics_.tessellator_domain = 3;
        break;
      default:
        EmitTranslationError("Unsupported host vertex shader type in WriteShaderCode", true);
        break;
    }
    // Remains 0 after an unsupported type, as Reset cleared the statistics, and the two
    // declarations are then left out.
    if (statistics_.c_control_points) {
      ao_.EmitDclInputControlPointCount(statistics_.c_control_points);
      ao_.EmitDclTessDomain(statistics_.tessellator_domain);
    }
  }

  DepthStencilMode mode = modification_.depth_stencil_mode();
  // Forcing the test ahead of the shader is correct only if the shader cannot change its outcome
  // or have effects that depend on running first: a killed pixel would already have updated depth,
  // and an export would be lost for pixels that fail the test.
  bool early = IsPixelShader() && mode == DepthStencilMode::kEarlyHint && !edram_rov_used_ && !shader_.writes_depth &&
               !shader_.kills_pixels && !shader_.memexport_eM_written;
  ao_.EmitDclGlobalFlags(early ? 1u << 2 : 0u);

  // Constant buffers in declaration order.
  struct Buffer {
    uint32_t index, reg, size;
    bool dynamic;
  };
  // Listed in the same order as in the resource definition. Sizes are in registers of 16 bytes.
  // The last field marks buffers read with a run-time index, which the descriptor index buffer is
  // declared as regardless of the shader.
  const Buffer buffers[] = {
      {cbuffer_index_float_constants_, 1, std::max(shader_.float_constants_used, 1u),
       shader_.float_constants_dynamically_indexed},
      {cbuffer_index_system_constants_, 0, uint32_t(sizeof(DxbcSystemConstants) / 16), false},
      {cbuffer_index_fetch_constants_, 3, 48, false},
      {cbuffer_index_descriptor_indices_, 4,
       std::max(uint32_t(texture_bindings_.size() + sampler_bindings_.size() + 3) / 4, 1u), true},
      {cbuffer_index_bool_loop_constants_, 2, 10, false},
  };
  for (const Buffer& b : buffers) {
    // A buffer without an index was not used, and its register stays free.
    if (b.index != ~0u) ao_.EmitDclConstantBuffer(b.index, b.reg, b.reg, b.size, b.dynamic);
  }
  // Samplers, then shader resources (guest memory first), then UAVs.
  const bool bindless_views = bindless_resources_used_ && (!texture_bindings_.empty() || !sampler_bindings_.empty());
  if (!bindless_resources_used_) {
    for (uint32_t i = 0; i < uint32_t(sampler_bindings_.size()); ++i) {
      ao_.EmitDclSampler(i, i, i);
    }
  } else if (bindless_views) {
    // The upper bound of ~0u declares an open-ended range, so samplers can be picked by index at
    // run time.
    ao_.EmitDclSampler(0, 0, ~0u);
  }
  if (srv_index_shared_memory_ != ~0u) {
    ao_.EmitDclResourceRaw(srv_index_shared_memory_, 0, 0);
  }
  if (!bindless_resources_used_) {
    for (const TextureBinding& t : texture_bindings_) {
      DxbcResourceDimension dimension = t.dimension == 3   ? DxbcResourceDimension::kTextureCube
                                        : t.dimension == 2 ? DxbcResourceDimension::kTexture3D
                                                           : DxbcResourceDimension::kTexture2DArray;
      ao_.EmitDclResource(dimension, DxbcReturnType::kFloat, t.bindful_srv_index, t.bindful_srv_index,
                          t.bindful_srv_index);
    }
  } else if (bindless_views) {
    ao_.EmitDclResource(DxbcResourceDimension::kTextureCube, DxbcReturnType::kFloat, 1, 0, ~0u, 1);
    ao_.EmitDclResource(DxbcResourceDimension::kTexture2DArray, DxbcReturnType::kFloat, 2, 0, ~0u, 2);
    ao_.EmitDclResource(DxbcResourceDimension::kTexture3D, DxbcReturnType::kFloat, 3, 0, ~0u, 3);
  }
  if (uav_index_shared_memory_ != ~0u) {
    ao_.EmitDclUavRaw(uav_index_shared_memory_, 0, 0, false, false);
    // Writing guest memory from a vertex or domain shader needs an optional device feature, which
    // has to be announced in the feature chunk; pixel shaders do not need it.
    if (!IsPixelShader()) shader_feature_flags_ |= kDxbcFeatureUavsAtEveryStage;
  }
  if (uav_index_edram_ != ~0u) {
    ao_.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, uav_index_edram_, 1, 1, false, true);
    // The ordered access that this buffer is declared with is likewise optional and announced to
    // the host.
    shader_feature_flags_ |= kDxbcFeatureRasterizerOrderedViews;
  }

  using Mode = DxbcInterpolationMode;
  if (IsPixelShader()) {
    // Inputs other than interpolators and point coordinates are declared only if the body noted
    // their use, whereas the signature lists the position and front face in any case.
    if (!is_depth_only_pixel_shader_ || EdramRovPath()) {
      uint32_t centroid = modification_.interpolators_centroid();
      uint32_t mask = modification_.pixel_interpolator_mask();
      uint32_t k = 0;
      for (uint32_t i = 0; i < 16; ++i) {
        if (!((mask >> i) & 1)) continue;
        // The register advances only for enabled interpolators, which keeps it equal to the packed
        // number used in the prologue and the signature.
        ao_.EmitDclInputPs((centroid >> i) & 1 ? Mode::kLinearCentroid : Mode::kLinear,
                           D::Indexed(DxbcOperandType::kInput, kDxbcMaskAll, 1, in_reg_ps_interpolators_ + k));
        ++k;
      }
      if (in_reg_ps_point_coordinates_ != ~0u) {
        ao_.EmitDclInputPs(Mode::kLinear, D::Indexed(DxbcOperandType::kInput, 0b0011, 1, in_reg_ps_point_coordinates_));
      }
      if (in_position_used_) {
        // The ordered-access shader runs once per pixel and places its samples itself.
        bool sample = !EdramRovPath() &&
                      (mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding) &&
                      !shader_.writes_depth;
        // Per-sample interpolation makes the shader run for each sample, so converted depths can
        // differ within a pixel. A shader that writes its own depth supplies one value per pixel
        // and keeps the cheaper rate.
        ao_.EmitDclInputPsSiv(sample ? Mode::kLinearNoPerspectiveSample : Mode::kLinearNoPerspective,
                              D::Indexed(DxbcOperandType::kInput, in_position_used_, 1, in_reg_ps_position_),
                              DxbcName::kPosition);
      }
      if (in_front_face_used_) {
        ao_.EmitDclInputPsSgv(D::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 1, in_reg_ps_front_face_sample_index_),
                              DxbcName::kIsFrontFace);
      }
      if (in_sample_index_used_) {
        ao_.EmitDclInputPsSgv(D::Indexed(DxbcOperandType::kInput, kDxbcMaskY, 1, in_reg_ps_front_face_sample_index_),
                              DxbcName::kSampleIndex);
      }
      if (in_coverage_used_) {
        ao_.EmitDclInput(D::Indexed(DxbcOperandType::kInputCoverageMask, kDxbcMaskX, 0));
      }
    }
    // The outputs declared here have to correspond to the entries in WriteOutputSignature, under
    // the same conditions.
    if (!EdramRovPath()) {
      for (uint32_t i = 0; i < 4; ++i) {
        if ((shader_.color_targets_written >> i) & 1 && !is_depth_only_pixel_shader_) {
          ao_.EmitDclOutput(D::O(i));
        }
      }
      if (WritesCoverage()) {
        ao_.EmitDclOutput(D::OMask());
      }
      bool shader_depth = shader_.writes_depth && !is_depth_only_pixel_shader_;
      bool float24 = mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding;
      if (shader_depth || float24) {
        ao_.EmitDclOutput((mode == DepthStencilMode::kFloat24Truncating && !shader_depth) ? D::ODepthLE()
                                                                                          : D::ODepth());
      }
    }
  } else if (!domain) {
    ao_.EmitDclInputSgv(D::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 1, 0), DxbcName::kVertexID);
  } else {
    // Declares just the domain components that were read, as collected by the lambda in the
    // prologue.
    if (in_domain_location_used_) {
      ao_.EmitDclInput(D::Indexed(DxbcOperandType::kInputDomainPoint, in_domain_location_used_, 0));
    }
    if (in_control_point_index_used_) {
      ao_.EmitDclInput(D::Indexed(DxbcOperandType::kInputControlPoint, kDxbcMaskX, 2,
                                  statistics_.c_control_points, 0));
    }
  }
  if (!IsPixelShader()) {
    for (uint32_t k = 0; k < InterpolatorCount(); ++k) {
      ao_.EmitDclOutput(D::O(out_reg_vs_interpolators_ + k));
    }
    ao_.EmitDclOutputSiv(D::O(out_reg_vs_position_), DxbcName::kPosition);
    uint32_t clip = ClipDistanceCount(), cull = CullDistanceCount();
    for (uint32_t r = 0; r * 4 < clip + cull; ++r) {
      uint32_t clip_mask = 0, cull_mask = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t i = r * 4 + c;
        if (i < clip) clip_mask |= 1u << c;
        else if (i < clip + cull) cull_mask |= 1u << c;
      }
      // One register may be declared twice, once per kind, with masks that do not overlap.
      if (clip_mask) ao_.EmitDclOutputSiv(D::O(out_reg_vs_clip_cull_distances_ + r, clip_mask), DxbcName::kClipDistance);
      if (cull_mask) ao_.EmitDclOutputSiv(D::O(out_reg_vs_clip_cull_distances_ + r, cull_mask), DxbcName::kCullDistance);
    }
    if (out_reg_vs_point_size_ != ~0u) {
      ao_.EmitDclOutput(D::O(out_reg_vs_point_size_, kDxbcMaskX));
    }
  }

  uint32_t temps = system_temp_count_max_;
  bool indexable = GuestRegistersInIndexable();
  // The condition from AllocateSystemTemps: guest registers in r count here, and guest registers
  // in x0 are declared separately below. With 10 guest registers and a peak of 17 temporaries, 27
  // are declared.
  if (!is_depth_only_pixel_shader_ && !shader_.uses_register_dynamic_addressing) {
    temps += register_count_;
  }
  if (temps) {
    ao_.EmitDclTemps(temps);
  }
  if (indexable && register_count_) {
    ao_.EmitDclIndexableTemp(0, register_count_, 4);
  }

  // The body goes behind its declarations although it was emitted first, since they depend on what
  // it used.
  shader_object_.insert(shader_object_.end(), shader_code_.begin(), shader_code_.end());
  // Patches the second token with the program's length in dwords, counting the version and length
  // tokens themselves. It has to stay the last step, as anything appended later would fall outside
  // the program.
  shader_object_[start + 1] = uint32_t(shader_object_.size() - start);
}

}  // namespace ziv::graphics
