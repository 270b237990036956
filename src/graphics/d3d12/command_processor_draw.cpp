// One guest draw turned into Direct3D 12 work in the deferred command list: shaders and pipeline, primitive
// processing, render targets, fixed-function state, bindings, vertex buffers and memory export, then the draw.
#include "graphics/d3d12/command_processor_draw.h"

#include <bit>
#include <vector>

#include "base/string_buffer.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/command_processor_cache_adapters.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"

namespace ziv::graphics::d3d12 {

namespace {

// Values of the low three bits of RB_MODECONTROL that IssueDraw tells apart: a pixel shader is
// used only in the first mode, and the second sends the draw to IssueCopy.
constexpr uint32_t kEdramModeColorDepth = 4;
constexpr uint32_t kEdramModeCopy = 6;
// In bytes, 512 MiB counted from address 0. It stands in for the written range when a draw exports
// memory but no stream range could be worked out.
constexpr uint32_t kWholeSharedMemory = 0x20000000;
// Centroid selection of the interpolators, beside SQ_PROGRAM_CNTL and SQ_CONTEXT_MISC.
constexpr uint32_t kSqInterpolatorCntl = 0x2182;

// Reads results of the microcode analysis, so the shader must have been analysed before. The
// stream constants are copied, which lets the facts outlive changes to the shader's own list.
draw_util::ShaderAnalysisFacts AnalysisFacts(const Shader& shader) {
  draw_util::ShaderAnalysisFacts facts;
  facts.kills_pixels = shader.kills_pixels();
  facts.writes_depth = shader.writes_depth();
  facts.exports_memory = shader.memexport_writes();
  facts.color_targets_written = shader.writes_color_targets();
  facts.memexport_stream_constants.assign(shader.memexport_stream_constants().begin(),
                                          shader.memexport_stream_constants().end());
  return facts;
}

// The low six bits of VGT_DRAW_INITIATOR hold the primitive type, and the output path decides
// which types count. With path 1 only 17 and 18 are polygonal; with the other paths it is 4 to 7
// and 13 to 15. Type 4 is therefore polygonal on path 0 and not on path 1, and type 17 the other
// way round.
bool IsPrimitivePolygonal(const RegisterFile& regs) {
  const uint32_t type = regs[reg::VGT_DRAW_INITIATOR] & 0x3F;
  if ((regs[reg::VGT_OUTPUT_PATH_CNTL] & 3) == 1) return type == 17 || type == 18;
  switch (type) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 13:
    case 14:
    case 15:
      return true;
    default:
      return false;
  }
}

// Takes one copy of the registers for a draw, so that the shader modifications and the pipeline
// configuration are worked out from the same values. A register that starts to affect either of
// them has to be added here as well.
PipelineRegisters ReadPipelineRegisters(const RegisterFile& regs) {
  PipelineRegisters r;
  r.vgt_draw_initiator = regs[reg::VGT_DRAW_INITIATOR];
  r.vgt_output_path_cntl = regs[reg::VGT_OUTPUT_PATH_CNTL];
  r.pa_su_sc_mode_cntl = regs[reg::PA_SU_SC_MODE_CNTL];
  r.pa_cl_clip_cntl = regs[reg::PA_CL_CLIP_CNTL];
  r.rb_surface_info = regs[reg::RB_SURFACE_INFO];
  r.rb_depth_info = regs[reg::RB_DEPTH_INFO];
  r.rb_colorcontrol = regs[reg::RB_COLORCONTROL];
  r.rb_stencilrefmask = regs[reg::RB_STENCILREFMASK];
  r.rb_stencilrefmask_bf = regs[reg::RB_STENCILREFMASK_BF];
  r.rb_blendcontrol[0] = regs[reg::RB_BLENDCONTROL0];
  r.rb_blendcontrol[1] = regs[reg::RB_BLENDCONTROL1];
  r.rb_blendcontrol[2] = regs[reg::RB_BLENDCONTROL2];
  r.rb_blendcontrol[3] = regs[reg::RB_BLENDCONTROL3];
  r.sq_program_cntl = regs[reg::SQ_PROGRAM_CNTL];
  r.sq_context_misc = regs[reg::SQ_CONTEXT_MISC];
  r.sq_interpolator_cntl = regs[kSqInterpolatorCntl];
  return r;
}

// What the caches report for the system constants: the texture cache's bindings when it is the Direct3D 12 one,
// and the interlock clamps, which depend on the format alone.
class DrawConstantsSources final : public SystemConstantsSources {
 public:
  // The cast gives null both for a null pointer and for another implementation of the interface;
  // GetTextureBinding then reports default bindings.
  explicit DrawConstantsSources(const D3D12TextureCacheInterface* texture_cache)
      : texture_cache_(dynamic_cast<const D3D12TextureCacheAdapter*>(texture_cache)) {}
  TextureBinding GetTextureBinding(uint32_t fetch_constant) const override {
    TextureBinding out;
    // The range check guards the lookup below, so an index past the last binding gets the default
    // record too.
    if (!texture_cache_ || fetch_constant >= TextureCache::kBindingCount) return out;
    const TextureCache::TextureBinding& binding =
        const_cast<D3D12TextureCacheAdapter*>(texture_cache_)->cache().GetBinding(fetch_constant);
    out.valid = binding.key.is_valid();
    out.swizzled_signs = binding.swizzled_signs;
    out.resolved = binding.key.scaled_resolve();
    return out;
  }
  void GetPsiColorClampsAndKeepMasks(uint32_t format, uint32_t write_mask, float clamp_out[4],
                                     uint32_t keep_mask_out[2]) const override {
    const PsiColorClampsAndKeepMasks c =
        RenderTargetCache::GetPsiColorClampsAndKeepMasks(ColorRenderTargetFormat(format), write_mask);
    // The order is low pair, then high pair, each as RGB followed by alpha, and differs from
    // grouping the two RGB limits together. Readers of clamp_out depend on these positions.
    clamp_out[0] = c.clamp_rgb_low;
    clamp_out[1] = c.clamp_alpha_low;
    clamp_out[2] = c.clamp_rgb_high;
    clamp_out[3] = c.clamp_alpha_high;
    keep_mask_out[0] = c.keep_mask_low;
    keep_mask_out[1] = c.keep_mask_high;
  }

