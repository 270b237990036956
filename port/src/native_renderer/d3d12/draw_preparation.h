// The per-draw gate of the Direct3D 12 replay: the draw index, the pass mask and skip settings, the draw's shaders
// from the shader registry, the benchmark's hiding of everything of a frame from the title scene's marker draw on,
// the shader check and the host topology. Render targets, pipelines and constants follow in the draw path, and
// after the textures are bound, the hidden cape.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "native_renderer/d3d12/constant_upload.h"
#include "native_renderer/d3d12/draw_replays.h"
#include "native_renderer/d3d12/used_constant_mask.h"
#include "native_renderer/recording/recording_options.h"

namespace aerolith::graphics::guest {
struct ShaderCapture;
}

namespace aerolith::native {

// The pixel shader of the title scene's first draw: from it on, a benchmark frame shows the scene without the
// title's user interface.
inline constexpr uint64_t kBenchmarkMarkerPixelKey = 0xB397B05F4CE5D5BBull;

// kx_native_pass_mask: empty is every pass; else comma-separated decimal numbers n, each setting bit n AND 63 (the
// piece after the last comma may be empty). A piece that is not a decimal number in the 32-bit range is a settings
// error: reported, and the mask is then every pass.
uint64_t ParsePassMask(const std::string& text);
struct SkipDrawRange {
  int32_t pass = -1;
  int32_t first = 0;
  int32_t last = -1;
};
// kx_native_skip_draws as "%d:%d-%d"; fields that do not match keep {-1, 0, -1}.
SkipDrawRange ParseSkipDraws(const std::string& text);
// kx_native_skip_ps as a hexadecimal key; empty or not hexadecimal (reported) gives 0.
uint64_t ParseSkipPs(const std::string& text);

// The union of the two captures' used-texture masks, or -1 (every slot).
int32_t CombineUsedTextureMasks(const graphics::guest::ShaderCapture* a, const graphics::guest::ShaderCapture* b,
                                bool all_known, bool enabled);
UsedConstantMask SelectUsedConstantMask(const graphics::guest::ShaderCapture* a,
                                        const graphics::guest::ShaderCapture* b, bool want_vertex, bool all_known,
                                        bool enabled);

// The masks the constant upload of a draw takes: the fetch slots it binds (-1: all of them) and the float constants
// it compares and reuses by (no mask: every register).
struct DrawMasks {
  int32_t textures = -1;
  UsedConstantMask vertex, pixel;
};
// What lets a draw use its shaders' masks; any diagnostic that needs every slot or register turns them off.
struct DrawMaskUse {
  bool texture_mask = false;    // kx_native_used_texture_mask with no diagnostic reading every slot
  bool constant_mask = false;   // KX_NATIVE_USED_CONSTANT_MASK, no shader override or constant debugging
  bool traced = false;          // the frame is traced: every slot and register
};
// The use flags from the settings and the environment (`getenv_fn` as std::getenv).
DrawMaskUse CurrentDrawMaskUse(EnvironmentReader getenv_fn, bool traced);
// The masks of the draw's two shader captures (either may be null); `all_known`: every shader object bound has one.
DrawMasks SelectDrawMasks(const graphics::guest::ShaderCapture* a, const graphics::guest::ShaderCapture* b,
                          bool all_known, const DrawMaskUse& use);

// Whether a texture the draw bound for its shaders' slots is the cape while the selected costume hides it. The cape
// is known by the content key of its decoded image, so this waits for the draw's textures.
bool SamplesHiddenCape(const ConstantUpload::DrawTextures& textures);

// What the last prepared draw was made with, for the captures that follow it.
struct LastDrawState {
  uint32_t declaration = 0;
  uint32_t colour_count = 0;  // bound colour targets
  uint64_t declaration_hash = 0;
  std::array<uint32_t, 4> colour_formats{};  // view formats, 0 for empty slots
  uint32_t depth_format = 0;
  uint32_t strip_cut = 0;
  ID3D12PipelineState* pipeline = nullptr;
};

class DrawPreparation {
 public:
  // The failure reasons a pass keeps for its last refused draw.
  static constexpr const char* kReasonShader = "shader";
  static constexpr const char* kReasonPrimitive = "prim";
  static constexpr const char* kReasonRenderTarget = "rt";
  static constexpr const char* kReasonPipeline = "pso";

  // One recorded draw of guest `primitive_type` in `pass` on `device` (guest address); guest words are read as the
  // replayed command saw them. False when nothing may be drawn; else `topology` is what to draw with.
  bool PrepareDraw(uint8_t* guest_base, uint32_t device, uint32_t primitive_type, uint32_t pass,
                   HostTopology& topology);
  // At the swap replay: the draw index starts again.
  void SwapReplayed() { frame_draw_index_ = 0; }
  // At the frame end: whether the frame reached the marker draw. Starts the next frame's marker and pass counts.
  bool EndFrame();

  // Refusals after the gate, counted with their pass's reason (the pipeline's also per pass and shader pair).
  void NoteRenderTargetFailure(uint32_t pass);
  void NotePipelineFailure(uint32_t pass, uint64_t vertex_key, uint64_t pixel_key);
  uint64_t render_target_failures() const { return render_target_failures_; }
  uint64_t pipeline_failures() const { return pipeline_failures_; }
  using PipelineFailureKey = std::tuple<uint32_t, uint64_t, uint64_t>;  // pass, vertex key, pixel key
  const std::map<PipelineFailureKey, uint64_t>& pipeline_failure_counts() const { return pipeline_failure_counts_; }

  uint64_t vertex_key() const { return vertex_key_; }
  uint64_t pixel_key() const { return pixel_key_; }
  // The last prepared draw's shader captures in the order of its two shader objects (null where none), and whether
  // every bound object had one.
  const graphics::guest::ShaderCapture* capture(uint32_t i) const { return captures_[i & 1].get(); }
  bool captures_known() const { return captures_known_; }
  uint64_t shader_failures() const { return shader_failures_; }
  uint64_t primitive_failures() const { return primitive_failures_; }
  int32_t frame_draw_index() const { return frame_draw_index_; }
  const char* pass_failure_reason(uint32_t pass) const { return pass_failure_reason_[pass & 31]; }

 private:
  void ReadSettings();

  bool settings_read_ = false;
  uint64_t pass_mask_ = ~0ull;
  SkipDrawRange skip_;
  uint64_t skip_ps_ = 0;
  int32_t frame_draw_index_ = 0;
  std::array<int32_t, 32> pass_draw_counts_{};
  std::array<const char*, 32> pass_failure_reason_{};
  bool benchmark_ui_hidden_ = false;
  uint64_t vertex_key_ = 0;  // of the last prepared draw
  uint64_t pixel_key_ = 0;
  std::array<std::shared_ptr<const graphics::guest::ShaderCapture>, 2> captures_;
  bool captures_known_ = false;
  uint64_t shader_failures_ = 0;
  uint64_t primitive_failures_ = 0;
  uint64_t render_target_failures_ = 0;
  uint64_t pipeline_failures_ = 0;
  std::map<PipelineFailureKey, uint64_t> pipeline_failure_counts_;
};

}  // namespace aerolith::native
