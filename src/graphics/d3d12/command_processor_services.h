// What the Direct3D 12 caches of the emulation core call on their owning command processor: the provider, the
// submission numbers, the barrier queue, the deferred command list and the tile-mappings flag. The command
// processor implements it.
#pragma once

#include <cstdint>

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
};

}  // namespace ziv::graphics::d3d12