 private:
  const D3D12TextureCacheAdapter* texture_cache_;
};

}  // namespace

// Picks the topology from the primitive type the processor settled on, not from the guest's own
// type. On false the output is left unwritten, so the caller must not use it.
bool GetHostPrimitiveTopology(const PrimitiveProcessingResult& result, uint32_t tessellation_mode,
                              D3D12_PRIMITIVE_TOPOLOGY& topology) {
  if (IsTessellatedVertexShaderKind(uint32_t(result.host_vertex_shader_kind))) {
    // Mode 2 changes how many control points the patch types carry. Type 18 gets four per patch in
    // mode 2 and one in the other modes, and type 17 gets three or one. Types 4 and 13 have three
    // and four whatever the mode.
    const bool adaptive = tessellation_mode == 2;
    switch (result.host_primitive_type) {
      case 4:
        topology = D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST;
        return true;
      case 13:
        topology = D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST;
        return true;
      case 17:
        topology = adaptive ? D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST
                            : D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST;
        return true;
      case 18:
        topology = adaptive ? D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST
                            : D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST;
        return true;
      default:
        ZIV_ERROR(GpuLog(),
                  "Host tessellated primitive type {} returned by the primitive processor is not supported by the "
                  "Direct3D 12 command processor",
                  result.host_primitive_type);
        return false;
    }
  }
  // Without tessellation fewer types are accepted than a guest can draw. Type 5, for example, is
  // polygonal above but has no case here, so it has to be converted to another type before it
  // arrives, or the draw fails.
  switch (result.host_primitive_type) {
    case 1:
      topology = D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
      return true;
    case 2:
      topology = D3D_PRIMITIVE_TOPOLOGY_LINELIST;
      return true;
    case 3:
      topology = D3D_PRIMITIVE_TOPOLOGY_LINESTRIP;
      return true;
    case 4:
    case 8:
      // Rectangles are expanded from triangles by the geometry shader.
      topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      return true;
    case 6:
      topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
      return true;
    case 13:
      // Quads are expanded from four-vertex primitives by the geometry shader.
      topology = D3D_PRIMITIVE_TOPOLOGY_LINELIST_ADJ;
      return true;
    default:
      ZIV_ERROR(GpuLog(),
                "Host primitive type {} returned by the primitive processor is not supported by the Direct3D 12 "
                "command processor",
                result.host_primitive_type);
      return false;
  }
}

