// The descriptor heaps every frame of the native renderer shares, as they must be made: type, size and visibility.
#pragma once

#include <gtest/gtest.h>

#include "native_renderer/d3d12/draw_resources.h"

namespace aerolith::native::test {

// Reads each shared heap's description back and compares it with one fixed table, so tests that
// call it hold the same counts and flags. A null heap ends this function at once through
// ASSERT_NE, leaving later rows unchecked, while the calling test carries on. Only the view and
// sampler heaps are shader-visible, since D3D12 does not allow that flag on RTV and DSV heaps.
inline void ExpectSharedHeaps(const DrawResources& resources) {
  const struct {
    ID3D12DescriptorHeap* heap;
    D3D12_DESCRIPTOR_HEAP_TYPE type;
    uint32_t count;
    D3D12_DESCRIPTOR_HEAP_FLAGS flags;
  } heaps[] = {
      {resources.view_heap(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 32768, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE},
      {resources.sampler_heap(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 2048, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE},
      {resources.rtv_heap(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 256, D3D12_DESCRIPTOR_HEAP_FLAG_NONE},
      {resources.dsv_heap(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 64, D3D12_DESCRIPTOR_HEAP_FLAG_NONE},
  };
  for (const auto& h : heaps) {
    ASSERT_NE(h.heap, nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC desc;
    h.heap->GetDesc(&desc);
    EXPECT_EQ(desc.Type, h.type);
    EXPECT_EQ(desc.NumDescriptors, h.count);
    EXPECT_EQ(desc.Flags, h.flags);
  }
}

}  // namespace aerolith::native::test
