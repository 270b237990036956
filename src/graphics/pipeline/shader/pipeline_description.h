// The 64-byte key of a host graphics pipeline, packed from the guest registers, the two shader translations and the
// primitive processing of one draw; hashed and compared byte for byte, stored in the pipeline store. Also the
// 32-bit key of the expansion geometry shaders and the guest-to-pipeline blend factor tables.
#pragma once

#include <cstdint>
#include <cstring>

namespace ziv::graphics {

struct PipelineDescription {
  uint64_t vertex_shader_hash = 0;
  uint64_t vertex_shader_modification = 0;
  uint64_t pixel_shader_hash = 0;  // 0: no pixel shader
  uint64_t pixel_shader_modification = 0;
  int32_t depth_bias = 0;
  float depth_bias_slope_scaled = 0.0f;
  // Word A: bits 0-1 strip cut (0 none, 1 0xFFFF, 2 0xFFFFFFFF); 2-3 primitive topology (0 points, 1 lines,
  // 2 triangles) or, tessellated, the tessellation mode; 4-5 geometry shader (0 none, 1 points, 2 rectangles,
  // 3 quads); 6 wireframe; 7-8 cull (0 none, 1 front, 2 back, 3 rasterization disabled); 9 front counter-clockwise;
  // 10 depth clip; 11-12 sample count log2; 13 float24 depth; 14-16 depth function; 17 depth write;
  // 18 stencil enable; 19-26 stencil read mask.
  uint32_t state_a = 0;
  // Word B: bits 0-7 stencil write mask; front 8-10 fail, 11-13 depth fail, 14-16 pass, 17-19 function; back
  // 20-22 fail, 23-25 depth fail, 26-28 pass, 29-31 function.
  uint32_t state_b = 0;
  // Per target: bit 0 used; 1-4 format; 5-8 source colour factor; 9-12 destination colour factor; 13-15 colour
  // operation; 16-19 source alpha factor; 20-23 destination alpha factor; 24-26 alpha operation; 27-30 write mask.
  uint32_t render_targets[4] = {};

