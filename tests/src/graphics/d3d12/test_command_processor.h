// A stand-in for the command processor's part the Direct3D 12 caches use: barriers go into a deferred command list
// when submitted, transient descriptors come from one shader-visible heap (bindful; `failing_requests` makes
// requests fail), and direct state is recorded as it is set.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "d3d12_test_device.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::test {

using ziv::graphics::d3d12::D3D12CommandProcessorServices;
using ziv::graphics::d3d12::D3D12DeferredCommandList;
using ziv::ui::d3d12::D3D12Provider;

// Commands collect in the deferred list until Execute replays them. Barriers wait in a separate
// vector and reach that list only through SubmitBarriers, so callers must submit them before
// recording work that depends on the new states, and before Execute.
class TestCommandProcessor final : public D3D12CommandProcessorServices {
 public:
  // Only a reference is kept, so the provider has to outlive this object.
  explicit TestCommandProcessor(const D3D12Provider& provider) : provider_(provider) {}
  const D3D12Provider& GetD3D12Provider() const override { return provider_; }
  uint64_t GetCurrentSubmission() const override { return current; }
  // Everything before the current submission counts as finished. A test moves time on by raising
  // the public counter: at 1 the completed value is 0.
  uint64_t GetCompletedSubmission() const override { return current - 1; }
  D3D12DeferredCommandList& GetDeferredCommandList() override { return list; }
  bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after,
                             UINT subresource) override {
    // Direct3D 12 does not accept a transition between equal states, so none is queued, and false
    // tells the caller so.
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

  bool bindless_resources_used() const override { return false; }
  bool RequestTransientViewDescriptors(
      uint32_t count, std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>* handles_out) override {
    if (!view_heap) {
      D3D12_DESCRIPTOR_HEAP_DESC desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeapSize,
                                         D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
      if (FAILED(provider_.GetDevice()->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&view_heap)))) return false;
    }
    // Counted before any descriptor is taken, so a forced failure uses no heap space. With 2 set,
    // two requests fail and the third goes on to the capacity check.
    if (failing_requests) {
      --failing_requests;
      return false;
    }
    // Usage only grows, even across Execute, so descriptors handed out earlier are not
    // overwritten. With 1000 in use, 24 more fit and 25 fail.
    if (view_heap_used + count > kViewHeapSize) return false;
    // The heap is bound once per recording, on the first request that succeeds.
    if (!view_heap_bound) {
      list.D3DSetDescriptorHeaps(view_heap.Get(), nullptr);
      view_heap_bound = true;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    view_heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    view_heap->GetGPUDescriptorHandleForHeapStart(&gpu);
    // The CPU and GPU handles of a pair address the same slot, and the slots are consecutive. The
    // caller's array needs room for all of them.
    for (uint32_t i = 0; i < count; ++i, ++view_heap_used) {
      handles_out[i] = {provider_.OffsetViewDescriptor(cpu, view_heap_used),
                        provider_.OffsetViewDescriptor(gpu, view_heap_used)};
    }
    return true;
  }
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedSrvHandlePair(
      uint32_t) const override {
    // Null handles: no EDRAM views exist here, so code under test must not use them for real
    // descriptors.
    return {};
  }
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> GetEdramTypedUavHandlePair(
      uint32_t) const override {
    return {};
  }
  // This and the setters below record each call as it comes, without dropping repeated values.
  void SetPipelineStateDirect(ID3D12PipelineState* pipeline) override { list.D3DSetPipelineState(pipeline); }
  void SetGraphicsRootSignatureDirect(ID3D12RootSignature* root_signature) override {
    list.D3DSetGraphicsRootSignature(root_signature);
  }
  void SetViewport(const D3D12_VIEWPORT& viewport) override { list.RSSetViewport(viewport); }
  void SetScissorRect(const D3D12_RECT& rect) override { list.RSSetScissorRect(rect); }
  void SetStencilReference(uint32_t value) override { list.D3DOMSetStencilRef(value); }
  void SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) override { list.D3DIASetPrimitiveTopology(topology); }

  // Replays the recorded commands onto a command list and starts a new recording.
  void Execute(ID3D12GraphicsCommandList* command_list) {
    list.Execute(command_list, nullptr);
    // Without the reset, the next Execute would replay these commands again.
    list.Reset();
    // Descriptor heap bindings belong to the command list, so the next recording has to bind the
    // heap anew.
    view_heap_bound = false;
  }

  D3D12DeferredCommandList list;
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  uint64_t current = 1;
  // Nothing in this class sets it back to false; a test that checks it twice has to clear it.
  bool tile_mappings_changed = false;
  static constexpr uint32_t kViewHeapSize = 1024;
  // This many requests for transient descriptors fail before the next one succeeds.
  uint32_t failing_requests = 0;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> view_heap;
  uint32_t view_heap_used = 0;
  bool view_heap_bound = false;

 private:
  const D3D12Provider& provider_;
};

}  // namespace ziv::graphics::test
