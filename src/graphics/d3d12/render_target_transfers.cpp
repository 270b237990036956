// Drawing the ownership transfers and resolve clears that the render-target cache planned.
#include <bit>

#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

namespace {

// The state a target must be in while it is drawn to or cleared. Used when barriers are batched
// and again at the start of a target's own slot.
D3D12_RESOURCE_STATES DrawState(const RenderTarget& target) {
  return target.key().is_depth() ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;
}

// Scales edges, not sizes, so rectangles that touch in guest pixels still touch after scaling.
// With a scale of 2, x 80 and width 80 give left 160 and right 320, where a neighbour at x 160
// begins. Right and bottom are exclusive, as in D3D12_RECT.
D3D12_RECT ScaleRectangle(const EdramRectangle& r, uint32_t scale_x, uint32_t scale_y) {
  return {LONG(r.x * scale_x), LONG(r.y * scale_y), LONG((r.x + r.width) * scale_x), LONG((r.y + r.height) * scale_y)};
}

// A transfer source's pitch as the address constant takes it: doubled for 64bpp colour.
TransferAddressConstant MakeAddress(RenderTargetKey dest, uint32_t dest_pitch, RenderTargetKey source) {
  // The base difference is taken in signed arithmetic because the source may start after the
  // destination: bases 100 and 300 give -200.
  return TransferAddressConstant::Make(dest_pitch, source.GetPitchTiles(),
                                       int32_t(dest.base_tiles()) - int32_t(source.base_tiles()));
}

}  // namespace

