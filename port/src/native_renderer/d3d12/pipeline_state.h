// The Direct3D 12 pipeline of a draw: its key (a 64-byte block over the shaders, the guest's blend, depth, stencil,
// rasteriser and polygon-offset state, the declaration's elements and the targets, hashed with XXH3), the
// description built from the guest registers, and the map that creates each pipeline once and remembers failures.
// Replay thread under the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

class Pm4Mirror;
class ShaderLoader;
class PipelineCache;

// The guest render-state shadows of the device object and the mirrored polygon-offset registers.
struct PipelineGuestState {
  uint32_t color_mask = 0;        // RB_COLOR_MASK
  uint32_t stencil_ref_mask = 0;  // RB_STENCILREFMASK
  uint32_t depth_control = 0;     // RB_DEPTHCONTROL
  uint32_t blend_control = 0;     // RB_BLENDCONTROL0
  uint32_t color_control = 0;     // RB_COLORCONTROL
  uint32_t mode_control = 0;      // PA_SU_SC_MODE_CNTL
  float front_scale = 0, front_offset = 0, back_scale = 0, back_offset = 0;
};
// The shadows through the capture view; the offsets from the mirror (zero without one).
PipelineGuestState ReadPipelineGuestState(const uint8_t* guest_base, uint32_t device, const Pm4Mirror* mirror);

struct PipelineRequest {
  uint64_t vertex_key = 0;
  uint64_t pixel_key = 0;  // 0: no pixel shader
  uint32_t declaration = 0;
  D3D12_PRIMITIVE_TOPOLOGY_TYPE topology_type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  std::array<DXGI_FORMAT, 4> target_formats{};
  uint32_t target_count = 0;  // up to 5
  DXGI_FORMAT depth_format = DXGI_FORMAT_UNKNOWN;
  D3D12_INDEX_BUFFER_STRIP_CUT_VALUE strip_cut = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
};

struct PipelineSwitches {
  uint32_t sample_count = 1;        // of the bound targets
  bool alpha_to_coverage = true;    // kx_native_alpha_to_coverage
  bool foliage_antialiasing = false;  // the draw's foliage anti-aliasing holds
  bool flip_winding = false;        // kx_native_flip_winding
  bool no_depth_test = false;       // kx_native_debug_no_ztest
};
PipelineSwitches CurrentPipelineSwitches(uint32_t sample_count, bool foliage_antialiasing);

struct PolygonOffset {
  float slope_scaled = 0;
  int32_t bias = 0;
};
PolygonOffset ComputePolygonOffset(const PipelineGuestState& state, D3D12_PRIMITIVE_TOPOLOGY_TYPE topology_type);
bool AlphaToCoverage(const PipelineGuestState& state, const PipelineSwitches& switches);

// The 64-byte key block; the declaration's elements (at most 64) are read through the capture view.
std::array<uint8_t, 64> PipelineKeyBlock(const uint8_t* guest_base, const PipelineGuestState& state,
                                         const PipelineRequest& request, const PipelineSwitches& switches);
uint64_t PipelineKey(const uint8_t* guest_base, const PipelineGuestState& state, const PipelineRequest& request,
                     const PipelineSwitches& switches);

// Blend, rasteriser, depth-stencil, targets, topology, strip cut and samples of the description.
void FillPipelineState(const PipelineGuestState& state, const PipelineRequest& request,
                       const PipelineSwitches& switches, D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

class PipelineStates {
 public:
  // `cache` (may be null) is asked before a pipeline is created and keeps what is created.
  PipelineStates(ID3D12Device* device, ID3D12RootSignature* root_signature, ShaderLoader* shaders,
                 PipelineCache* cache = nullptr)
      : device_(device), root_signature_(root_signature), shaders_(shaders), cache_(cache) {}

  // The pipeline (owned here) or null: a remembered failure, or a shader still being translated (asked again).
  ID3D12PipelineState* GetPipeline(const uint8_t* guest_base, const PipelineGuestState& state,
                                   const PipelineRequest& request, const PipelineSwitches& switches, uint32_t pass);

  uint64_t created() const { return created_; }
  uint64_t cache_hits() const { return cache_hits_; }
  double creation_ms() const { return creation_ms_; }
  size_t entries() const { return map_.size(); }

 private:
  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  ID3D12RootSignature* root_signature_;  // the core's
  ShaderLoader* shaders_;
  PipelineCache* cache_;
  std::unordered_map<uint64_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> map_;
  uint64_t created_ = 0;
  uint64_t cache_hits_ = 0;
  double creation_ms_ = 0;
};

}  // namespace aerolith::native
