// The microcode-to-DXBC translator: one analysed guest shader plus a 64-bit modification in, a shader model 5.1
// DXBC container out. A translator is reused for translation after translation and owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_buffer.h"
#include "cvar/flag_definition.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_conversions.h"
#include "graphics/pipeline/shader/translator.h"

// Offsets and unnormalised coordinates of texture fetches from resolution-scaled textures in guest texels (else in
// host texels).
ZIV_DECLARE_FLAG_BOOL(draw_resolution_scaled_texture_offsets);

namespace ziv::graphics {

// The system constants (b0) as the command processor fills them; 464 bytes.
struct DxbcSystemConstants {
  uint32_t flags;
  float tessellation_factor_range[2];
  uint32_t line_loop_closing_index;
  uint32_t vertex_index_endian;
  uint32_t vertex_index_offset;
  uint32_t vertex_index_min_max[2];
  float user_clip_planes[6][4];
  float ndc_scale[3];
  float point_vertex_diameter_min;
  float ndc_offset[3];
  float point_vertex_diameter_max;
  float point_constant_diameter[2];
  float point_screen_diameter_to_ndc_radius[2];
  uint32_t texture_swizzled_signs[8];
  uint32_t textures_resolution_scaled;
  uint32_t sample_count_log2[2];
  float alpha_test_reference;
  uint32_t alpha_to_mask;
  uint32_t edram_32bpp_tile_pitch_dwords_scaled;
  uint32_t edram_depth_base_dwords_scaled;
  uint32_t padding_236;
  float color_exp_bias[4];
  float edram_poly_offset_front[2];
  float edram_poly_offset_back[2];
  uint32_t edram_stencil[8];
  uint32_t edram_rt_base_dwords_scaled[4];
  uint32_t edram_rt_format_flags[4];
  float edram_rt_clamp[4][4];
  uint32_t edram_rt_keep_mask[8];
  uint32_t edram_rt_blend_factors_ops[4];
  float edram_blend_constant[4];
};
static_assert(sizeof(DxbcSystemConstants) == 464, "the system constant buffer is 464 bytes");

// The 32-bit words of one vertex element that a fetch of these components reads (bit i = word i).
uint32_t GetVertexFormatUsedWordMask(uint32_t format, uint32_t used_components);

class DxbcShaderTranslator : public ShaderTranslator {
 public:
  // Whether pixel shaders can do the output merger through the ordered-access EDRAM view (edram_rov_used). The
  // shaders' part (start, depth/stencil test, alpha to coverage, colour merge) is built and runs on lavapipe for
  // single primitives, but no draw has yet gone through the interlock path of the command processor, pipeline
  // creation and render-target cache, so the render-target cache keeps to host render targets.
  static constexpr bool kEdramRovPathComplete = false;

  // System constants: the index is the bit in system_constants_used_.
  enum SystemConstantId : uint32_t {
    kSysFlags,
    kSysTessellationFactorRange,
    kSysLineLoopClosingIndex,
    kSysVertexIndexEndian,
    kSysVertexIndexOffset,
    kSysVertexIndexMinMax,
    kSysUserClipPlanes,
    kSysNdcScale,
    kSysPointVertexDiameterMin,
    kSysNdcOffset,
    kSysPointVertexDiameterMax,
    kSysPointConstantDiameter,
    kSysPointScreenDiameterToNdcRadius,
    kSysTextureSwizzledSigns,
    kSysTexturesResolutionScaled,
    kSysSampleCountLog2,
    kSysAlphaTestReference,
    kSysAlphaToMask,
    kSysEdram32bppTilePitchDwordsScaled,
    kSysEdramDepthBaseDwordsScaled,
    kSysColorExpBias,
    kSysEdramPolyOffsetFront,
    kSysEdramPolyOffsetBack,
    kSysEdramStencil,
    kSysEdramRTBaseDwordsScaled,
    kSysEdramRTFormatFlags,
    kSysEdramRTClamp,
    kSysEdramRTKeepMask,
    kSysEdramRTBlendFactorsOps,
    kSysEdramBlendConstant,
    kSysCount,
  };
  struct SystemConstantInfo {
    const char* name;
    uint32_t offset;
    uint32_t size;
    uint32_t type;  // index into the RDEF type table
  };
  static const SystemConstantInfo kSystemConstants[kSysCount];

