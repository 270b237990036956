// Every sampler description the keys produce is created on lavapipe through vkd3d under the Vulkan validation
// layer, which checks address modes, anisotropy and LOD ranges the way a driver does.
#include <gtest/gtest.h>

#include "d3d12_test_device.h"
#include "graphics/pipeline/texture/sampler.h"

namespace {

using namespace ziv::graphics;

class SamplerDeviceTest : public ziv::test::D3D12DeviceTest {};

TEST_F(SamplerDeviceTest, EveryKindOfKeyCreatesAValidSampler) {
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
  heap_desc.NumDescriptors = 1;
  ziv::test::ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  heap->GetCPUDescriptorHandleForHeapStart(&handle);
  int created = 0;
  for (uint32_t clamp = 0; clamp < 8; ++clamp) {
    for (uint32_t filters = 0; filters < 12; ++filters) {
      for (uint32_t anisotropy : {0u, 1u, 3u, 5u, 7u}) {
        SamplerState s;
        s.clamp_x = clamp;
        s.clamp_y = (clamp + 3) & 7;
        s.clamp_z = (clamp + 6) & 7;
        s.border_color = clamp & 3;
        s.mag_linear = filters & 1;
        s.min_linear = filters & 2;
        s.mip_filter = SamplerMipFilter(filters >> 2);
        s.anisotropy = anisotropy;
        s.mip_min_level = (clamp * 5 + filters) & 15;
        D3D12_SAMPLER_DESC desc = MakeSamplerDesc(MakeSamplerKey(s));
        device->CreateSampler(&desc, handle);
        ++created;
      }
    }
  }
  EXPECT_EQ(created, 8 * 12 * 5);
}

}  // namespace
