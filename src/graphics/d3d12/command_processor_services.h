// What the Direct3D 12 caches of the emulation core call on their owning command processor: the provider, the
// submission numbers, the barrier queue, the deferred command list, the tile-mappings flag, per-submission
// descriptors and the cached direct state. The command processor implements it.
#pragma once

#include <cstdint>
#include <utility>

#include "d3d12/prelude.h"

namespace ziv::ui::d3d12 {
class D3D12Provider;
}

namespace ziv::graphics::d3d12 {

class D3D12DeferredCommandList;

class D3D12CommandProcessorServices {
 public:
  virtual ~D3D12CommandProcessorServices() = default;

  virtual const ui::d3d12::D3D12Provider& GetD3D12Provider() const = 0;
  // The submission being recorded (tags upload memory) and the last one the GPU has completed.
  virtual uint64_t GetCurrentSubmission() const = 0;
  virtual uint64_t GetCompletedSubmission() const = 0;
  virtual D3D12DeferredCommandList& GetDeferredCommandList() = 0;
  // Queues a transition unless the states are equal; true when one was queued.
  virtual bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES old_state,
                                     D3D12_RESOURCE_STATES new_state,
                                     UINT subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) = 0;
  virtual void PushUavBarrier(ID3D12Resource* resource) = 0;
  // Moves the queued barriers into the deferred command list as one command.
  virtual void SubmitBarriers() = 0;
  // The texture cache and the shared memory report tile mapping changes through this.
  virtual void SetTileMappingsChanged() = 0;

  // Shader-visible view descriptors that live until the current submission completes; false when none are left.
  // With bindless resources the system views below are in the same heap; without, callers copy views in.
  virtual bool bindless_resources_used() const = 0;
  virtual bool RequestTransientViewDescriptors(
      uint32_t count, std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>* handles_out) = 0;
  // The EDRAM buffer's typed views in the bindless heap, by element size log2 (2, 3 or 4).
  virtual std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedSrvHandlePair(
      uint32_t element_size_log2) const = 0;
  virtual std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedUavHandlePair(
      uint32_t element_size_log2) const = 0;

  // State the command processor caches, so that its own draws know what the caches changed.
  virtual void SetPipelineStateDirect(ID3D12PipelineState* pipeline) = 0;
  virtual void SetGraphicsRootSignatureDirect(ID3D12RootSignature* root_signature) = 0;
  virtual void SetViewport(const D3D12_VIEWPORT& viewport) = 0;
  virtual void SetScissorRect(const D3D12_RECT& rect) = 0;
  virtual void SetStencilReference(uint32_t value) = 0;
  virtual void SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) = 0;
};

}  // namespace ziv::graphics::d3d12