  // ziv_flags bits read here.
  static constexpr uint32_t kSysFlagXYDividedByW = 1u << 1;
  static constexpr uint32_t kSysFlagZDividedByW = 1u << 2;
  static constexpr uint32_t kSysFlagWNotReciprocal = 1u << 3;
  static constexpr uint32_t kSysFlagPrimitivePolygonal = 1u << 4;
  static constexpr uint32_t kSysFlagPrimitiveLine = 1u << 5;
  // Ordered-access path: 24-bit float depth; depth and stencil done in the shader, the depth function's less,
  // equal and greater bits from bit 15, depth write, stencil test.
  static constexpr uint32_t kSysFlagDepthFloat24 = 1u << 6;
  static constexpr uint32_t kSysFlagEdramDepthStencil = 1u << 14;
  static constexpr uint32_t kSysFlagDepthFunctionShift = 15;
  static constexpr uint32_t kSysFlagDepthWrite = 1u << 18;
  static constexpr uint32_t kSysFlagStencilTest = 1u << 19;

  // The host stage a vertex shader runs as.
  enum class HostVertexShaderType : uint32_t {
    kVertex = 0,
    kLineDomainCPIndexed = 1,
    kLineDomainPatchIndexed = 2,
    kTriangleDomainCPIndexed = 3,
    kTriangleDomainPatchIndexed = 4,
    kQuadDomainCPIndexed = 5,
    kQuadDomainPatchIndexed = 6,
  };

  enum class DepthStencilMode : uint32_t {
    kNoModifiers = 0,
    kEarlyHint = 1,
    kFloat24Truncating = 2,
    kFloat24Rounding = 3,
  };

  // The 64-bit shader modification, read through its fields.
  struct Modification {
    uint64_t value = 0;
    static uint32_t Bits(uint64_t v, uint32_t shift, uint32_t width) {
      return uint32_t((v >> shift) & ((uint64_t(1) << width) - 1));
    }
    // Vertex and domain shaders.
    uint32_t vertex_interpolator_mask() const { return Bits(value, 0, 16); }
    uint32_t user_clip_plane_count() const { return Bits(value, 16, 3); }
    bool user_clip_plane_cull() const { return Bits(value, 19, 1); }
    bool vertex_kill_and() const { return Bits(value, 20, 1); }
    bool output_point_size() const { return Bits(value, 21, 1); }
    uint32_t vertex_dynamic_addressable_register_count() const { return Bits(value, 22, 8); }
    HostVertexShaderType host_vertex_shader_type() const { return HostVertexShaderType(Bits(value, 32, 4)); }
    // Pixel shaders.
    uint32_t pixel_interpolator_mask() const { return Bits(value, 0, 16); }
    uint32_t interpolators_centroid() const { return Bits(value, 16, 16); }
    bool param_gen_enable() const { return Bits(value, 32, 1); }
    uint32_t param_gen_interpolator() const { return Bits(value, 33, 4); }
    bool param_gen_point() const { return Bits(value, 37, 1); }
    uint32_t pixel_dynamic_addressable_register_count() const { return Bits(value, 38, 8); }
    DepthStencilMode depth_stencil_mode() const { return DepthStencilMode(Bits(value, 46, 2)); }
  };

  // What the translator reads of the analysed shader; the translator driver fills it for each translation.
  struct ShaderAnalysis {
    bool is_pixel_shader = false;
    uint32_t register_count = 0;
    bool uses_register_dynamic_addressing = false;
    uint32_t float_constants_used = 0;
    bool float_constants_dynamically_indexed = false;
    uint32_t color_targets_written = 0;  // bits 0-3
    bool writes_depth = false;
    bool kills_pixels = false;
    bool writes_point_size_edge_flag_kill_vertex = false;  // the oPts export
    uint32_t memexport_eM_written = 0;
    uint64_t float_bitmap[4] = {};  // float constants the shader reads
  };

  DxbcShaderTranslator(uint32_t vendor_id, bool bindless_resources_used, bool edram_rov_used,
                       bool gamma_render_target_as_srgb, bool msaa_2x_supported, uint32_t draw_resolution_scale_x,
                       uint32_t draw_resolution_scale_y, bool force_emit_source_map = false);

  uint64_t MakeDefaultVertexShaderModification(uint32_t dynamic_register_count,
                                               uint32_t host_vertex_shader_type) const override;
  uint64_t MakeDefaultPixelShaderModification(uint32_t dynamic_register_count) const override;
  uint32_t GetModificationRegisterCount() const override;

