// A recorded pipeline lavapipe can make from the two shaders DrawableShaders() gives (keys 1 and 2): a position-only
// vertex shader and a solid-colour pixel shader, one RGBA8 target, no depth. Shared by the pipeline cache's tests
// and benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dxbc_builder.h"
#include "native_renderer/d3d12/pipeline_record_file.h"

namespace pipeline_test {

inline aerolith::native::PipelineRecord DrawableRecord(uint64_t key, uint32_t samples = 1, uint64_t vs = 1,
                                                       uint64_t ps = 2) {
  aerolith::native::PipelineRecord r = aerolith::native::DefaultPipelineRecord();
  r.key = key;
  r.vertex_shader = vs;
  r.pixel_shader = ps;
  r.sample_count = samples;
  r.render_target_count = 1;
  r.render_target_formats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  r.topology_type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  r.blend.RenderTarget[0].RenderTargetWriteMask = 0xF;
  r.rasterizer.FillMode = D3D12_FILL_MODE_SOLID;
  r.rasterizer.CullMode = D3D12_CULL_MODE_NONE;
  r.rasterizer.DepthClipEnable = TRUE;
  return r;
}

// The bytecode of shader keys 1 (vertex) and 2 (pixel).
inline std::array<std::vector<uint8_t>, 2> DrawableShaders() {
  namespace dxbc = ziv::test::dxbc;
  dxbc::Program vs(dxbc::Stage::kVertex);
  vs.DclOutputSiv(0, 0xF, dxbc::kPosition);
  vs.Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 0), dxbc::Imm(0.0f, 0.0f, 0.0f, 1.0f)});
  vs.Ret();
  return {dxbc::Shader({}, {{"SV_Position", 0, dxbc::kPosition, dxbc::kFloat32, 0, 0xF, 0}}, vs),
          dxbc::SolidColorPS(1, 0, 0, 1)};
}

}  // namespace pipeline_test
