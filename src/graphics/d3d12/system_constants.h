// The per-draw system constants (b0 of every root signature) computed from the guest register file. Pure: what the
// caches contribute comes through SystemConstantsSources, so the block can be built and checked without a device.
#pragma once

#include <cstdint>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/register_file.h"
#include "graphics/util/draw.h"

namespace ziv::graphics::d3d12 {

// What the texture cache and the render-target cache report for one draw's constants.
class SystemConstantsSources {
 public:
  struct TextureBinding {
    bool valid = false;
    uint8_t swizzled_signs = 0;
    bool resolved = false;  // the texture or its mip texture was produced by a resolve
  };
  virtual ~SystemConstantsSources() = default;
  virtual TextureBinding GetTextureBinding(uint32_t fetch_constant) const = 0;
  // Pixel-shader-interlock path: clamps {colour low, alpha low, colour high, alpha high} and the two keep-mask words
  // of a colour target of this format written through this 4-bit mask.
  virtual void GetPsiColorClampsAndKeepMasks(uint32_t format, uint32_t write_mask, float clamp_out[4],
                                             uint32_t keep_mask_out[2]) const = 0;
};

struct SystemConstantsInput {
  bool shared_memory_is_uav = false;
  bool primitive_polygonal = false;
  uint32_t line_loop_closing_index = 0;
  uint32_t index_endian = 0;
  const draw_util::HostViewport* viewport = nullptr;
  uint32_t used_texture_mask = 0;
  uint32_t normalized_depth_control = 0;
  uint32_t normalized_color_mask = 0;  // 4 bits per colour target
  RenderTargetCache::Path path = RenderTargetCache::Path::kHostRenderTargets;
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  bool gamma_render_target_as_unorm16 = false;  // the render-target cache's copy of the setting
  bool snorm16_render_target_full_range = false;
};

// Brings `block` in line with the registers; fields the draw does not refresh (clip-plane slots past the enabled
// ones, point constants of non-point draws, interlock fields on the host path) keep their content. True when any
// byte changed, so the uploaded copy is stale.
bool FillSystemConstants(const RegisterFile& regs, const SystemConstantsInput& input,
                         const SystemConstantsSources& sources, DxbcSystemConstants& block);

}  // namespace ziv::graphics::d3d12