// Keeps the last viewport and recomputes it only when the key differs. Each register the
// computation depends on must be in the key, or a change to it would go unnoticed. The returned
// reference points at the cached record, which the next call may overwrite.
const draw_util::HostViewport& D3D12CommandProcessor::GetHostViewport(uint32_t normalized_depth_control,
                                                                      bool host_render_targets_used,
                                                                      bool depth_float24_convert,
                                                                      bool pixel_shader_writes_depth) {
  const RegisterFile& regs = register_file();
  HostViewportKey key;
  key.pa_cl_clip_cntl = regs[reg::PA_CL_CLIP_CNTL];
  key.pa_cl_vte_cntl = regs[reg::PA_CL_VTE_CNTL];
  key.pa_su_sc_mode_cntl = regs[reg::PA_SU_SC_MODE_CNTL];
  key.pa_su_vtx_cntl = regs[reg::PA_SU_VTX_CNTL];
  key.pa_sc_window_offset = regs[reg::PA_SC_WINDOW_OFFSET];
  key.normalized_depth_control = normalized_depth_control;
  const uint32_t vport_registers[6] = {reg::PA_CL_VPORT_XSCALE,  reg::PA_CL_VPORT_XOFFSET, reg::PA_CL_VPORT_YSCALE,
                                       reg::PA_CL_VPORT_YOFFSET, reg::PA_CL_VPORT_ZSCALE,  reg::PA_CL_VPORT_ZOFFSET};
  for (uint32_t i = 0; i < 6; ++i) key.vport[i] = regs[vport_registers[i]];
  key.flags = 0;
  if (host_render_targets_used) {
    key.flags |= kHostViewportHostRenderTargets;
    // The conversion matters only with host render targets, so it is keyed only there. The
    // computation below takes the setting back from this flag, which keeps the key and the result
    // in agreement.
    if (depth_float24_convert) key.flags |= kHostViewportDepthFloat24Convert;
  }
  if (pixel_shader_writes_depth) key.flags |= kHostViewportPixelShaderWritesDepth;
  // Only bit 16 of RB_DEPTH_INFO goes into the key, so a change in the register's other bits does
  // not force a new computation.
  if ((regs[reg::RB_DEPTH_INFO] >> 16) & 1) key.flags |= kHostViewportDepthTargetFloat24;
  if (host_viewport_cache_valid_ && key == host_viewport_cache_key_) return host_viewport_cache_record_;
  draw_util::ComputeHostViewport(regs, texture_cache_->draw_resolution_scale_x(),
                                 texture_cache_->draw_resolution_scale_y(), true, 32767, 32767, false,
                                 normalized_depth_control, (key.flags & kHostViewportDepthFloat24Convert) != 0,
                                 host_render_targets_used, pixel_shader_writes_depth, host_viewport_cache_record_);
  // Set after the record is filled, so the key describes what the record now holds. The counter
  // below goes up only on a miss.
  host_viewport_cache_key_ = key;
  host_viewport_cache_valid_ = true;
  ++host_viewport_computations_;
  return host_viewport_cache_record_;
}

