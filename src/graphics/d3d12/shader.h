// The shader objects the Direct3D 12 pipeline cache makes: DXBC shaders with the cache's binding-layout
// identifiers.
#pragma once

#include <atomic>
#include <cstdint>

#include "graphics/pipeline/shader/dxbc_shader.h"

namespace ziv::graphics::d3d12 {

class D3D12Shader : public DxbcShader {
 public:
  class D3D12Translation : public DxbcTranslation {
   public:
    using DxbcTranslation::DxbcTranslation;
  };

  using DxbcShader::DxbcShader;

  // Owned by the pipeline cache: set once by the first translation.
  std::atomic<uint64_t>& binding_layout_user_uids_set_up() { return binding_layout_user_uids_set_up_; }
  uint64_t texture_binding_layout_user_uid() const { return texture_binding_layout_user_uid_; }
  uint64_t sampler_binding_layout_user_uid() const { return sampler_binding_layout_user_uid_; }
  void set_texture_binding_layout_user_uid(uint64_t uid) { texture_binding_layout_user_uid_ = uid; }
  void set_sampler_binding_layout_user_uid(uint64_t uid) { sampler_binding_layout_user_uid_ = uid; }

 protected:
  Translation* CreateTranslationInstance(uint64_t modification) override {
    return new D3D12Translation(*this, modification);
  }

 private:
  std::atomic<uint64_t> binding_layout_user_uids_set_up_{0};
  uint64_t texture_binding_layout_user_uid_ = 0;
  uint64_t sampler_binding_layout_user_uid_ = 0;
};

}  // namespace ziv::graphics::d3d12
