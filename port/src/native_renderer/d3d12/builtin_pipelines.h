// The renderer's own full-screen pipelines that depend on a surface's format: FXAA, and the EDRAM
// reinterpretation of a surface into a target of another format (possibly multisampled). Each is made on first
// use and kept for the renderer's life; a failed creation is tried again on the next call. Replay thread (or
// initialisation) under the render lock; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/draw_resources.h"

namespace aerolith::native {

inline uint32_t ReinterpretPipelineKey(DXGI_FORMAT format, uint32_t sample_count) {
  return uint32_t(format) | (sample_count << 16);
}

class BuiltinPipelines {
 public:
  // `note_pipeline_create` counts each creation attempt (the run-time pipeline counter).
  BuiltinPipelines(const BuiltinShaders& shaders, std::function<void()> note_pipeline_create)
      : shaders_(shaders), note_(std::move(note_pipeline_create)) {}

  // The reinterpretation root signature is the draw resources'.
  void Bind(ID3D12Device* device, ID3D12RootSignature* reinterpret_root_signature) {
    device_ = device;
    reinterpret_root_signature_ = reinterpret_root_signature;
  }

  // The pipeline (owned here) or null. When the FXAA root signature cannot be made, FXAA is switched off and
  // the next call tries again.
  ID3D12PipelineState* GetFxaaPipeline(DXGI_FORMAT format);
  ID3D12PipelineState* GetReinterpretPipeline(DXGI_FORMAT format, uint32_t sample_count);

  // Makes the common ones ahead of the first draw: FXAA for R8G8B8A8_UNORM, R10G10B10A2_UNORM and
  // R16G16B16A16_FLOAT, and reinterpretation into each of them at 1, 4 and 8 samples where the device has at least
  // one quality level for that count.
  void Prewarm();
  // Other bytecode for the pipelines (the device tests' own shaders, where the build carries none); pipelines made
  // so far are dropped.
  void SetShaders(const BuiltinShaders& shaders) {
    shaders_ = shaders;
    fxaa_.clear();
    reinterpret_.clear();
  }

  ID3D12RootSignature* reinterpret_root_signature() const { return reinterpret_root_signature_; }
  // Made by the first GetFxaaPipeline; null before or when it could not be made.
  ID3D12RootSignature* fxaa_root_signature() const { return fxaa_root_signature_.Get(); }
  bool fxaa_enabled() const { return fxaa_enabled_; }
  void set_fxaa_enabled(bool enabled) { fxaa_enabled_ = enabled; }
  size_t fxaa_entries() const { return fxaa_.size(); }
  size_t reinterpret_entries() const { return reinterpret_.size(); }

 private:
  ID3D12PipelineState* Create(Microsoft::WRL::ComPtr<ID3D12PipelineState>& entry,
                              const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

  BuiltinShaders shaders_;
  std::function<void()> note_;
  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  ID3D12RootSignature* reinterpret_root_signature_ = nullptr;  // the draw resources own it
  Microsoft::WRL::ComPtr<ID3D12RootSignature> fxaa_root_signature_;
  std::unordered_map<int32_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> fxaa_;
  std::unordered_map<uint32_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> reinterpret_;
  bool fxaa_enabled_ = true;
};

}  // namespace aerolith::native