  // The translator driver (TranslateAnalyzedShader) calls Reset, StartTranslation, the control-flow walk,
  // CompleteTranslation and PostTranslation. BeginTranslation drives the same steps without a Shader object
  // (benchmarks and tests of the parts that run before the walk): it sets the analysis, the modification and the
  // register count until the next CompleteTranslation.
  void BeginTranslation(const ShaderAnalysis& shader, uint64_t modification, uint32_t register_count);
  void Reset() override;
  void StartTranslation() override;
  std::vector<uint8_t> CompleteTranslation() override;
  void PostTranslation() override;
  void EmitTranslationError(const char* message, bool is_fatal = true) override;
  void ProcessAluInstruction(const ParsedAluInstruction& instr, uint8_t eM_potentially_written_before) override;
  void ProcessLabel(uint32_t cf_index) override;
  void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) override;
  void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) override;
  void ProcessAllocInstruction(const ParsedAllocInstruction& instr, uint8_t eM_potentially_written_before) override;
  void ProcessExecInstructionBegin(const ParsedExecInstruction& instr) override;
  void ProcessExecInstructionEnd(const ParsedExecInstruction& instr) override;
  void ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) override;
  void ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) override;
  void ProcessJumpInstruction(const ParsedJumpInstruction& instr) override;

  // The pixel shader of depth-only draws.
  std::vector<uint8_t> TranslateDepthOnlyPixelShader();

  // Conversions between the guest's packed colour and depth encodings and 32-bit float, as fixed sequences
  // that hold no translator state: the output merger, texture fetch and the render-target cache's transfer and dump
  // shaders all call these, so a value packed by one and unpacked by another is bit-identical. Scratch pairs differ
  // from each other and from the target. The source may be the target pair; the gamma and the packing emitters
  // read the source after writing a scratch pair, so there it must differ from every scratch pair; the unpacking
  // emitters allow the source to be their first scratch pair.
  // target = linear value in [0, 1] of the gamma-encoded source.
  static void EmitPwlGammaToLinear(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                            bool source_pre_saturated, DxbcTempComponent scratch1, DxbcTempComponent scratch2);
  // target = gamma-encoded value (a multiple of 1/255) of a linear source already in [0, 1].
  static void EmitLinearToPwlGamma(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                            DxbcTempComponent scratch1, DxbcTempComponent scratch2);
  // target = float32 value of the 10-bit 7e3 field at bit_offset (0, 10 or 20) of the source.
  static void EmitFloat7e3To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                        uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2);
  // target = 7e3 code (bits 0..9) of a float already in [0, 31.875], rounded to nearest even.
  static void EmitPreClampedFloat32To7e3(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                                  DxbcTempComponent scratch);
  // target = 7e3 code of clamp(source, 0, 31.875); NaN becomes 0.
  static void EmitClampTo7e3Range(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                           DxbcTempComponent scratch);
  // target = 20e4 code (bits 0..23) of a non-negative float inside the encodable range; with halved_range the
  // float holds half of the value.
  static void EmitFloat32To20e4(DxbcCodeWriter& a, DxbcTempComponent target, DxbcTempComponent source,
                         DxbcTempComponent scratch, bool round, bool halved_range);
  // dest = round(source x 16777215) of a depth in [0, 1], exactly: the product in 32-bit floats can be off by one.
  // dest, source and scratch are three different components.
  static void EmitFloatToUnorm24(DxbcCodeWriter& a, DxbcTempComponent dest, DxbcTempComponent source,
                                 DxbcTempComponent scratch);
  // target = float32 value of the 24-bit 20e4 field at bit_offset of the source.
  static void EmitFloat20e4To32(DxbcCodeWriter& a, const DxbcDestOperand& target, DxbcTempComponent source,
                         uint32_t bit_offset, DxbcTempComponent scratch1, DxbcTempComponent scratch2,
                         bool halved_range);

  // A read of a system constant in the buffer with range id `cbuffer_id`, for shaders built outside a translation.
  static DxbcSrcOperand SystemConstantIn(uint32_t cbuffer_id, SystemConstantId constant, uint32_t component = 0,
                                         uint32_t swizzle_count = 1);
  // temp.x in the guest byte order of `endian` (0 none, 1 8-in-16, 2 8-in-32, 3 16-in-32) swapped; temp.y is
  // scratch.
  static void EmitEndianSwap(DxbcCodeWriter& a, uint32_t temp, const DxbcSrcOperand& endian);
  // The guest vertex index as a float, from the host one: with `line_loop` the closing index becomes 0, then the
  // endian swap, offset, 24 bits and clamp of the system constants in `cbuffer_id`. Uses temp.xy.
  static void EmitGuestVertexIndex(DxbcCodeWriter& a, const DxbcDestOperand& dest, const DxbcSrcOperand& vertex_id,
                                   uint32_t temp, uint32_t cbuffer_id, bool line_loop);

  // The patch-constant signature of a triangle (3 edge factors, 1 inside) or quad (4 edge, 2 inside) domain, in
  // registers 0 up; returns the element count (at most 6).
  static size_t TessFactorSignatureElements(bool quad, DxbcSignatureElement* elements);

  bool UseSwitchForControlFlow() const;
  bool emits_source_map() const { return emit_source_map_; }
  uint32_t AllocateSystemTemps(uint32_t zero_mask, uint32_t count = 1);
  void FreeSystemTemps(uint32_t count = 1);

  // Textures and samplers the shader fetches, in order of first use.
  struct TextureBinding {
    uint32_t bindful_srv_index;          // t register in bindful mode, ~0 in bindless mode
    uint32_t bindless_descriptor_index;  // filled by the pipeline side
    uint32_t bindless_descriptor_slot;   // dword of the descriptor-index buffer in bindless mode
    uint32_t fetch_constant;
    uint32_t dimension;  // 1 2D (1D too), 2 3D, 3 cube
    bool is_signed;
    char bindful_name[32];
  };
  struct SamplerBinding {
    uint32_t bindless_descriptor_slot;
    uint32_t fetch_constant;
    uint32_t mag_filter, min_filter, mip_filter;
    uint32_t aniso_filter;
    char bindful_name[32];
  };
  static constexpr uint32_t kMaxTextureBindingIndex = 254;
  static constexpr uint32_t kMaxSamplerBindingIndex = 126;
  uint32_t FindOrAddTextureBinding(uint32_t fetch_constant, uint32_t dimension, bool is_signed);
  uint32_t FindOrAddSamplerBinding(uint32_t fetch_constant, uint32_t mag_filter, uint32_t min_filter,
                                   uint32_t mip_filter, uint32_t aniso_filter);
  const std::vector<TextureBinding>& texture_bindings() const { return texture_bindings_; }
  const std::vector<SamplerBinding>& sampler_bindings() const { return sampler_bindings_; }
  // The texture binding of a bindful view register, or ~0.
  uint32_t TextureBindingIndexBySrv(uint32_t srv) const;

  // The errors of the last translation (also handed to the translation record by the driver).
  const std::vector<Shader::Error>& translation_errors() const { return errors_; }
  uint64_t system_constants_used() const { return system_constants_used_; }

  // A read of system constant `constant` (component offset `component` within it): marks it used.
  DxbcSrcOperand SystemConstant(SystemConstantId constant, uint32_t component = 0, uint32_t swizzle_count = 1);

 private:
  friend struct DxbcShaderTranslatorTestAccess;

  bool IsPixelShader() const { return shader_.is_pixel_shader; }
  bool IsDomainShader() const;
  bool GuestRegistersInIndexable() const;
  uint32_t InterpolatorCount() const;
  uint32_t ClipDistanceCount() const;
  uint32_t CullDistanceCount() const;
  bool EdramRovPath() const { return edram_rov_used_ && IsPixelShader(); }

  // Whether the alpha test and alpha to coverage run (colour target 0 written, and not left out for the early
  // depth/stencil hint), and whether the render-target path then writes the sample mask.
  bool AlphaTestAndCoverageEmitted() const;
  bool WritesCoverage() const { return !EdramRovPath() && AlphaTestAndCoverageEmitted(); }
  void EmitPixelShaderEpilogue();
  void EmitAlphaTest();
  void EmitAlphaToCoverage();
  void EmitAlphaToCoverageSample(uint32_t sample, uint32_t sample_count, uint32_t temp);
  void WriteColorsToRenderTargets();
  void WriteHostDepth();
  // The output merger through the ordered-access EDRAM view: the deferred depth/stencil writes, then per written
  // target and covered sample the load, blend, keep mask and store; t1 and t2 of the blend are the routine's
  // temporaries (t2 the old colour, blended in place).
  DxbcSrcOperand EdramUav();
  // The ordered-access start: the merge state's covered guest samples (x) and the EDRAM addresses of the pixel's
  // sample 0 (y depth, wrapped; z and w the offsets in 32- and 64-bit colour surfaces).
  void EmitEdramRovStart();
  // The depth/stencil test runs at the start (its writes deferred to the merge) unless the shader writes depth,
  // can kill, exports memory or is depth-only; then the merge runs it and stores at once. Without shader depth the
  // start keeps each sample's depth (polygon offset applied) in system_temp_depth_stencil_ until the test.
  bool EdramDepthStencilTestEarly() const;
  void EmitEdramSampleDepths();
  void EmitEdramDepthStencilTest();
  void EmitEdramColorMerge();
  void EmitEdramDeferredDepthStencilWrites(uint32_t t1);
  void EmitEdramBlend(uint32_t rt, uint32_t color, uint32_t t1, uint32_t t2);
  // A microcode operand read with the given components (pushing temporaries into *temps_pushed), and a result
  // stored from a value; the kill of the pixel where a test holds.
  DxbcSrcOperand LoadOperand(const InstructionOperand& operand, uint32_t mask, uint32_t* temps_pushed);
  void StoreResult(const InstructionResult& result, const DxbcSrcOperand& value, bool export_address_allowed = false);
  void KillPixel(bool condition, const DxbcSrcOperand& test);
  // The two halves of an ALU instruction: results in pv (control temp 0) and ps (control temp 1 x).
  bool ProcessVectorAluOperation(const ParsedAluInstruction& instr, uint32_t* result_swizzle,
                                 bool* predicate_written);
  bool ProcessScalarAluOperation(const ParsedAluInstruction& instr, bool* predicate_written);
  // Control flow: one loop dispatching on the program counter (control temp 1 y).
  enum class ExecCondition { kNone, kBool, kPredicate };
  void UpdateExecConditionals(ExecCondition kind, uint32_t bool_constant, bool condition);
  void CloseExecConditionals();
  void JumpToLabel(uint32_t label);
  void EmitContinue();
  void EmitLoopBreak();
  DxbcSrcOperand BoolLoopConstant(uint32_t vector, uint32_t component);
  // With source maps on: the disassembly in instruction_disassembly_buffer_ becomes a comment before the code.
  void EmitSourceMapComment();
  template <typename Instruction>
  void SourceMap(const Instruction& instr) {
    if (!emit_source_map_) return;
    instruction_disassembly_buffer_.Reset();
    instr.Disassemble(&instruction_disassembly_buffer_);
    EmitSourceMapComment();
  }
  // The stores of the gathered export block to guest memory (nothing when no export data was written), and the
  // reset of the block after it.
  void EmitMemoryExport();
  void ResetMemoryExportData(uint32_t eM_mask);
  // Texture fetch parts: the resource and sampler operands of a binding (bindless: through the descriptor-index
  // buffer into the given temporary's x and y), and the sampling of one view into a destination.
  DxbcSrcOperand TextureOperand(uint32_t binding, uint32_t index_temp);
  DxbcSrcOperand SamplerOperand(uint32_t binding, uint32_t index_temp);
  void StartVertexOrDomainShader();
  void StartPixelShader();
  // Memory export from one invocation per guest sample: the centre host pixel of a scaled pixel, and with the
  // per-sample depth modes the first covered sample.
  void RestrictPixelMemoryExport();
  void CompleteVertexOrDomainShader();
  void CompletePixelShader();
  void EmitGuestRegisterZero(uint32_t reg);
  // The guest vertex index from the host one: line-loop closing, endian swap, offset, 24 bits, clamp, float.
  void EmitVertexIndex(DxbcCodeWriter& a, const DxbcDestOperand& dest, const DxbcSrcOperand& vertex_id,
                       uint32_t temp);

  void WriteResourceDefinition();
  void WriteInputSignature();
  void WritePatchConstantSignature();
  void WriteOutputSignature();
  void WriteShaderCode();

  std::vector<uint32_t> shader_code_;
  std::vector<uint32_t> shader_object_;
  uint64_t shader_feature_flags_ = 0;
  DxbcStatistics statistics_ = {};
  DxbcCodeWriter a_;
  DxbcCodeWriter ao_;
  string::StringBuffer instruction_disassembly_buffer_{1024};
  bool emit_source_map_;
  uint32_t vendor_id_;
  bool bindless_resources_used_;
  bool edram_rov_used_;
  bool gamma_render_target_as_srgb_;
  bool msaa_2x_supported_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  bool is_depth_only_pixel_shader_ = false;

  ShaderAnalysis shader_;
  Modification modification_;
  uint32_t register_count_ = 0;
  std::vector<Shader::Error> errors_;
  bool driven_directly_ = false;

  uint32_t cbuffer_count_ = 1;
  uint32_t cbuffer_index_system_constants_ = 0;
  uint32_t cbuffer_index_float_constants_ = ~0u;
  uint32_t cbuffer_index_bool_loop_constants_ = ~0u;
  uint32_t cbuffer_index_fetch_constants_ = ~0u;
  uint32_t cbuffer_index_descriptor_indices_ = ~0u;
  uint64_t system_constants_used_ = 0;

  uint32_t in_domain_location_used_ = 0;
  bool in_control_point_index_used_ = false;
  uint32_t in_position_used_ = 0;
  bool in_front_face_used_ = false;
  // The sample index (component y of the front-face register) and the input coverage.
  bool in_sample_index_used_ = false;
  bool in_coverage_used_ = false;

  uint32_t out_reg_vs_interpolators_ = ~0u;
  uint32_t out_reg_vs_position_ = ~0u;
  uint32_t out_reg_vs_clip_cull_distances_ = ~0u;
  uint32_t out_reg_vs_point_size_ = ~0u;
  uint32_t in_reg_ps_interpolators_ = ~0u;
  uint32_t in_reg_ps_point_coordinates_ = ~0u;
  uint32_t in_reg_ps_position_ = ~0u;
  uint32_t in_reg_ps_front_face_sample_index_ = ~0u;

  uint32_t system_temp_count_current_ = 0;
  uint32_t system_temp_count_max_ = 0;
  uint32_t system_temp_position_ = ~0u;
  uint32_t system_temp_point_size_edge_flag_kill_vertex_ = ~0u;
  uint32_t system_temp_depth_stencil_ = ~0u;
  // Ordered-access path: x flags (samples covered, depth/stencil pending, colours written), y the EDRAM address of
  // sample 0, z and w the pixel's offsets in 32- and 64-bit surfaces.
  uint32_t system_temp_edram_state_ = ~0u;
  uint32_t uav_index_edram_ = ~0u;
  uint32_t system_temps_color_[4] = {~0u, ~0u, ~0u, ~0u};
  uint32_t system_temps_control_[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  bool control_flow_open_ = false;
  // The open exec condition: ~0 none; its boolean constant or predicate and condition.
  ExecCondition cf_exec_kind_ = ExecCondition::kNone;
  uint32_t cf_exec_bool_constant_ = ~0u;
  bool cf_exec_condition_ = false;
  bool cf_exec_predicate_written_ = false;

  uint32_t srv_count_ = 0;
  uint32_t srv_index_shared_memory_ = ~0u;
  uint32_t uav_index_shared_memory_ = ~0u;
  // The fetch result temporary and the one whose w carries a full fetch's vertex address to mini fetches.
  uint32_t system_temp_fetch_ = ~0u;
  uint32_t system_temp_grad_v_vfetch_address_ = ~0u;
  // Horizontal register gradients in xyz, the register LOD in w.
  uint32_t system_temp_grad_h_lod_ = ~0u;
  // Memory export: x all ones when the shared memory is bound for writing, y the eM registers written since the
  // last export; the address register eA; eM0-eM4.
  uint32_t system_temp_memexport_enabled_and_eM_written_ = ~0u;
  uint32_t system_temp_memexport_address_ = ~0u;
  uint32_t system_temps_memexport_data_[5] = {~0u, ~0u, ~0u, ~0u, ~0u};
  std::vector<TextureBinding> texture_bindings_;
  // (view register, texture binding) in insertion order; the first entry of a register wins.
  std::vector<std::pair<uint32_t, uint32_t>> texture_binding_index_by_srv_;
  std::vector<SamplerBinding> sampler_bindings_;
  std::vector<DxbcRdefBinding> rdef_bindings_;
};

}  // namespace ziv::graphics