// Returns true when the draw was recorded, when it had nothing to do, or when its pipeline is
// still being created; false means that it failed. The steps depend on each other: analysis comes
// before any shader query, the render-target update before the formats are read, and the texture
// requests before the constants and bindings.
bool D3D12CommandProcessor::IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                                      const IndexBufferInfo* index_buffer, bool major_mode_explicit) {
  const RegisterFile& regs = *register_file_;

  const uint32_t edram_mode = regs[reg::RB_MODECONTROL] & 7;
  // Handled before the shader and cache checks, so a copy does not need an active vertex shader to
  // get this far.
  if (edram_mode == kEdramModeCopy) return IssueCopy();

  auto* vertex_shader = static_cast<D3D12Shader*>(active_vertex_shader());
  if (!vertex_shader || !pipeline_cache_ || !primitive_processor_ || !render_target_cache_ || !texture_cache_) {
    return false;
  }
  // Analysis writes the shader's fields: creation threads only read shaders that were analysed before they were
  // queued, so this needs no lock.
  if (!vertex_shader->is_ucode_analyzed()) {
    // The disassembly text is dropped with this local buffer; the call is made for the fields it
    // fills, which the memory export query below already reads.
    string::StringBuffer disassembly;
    vertex_shader->AnalyzeUcode(disassembly);
  }
  const bool memexport_used_vertex = vertex_shader->memexport_writes();

  const bool primitive_polygonal = IsPrimitivePolygonal(regs);
  const bool is_rasterization_done = draw_util::IsRasterizationEnabled(regs, primitive_polygonal);
  // Null from here on means that no pixel shader takes part. The draw then gets an empty colour
  // mask and a pixel modification of 0, but still runs if it rasterizes or its vertex shader
  // exports memory.
  D3D12Shader* pixel_shader = nullptr;
  if (is_rasterization_done) {
    if (edram_mode == kEdramModeColorDepth && active_pixel_shader()) {
      pixel_shader = static_cast<D3D12Shader*>(active_pixel_shader());
      if (!pixel_shader->is_ucode_analyzed()) {
        string::StringBuffer disassembly;
        pixel_shader->AnalyzeUcode(disassembly);
      }
      if (!draw_util::IsPixelShaderNeeded(AnalysisFacts(*pixel_shader), regs, true)) pixel_shader = nullptr;
    }
  } else if (!memexport_used_vertex) {
    // Nothing is drawn and nothing is written to memory.
    return true;
  }
  // Looks at the pixel shader that was kept: exports of one dropped as unneeded, or left out
  // because rasterization is off, do not count.
  const bool memexport_used_pixel = pixel_shader && pixel_shader->memexport_writes();
  const bool memexport_used = memexport_used_vertex || memexport_used_pixel;

  // Comes after the early exits, so a draw without any effect does not open a submission.
  if (!BeginSubmission(true)) return false;

  PrimitiveProcessingResult processed;
  if (!primitive_processor_->Process(processed)) return false;
  // No vertices to draw is a success, not an error, and it ends the draw before any shader is
  // translated.
  if (!processed.host_draw_vertex_count) return true;

  // Shader modifications and the normalized state.
  const uint32_t normalized_depth_control = draw_util::GetEffectiveDepthControl(regs);
  const PipelineRegisters pipeline_regs = ReadPipelineRegisters(regs);
  const uint32_t host_vertex_shader_kind = uint32_t(processed.host_vertex_shader_kind);
  uint64_t vertex_shader_modification, pixel_shader_modification = 0;
  uint32_t normalized_color_mask = 0;
  if (pixel_shader) {
    uint32_t param_gen_interpolator;
    // Only interpolators that the vertex shader writes and the pixel shader reads are kept:
    // written 0b0111 and read 0b0101 leave 0b0101. Both modifications get this same mask, so the
    // two translated stages agree on what passes between them.
    const uint32_t interpolator_mask =
        vertex_shader->writes_interpolators() & pixel_shader->GetInterpolatorInputMask(pipeline_regs.sq_program_cntl,
                                                                                       pipeline_regs.sq_context_misc,
                                                                                       param_gen_interpolator);
    vertex_shader_modification = pipeline_cache_->GetVertexShaderModification(*vertex_shader, host_vertex_shader_kind,
                                                                              interpolator_mask, pipeline_regs);
    pixel_shader_modification = pipeline_cache_->GetPixelShaderModification(
        *pixel_shader, interpolator_mask, param_gen_interpolator, normalized_depth_control, pipeline_regs);
    normalized_color_mask = draw_util::GetEffectiveColorWriteMask(regs, pixel_shader->writes_color_targets());
  } else {
    // With no pixel shader to read them, the interpolator mask is 0.
    vertex_shader_modification =
        pipeline_cache_->GetVertexShaderModification(*vertex_shader, host_vertex_shader_kind, 0, pipeline_regs);
  }

  // Has to run before the bound formats are queried for the pipeline, since it is what binds this
  // draw's targets.
  if (!render_target_cache_->Update(is_rasterization_done, normalized_depth_control, normalized_color_mask,
                                    *vertex_shader)) {
    return false;
  }

  Shader::Translation* vertex_translation = vertex_shader->GetOrCreateTranslation(vertex_shader_modification);
  Shader::Translation* pixel_translation =
      pixel_shader ? pixel_shader->GetOrCreateTranslation(pixel_shader_modification) : nullptr;
  const bool host_render_targets_used = render_target_cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  PipelineDrawInputs draw;
  draw.host_primitive_type = processed.host_primitive_type;
  draw.host_vertex_shader_kind = host_vertex_shader_kind;
  draw.tessellation_mode = processed.tessellation_mode;
  draw.host_index_format = processed.host_index_format;
  draw.host_primitive_reset_enabled = processed.host_primitive_reset_enabled != 0;
  draw.rasterization_enabled = is_rasterization_done;
  draw_util::GetPolygonOffset(regs, primitive_polygonal, draw.poly_offset_scale, draw.poly_offset_offset);
  draw.normalized_depth_control = normalized_depth_control;
  draw.normalized_color_mask = normalized_color_mask;
  // Formats are filled in only on the host render-target path; on other paths these fields keep
  // the defaults of PipelineDrawInputs.
  if (host_render_targets_used) {
    draw.bound_render_targets = render_target_cache_->GetBoundRenderTargetFormats(draw.bound_formats);
  }

  PipelineCache::Pipeline* pipeline;
  if (!pipeline_cache_->ConfigurePipeline(vertex_translation, pixel_translation, pipeline_regs, draw, &pipeline)) {
    return false;
  }
  // This is the address of the place holding the state pointer, and the command list records that
  // address. The root signature is needed separately for the bindings, so both must be there
  // before going on.
  ID3D12PipelineState* const* pipeline_slot = PipelineCache::GetStateSlot(pipeline);
  ID3D12RootSignature* root_signature = PipelineCache::GetState(pipeline).second;
  if (!pipeline_slot || !root_signature) {
    // Still being created on a creation thread: this draw is skipped rather than waited for. One that could not be
    // created fails the draw.
    return PipelineCache::IsCreationPending(pipeline);
  }

  // One bit per fetch constant, joined over both stages: 0b0001 from the vertex shader and 0b0110
  // from the pixel shader request 0b0111. The request must precede the system constants, which
  // read the validity, signs and resolved state of these bindings.
  uint32_t used_texture_mask = vertex_shader->used_texture_mask();
  if (pixel_shader) used_texture_mask |= pixel_shader->used_texture_mask();
  texture_cache_->RequestTextures(used_texture_mask);

  // Skips the command when the same pipeline is still set. The external pipeline is forgotten on a
  // switch because a command list has one current pipeline state, and this one replaces it.
  if (pipeline != current_guest_pipeline_) {
    deferred_command_list_.SetPipelineStateHandle(pipeline_slot);
    current_guest_pipeline_ = pipeline;
    current_external_pipeline_ = nullptr;
  }

  const uint32_t scale_x = texture_cache_->draw_resolution_scale_x();
  const uint32_t scale_y = texture_cache_->draw_resolution_scale_y();
  // Null when the cache is another implementation of the interface. The depth conversion setting
  // then comes from the flag, and the gamma setting below keeps its default.
  auto* render_target_adapter = dynamic_cast<D3D12RenderTargetCacheAdapter*>(render_target_cache_.get());
  const bool depth_float24_convert_in_pixel_shader =
      render_target_adapter ? render_target_adapter->cache().depth_float24_convert_in_pixel_shader()
                            : FLAGS_depth_float24_convert_in_pixel_shader;
  const draw_util::HostViewport& viewport =
      GetHostViewport(normalized_depth_control, host_render_targets_used, depth_float24_convert_in_pixel_shader,
                      pixel_shader && pixel_shader->writes_depth());
  draw_util::Scissor scissor;
  draw_util::GetScissor(regs, scissor, true);
  // The scissor is in guest pixels up to here. At a scale of 2 a left edge of 16 becomes 32 and a
  // width of 640 becomes 1280; offset and size must both be scaled to cover the same area.
  scissor.left *= scale_x;
  scissor.top *= scale_y;
  scissor.width *= scale_x;
  scissor.height *= scale_y;

  ApplyFixedFunctionState(viewport, scissor, primitive_polygonal, normalized_depth_control);
  SystemConstantsInput constants;
  // Must agree with the state chosen for the shared memory before the draw: both follow
  // memexport_used, so the shaders access the buffer in the way its state allows.
  constants.shared_memory_is_uav = memexport_used;
  constants.primitive_polygonal = primitive_polygonal;
  constants.line_loop_closing_index = processed.line_loop_closing_index;
  constants.index_endian = processed.host_index_endian;
  // Points into the viewport cache, so no other GetHostViewport call may come between this and
  // UpdateSystemConstants.
  constants.viewport = &viewport;
  constants.used_texture_mask = used_texture_mask;
  constants.normalized_depth_control = normalized_depth_control;
  constants.normalized_color_mask = normalized_color_mask;
  constants.path = render_target_cache_->GetPath();
  constants.draw_resolution_scale_x = scale_x;
  constants.draw_resolution_scale_y = scale_y;
  if (render_target_adapter) {
    constants.gamma_render_target_as_unorm16 = render_target_adapter->cache().GetGammaRenderTargetAsUnorm16();
  }
  constants.snorm16_render_target_full_range = FLAGS_snorm16_render_target_full_range;
  UpdateSystemConstants(constants, DrawConstantsSources(texture_cache_.get()));
  if (!UpdateBindings(vertex_shader, pixel_shader, root_signature, memexport_used)) return false;

  if (!RequestVertexBuffers(*vertex_shader)) return false;

  std::vector<draw_util::MemExportRange> memexport_ranges;
  if (memexport_used_vertex) {
    draw_util::AddMemExportRanges(regs, false, AnalysisFacts(*vertex_shader), memexport_ranges);
  }
  if (memexport_used_pixel) {
    draw_util::AddMemExportRanges(regs, true, AnalysisFacts(*pixel_shader), memexport_ranges);
  }
  for (const draw_util::MemExportRange& range : memexport_ranges) {
    // Stream addresses count 32-bit words, and the shared memory takes bytes: word 0x1000 is byte
    // 0x4000.
    const uint32_t start = range.base_address_dwords << 2;
    if (!shared_memory_->RequestRange(start, range.size_bytes)) {
      ZIV_ERROR(GpuLog(), "Failed to request memexport stream at 0x{:08X} (size {}) in the shared memory", start,
                range.size_bytes);
      return false;
    }
  }
  // The shaders export, but no stream range is known, so any address could be written. All of the
  // shared memory is requested instead of a guess.
  if (memexport_used && memexport_ranges.empty() && !shared_memory_->RequestRange(0, kWholeSharedMemory)) {
    ZIV_ERROR(GpuLog(), "Failed to request full shared memory residency for unresolved memexport destinations");
    return false;
  }

  D3D12_PRIMITIVE_TOPOLOGY topology;
  if (!GetHostPrimitiveTopology(processed, regs[reg::VGT_HOS_CNTL] & 3, topology)) return false;
  SetPrimitiveTopology(topology);

  // Unordered access cannot be combined with read states in Direct3D 12, so an exporting draw gets
  // that state alone. Otherwise the read states are joined, including index buffer, because guest
  // indices may be fetched straight from the shared memory.
  const D3D12_RESOURCE_STATES shared_memory_state = memexport_used ? D3D12_RESOURCE_STATE_UNORDERED_ACCESS
                                                                   : D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE |
                                                                         D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                                                                         D3D12_RESOURCE_STATE_INDEX_BUFFER;
  if (processed.index_buffer_source == IndexBufferSource::kNone) {
    // The transition must be submitted before the draw is recorded, or the draw would run with the
    // buffer in its former state.
    shared_memory_->TransitionBuffer(shared_memory_state);
    SubmitBarriers();
    deferred_command_list_.D3DDrawInstanced(processed.host_draw_vertex_count, 1, 0, 0);
  } else {
    const bool index_32bit = processed.host_index_format != 0;
    D3D12_INDEX_BUFFER_VIEW view;
    // Six indices take 12 bytes in the 16-bit format and 24 in the 32-bit one. The scratch copy
    // below uses this size too.
    view.SizeInBytes = processed.host_draw_vertex_count * (index_32bit ? 4 : 2);
    view.Format = index_32bit ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
    ID3D12Resource* scratch_index_buffer = nullptr;
    switch (processed.index_buffer_source) {
      case IndexBufferSource::kBuiltinForAuto:
      case IndexBufferSource::kBuiltinForDma:
        // The handle of a builtin buffer is a byte offset from one base address, while the handle
        // of a converted buffer has to be looked up by the primitive processor.
        view.BufferLocation = primitive_processor_->BuiltinIndexBufferAddress() + processed.host_index_buffer_handle;
        break;
      case IndexBufferSource::kHostConverted:
        view.BufferLocation = primitive_processor_->ConvertedIndexBufferAddress(processed.host_index_buffer_handle);
        break;
      case IndexBufferSource::kGuestDma:
        if (memexport_used) {
          // The shared memory cannot be an index buffer while it is an unordered access target of the same draw.
          scratch_index_buffer = RequestScratchGPUBuffer(view.SizeInBytes, D3D12_RESOURCE_STATE_COPY_DEST);
          if (!scratch_index_buffer) return false;
          // The copy needs the shared memory as a source, so this barrier is submitted before it.
          // The scratch buffer's own move to index buffer is only queued after the copy, and goes
          // out with the shared memory's next transition just before the draw.
          shared_memory_->TransitionBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
          SubmitBarriers();
          deferred_command_list_.D3DCopyBufferRegion(scratch_index_buffer, 0, shared_memory_->GetBuffer(),
                                                     processed.guest_index_base, view.SizeInBytes);
          PushTransitionBarrier(scratch_index_buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                                D3D12_RESOURCE_STATE_INDEX_BUFFER);
          view.BufferLocation = scratch_index_buffer->GetGPUVirtualAddress();
        } else {
          // A guest address is used directly as an offset into the shared memory buffer, so the
          // indices need no copy.
          view.BufferLocation = shared_memory_->GetGPUAddress() + processed.guest_index_base;
        }
        break;
      default:
        return false;
    }
    deferred_command_list_.D3DIASetIndexBuffer(&view);
    shared_memory_->TransitionBuffer(shared_memory_state);
    SubmitBarriers();
    deferred_command_list_.D3DDrawIndexedInstanced(processed.host_draw_vertex_count, 1, 0, 0, 0);
    // Given back only once the draw that reads it has been recorded, along with the state it was
    // left in.
    if (scratch_index_buffer) ReleaseScratchGPUBuffer(scratch_index_buffer, D3D12_RESOURCE_STATE_INDEX_BUFFER);
  }

  if (memexport_used) {
    // The next use of the shared memory must wait for these writes.
    shared_memory_->SetUavWritesPending();
    // Summed in 64 bits so that the limit below can be tested: eight ranges of 0x20000000 bytes
    // make 0x100000000, which would wrap to 0 in 32 bits.
    uint64_t total_bytes = 0;
    for (const draw_util::MemExportRange& range : memexport_ranges) {
      shared_memory_->RangeWrittenByGpu(range.base_address_dwords << 2, range.size_bytes);
      total_bytes += range.size_bytes;
    }
    // Marks everything as written when the destinations are unknown. The total is still 0 in that
    // case, so no readback follows.
    if (memexport_ranges.empty()) shared_memory_->RangeWrittenByGpu(0, kWholeSharedMemory);
    // A sum past 32 bits would size the readback buffer below what the copies write.
    if (IsReadbackMemexportEnabled(FLAGS_d3d12_readback_memexport) && total_bytes && total_bytes <= UINT32_MAX) {
      // Chooses between the double-buffered and the synchronous readback. Both get the total as 32
      // bits, which the test above has made sure it fits.
      if (FLAGS_readback_memexport_fast) {
        ReadBackMemExportDoubleBuffered(memexport_ranges, uint32_t(total_bytes));
      } else {
        ReadBackMemExportSync(memexport_ranges, uint32_t(total_bytes));
      }
    }
  }
  return true;
}

}  // namespace ziv::graphics::d3d12
