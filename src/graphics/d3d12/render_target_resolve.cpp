/*
 * Carries out one guest resolve described by the registers: an optional compute copy from the
 * EDRAM buffer to shared memory, then optional colour and depth clears. On the host render target
 * path a dump can first bring the render targets into the EDRAM buffer, and clears go through
 * render target transfers; on the other path clears are dispatches over the EDRAM buffer itself.
 * The copy is recorded before the clears because they overwrite its source. A copy without a
 * usable pipeline is skipped and makes the result false, yet the clears still run; other failures
 * return at once.
 */
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/resolve_copy_shader.h"
#include "graphics/gpu_log.h"
#include "graphics/util/draw.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

bool D3D12RenderTargetCache::Resolve(D3D12SharedMemory& shared_memory, TextureCache& texture_cache,
                                     uint32_t& written_address_out, uint32_t& written_length_out) {
  // Zeroed before anything can fail, so an early return reports no written range. They are filled
  // only once the copy dispatch has been recorded.
  written_address_out = 0;
  written_length_out = 0;
  const uint32_t scale_x = draw_resolution_scale_x(), scale_y = draw_resolution_scale_y();
  const bool host_path = path_ == Path::kHostRenderTargets;
  const bool fixed_16_truncated = host_path && !FLAGS_snorm16_render_target_full_range;
  draw_util::ResolveInfo info;
  if (!draw_util::GetResolveInfo(register_file(), shared_memory, scale_x, scale_y, fixed_16_truncated,
                                 fixed_16_truncated, info)) {
    return false;
  }

  D3D12CommandProcessorServices& cp = command_processor_;
  D3D12DeferredCommandList& list = cp.GetDeferredCommandList();
  // Starts as true so that a resolve with nothing to copy, such as a pure clear, counts as a
  // success.
  bool copied = true;
  if (info.copy_dest_extent_length) {
    draw_util::ResolveCopyShaderConstants constants;
    uint32_t group_count_x, group_count_y;
    const uint32_t shader = info.GetCopyShader(scale_x, scale_y, constants, group_count_x, group_count_y);
    // An index of kNoCopyShader or more must not reach the pipeline or name lookups. It leaves the
    // pipeline null without the message below, and the copy is skipped.
    ID3D12PipelineState* pipeline = shader < draw_util::kNoCopyShader ? resolve_copy_pipeline(shader) : nullptr;
    if (shader < draw_util::kNoCopyShader && !pipeline) {
      ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: The {} resolve copy pipeline is not available",
                kResolveCopyPipelineNames[shader]);
    }
    const uint32_t source_format = (constants.edram_info >> 24) & 15, dest_format = (info.dest_info >> 7) & 63;
    // Depth copies are exempt from this check, as the source field is looked up among colour
    // formats. The checks from here on reject by clearing the pipeline, so at most one of them
    // logs.
    if (pipeline && !info.IsCopyingDepth() && !IsResolveConversionAvailable(shader, source_format, dest_format)) {
      // Anything else would be written in the wrong format.
      ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: The {} resolve copy pipeline does not convert {} to {}",
                kResolveCopyPipelineNames[shader],
                GetColorRenderTargetFormatName(ColorRenderTargetFormat(source_format)),
                FormatInfo::Get(dest_format)->name);
      pipeline = nullptr;
    }
    // The 8bpp copy writes the 2D tiling only; the 8 and 16bpp ones take the tile's low index bits from below the
    // 2 KB alignment of the destination. Anything else would land in the wrong places.
    const uint32_t dest_base_register = register_file()[reg::RB_COPY_DEST_BASE] & 0x1FFFFFFF;
    if (pipeline && shader == 4 && ((info.dest_info >> 3) & 1)) {
      ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: The {} resolve copy does not write 3D destinations",
                kResolveCopyPipelineNames[shader]);
      pipeline = nullptr;
    }
    // The test looks at the low 11 bits: 0x12800 passes, while 0x12400 leaves 0x400 and is
    // refused.
    if (pipeline && (shader == 4 || shader == 5) && (dest_base_register & 0x7FF)) {
      ZIV_ERROR(GpuLog(),
                "D3D12RenderTargetCache: The {} resolve copy needs a destination aligned to 2 KB, not 0x{:08X}",
                kResolveCopyPipelineNames[shader], dest_base_register);
      pipeline = nullptr;
    }
    copied = pipeline != nullptr;
    if (copied) {
      const bool unscaled = scale_x < 2 && scale_y < 2;
      if (host_path) {
        uint32_t first_tile, row_length, rows;
        draw_util::GetResolveEdramTileSpan(constants.edram_info, info.coordinate_info, info.height_div_8, first_tile,
                                           row_length, rows);
        const uint32_t resolve_pitch = constants.edram_info & 1023;
        const bool direct = FLAGS_direct_host_resolve &&
                            TryDirectHostResolve(first_tile, row_length, rows, resolve_pitch, shader, unscaled);
        // The dispatch below reads its source from the EDRAM buffer, so a failed dump has to stop
        // the resolve here, before stale contents are copied or the clears run.
        if (!direct && !DumpRenderTargets(first_tile, row_length, rows, resolve_pitch)) {
          ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to dump host render targets for resolve");
          return false;
        }
      }
      const uint32_t dest_base = info.copy_dest_extent_base, dest_length = info.copy_dest_extent_length;
      // The scaled resolve memory is not bound here, so only the guest memory mirror is ever the destination.
      if (!unscaled || !shared_memory.RequestRange(dest_base, dest_length)) {
        ZIV_ERROR(GpuLog(), "D3D12RenderTargetCache: Failed to obtain the resolve destination memory region");
        return false;
      }
      // Transient views: [0] the destination, [1] the source.
      std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> views[2];
      if (!cp.RequestTransientViewDescriptors(2, views)) return false;
      // This is a base-2 logarithm of the element size in bytes, so 3 means 8 bytes. Both views
      // get the same size.
      const uint32_t element_size_log2 = shader == 8 ? 4 : shader == 2 || shader == 3 || shader == 7 ? 3 : 2;
      shared_memory.WriteUintPow2UAVDescriptor(views[0].first, element_size_log2);
      WriteEdramTypedSrvDescriptor(views[1].first, element_size_log2);
      shared_memory.TransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      // The root signature has to be set before its arguments, since changing it discards the
      // compute bindings made earlier. Table 1 is the destination and table 2 the source.
      list.D3DSetComputeRootSignature(resolve_copy_root_signature_.Get());
      list.D3DSetComputeRootDescriptorTable(2, views[1].second);
      list.D3DSetComputeRootDescriptorTable(1, views[0].second);
      list.D3DSetComputeRoot32BitConstants(0, 5, &constants, 0);
      cp.SetPipelineStateDirect(pipeline);
      // The state changes requested above have to be in the command list before the dispatch that
      // depends on them.
      cp.SubmitBarriers();
      list.D3DDispatch(group_count_x, group_count_y, 1);
      // Recorded after the dispatch, so that later users of the memory wait for these writes, and
      // the range is then reported to both shared memory and the texture cache.
      shared_memory.SetUavWritesPending();
      shared_memory.RangeWrittenByGpu(dest_base, dest_length);
      texture_cache.MarkRangeAsResolved(dest_base, dest_length);
      written_address_out = dest_base;
      written_length_out = dest_length;
    }
  }

  const bool clear_color = (info.rb_copy_control >> 8) & 1, clear_depth = (info.rb_copy_control >> 9) & 1;
  if ((clear_color || clear_depth) && !host_path) {
    std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> view;
    if (cp.bindless_resources_used()) {
      // Both branches give a view with the same element size argument, 4, so the clear shaders
      // work alike with or without bindless resources.
      view = cp.GetEdramTypedUavHandlePair(4);
    } else {
      if (!cp.RequestTransientViewDescriptors(1, &view)) return false;
      WriteEdramTypedUavDescriptor(view.first, 4);
    }
    // Earlier writes to the EDRAM must land before the clear overwrites them.
    if (!TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS)) CommitEdramBufferUavWrites(1);
    list.D3DSetComputeRootSignature(resolve_clear_root_signature_.Get());
    list.D3DSetComputeRootDescriptorTable(1, view.second);
    // The order of the four constants is the layout the clear shaders read, with the two halves of
    // the value at opposite ends. Bit 28 of the EDRAM word selects the 64bpp pipeline.
    auto clear = [&](uint32_t edram_info, uint32_t low, uint32_t high) {
      const uint32_t constants[kResolveClearConstantCount] = {low, edram_info, info.coordinate_info, high};
      list.D3DSetComputeRoot32BitConstants(0, kResolveClearConstantCount, constants, 0);
      const bool is_64bpp = (edram_info >> 28) & 1;
      cp.SetPipelineStateDirect(resolve_clear_pipelines_[is_64bpp ? 1 : 0].Get());
      uint32_t groups_x, groups_y;
      GetResolveClearGroups(edram_info, info.coordinate_info, info.height_div_8, groups_x, groups_y);
      cp.SubmitBarriers();
      list.D3DDispatch(groups_x, groups_y, 1);
    };
    // An EDRAM word of 0 means that there is no such surface to clear, even if the clear bit is
    // set.
    if (clear_depth && info.depth_edram_info) clear(info.depth_edram_info, info.rb_depth_clear, info.rb_depth_clear);
    if (clear_color && info.color_edram_info) {
      const bool is_64bpp = (info.color_edram_info >> 28) & 1;
      // The high word is RB_COLOR_CLEAR in either case; a 32bpp surface gets that value in both
      // words, and only a 64bpp one takes its low word from the separate register.
      clear(info.color_edram_info, is_64bpp ? info.rb_color_clear_lo : info.rb_color_clear, info.rb_color_clear);
    }
    MarkEdramBufferModified(2);
  }
  if ((clear_color || clear_depth) && host_path) {
    EdramRectangle rectangle;
    // Index 0 is depth and index 1 colour in the targets, transfers and clear values alike. Either
    // target may stay null, hence the check before its key is read.
    RenderTarget* targets[2] = {};
    std::vector<OwnershipTransfer> transfers[2];
    if (PrepareHostRenderTargetsResolveClear(info, rectangle, targets[0], transfers[0], targets[1], transfers[1])) {
      // 32-bit colour surfaces clear to the low word; 64-bit ones take RB_COLOR_CLEAR as the high word.
      uint64_t clear_values[2] = {info.rb_depth_clear, info.rb_color_clear};
      if (targets[1] && targets[1]->key().Is64bpp()) {
        // The cast has to come before the shift, which would otherwise be done in 32 bits: high
        // 0x11111111 and low 0x22222222 give 0x1111111122222222.
        clear_values[1] = uint64_t(info.rb_color_clear) << 32 | info.rb_color_clear_lo;
      }
      PerformTransfersAndClears(2, targets, transfers, clear_values, &rectangle);
    }
  }
  // Reflects the copy only; a host path clear that had nothing to do does not change it.
  return copied;
}

}  // namespace ziv::graphics::d3d12
