// A shader whose translations are DXBC: what the first successful translation leaves for the pipeline cache (host
// texture and sampler bindings), filled once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "graphics/pipeline/shader/shader.h"

namespace ziv::graphics {

class DxbcShader : public Shader {
 public:
  class DxbcTranslation : public Translation {
   public:
    using Translation::Translation;
  };

  // The DXBC translator's host texture binding record.
  struct TextureBinding {
    uint32_t bindless_descriptor_index = 0;
    uint32_t fetch_constant = 0;
    uint32_t dimension = 0;
    bool is_signed = false;
  };
  // The DXBC translator's sampler binding record.
  struct SamplerBinding {
    uint32_t bindless_descriptor_index = 0;
    uint32_t fetch_constant = 0;
    uint32_t mag_filter = 0;
    uint32_t min_filter = 0;
    uint32_t mip_filter = 0;
    uint32_t aniso_filter = 0;
  };

  using Shader::Shader;

  // Exchanged atomically, so that only the first translation to finish fills the binding lists.
  std::atomic<uint32_t>& bindings_setup_entered() { return bindings_setup_entered_; }
  std::vector<TextureBinding>& texture_bindings_for_host() { return texture_bindings_; }
  const std::vector<TextureBinding>& texture_bindings_for_host() const { return texture_bindings_; }
  uint32_t& used_texture_mask() { return used_texture_mask_; }
  std::vector<SamplerBinding>& sampler_bindings() { return sampler_bindings_; }
  const std::vector<SamplerBinding>& sampler_bindings() const { return sampler_bindings_; }

 protected:
  Translation* CreateTranslationInstance(uint64_t modification) override {
    return new DxbcTranslation(*this, modification);
  }

 private:
  std::atomic<uint32_t> bindings_setup_entered_{0};
  std::vector<TextureBinding> texture_bindings_;
  uint32_t used_texture_mask_ = 0;
  std::vector<SamplerBinding> sampler_bindings_;
};

}  // namespace ziv::graphics
