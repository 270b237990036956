// The draw side of post-vertex capture: which draws of an armed frame are issued a second time through a
// stream-output pipeline (no pixel shader, no targets) whose geometry shader writes the vertex shader's float XYZ
// TEXCOORD output of one index into the frame slot's buffer, and that pipeline, made once per key. Replay thread
// under the render lock, right after the draw itself.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/post_vertex_capture.h"

namespace aerolith::native {

class ShaderLoader;

// The TEXCOORD index a world draw's vertex shader writes its world position to; -1 for other shaders.
int32_t PostVertexOutputIndex(uint64_t vertex_key);
// The two shaders whose draws into a square colour-0 surface of guest format 4 are captured through index 0.
bool IsSquareTargetShader(uint64_t vertex_key);

// The embedded geometry shader of an output index (0..2): TEXCOORD `index` (register index + 1, after the position)
// of each triangle's three vertices out as TEXCOORD15, three floats a vertex, on stream 0.
std::vector<uint32_t> PostVertexStreamOutShader(uint32_t index);

struct PostVertexDraw {
  const uint8_t* guest_base = nullptr;
  uint32_t device = 0;  // the guest device; its vertex declaration is read through the capture view
  uint64_t vertex_key = 0;
  bool armed = false;            // post_vertex_armed_
  bool rt_capture_frame = false;  // rt_capture_frame_
  ID3D12PipelineState* current_pipeline = nullptr;
  // The bound colour-0 surface (format code 0 with width 0: none) and whether a depth surface is bound.
  uint32_t colour_format_code = 0, colour_width = 0, colour_height = 0;
  bool colour_bound = false;
  bool depth_bound = false;
  int32_t nodraw_format = -1;  // kx_native_debug_nodraw_format
  D3D12_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  bool indexed = false;
  uint32_t count = 0, start = 0;
  int32_t base_vertex = 0;
  int32_t strip_cut = 0;
};

class PostVertexDraws {
 public:
  PostVertexDraws(ID3D12Device* device, ID3D12RootSignature* root_signature, ShaderLoader* shaders)
      : device_(device), root_signature_(root_signature), shaders_(shaders) {}

  // Issues the draw again into `capture`'s slot when it qualifies; true when it did. The draw's own pipeline is
  // set back afterwards.
  bool CapturePostVertexDraw(const PostVertexDraw& draw, PostVertexCapture* capture, ID3D12GraphicsCommandList* list);

  size_t pipelines() const { return pipelines_.size(); }

 private:
  ID3D12PipelineState* Pipeline(const PostVertexDraw& draw, uint32_t index, uint32_t mask);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  ID3D12RootSignature* root_signature_;
  ShaderLoader* shaders_;
  std::unordered_map<uint64_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> pipelines_;
  std::vector<std::vector<uint32_t>> shaders_by_index_;
};

}  // namespace aerolith::native
