/*
 * Creates full-screen pipelines on demand and caches them by target format, and for
 * reinterpretation by sample count too. Each getter looks up its map entry, returns it when filled
 * and otherwise has Create fill it in place. Bind must have supplied a device first, or the
 * getters return null and Prewarm does nothing.
 */
#include "native_renderer/d3d12/builtin_pipelines.h"

namespace aerolith::native {
namespace {

constexpr DXGI_FORMAT kPrewarmFormats[] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM,
                                           DXGI_FORMAT_R16G16B16A16_FLOAT};
constexpr uint32_t kPrewarmSampleCounts[] = {1, 4, 8};

}  // namespace

// `entry` refers into one of the maps. A failed creation leaves an empty entry there, which is why
// the next request tries again. The pointer returned carries no reference of its own, so
// SetShaders can end its life.
ID3D12PipelineState* BuiltinPipelines::Create(Microsoft::WRL::ComPtr<ID3D12PipelineState>& entry,
                                              const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  return CreateBuiltinPipeline(device_.Get(), desc, note_, entry) ? entry.Get() : nullptr;
}

ID3D12PipelineState* BuiltinPipelines::GetFxaaPipeline(DXGI_FORMAT format) {
  if (!device_) return nullptr;
  if (!fxaa_root_signature_ && !CreateRootSignature(device_.Get(), FxaaRootSignatureLayout(), fxaa_root_signature_)) {
    fxaa_root_signature_.Reset();
    fxaa_enabled_ = false;
    return nullptr;
  }
  Microsoft::WRL::ComPtr<ID3D12PipelineState>& entry = fxaa_[int32_t(format)];
  if (entry) return entry.Get();
  return Create(entry,
                FullScreenPipelineDesc(fxaa_root_signature_.Get(), shaders_.fxaa_vs, shaders_.fxaa_ps, {format}, 1));
}

ID3D12PipelineState* BuiltinPipelines::GetReinterpretPipeline(DXGI_FORMAT format, uint32_t sample_count) {
  if (!device_) return nullptr;
  Microsoft::WRL::ComPtr<ID3D12PipelineState>& entry = reinterpret_[ReinterpretPipelineKey(format, sample_count)];
  if (entry) return entry.Get();
  // Multisampled targets take the separate sample shader; counts 0 and 1 share the plain one but
  // have different keys.
  const std::span<const uint8_t> ps = sample_count >= 2 ? shaders_.reinterpret_sample_ps : shaders_.reinterpret_ps;
  return Create(
      entry, FullScreenPipelineDesc(reinterpret_root_signature_, shaders_.reinterpret_vs, ps, {format}, sample_count));
}

void BuiltinPipelines::Prewarm() {
  if (!device_) return;
  for (DXGI_FORMAT format : kPrewarmFormats) GetFxaaPipeline(format);
  for (DXGI_FORMAT format : kPrewarmFormats) {
    for (uint32_t samples : kPrewarmSampleCounts) {
      D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels{};
      levels.Format = format;
      levels.SampleCount = samples;
      // Zero quality levels means the device lacks this count for the format; skipping it avoids a
      // creation attempt. Results of the getters are ignored because a later request retries.
      if (FAILED(device_->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels, sizeof(levels))) ||
          levels.NumQualityLevels < 1) {
        continue;
      }
      GetReinterpretPipeline(format, samples);
    }
  }
}

}  // namespace aerolith::native
