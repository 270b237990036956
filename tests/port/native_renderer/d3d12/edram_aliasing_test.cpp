// EDRAM aliasing on lavapipe: a surface bound after a newer surface of another format on its tiles takes that
// surface's bits reinterpreted (drawn with a reinterpretation shader of the system's DXBC writer); one overwritten
// by a surface of another layout is cleared, unless the writer is bound with it.
#include "native_renderer/d3d12/edram_aliasing.h"

#include <gtest/gtest.h>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "native_renderer/d3d12/draw_resources.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;

class EdramAliasingTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    shaders.reinterpret_vs = test_shaders::Bytes(test_shaders::FullScreenTriangleVertexShader());
    shaders.reinterpret_ps = test_shaders::Bytes(test_shaders::Reinterpret8888As2101010PixelShader());
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), ReinterpretRootSignatureLayout(),
                                                      reinterpret_root_signature));
    pipelines = std::make_unique<BuiltinPipelines>(shaders, [] {});
    pipelines->Bind(device.Get(), reinterpret_root_signature.Get());
    table.Bind(device.Get(), nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
    context.device = device.Get();
    context.list = list.Get();
    context.view_heap = views.Get();
    context.allocate_descriptor = [this] { return ++descriptors_taken; };
  }

  BuiltinShaders shaders;
  ComPtr<ID3D12RootSignature> reinterpret_root_signature;
  std::unique_ptr<BuiltinPipelines> pipelines;
  SurfaceTable table;
  ComPtr<ID3D12DescriptorHeap> views;
  EdramAliasContext context;
  EdramAliasing aliasing;
  uint32_t descriptors_taken = 0;
};

TEST_F(EdramAliasingTest, TheOlderSurfaceTakesTheNewerOnesBitsReinterpreted) {
  constexpr uint32_t kSize = 8;
  // A 2_10_10_10 surface, then an 8_8_8_8 one on the same tiles written after it.
  Surface* older = table.GetColour(list.Get(), {kSize, kSize, 0, 2, 0, 1}, 0x1000, false);
  Surface* newer = table.GetColour(list.Get(), {kSize, kSize, 0, 0, 0, 1}, 0x2000, false);
  ASSERT_TRUE(older && newer);
  std::vector<uint32_t> pattern(kSize * kSize);
  for (uint32_t i = 0; i < pattern.size(); ++i) pattern[i] = 0x9E3779B9u * (i + 1);
  table.Transition(list.Get(), *newer, D3D12_RESOURCE_STATE_COPY_DEST);
  UploadTexture(newer->resource.Get(), pattern.data(), 4, D3D12_RESOURCE_STATE_RENDER_TARGET);
  newer->state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  older->write_sequence = table.NextWriteSequence();
  newer->write_sequence = table.NextWriteSequence();

  Surface* bound[] = {older};
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *older, bound), EdramAliasOutcome::kReinterpreted);
  EXPECT_EQ(aliasing.reinterpretations(), 1u);
  EXPECT_GT(older->write_sequence, newer->write_sequence);
  // 8_8_8_8 bits read as 2_10_10_10 and stored as such: the same 32-bit values.
  EXPECT_EQ(ReadTexture(older->resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET), pattern);
  // Now the newest itself: nothing newer wrote its tiles.
  Surface* again[] = {older};
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *older, again), EdramAliasOutcome::kNone);
}

TEST_F(EdramAliasingTest, ASurfaceOverwrittenByAnotherLayoutIsClearedUnlessBoundWithTheWriter) {
  Surface* depth = table.GetDepth(list.Get(), {8, 8, 0, 0, 0, 1}, 0x3000);
  Surface* colour = table.GetColour(list.Get(), {8, 8, 0, 0, 0, 1}, 0x4000, false);
  Surface* apart = table.GetColour(list.Get(), {8, 8, 5, 6, 0, 1}, 0x5000, false);  // other tiles
  ASSERT_TRUE(depth && colour && apart);
  depth->write_sequence = table.NextWriteSequence();
  colour->write_sequence = table.NextWriteSequence();
  apart->write_sequence = table.NextWriteSequence();
  Surface* with_writer[] = {depth, colour};
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *depth, with_writer), EdramAliasOutcome::kNone);
  Surface* alone[] = {depth};
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *depth, alone), EdramAliasOutcome::kCleared);
  EXPECT_EQ(aliasing.alias_events(), 1u);
  // The colour surface, overwritten by nothing since, stays.
  Surface* colour_alone[] = {colour};
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *colour, colour_alone), EdramAliasOutcome::kCleared)
      << "the depth surface's clear counts as a later write over its tiles";
  context.aliasing = false;
  EXPECT_EQ(aliasing.Resolve(context, *pipelines, table, *depth, alone), EdramAliasOutcome::kNone);
  ExecuteAndWait();
}

}  // namespace
}  // namespace aerolith::native