  bool operator==(const PipelineDescription& other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }
};
static_assert(sizeof(PipelineDescription) == 64, "stored and hashed as 64 bytes");

// What the pipeline store holds per pipeline: the XXH3-64 (seed 0) of the 64 description bytes, then the bytes.
struct StoredPipelineDescription {
  uint64_t description_hash = 0;
  PipelineDescription description;
};
static_assert(sizeof(StoredPipelineDescription) == 72, "one store record");

uint64_t HashPipelineDescription(const PipelineDescription& description);

namespace pipeline_state {

constexpr uint32_t Field(uint32_t word, uint32_t shift, uint32_t bits) { return (word >> shift) & ((1u << bits) - 1); }
constexpr uint32_t StripCut(uint32_t a) { return Field(a, 0, 2); }
constexpr uint32_t Topology(uint32_t a) { return Field(a, 2, 2); }
constexpr uint32_t GeometryShader(uint32_t a) { return Field(a, 4, 2); }
constexpr bool Wireframe(uint32_t a) { return Field(a, 6, 1); }
constexpr uint32_t CullMode(uint32_t a) { return Field(a, 7, 2); }
constexpr bool FrontCounterClockwise(uint32_t a) { return Field(a, 9, 1); }
constexpr bool DepthClip(uint32_t a) { return Field(a, 10, 1); }
constexpr uint32_t SampleCountLog2(uint32_t a) { return Field(a, 11, 2); }
constexpr bool DepthFloat24(uint32_t a) { return Field(a, 13, 1); }
constexpr uint32_t DepthFunction(uint32_t a) { return Field(a, 14, 3); }
constexpr bool DepthWrite(uint32_t a) { return Field(a, 17, 1); }
constexpr bool StencilEnable(uint32_t a) { return Field(a, 18, 1); }
constexpr uint32_t StencilReadMask(uint32_t a) { return Field(a, 19, 8); }

constexpr bool RenderTargetUsed(uint32_t rt) { return Field(rt, 0, 1); }
constexpr uint32_t RenderTargetFormat(uint32_t rt) { return Field(rt, 1, 4); }
constexpr uint32_t RenderTargetWriteMask(uint32_t rt) { return Field(rt, 27, 4); }

// A render target word from its fields (factors in the pipeline numbering, operations in the guest's).
constexpr uint32_t MakeRenderTarget(uint32_t format, uint32_t src_color, uint32_t dest_color, uint32_t color_op,
                                    uint32_t src_alpha, uint32_t dest_alpha, uint32_t alpha_op, uint32_t write_mask) {
  return 1u | (format & 15) << 1 | (src_color & 15) << 5 | (dest_color & 15) << 9 | (color_op & 7) << 13 |
         (src_alpha & 15) << 16 | (dest_alpha & 15) << 20 | (alpha_op & 7) << 24 | (write_mask & 15) << 27;
}

}  // namespace pipeline_state

// Pipeline blend factors: 0 zero, 1 one, 2 source colour, 3 inverse source colour, 4 source alpha, 5 inverse
// source alpha, 6 destination colour, 7 inverse destination colour, 8 destination alpha, 9 inverse destination
// alpha, 10 blend factor, 11 inverse blend factor, 12 source alpha saturated.
uint32_t GuestColorBlendFactorToPipeline(uint32_t guest_factor);
uint32_t GuestAlphaBlendFactorToPipeline(uint32_t guest_factor);

// Geometry shader key: bits 0-1 type (1 points, 2 rectangles, 3 quads); 2-6 interpolator count; 7-12 vertex
// modification bits 16-21; 13 pixel modification bit 37; 14-15 vertex modification bits 30-31.
struct GeometryShaderKey {
  uint32_t key = 0;
  uint32_t type() const { return key & 3; }
  uint32_t interpolator_count() const { return (key >> 2) & 31; }
  uint32_t user_clip_plane_count() const { return (key >> 7) & 7; }
  bool user_clip_plane_cull() const { return (key >> 10) & 1; }
  bool has_vertex_kill_and() const { return (key >> 11) & 1; }
  bool has_point_size() const { return (key >> 12) & 1; }
  bool has_point_coordinates() const { return (key >> 13) & 1; }
  uint32_t point_distances_mode() const { return (key >> 14) & 3; }
  bool operator<(const GeometryShaderKey& other) const { return key < other.key; }
  bool operator==(const GeometryShaderKey& other) const { return key == other.key; }
};

// False for type 0.
bool MakeGeometryShaderKey(uint32_t type, uint64_t vertex_modification, uint64_t pixel_modification,
                           GeometryShaderKey& key_out);

// The guest registers the pipeline state depends on, as the command processor's register file holds them.
struct PipelineRegisters {
  uint32_t vgt_draw_initiator = 0;
  uint32_t vgt_output_path_cntl = 0;
  uint32_t pa_su_sc_mode_cntl = 0;
  uint32_t pa_cl_clip_cntl = 0;
  uint32_t rb_surface_info = 0;
  uint32_t rb_depth_info = 0;
  uint32_t rb_colorcontrol = 0;
  uint32_t rb_stencilrefmask = 0;
  uint32_t rb_stencilrefmask_bf = 0;
  uint32_t rb_blendcontrol[4] = {};
  uint32_t sq_program_cntl = 0;
  uint32_t sq_context_misc = 0;
  uint32_t sq_interpolator_cntl = 0;
};

// What the draw's primitive processing decided, and the draw-state facts derived from the registers.
struct PipelineDrawInputs {
  uint32_t host_primitive_type = 4;  // guest numbering
  uint32_t host_vertex_shader_kind = 0;
  uint32_t tessellation_mode = 0;
  uint32_t host_index_format = 0;  // 0 16-bit, 1 32-bit
  bool host_primitive_reset_enabled = false;
  bool rasterization_enabled = true;
  float poly_offset_scale = 0.0f;
  float poly_offset_offset = 0.0f;
  uint32_t normalized_depth_control = 0;  // RB_DEPTHCONTROL as the draw uses it
  uint32_t normalized_color_mask = 0;     // four bits per colour target
  uint32_t bound_render_targets = 0;      // bit 0 depth, bits 1-4 colour 0-3
  uint32_t bound_formats[5] = {};         // depth, then colour 0-3
};

constexpr bool IsTessellatedVertexShaderKind(uint32_t kind) { return kind >= 1 && kind <= 6; }

// Fills everything of the description but the shader fields. False when a pixel shader is given while
// rasterization is disabled.
bool BuildPipelineFixedFunctionState(const PipelineRegisters& regs, const PipelineDrawInputs& draw, bool has_pixel_shader,
                                     bool edram_rov_used, bool tessellation_wireframe, PipelineDescription& out);

}  // namespace ziv::graphics
