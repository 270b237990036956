// Dumping host render targets into the EDRAM buffer in the guest's tile layout and bit formats, so that a resolve
// reads them as the guest would: the compute shader generated per kind of render target, its root signatures and
// the constants of one dump dispatch.
#pragma once

#include <cstdint>
#include <vector>

#include "d3d12/prelude.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_conversions.h"

namespace ziv::graphics::d3d12 {

// The kind of render target a dump pipeline reads: bits 0-1 sample count code, 2-5 resource format, 6 depth.
struct DumpPipelineKey {
  uint32_t key = 0;

  static DumpPipelineKey FromRenderTarget(RenderTargetKey rt) {
    return DumpPipelineKey{rt.msaa_samples() | rt.resource_format() << 2 | uint32_t(rt.is_depth()) << 6};
  }
  uint32_t msaa_samples() const { return key & 3; }
  uint32_t resource_format() const { return (key >> 2) & 0xF; }
  bool is_depth() const { return (key >> 6) & 1; }
  // 64-bit colour formats are dumped as R32G32 elements.
  bool Is64bpp() const {
    return !is_depth() && IsColorRenderTargetFormat64bpp(ColorRenderTargetFormat(resource_format()));
  }
  bool operator==(const DumpPipelineKey& other) const { return key == other.key; }
};

// Hashed with 64-bit FNV-1a over the key's four bytes, low byte first.
struct DumpPipelineKeyHasher {
  size_t operator()(uint32_t key) const {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint32_t i = 0; i < 4; ++i) hash = (hash ^ ((key >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    return size_t(hash);
  }
};

struct DumpShaderOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  // Without real 2x targets a 2-sample target is a 4-sample one whose samples 0 and 3 stand for the guest's two.
  bool msaa_2x_supported = false;
};

// The shader model 5.1 compute shader of a dump, as container words: b0 `ziv_edram_dump_offsets`, b1
// `ziv_edram_dump_pitches`, t0 the render target (t1 its stencil for depth), u0 the EDRAM buffer as R32_UINT or
// R32G32_UINT elements; 40 x 16 threads a group, one thread per EDRAM element.
void GenerateDumpShader(DumpPipelineKey key, const DumpShaderOptions& options, std::vector<uint32_t>& words_out);

// ziv_edram_dump_offsets: bits 0-10 the first EDRAM tile of the dispatch, bits 12-22 the render target's base tile.
constexpr uint32_t MakeDumpOffsets(uint32_t dispatch_first_tile, uint32_t render_target_base_tiles) {
  return (dispatch_first_tile & 0x7FF) | (render_target_base_tiles & 0x7FF) << 12;
}
// ziv_edram_dump_pitches: bits 0-9 the dispatch's row pitch in EDRAM tiles (the resolve's), bits 10-19 the render
// target's row length in tiles (doubled for 64bpp colour).
constexpr uint32_t MakeDumpPitches(uint32_t edram_pitch_tiles, uint32_t render_target_pitch_tiles) {
  return (edram_pitch_tiles & 0x3FF) | (render_target_pitch_tiles & 0x3FF) << 10;
}

// The host depth store of a depth render target with `msaa_samples`: its host depth as 32-bit float bits into the
// EDRAM buffer (u0, R32G32B32A32_UINT), in EDRAM sample order from the render target's first tile. b0 holds the
// rectangle word and the render target word of GetHostDepthStoreRectangle / GetHostDepthStoreRenderTargetConstant;
// 16 x 8 threads a group, four samples a thread.
void GenerateHostDepthStoreShader(uint32_t msaa_samples, std::vector<uint32_t>& words_out);
// b0 (two values, padded to 16 bytes), t0 table, u0 table.
ID3D12RootSignature* CreateHostDepthStoreRootSignature(ID3D12Device* device);

// The container of a generated shader into words (cleared first): RDEF, the two signatures, the code with its
// version token, SFI0 when feature flags are given, and the statistics.
void WriteShaderContainer(std::vector<uint32_t>& words, const DxbcRdef& rdef, const DxbcSignatureElement* inputs,
                          size_t input_count, const DxbcSignatureElement* outputs, size_t output_count,
                          uint32_t version, const std::vector<uint32_t>& code, const DxbcStatistics& stat,
                          uint64_t feature_flags = 0);

// Serialises (version 1.0) and creates a root signature; null on failure.
ID3D12RootSignature* CreateRootSignatureOnDevice(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc);

// Root signatures of dumps: colour b0, t0 table, b1, u0 table; depth b0, t0 table, t1 table, b1, u0 table.
ID3D12RootSignature* CreateDumpRootSignature(ID3D12Device* device, bool is_depth);

}  // namespace ziv::graphics::d3d12
