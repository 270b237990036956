// The renderer's pipeline cache on lavapipe: the start-up precompile makes the pipelines whose shaders are found
// and the device accepts, counts the others, and refuses a second start.
#include "native_renderer/d3d12/pipeline_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "d3d12_test_device.h"
#include "dxbc_builder.h"
#include "native_renderer/d3d12/draw_resources.h"

namespace {

namespace dxbc = ziv::test::dxbc;
using aerolith::native::PipelineCache;

class PipelineCacheTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), aerolith::native::BlitRootSignatureLayout(),
                                                      root_signature));
    dxbc::Program vs(dxbc::Stage::kVertex);
    vs.DclOutputSiv(0, 0xF, dxbc::kPosition);
    vs.Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 0), dxbc::Imm(0.0f, 0.0f, 0.0f, 1.0f)});
    vs.Ret();
    shaders[1] = dxbc::Shader({}, {{"SV_Position", 0, dxbc::kPosition, dxbc::kFloat32, 0, 0xF, 0}}, vs);
    shaders[2] = dxbc::SolidColorPS(1, 0, 0, 1);
    shaders[3] = {1, 2, 3, 4};  // not a shader
  }

  PipelineCache::ShaderBytecode Lookup() {
    return [this](uint64_t key) -> std::span<const uint8_t> {
      auto it = shaders.find(key);
      if (it == shaders.end()) return {};
      return it->second;
    };
  }

  ziv::test::ComPtr<ID3D12RootSignature> root_signature;
  std::map<uint64_t, std::vector<uint8_t>> shaders;
};

TEST_F(PipelineCacheTest, PrecompileMakesWhatItCanAndCountsTheRest) {
  PipelineCache::Options options;
  options.precompile = {
      {1, 2, DXGI_FORMAT_R8G8B8A8_UNORM},     // made
      {1, 2, DXGI_FORMAT_R10G10B10A2_UNORM},  // made
      {1, 9, DXGI_FORMAT_R8G8B8A8_UNORM},     // no pixel shader
      {9, 2, DXGI_FORMAT_R8G8B8A8_UNORM},     // no vertex shader
      {1, 3, DXGI_FORMAT_R8G8B8A8_UNORM},     // refused by the device
  };
  PipelineCache cache;
  // Before a start there is nothing to wait for.
  EXPECT_TRUE(cache.WaitForPrecompile(0));
  ASSERT_TRUE(cache.Start(device.Get(), root_signature.Get(), Lookup(), {}, 1, false, &options));
  ASSERT_TRUE(cache.WaitForPrecompile(60000));
  const PipelineCache::Counts counts = cache.counts();
  EXPECT_EQ(counts.made, 2u);
  EXPECT_EQ(counts.missing, 2u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.Start(device.Get(), root_signature.Get(), Lookup(), {}, 1, false, &options));
}

TEST_F(PipelineCacheTest, AStartWithoutDeviceOrSignatureStartsNothing) {
  PipelineCache cache;
  EXPECT_FALSE(cache.Start(nullptr, root_signature.Get(), Lookup(), {}, 1, false, nullptr));
  EXPECT_FALSE(cache.Start(device.Get(), nullptr, Lookup(), {}, 1, false, nullptr));
  // A later valid start still runs, with nothing to precompile.
  ASSERT_TRUE(cache.Start(device.Get(), root_signature.Get(), Lookup(), {}, 4, true, nullptr));
  ASSERT_TRUE(cache.WaitForPrecompile(60000));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
