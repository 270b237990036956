// EDRAM aliasing: on the console surfaces of different formats share EDRAM tiles, so a surface bound again after
// another wrote over its tiles holds the other's bits. Host surfaces are separate resources; when a surface is
// bound this decides whether its contents are stale and replaces them: the newer same-place surface's pixels
// reinterpreted into its format, opaque black, or a clear. Replay thread, under the render lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "d3d12/prelude.h"
#include "graphics/guest_draw_data.h"
#include "native_renderer/d3d12/builtin_pipelines.h"
#include "native_renderer/d3d12/fxaa_pass.h"
#include "native_renderer/d3d12/surface_table.h"

namespace aerolith::native {

// The 32-bit EDRAM encoding of a guest colour format: 0 8_8_8_8 (formats 0, 1), 1 2_10_10_10 (2, 10), 2 the 7e3
// float form (3, 12); -1 for every other format and for depth.
int32_t ReinterpretKind(const Surface& surface);

struct EdramAliasContext : FullScreenPassContext {
  bool aliasing = true;          // kx_native_edram_aliasing
  bool reinterpret = true;       // kx_native_edram_reinterpret
  bool hdr_from_ldr_black = true;  // kx_native_hdr_from_ldr_black
  float alias_alpha = 0.0f;      // kx_native_edram_alias_alpha
  bool skip_reinterpret_draw = false;  // kx_native_debug_skip_reinterpret_draw
};

enum class EdramAliasOutcome { kNone, kReinterpreted, kReinterpretFailed, kBlack, kCleared };

class EdramAliasing {
 public:
  // `bound`: the surfaces of the binding being made, which never count as writers over each other.
  EdramAliasOutcome Resolve(const EdramAliasContext& context, BuiltinPipelines& pipelines, SurfaceTable& table,
                            Surface& target, std::span<Surface* const> bound);
  // The reinterpretation draw of `source`'s pixels into `target`; false when the formats have no common kind, the
  // surfaces differ in size, samples or scale, or there is no pipeline or descriptor.
  bool Reinterpret(const EdramAliasContext& context, BuiltinPipelines& pipelines, SurfaceTable& table, Surface& target,
                   Surface& source);

  uint64_t reinterpretations() const { return reinterpretations_; }
  uint64_t alias_events() const { return alias_events_; }

 private:
  uint64_t reinterpretations_ = 0;
  uint64_t alias_events_ = 0;
  // Kept between calls, so that a binding change allocates nothing once they have grown.
  std::vector<graphics::EdramSurfaceRecord> records_;
  std::vector<uint64_t> excluded_;
};

}  // namespace aerolith::native
