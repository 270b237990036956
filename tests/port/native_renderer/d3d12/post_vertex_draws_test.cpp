// Post-vertex capture of draws on the device: a world draw issued again through the stream-output pipeline writes
// its vertex shader's TEXCOORD1 for every vertex, read back at the slot's next frame and logged as the CPU works it
// out; draws that do not qualify capture nothing, and a shader without the output is rejected once.
#include "native_renderer/d3d12/post_vertex_draws.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "log_lines.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/shaders/shader_registry.h"
#include "signature_chunks.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;
using namespace ziv::graphics;

constexpr uint64_t kWorldShader = 0x008A68F78E2E3502;   // output index 1
constexpr uint64_t kSquareShader = 0x57A00D4EB3BF4C31;  // output index 0 into square targets
constexpr uint32_t kDeclaration = 0x100;

class PostVertexDrawsTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), MainRootSignatureLayout(0), root_signature_));
    for (uint64_t key : {kWorldShader, kSquareShader}) {
      PreShaderEntry e;
      e.key = key, e.vertex = 1, e.dxil = test_shaders::WorldVertexShader();
      library_.entries.push_back(e);
    }
    std::sort(library_.entries.begin(), library_.entries.end(),
              [](const PreShaderEntry& a, const PreShaderEntry& b) { return a.key < b.key; });
    ShaderLoadSources sources;
    sources.library = [this] { return &library_; };
    loader_ = std::make_unique<ShaderLoader>(sources);
    draws_ = std::make_unique<PostVertexDraws>(device.Get(), root_signature_.Get(), loader_.get());
    // The guest device (at 0) names the declaration: POSITION float2 at offset 0 of stream 0.
    guest_[0x2D10 + 2] = uint8_t(kDeclaration >> 8);
    guest_[kDeclaration + 27] = 1;
    const uint8_t element[12] = {0, 0, 0, 0, 0x00, 0x2C, 0x23, 0xA5, 0, 0, 0, 0};
    std::memcpy(&guest_[kDeclaration + 52], element, 12);
    guest_[kDeclaration + 64 + 1] = 0xFF;
    // The draw's own pipeline, set back after the capture.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = FullScreenPipelineDesc(
        root_signature_.Get(), test_shaders::Bytes(test_shaders::PositionVertexShader()),
        test_shaders::Bytes(solid_), {DXGI_FORMAT_R8G8B8A8_UNORM}, 1);
    D3D12_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0}};
    desc.InputLayout = {elements, 2};
    ASSERT_EQ(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&own_pipeline_)), S_OK);
  }
  PostVertexDraw WorldDraw(uint32_t count) {
    PostVertexDraw d;
    d.guest_base = guest_.data();
    d.vertex_key = kWorldShader;
    d.armed = d.rt_capture_frame = true;
    d.current_pipeline = own_pipeline_.Get();
    d.depth_bound = true;
    d.count = count;
    return d;
  }

  std::vector<uint8_t> guest_ = std::vector<uint8_t>(0x4000, 0);
  std::vector<uint32_t> solid_ = test_shaders::SolidColourPixelShader({1, 1, 1, 1});
  ComPtr<ID3D12RootSignature> root_signature_;
  ComPtr<ID3D12PipelineState> own_pipeline_;
  PreShaderLibrary library_;
  std::unique_ptr<ShaderLoader> loader_;
  std::unique_ptr<PostVertexDraws> draws_;
};

TEST_F(PostVertexDrawsTest, AWorldDrawIsWrittenByStreamOutputAndReportedAtTheSlotsNextFrame) {
  ziv::graphics::test::LogLines log;
  PostVertexCapture capture;
  ASSERT_TRUE(capture.Initialize(device.Get()));
  ASSERT_TRUE(capture.BeginFrame(list.Get(), 0));
  const float triangles[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {0.25f, 0.5f}, {0.75f, 0.5f}, {0.5f, 1}};
  ComPtr<ID3D12Resource> vertices = CreateUploadBuffer(triangles, sizeof(triangles));
  const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), sizeof(triangles), 8};
  list->SetGraphicsRootSignature(root_signature_.Get());
  list->IASetVertexBuffers(0, 1, &view);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->SetPipelineState(own_pipeline_.Get());

  // Draws that do not qualify: two vertices, a shader not in the lists, an unarmed frame, no depth surface.
  PostVertexDraw two = WorldDraw(2), other = WorldDraw(6), unarmed = WorldDraw(6), no_depth = WorldDraw(6);
  other.vertex_key = 0x1234;
  unarmed.armed = false;
  no_depth.depth_bound = false;
  for (const PostVertexDraw* d : {&two, &other, &unarmed, &no_depth}) {
    EXPECT_FALSE(draws_->CapturePostVertexDraw(*d, &capture, list.Get()));
  }
  EXPECT_EQ(capture.slot(0).records.size(), 0u);
  // A square-target draw needs TEXCOORD0, which this shader does not write: rejected once, remembered.
  PostVertexDraw square = WorldDraw(6);
  square.vertex_key = kSquareShader;
  square.colour_bound = true, square.colour_format_code = 4, square.colour_width = square.colour_height = 256;
  EXPECT_FALSE(draws_->CapturePostVertexDraw(square, &capture, list.Get()));
  EXPECT_FALSE(draws_->CapturePostVertexDraw(square, &capture, list.Get()));
  EXPECT_EQ(log.Starting("native: post-VS contract rejected: VS 57A00D4EB3BF4C31 has no float XYZ TEXCOORD0 output")
                .size(),
            1u);

  ASSERT_TRUE(draws_->CapturePostVertexDraw(WorldDraw(6), &capture, list.Get()));
  ASSERT_EQ(capture.slot(0).records.size(), 1u);
  EXPECT_EQ(capture.slot(0).records[0].vertex_count, 6u);
  capture.EndFrame(list.Get(), true);
  ExecuteAndWait();
  capture.ReportCompleted(0);
  // The first triangle as the vertex shader wrote it: (x, y, 0.5).
  const std::string sample = fmt::format(
      "native post-VS sample: vs={:016X} triangle=({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) "
      "vertices=6 (audited world varying; scene coverage incomplete)",
      kWorldShader, -1.0, -1.0, 0.5, 1.0, -1.0, 0.5, -1.0, 1.0, 0.5);
  EXPECT_TRUE(log.Contains(sample)) << sample;
  EXPECT_TRUE(log.Contains("native post-VS capture: draws=1 vertices=6 invalid=0 dropped=0 (not a complete RT scene)"));
  EXPECT_EQ(draws_->pipelines(), 2u);  // the world pipeline and the remembered rejection
}

}  // namespace
}  // namespace aerolith::native
