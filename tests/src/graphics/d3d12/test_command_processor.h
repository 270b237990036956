// A stand-in for the command processor's part the Direct3D 12 caches use: barriers go into a deferred command list
// when submitted.
#pragma once

#include <vector>

#include "d3d12_test_device.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::test {

using ziv::graphics::d3d12::D3D12CommandProcessorServices;
using ziv::graphics::d3d12::D3D12DeferredCommandList;
using ziv::ui::d3d12::D3D12Provider;

class TestCommandProcessor final : public D3D12CommandProcessorServices {
 public:
  explicit TestCommandProcessor(const D3D12Provider& provider) : provider_(provider) {}
  const D3D12Provider& GetD3D12Provider() const override { return provider_; }
  uint64_t GetCurrentSubmission() const override { return current; }
  uint64_t GetCompletedSubmission() const override { return current - 1; }
  D3D12DeferredCommandList& GetDeferredCommandList() override { return list; }
  bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after,
                             UINT subresource) override {
    if (before == after) return false;
    barriers.push_back(CD3DX12_RESOURCE_BARRIER::Transition(resource, before, after, subresource));
    return true;
  }
  void PushUavBarrier(ID3D12Resource* resource) override {
    barriers.push_back(CD3DX12_RESOURCE_BARRIER::UAV(resource));
  }
  void SubmitBarriers() override {
    list.D3DResourceBarrier(UINT(barriers.size()), barriers.data());
    barriers.clear();
  }
  void SetTileMappingsChanged() override { tile_mappings_changed = true; }

  D3D12DeferredCommandList list;
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  uint64_t current = 1;
  bool tile_mappings_changed = false;

 private:
  const D3D12Provider& provider_;
};

}  // namespace ziv::graphics::test