// Works in a fixed order: store host depth that would be overwritten, batch barriers, gather
// descriptors, then for each slot draw its copies and clear it. Slots may be null. The transfer
// array needs an entry for each slot, even an empty one. The clear values are read only if the
// rectangle is given too, and then slots without transfers are also processed.
void D3D12RenderTargetCache::PerformTransfersAndClears(uint32_t render_target_count,
                                                       RenderTarget* const* render_targets,
                                                       const std::vector<OwnershipTransfer>* render_target_transfers,
                                                       const uint64_t* render_target_resolve_clear_values,
                                                       const EdramRectangle* resolve_clear_rectangle) {
  D3D12CommandProcessorServices& cp = command_processor_;
  D3D12DeferredCommandList& list = cp.GetDeferredCommandList();
  ID3D12Device* device = cp.GetD3D12Provider().GetDevice();
  const bool bindless = cp.bindless_resources_used();
  const uint32_t scale_x = draw_resolution_scale_x(), scale_y = draw_resolution_scale_y();
  const bool clears = render_target_resolve_clear_values && resolve_clear_rectangle;
  // Handed to the rectangle builders so that copies leave out the area that the clear overwrites
  // anyway. It stays a default rectangle when nothing is cleared.
  const EdramRectangle cut = clears ? *resolve_clear_rectangle : EdramRectangle();
  D3D12_RECT clear_rect = {};
  if (clears) clear_rect = ScaleRectangle(*resolve_clear_rectangle, scale_x, scale_y);
  auto target = [&](uint32_t i) { return static_cast<D3D12RenderTarget*>(render_targets[i]); };
  // Queues a barrier from the tracked state and updates that state at once. The tracked state
  // therefore runs ahead of the command list until SubmitBarriers, which must come before the
  // draw, dispatch or clear that depends on it.
  auto transition = [&](RenderTarget* rt, D3D12_RESOURCE_STATES state) {
    auto* d3d12_rt = static_cast<D3D12RenderTarget*>(rt);
    cp.PushTransitionBarrier(d3d12_rt->resource(), d3d12_rt->state(), state);
    d3d12_rt->set_state(state);
  };

  // Keep the destination depth buffer's own host depth in the EDRAM buffer before anything overwrites it, for the
  // transfers that take it back where the guest's depth still matches.
  bool host_depth_stored = false;
  for (uint32_t i = 0; i < render_target_count; ++i) {
    D3D12RenderTarget* depth = target(i);
    if (!depth || !depth->key().is_depth()) continue;
    const RenderTargetKey key = depth->key();
    for (const OwnershipTransfer& transfer : render_target_transfers[i]) {
      // Only transfers whose host depth is the destination itself need the stored copy, since a
      // depth buffer cannot be written and sampled by the same draw. Other host depth sources are
      // read directly through their own views.
      if (transfer.host_depth_source != depth) continue;
      // The root signature, views, constants and pipeline depend on the depth target alone, so
      // they are set for the first such transfer and reused for the rest. If no descriptors are
      // available the flag stays false and the next transfer tries again.
      if (!host_depth_stored) {
        std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> views[2];
        if (!cp.RequestTransientViewDescriptors(bindless ? 1 : 2, views)) continue;
        list.D3DSetComputeRootSignature(host_depth_store_root_signature_.Get());
        D3D12_GPU_DESCRIPTOR_HANDLE uav;
        uint32_t srv_index = 0;
        if (bindless) {
          // The argument is the base-2 logarithm of the element size: 4 means 16-byte elements,
          // matching the R32G32B32A32 view that the other branch copies.
          uav = cp.GetEdramTypedUavHandlePair(4).second;
        } else {
          // Without bindless the buffer's view must sit in the transient range too, so it takes
          // the first descriptor and the depth view moves to the second.
          CopyEdramView(views[0].first, kEdramViewR32G32B32A32UintUav);
          uav = views[0].second;
          srv_index = 1;
        }
        device->CopyDescriptorsSimple(1, views[srv_index].first, depth->views().srv,
                                      D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
        list.D3DSetComputeRootDescriptorTable(1, views[srv_index].second);
        list.D3DSetComputeRootDescriptorTable(2, uav);
        const uint32_t target_constant =
            GetHostDepthStoreRenderTargetConstant(key.pitch_tiles_at_32bpp(), scale_x, scale_y, msaa_2x_supported_);
        // Goes to offset 1 of root parameter 0 and stays for all dispatches. Offset 0 of the same
        // parameter is rewritten for each rectangle below.
        list.D3DSetComputeRoot32BitConstants(0, 1, &target_constant, 1);
        TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        transition(depth, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
        cp.SetPipelineStateDirect(host_depth_store_pipeline(key.msaa_samples()));
        host_depth_stored = true;
      }
      EdramRectangle rectangles[kMaxTileRangeRectangles];
      // The `false` is the 64bpp flag, as depth targets are 32bpp. One tile range can yield
      // several rectangles, because it may begin or end partway along a row of tiles.
      const uint32_t count = GetTileRangeRectangles(transfer.start_tiles, transfer.end_tiles, key.base_tiles(),
                                                    key.GetPitchTiles(), key.msaa_samples(), false, rectangles, cut);
      for (uint32_t r = 0; r < count; ++r) {
        HostDepthStoreRectangle store = GetHostDepthStoreRectangle(rectangles[r], key.msaa_samples(), scale_x, scale_y);
        list.D3DSetComputeRoot32BitConstants(0, 1, &store.constant, 0);
        cp.SubmitBarriers();
        list.D3DDispatch(store.group_count_x, store.group_count_y, 1);
        MarkEdramBufferModified(2);
      }
    }
    // At most one depth target is bound, so the search ends at the first one found.
    break;
  }

  // Batch the barriers of the copies. A destination of an earlier slot is moved when its own copies are drawn,
  // and a destination that an earlier slot still reads from waits until its own slot.
  auto earlier_destination = [&](const RenderTarget* rt, uint32_t slot) {
    // True if an earlier slot has copies to draw into the target. An earlier slot without
    // transfers does not count, even if it holds the same target.
    for (uint32_t j = 0; j < slot; ++j) {
      if (render_targets[j] == rt && !render_target_transfers[j].empty()) return true;
    }
    return false;
  };
  auto earlier_source = [&](const RenderTarget* rt, uint32_t slot) {
    for (uint32_t j = 0; j < slot; ++j) {
      if (!render_targets[j]) continue;
      for (const OwnershipTransfer& transfer : render_target_transfers[j]) {
        if (transfer.source == rt || transfer.host_depth_source == rt) return true;
      }
    }
    return false;
  };
  // Suppose slot 0 copies B into A and slot 1 copies A into B. This loop makes A drawable and B
  // readable for slot 0. In slot 1 it leaves A alone, as an earlier destination, and B too, as an
  // earlier source. The draw loop then swaps both when it reaches slot 1.
  for (uint32_t i = 0; i < render_target_count; ++i) {
    D3D12RenderTarget* dest = target(i);
    if (!dest || (!clears && render_target_transfers[i].empty())) continue;
    for (const OwnershipTransfer& transfer : render_target_transfers[i]) {
      if (!earlier_destination(transfer.source, i)) {
        transition(transfer.source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      }
      // A destination that is its own host depth source is left out: it has to stay writable, and
      // its old depth is read from the EDRAM buffer.
      if (transfer.host_depth_source && transfer.host_depth_source != dest &&
          !earlier_destination(transfer.host_depth_source, i)) {
        transition(transfer.host_depth_source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      }
    }
    if (!earlier_source(dest, i)) transition(dest, DrawState(*dest));
  }
  // The compute pass left the buffer as an unordered access view, while the transfer draws read
  // the stored depth from it in pixel shaders.
  if (host_depth_stored) TransitionEdramBuffer(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

  // One transient descriptor per view the draws read.
  for (uint32_t i = 0; i < render_target_count; ++i) {
    // The indices live on the render targets and outlast the call, so old ones must go first. This
    // needs a loop of its own: one target can serve several transfers, and resetting while
    // assigning would drop an index already given out.
    if (!render_targets[i]) continue;
    for (const OwnershipTransfer& transfer : render_target_transfers[i]) {
      for (RenderTarget* rt : {transfer.source, transfer.host_depth_source}) {
        if (!rt) continue;
        auto* d3d12_rt = static_cast<D3D12RenderTarget*>(rt);
        d3d12_rt->temporary_srv_index = D3D12RenderTarget::kUnassigned;
        d3d12_rt->temporary_stencil_srv_index = D3D12RenderTarget::kUnassigned;
      }
    }
  }
  transfer_copy_handles_.clear();
  uint32_t edram_source_index = D3D12RenderTarget::kUnassigned;
  if (host_depth_stored && !bindless) {
    // The stored depth's view takes index 0, ahead of the render targets' views. With bindless the
    // index stays unassigned, and the draw takes the shared handle instead.
    edram_source_index = 0;
    transfer_copy_handles_.push_back(GetEdramView(kEdramViewR32UintSrv));
  }
  for (uint32_t i = 0; i < render_target_count; ++i) {
    if (!render_targets[i]) continue;
    for (const OwnershipTransfer& transfer : render_target_transfers[i]) {
      auto* source = static_cast<D3D12RenderTarget*>(transfer.source);
      // A target read by several transfers gets its descriptor once, and later transfers find the
      // index already set. A depth source takes two entries, one for depth and one for stencil.
      if (source->temporary_srv_index == D3D12RenderTarget::kUnassigned) {
        source->temporary_srv_index = uint32_t(transfer_copy_handles_.size());
        transfer_copy_handles_.push_back(source->views().srv);
      }
      if (source->key().is_depth() && source->temporary_stencil_srv_index == D3D12RenderTarget::kUnassigned) {
        source->temporary_stencil_srv_index = uint32_t(transfer_copy_handles_.size());
        transfer_copy_handles_.push_back(source->views().stencil_srv);
      }
      auto* host_depth = static_cast<D3D12RenderTarget*>(transfer.host_depth_source);
      if (host_depth && host_depth != render_targets[i] &&
          host_depth->temporary_srv_index == D3D12RenderTarget::kUnassigned) {
        host_depth->temporary_srv_index = uint32_t(transfer_copy_handles_.size());
        transfer_copy_handles_.push_back(host_depth->views().srv);
      }
    }
  }
  transfer_descriptors_.resize(transfer_copy_handles_.size());
  // The list is empty when there are only clears, and then no descriptors are requested.
  if (!transfer_copy_handles_.empty()) {
    if (!cp.RequestTransientViewDescriptors(uint32_t(transfer_copy_handles_.size()), transfer_descriptors_.data())) {
      return;
    }
    for (size_t i = 0; i < transfer_copy_handles_.size(); ++i) {
      device->CopyDescriptorsSimple(1, transfer_descriptors_[i].first, transfer_copy_handles_[i],
                                    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
  }

  // Whether the large viewport for copies is the current one. A clear done by drawing sets its own
  // viewport and resets this flag.
  bool full_viewport_set = false;
  ID3D12RootSignature* bound_root_signature = nullptr;
  // Per binding bit: the value last set in this call.
  uint64_t bound_values[7] = {};
  // An entry of `bound_values` counts only while its bit is set here. The bits must be zeroed
  // whenever the root signature changes, as that discards the root arguments.
  uint32_t bound_bits = 0;
  for (uint32_t i = 0; i < render_target_count; ++i) {
    D3D12RenderTarget* dest = target(i);
    const std::vector<OwnershipTransfer>& transfers = render_target_transfers[i];
    if (!dest || (!clears && transfers.empty())) continue;
    const RenderTargetKey dest_key = dest->key();
    transition(dest, DrawState(*dest));
    // Where a target has a separate transfer view, both the copies and the clears below go through
    // it rather than through the view used for ordinary drawing.
    const D3D12_CPU_DESCRIPTOR_HANDLE dest_rtv =
        dest->has_transfer_view() ? dest->views().transfer : dest->views().draw;

    if (!transfers.empty()) {
      bound_valid_ = false;
      const bool dest_64bpp = dest_key.Is64bpp();
      const uint32_t dest_pitch = dest_key.GetPitchTiles();
      if (dest_key.is_depth()) {
        list.D3DOMSetRenderTargets(0, nullptr, FALSE, &dest->views().draw);
        // All eight bits are set in the reference, so one value serves each of the stencil-bit
        // draws, whichever bit it writes.
        if (!use_stencil_reference_output_) cp.SetStencilReference(0xFF);
      } else {
        list.D3DOMSetRenderTargets(1, &dest_rtv, FALSE, nullptr);
      }
      uint32_t stencil_rectangle_count;
      const std::vector<TransferInvocation> invocations = BuildTransferInvocations(
          *dest, transfers, use_stencil_reference_output_, clears ? &cut : nullptr, stencil_rectangle_count);
      // Replaces the contents of the shared `transfer_rectangles_` with the areas of invocations
      // `first` up to but not including `end`. Callers must use the result before the next call.
      auto group_rectangles = [&](size_t first, size_t end) {
        transfer_rectangles_.clear();
        for (size_t j = first; j < end; ++j) {
          EdramRectangle rectangles[kMaxTileRangeRectangles];
          const OwnershipTransfer& transfer = invocations[j].transfer;
          uint32_t count = GetTileRangeRectangles(transfer.start_tiles, transfer.end_tiles, dest_key.base_tiles(),
                                                  dest_pitch, dest_key.msaa_samples(), dest_64bpp, rectangles, cut);
          transfer_rectangles_.insert(transfer_rectangles_.end(), rectangles, rectangles + count);
        }
      };

      if (stencil_rectangle_count) {
        // The stencil-bit draws only set bits, so their areas start from zero.
        transfer_stencil_clear_rects_.clear();
        for (size_t j = 0; j < invocations.size(); ++j) {
          // Other modes are skipped, so stencil outside the areas of stencil-bit draws is kept.
          if (!IsTransferModeStencilBit(invocations[j].key.mode())) continue;
          group_rectangles(j, j + 1);
          for (const EdramRectangle& r : transfer_rectangles_) {
            transfer_stencil_clear_rects_.push_back(ScaleRectangle(r, scale_x, scale_y));
          }
        }
        cp.SubmitBarriers();
        // D3D12 clears the whole view when the rectangle count is zero, so this relies on
        // `stencil_rectangle_count` being nonzero only if the loop above finds areas. It must
        // precede the slot's draws, which would otherwise lose the bits they set.
        list.D3DClearDepthStencilView(dest->views().draw, D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0,
                                      UINT(transfer_stencil_clear_rects_.size()), transfer_stencil_clear_rects_.data());
      }
      if (!full_viewport_set) {
        // 16384 is the largest 2D texture side in D3D12, so one viewport and scissor serve
        // destinations of any size and need not be set again for each slot.
        cp.SetViewport({0.0f, 0.0f, 16384.0f, 16384.0f, 0.0f, 1.0f});
        cp.SetScissorRect({0, 0, 16384, 16384});
        full_viewport_set = true;
      }

      for (size_t first = 0; first < invocations.size();) {
        const TransferInvocation& invocation = invocations[first];
        size_t end = first + 1;
        // Joins neighbouring invocations that share key, source and host depth source into one
        // draw with all their rectangles. Only adjacent ones are joined, so how well this works
        // depends on the order BuildTransferInvocations returns.
        while (end < invocations.size() && invocations[end].key == invocation.key &&
               invocations[end].transfer.source == invocation.transfer.source &&
               invocations[end].transfer.host_depth_source == invocation.transfer.host_depth_source) {
          ++end;
        }
        const TransferKey key = invocation.key;
        const TransferModeInfo& mode = kTransferModes[uint32_t(key.mode())];
        const TransferRootSignatureKind kind =
            use_stencil_reference_output_ ? mode.root_signature_with_stencil_ref : mode.root_signature_no_stencil_ref;
        const uint32_t mask = kTransferUsedRootParameters[uint32_t(kind)];
        auto* source = static_cast<D3D12RenderTarget*>(invocation.transfer.source);
        auto* host_depth = static_cast<D3D12RenderTarget*>(invocation.transfer.host_depth_source);
        const bool host_depth_is_copy = key.host_depth_source_is_copy();
        group_rectangles(first, end);
        // Advanced before the first `continue`, so a group that is skipped cannot stall the loop.
        first = end;
        // The clear's cut can leave a group with nothing to copy.
        if (transfer_rectangles_.empty()) continue;
        // Without the stored copy (its descriptors were not to be had) there is no host depth to read.
        if (host_depth_is_copy && !host_depth_stored) continue;

        // Needed for sources that the batch left drawable because an earlier slot was still to
        // write them.
        transition(source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        if (host_depth) {
          if (host_depth_is_copy) {
            TransitionEdramBuffer(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
          } else {
            transition(host_depth, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
          }
        }
        const uint32_t rectangle_count = uint32_t(transfer_rectangles_.size());
        D3D12_GPU_VIRTUAL_ADDRESS vertices_address;
        // 48 bytes per rectangle: two triangles, six vertices of two floats, 8 bytes each. Three
        // rectangles take 144 bytes and are drawn as 18 vertices.
        auto* vertices = reinterpret_cast<float*>(upload_buffer_pool_->Request(
            cp.GetCurrentSubmission(), rectangle_count * 48, 4, nullptr, nullptr, &vertices_address));
        if (!vertices) continue;
        GetTransferRectangleVertices(transfer_rectangles_.data(), rectangle_count, scale_x, scale_y, vertices);
        cp.SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        const D3D12_VERTEX_BUFFER_VIEW vertex_buffer = {vertices_address, rectangle_count * 48, 8};
        list.D3DIASetVertexBuffers(0, 1, &vertex_buffer);
        ID3D12PipelineState* const* pipelines = GetOrCreateTransferPipelines(key);
        if (!pipelines) continue;

        ID3D12RootSignature* root_signature = transfer_root_signatures_[uint32_t(kind)].Get();
        if (root_signature != bound_root_signature) {
          cp.SetGraphicsRootSignatureDirect(root_signature);
          bound_root_signature = root_signature;
          bound_bits = 0;
        }
        // Root parameters follow the order of the bits in `mask`, without gaps, so the index is
        // the number of used bits below this one. With mask 1011 and bit 1000, two lower bits are
        // set and the index is 2.
        auto parameter = [&](uint32_t bit) { return uint32_t(std::popcount(mask & (bit - 1))); };
        // Sets a binding when its value differs from the one this call last set.
        auto bind = [&](uint32_t bit, uint64_t value) {
          const uint32_t index = std::countr_zero(bit);
          if ((bound_bits & bit) && bound_values[index] == value) return false;
          bound_bits |= bit;
          bound_values[index] = value;
          return true;
        };
        auto bind_view = [&](uint32_t bit, uint32_t view_index) {
          // Comparing indices is enough, because `transfer_descriptors_` does not change while the
          // draws are recorded.
          if (bind(bit, view_index)) {
            list.D3DSetGraphicsRootDescriptorTable(parameter(bit), transfer_descriptors_[view_index].second);
          }
        };
        auto bind_constant = [&](uint32_t bit, uint32_t value) {
          if (bind(bit, value)) list.D3DSetGraphicsRoot32BitConstants(parameter(bit), 1, &value, 0);
        };
        if (mask & kTransferBindingColor) bind_view(kTransferBindingColor, source->temporary_srv_index);
        if (mask & kTransferBindingDepth) bind_view(kTransferBindingDepth, source->temporary_srv_index);
        if (mask & kTransferBindingStencil) bind_view(kTransferBindingStencil, source->temporary_stencil_srv_index);
        if (mask & kTransferBindingAddress) {
          bind_constant(kTransferBindingAddress, MakeAddress(dest_key, dest_pitch, source->key()).value);
        }
        if ((mask & kTransferBindingHostDepth) && host_depth) {
          if (host_depth_is_copy) {
            // Tagged apart from the render targets' views, so switching between the two always rebinds.
            if (bind(kTransferBindingHostDepth, uint64_t(1) << 32)) {
              D3D12_GPU_DESCRIPTOR_HANDLE view =
                  bindless ? cp.GetEdramTypedSrvHandlePair(2).second : transfer_descriptors_[edram_source_index].second;
              list.D3DSetGraphicsRootDescriptorTable(parameter(kTransferBindingHostDepth), view);
            }
          } else {
            bind_view(kTransferBindingHostDepth, host_depth->temporary_srv_index);
          }
        }
        if ((mask & kTransferBindingHostDepthAddress) && host_depth) {
          bind_constant(kTransferBindingHostDepthAddress, MakeAddress(dest_key, dest_pitch, host_depth->key()).value);
        }
        cp.SubmitBarriers();
        if (mask & kTransferBindingStencilMask) {
          // A pixel shader without stencil reference output cannot write a whole stencil value, so
          // the same rectangles are drawn eight times. Each pass has its own pipeline and passes
          // its bit as a constant, from 1 up to 128.
          for (uint32_t bit = 0; bit < 8; ++bit) {
            const uint32_t stencil_mask = 1u << bit;
            list.D3DSetGraphicsRoot32BitConstants(parameter(kTransferBindingStencilMask), 1, &stencil_mask, 0);
            cp.SetPipelineStateDirect(pipelines[bit]);
            list.D3DDrawInstanced(6 * rectangle_count, 1, 0, 0);
          }
          // The mask constant was set without `bind`, so no remembered value may stand for it.
          bound_bits &= ~kTransferBindingStencilMask;
        } else {
          cp.SetPipelineStateDirect(pipelines[0]);
          list.D3DDrawInstanced(6 * rectangle_count, 1, 0, 0);
        }
      }
    }

    // Clears come after the slot's own copies, which have left the cleared area out.
    if (!clears) continue;
    const uint64_t clear_value = render_target_resolve_clear_values[i];
    if (dest_key.is_depth()) {
      const DepthStencilClearValue value =
          GetResolveClearDepthStencil(DepthRenderTargetFormat(dest_key.resource_format() & 1), clear_value);
      transition(dest, D3D12_RESOURCE_STATE_DEPTH_WRITE);
      cp.SubmitBarriers();
      list.D3DClearDepthStencilView(dest->views().draw, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, value.depth,
                                    value.stencil, 1, &clear_rect);
      continue;
    }
    const auto format = ColorRenderTargetFormat(dest_key.resource_format());
    transition(dest, D3D12_RESOURCE_STATE_RENDER_TARGET);
    cp.SubmitBarriers();
    if (!ResolveClearNeedsDraw(format, clear_value)) {
      float color[4];
      // This path is for values that a float carries exactly. A float has 24 significant bits, so
      // an integer such as 16777217 would turn into 16777216 and has to take the draw below.
      GetResolveClearColor(format, clear_value, color);
      list.D3DClearRenderTargetView(dest_rtv, color, 1, &clear_rect);
      continue;
    }
    // The word does not survive the float that the clear takes: write the bits with a draw.
    list.D3DOMSetRenderTargets(1, &dest_rtv, FALSE, nullptr);
    bound_valid_ = false;
    // The clear's triangle covers the whole viewport, so viewport and scissor together confine it
    // to the clear rectangle.
    cp.SetViewport({float(clear_rect.left), float(clear_rect.top), float(clear_rect.right - clear_rect.left),
                    float(clear_rect.bottom - clear_rect.top), 0.0f, 1.0f});
    cp.SetScissorRect(clear_rect);
    full_viewport_set = false;
    cp.SetGraphicsRootSignatureDirect(float32_clear_root_signature_.Get());
    // Recorded so that the next transfer sees a different root signature, sets its own again and
    // rebinds its arguments.
    bound_root_signature = float32_clear_root_signature_.Get();
    bound_bits = 0;
    // Low half first: 0x1111111122222222 gives the words 0x22222222 and 0x11111111.
    const uint32_t words[2] = {uint32_t(clear_value), uint32_t(clear_value >> 32)};
    list.D3DSetGraphicsRoot32BitConstants(0, 2, words, 0);
    cp.SetPipelineStateDirect(
        float32_clear_pipeline(format == ColorRenderTargetFormat::k_32_32_FLOAT, dest_key.msaa_samples()));
    cp.SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list.D3DDrawInstanced(3, 1, 0, 0);
  }
}

// Splits a resolve's tiles by owning render target. The span is `rows` rows of `row_length` tiles,
// whose starts lie `resolve_pitch` tiles apart. Tiles without an owner yield nothing, and an empty
// span succeeds with an empty list. False means a render target could not be obtained, and the
// list may then be partial.
bool D3D12RenderTargetCache::GetResolveSpanRectangles(uint32_t first_tile, uint32_t row_length, uint32_t rows,
                                                      uint32_t resolve_pitch,
                                                      std::vector<ResolveSpanRectangle>& rectangles_out) {
  rectangles_out.clear();
  if (!row_length || !rows || !resolve_pitch) return true;
  // The last row ends at its own length, not at the pitch: pitch 10, 3 rows and length 4 span 24
  // tiles.
  const uint32_t span_length = resolve_pitch * (rows - 1) + row_length;
  auto add = [&](D3D12RenderTarget* target, uint32_t row, uint32_t column, uint32_t end_column, uint32_t row_count) {
    // Columns from `row_length` up to the pitch lie between the resolve's rows. They are clipped
    // off here, and a piece wholly inside that gap is dropped.
    end_column = std::min(end_column, row_length);
    if (column >= end_column || !row_count) return;
    rectangles_out.push_back(
        {target, (first_tile + row * resolve_pitch + column) & 2047, end_column - column, row_count});
  };
  for (const auto& [range_start, range] : ownership_ranges()) {
    if (range.owner.IsEmpty()) continue;
    // The range relative to the span's first tile, in up to two pieces where the EDRAM wraps.
    for (uint32_t wrap : {0u, 2048u}) {
      // With first tile 2040 and a length of 24 the span is 2040 to 2064. A range from 0 to 100
      // misses it on the first pass, but moved up by 2048 it overlaps from 2048 to 2064, which is
      // 8 to 24 relative to the span. Two passes suffice while the first tile is below 2048 and
      // the span is no longer than 2048.
      uint32_t start = std::max(range_start + wrap, first_tile), end = std::min(range.end_tiles + wrap, first_tile + span_length);
      if (start >= end) continue;
      auto* target = static_cast<D3D12RenderTarget*>(GetOrCreateRenderTarget(range.owner));
      if (!target) return false;
      start -= first_tile;
      end -= first_tile;
      // Using `end - 1` keeps a piece that stops at a row boundary in that row. At pitch 10, the
      // piece 8 to 24 starts in row 0, column 8, and ends in row 2 with end column 4. A piece
      // ending at 20 ends in row 1 with end column 10, not in row 2.
      const uint32_t first_row = start / resolve_pitch, last_row = (end - 1) / resolve_pitch;
      const uint32_t first_column = start % resolve_pitch, end_column = (end - 1) % resolve_pitch + 1;
      if (first_row == last_row) {
        add(target, first_row, first_column, end_column, 1);
        continue;
      }
      // A partial first row, the full rows between and a partial last row. When the piece covers
      // just two rows the middle count is 0 and `add` drops it. For the piece 8 to 24 with row
      // length 4, the first part falls in the gap and only rows 1 and 2 remain.
      add(target, first_row, first_column, row_length, 1);
      add(target, first_row + 1, 0, row_length, last_row - first_row - 1);
      add(target, last_row, 0, end_column, 1);
    }
  }
  return true;
}

// Looks up the pipelines for all owners in the span before DumpRenderTargets records any work, so
// a missing one declines with nothing dispatched. Each refusal goes through `decline`, which
// counts it. A span without owners counts as a success.
bool D3D12RenderTargetCache::TryDirectHostResolve(uint32_t first_tile, uint32_t row_length, uint32_t rows,
                                                  uint32_t resolve_pitch, uint32_t copy_shader, bool unscaled) {
  auto decline = [this] {
    ++direct_host_resolve_failures_;
    return false;
  };
  if (!resolve_copy_root_signature_ || copy_shader >= std::size(resolve_copy_pipelines_)) return decline();
  std::vector<ResolveSpanRectangle> rectangles;
  if (!GetResolveSpanRectangles(first_tile, row_length, rows, resolve_pitch, rectangles)) return decline();
  for (const ResolveSpanRectangle& rectangle : rectangles) {
    if (!rectangle.target) return decline();
    const DumpPipelineKey dump_key = DumpPipelineKey::FromRenderTarget(rectangle.target->key());
    if (!GetOrCreateDumpPipeline(dump_key)) return decline();
    // The lowest bit is `unscaled`, the next four the copy shader and the rest the dump key: dump
    // key 3, shader 2 and unscaled give 96 + 4 + 1 = 101. Shader numbers must stay below 16 or
    // they would run into the dump key.
    const uint32_t direct_key = dump_key.key << 5 | copy_shader << 1 | uint32_t(unscaled);
    auto it = direct_resolve_pipelines_.find(direct_key);
    if (it == direct_resolve_pipelines_.end()) {
      // A scaled resolve stores null and so declines below. Null entries stay in the map, so later
      // calls with the same key decline without another lookup of the pipeline.
      it = direct_resolve_pipelines_.emplace(direct_key, unscaled ? resolve_copy_pipeline(copy_shader) : nullptr)
               .first;
    }
    if (!it->second) return decline();
  }
  if (!DumpRenderTargets(first_tile, row_length, rows, resolve_pitch)) return decline();
  ++direct_host_resolve_successes_;
  return true;
}

// Writes the tiles that render targets own in the span back to the EDRAM buffer, one compute
// dispatch per rectangle. It builds the rectangles itself, so it can be called without
// TryDirectHostResolve.
bool D3D12RenderTargetCache::DumpRenderTargets(uint32_t first_tile, uint32_t row_length, uint32_t rows,
                                               uint32_t resolve_pitch) {
  D3D12CommandProcessorServices& cp = command_processor_;
  D3D12DeferredCommandList& list = cp.GetDeferredCommandList();
  ID3D12Device* device = cp.GetD3D12Provider().GetDevice();
  const bool bindless = cp.bindless_resources_used();
  std::vector<ResolveSpanRectangle> dumps;
  if (!GetResolveSpanRectangles(first_tile, row_length, rows, resolve_pitch, dumps)) return false;
  if (dumps.empty()) return true;

  TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  for (const ResolveSpanRectangle& dump : dumps) {
    D3D12RenderTarget* target = dump.target;
    const RenderTargetKey key = target->key();
    const DumpPipelineKey pipeline_key = DumpPipelineKey::FromRenderTarget(key);
    ID3D12PipelineState* pipeline = GetOrCreateDumpPipeline(pipeline_key);
    if (!pipeline) return false;
    std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> views[3];
    // Order matters: the colour or depth view first, then stencil for depth targets, then the
    // EDRAM view if not bindless. That last one is therefore at `view_count - 1`, and the largest
    // case fills the array of three.
    const uint32_t view_count = (key.is_depth() ? 2 : 1) + (bindless ? 0 : 1);
    if (!cp.RequestTransientViewDescriptors(view_count, views)) return false;
    constexpr auto kViewHeap = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    device->CopyDescriptorsSimple(1, views[0].first, target->views().srv, kViewHeap);
    if (key.is_depth()) device->CopyDescriptorsSimple(1, views[1].first, target->views().stencil_srv, kViewHeap);
    // Logarithm of the element size in bytes: 3 for 8-byte and 2 for 4-byte samples. Both branches
    // below choose the EDRAM view by it.
    const uint32_t element_size_log2 = pipeline_key.Is64bpp() ? 3 : 2;
    D3D12_GPU_DESCRIPTOR_HANDLE uav;
    if (bindless) {
      uav = cp.GetEdramTypedUavHandlePair(element_size_log2).second;
    } else {
      WriteEdramTypedUavDescriptor(views[view_count - 1].first, element_size_log2);
      uav = views[view_count - 1].second;
    }
    cp.PushTransitionBarrier(target->resource(), target->state(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    target->set_state(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list.D3DSetComputeRootSignature(dump_root_signature(key.is_depth()));
    // Counted up because the stencil table exists only for depth. Pitches and the EDRAM view are
    // parameters 2 and 3 for colour but 3 and 4 for depth, so these calls must keep the root
    // signature's order.
    uint32_t parameter = 0;
    const uint32_t offsets = MakeDumpOffsets(dump.first_tile, key.base_tiles());
    list.D3DSetComputeRoot32BitConstants(parameter++, 1, &offsets, 0);
    list.D3DSetComputeRootDescriptorTable(parameter++, views[0].second);
    if (key.is_depth()) list.D3DSetComputeRootDescriptorTable(parameter++, views[1].second);
    const uint32_t pitches = MakeDumpPitches(resolve_pitch, key.GetPitchTiles());
    list.D3DSetComputeRoot32BitConstants(parameter++, 1, &pitches, 0);
    list.D3DSetComputeRootDescriptorTable(parameter++, uav);
    cp.SetPipelineStateDirect(pipeline);
    uint32_t group_count_x, group_count_y;
    GetDumpDispatchGroups(dump.width, dump.rows, pipeline_key.Is64bpp(), draw_resolution_scale_x(),
                          draw_resolution_scale_y(), group_count_x, group_count_y);
    cp.SubmitBarriers();
    list.D3DDispatch(group_count_x, group_count_y, 1);
  }
  // Marked once after all dispatches, which relies on the rectangles not overlapping: they come
  // from separate ownership ranges or from different rows of one range.
  MarkEdramBufferModified(2);
  return true;
}

}  // namespace ziv::graphics::d3d12
