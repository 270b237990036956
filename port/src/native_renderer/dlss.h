// DLSS in the Direct3D 12 renderer: the modes and their render scales, the DLSS state whose NGX start runs on a
// thread of its own, the NGX log filter, the feature's creation parameters with their presets, and the per-frame
// bookkeeping the renderer does before any NGX call (jitter, draw keys, the scene's depth resolve).
#pragma once

#include <atomic>
#include <cstdint>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cvar/flag_definition.h"
#include "d3d12/prelude.h"
#include "ngx/ngx.h"

ZIV_DECLARE_FLAG_INT32(kx_dlss_preset);
ZIV_DECLARE_FLAG_INT32(kx_dlss_debug);
ZIV_DECLARE_FLAG_DOUBLE(kx_dlss_jitter_scale);

namespace aerolith::native {

// The DLSS option (0 off, 1 quality, 2 balanced, 3 performance, 4 dlaa) as a mode: 0 Off, 1 DLAA, 2 Quality,
// 3 Balanced, 4 Performance.
uint32_t DlssModeOfOption(uint32_t option);
float DlssRenderScaleOfMode(uint32_t mode);
uint32_t DlssQualityValueOfMode(uint32_t mode);

// NGX messages worth keeping: those naming a reset, a version or a model; trailing line ends dropped. False for
// any other message.
bool DlssFilterNgxMessage(const char* message, std::string& kept);

// The preset hint of each of the six quality levels (DLAA, UltraQuality, Quality, Balanced, Performance,
// UltraPerformance) for `kx_dlss_preset`.
struct DlssPresets {
  int32_t values[6];
};
DlssPresets DlssPresetsFor(int32_t preset);
extern const char* const kDlssPresetNames[6];

// Halton jitter of `frame` for a mode's render scale, in pixels (-0.5..0.5).
void DlssJitter(uint32_t frame, float scale, float& x, float& y);

// The draw and mesh identities that find a draw again in the next frame.
class DlssDrawKeys {
 public:
  void Note(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e);
  void EndFrame() { occurrences_.clear(); }
  uint64_t draw_key() const { return draw_key_; }
  uint64_t mesh_key() const { return mesh_key_; }

 private:
  std::unordered_map<uint64_t, uint32_t> occurrences_;
  uint64_t draw_key_ = 0, mesh_key_ = 0;
};

// The previous frame's vertex constants of each scene draw, found again by draw key, for the shaders' per-object
// motion (Renderer::DlssPreviousConstants and the page part of Renderer::DlssEndFrame). Pages of 4096 bytes live
// as long as a frame uses them.
class DlssConstantHistory {
 public:
  static constexpr size_t kPageBytes = 4096;
  struct Answer {
    uint64_t address = 0;  // 0: no previous constants
    bool has_previous = false;
  };
  // Takes 4096 bytes of upload memory at 256-byte alignment: its CPU pointer and GPU address; false when exhausted.
  using Upload = std::function<bool(uint8_t*& cpu, uint64_t& gpu)>;
  // `constants`: the draw's 4096 bytes of vertex constants, bound at `current_address`. A nonzero `vertex_shader`
  // (kx_dlss_debug) also counts the draw by its vertex shader.
  Answer Previous(uint64_t draw_key, uint64_t mesh_key, const uint8_t* constants, uint64_t current_address,
                  const Upload& upload, uint64_t vertex_shader = 0);
  // `report`: the debug statistics line of the draws counted so far, which then start again (none counted: no line).
  void EndFrame(bool report = false);

  uint64_t with() const { return with_; }
  uint64_t rebuilt() const { return rebuilt_; }
  uint64_t without() const { return without_; }
  size_t live_pages() const { return pages_.size() - free_.size(); }

 private:
  uint32_t StorePage(const uint8_t* constants);

  struct Page {
    std::array<uint8_t, kPageBytes> bytes;
    uint32_t frame = 0;
  };
  std::vector<Page> pages_;
  std::vector<uint32_t> free_;
  uint32_t frame_ = 1;
  std::vector<std::pair<uint64_t, uint32_t>> previous_, current_;  // {draw key, page}, previous_ sorted
  std::vector<uint64_t> previous_meshes_, current_meshes_;           // previous_meshes_ sorted
  uint64_t with_ = 0, rebuilt_ = 0, without_ = 0;
  std::map<uint64_t, uint64_t> with_by_shader_, without_by_shader_;
};

// Whether a depth resolve of this size is the scene's: single-sample, not an array, and at least 1024 pixels
// wide at output size (the game resolves at the reduced render size while DLSS upscales).
bool DlssIsSceneDepth(uint32_t width, uint32_t samples, bool array, float render_scale);

// Which colour resolve of a frame DLSS runs on (Renderer::DlssNoteResolve, DlssOnColorResolve up to the sizes,
// and the resolve part of DlssEndFrame): the colour resolve after the scene's depth resolve, of the depth's size;
// of several such resolves the last, once the previous frame has shown how many there are.
class DlssResolveTracker {
 public:
  struct Surface {
    const void* resource = nullptr;
    uint32_t width = 0, height = 0, samples = 1;
    bool array = false;
  };
  struct Decision {
    uint32_t output_width = 0, output_height = 0;
    float mip_bias = 0.0f;
  };
  void NoteDepth(const Surface& depth, float render_scale);
  // The resolve DLSS evaluates on, with its output size and texture mip bias, or none. `mode` is the mode in force
  // (0 Off, 1 DLAA, 2-4 upscaling), `jitter_only` kx_dlss_debug 2.
  std::optional<Decision> OnColour(const Surface& colour, uint32_t mode, bool jitter_only);
  void EndFrame();
  float mip_bias() const { return mip_bias_; }
  // Whether a scene depth is noted for the next colour resolve; DLSS's input colour (null: none yet, or none in the
  // last frame), which scene draws jitter while it is their render target.
  bool noted() const { return noted_; }
  const void* input() const { return input_; }

 private:
  Surface depth_;
  bool noted_ = false;
  bool done_ = false;
  uint32_t count_ = 0, last_count_ = 0;
  const void* input_ = nullptr;
  const void* last_input_ = nullptr;
  float mip_bias_ = 0.0f;
};

// The vertex-shader register where a known scene shader keeps its view-projection (four float4 rows), or none.
std::optional<uint32_t> DlssCameraRegister(uint64_t vertex_shader_key);

// The 144 bytes of the motion-vector pass's constants.
struct DlssMotionConstants {
  float clip_to_world[16];
  float previous_world_to_clip[16];
  float size[2];
  float jitter[2];
};
static_assert(sizeof(DlssMotionConstants) == 144);

// The scene camera of this and the previous frame (Renderer::DlssCaptureCamera and the camera part of the motion
// constants and of DlssEndFrame).
class DlssCamera {
 public:
  // From a draw's constant upload: the first listed vertex shader of the frame gives the camera. `registers`
  // holds `count` float4 vertex constants.
  void Capture(uint64_t vertex_shader_key, const float* registers, size_t count);
  // The camera part of the motion constants: this frame's inverse and last frame's camera when both frames
  // captured one and it inverts; otherwise identities and false (DLSS is to reset its history).
  bool Constants(DlssMotionConstants& constants) const;
  void EndFrame();
  bool captured() const { return captured_; }

 private:
  float camera_[16] = {}, previous_[16] = {};
  bool captured_ = false, previous_valid_ = false;
};

// Init state of a DlssState: written by the NGX start thread, read by the render thread.
enum DlssInitState : uint32_t { kDlssNotStarted = 0, kDlssInitialising = 1, kDlssReady = 2, kDlssFailed = 3 };

struct DlssState {
  std::atomic<uint32_t> init_state{kDlssNotStarted};
  std::thread init_thread;
  bool ngx_initialised = false;
  bool failed = false;
  ngx::Parameter* parameters = nullptr;
  ngx::Handle* feature = nullptr;
  uint32_t render_width = 0, render_height = 0, output_width = 0, mode = 0;
  bool reset = true;
  std::shared_ptr<ngx::Library> library;
  // Made with the feature at its sizes: the motion vectors (render size) and DLSS's output (output size), both
  // with unordered access, with the states they were last left in.
  ID3D12Resource* motion_texture = nullptr;
  ID3D12Resource* output_texture = nullptr;
  D3D12_RESOURCE_STATES motion_state = D3D12_RESOURCE_STATE_COMMON;
  D3D12_RESOURCE_STATES output_state = D3D12_RESOURCE_STATE_COMMON;
};
void DeleteDlssState(DlssState* state);
using DlssStatePtr = std::unique_ptr<DlssState, void (*)(DlssState*)>;

// The renderer's DLSS start (Renderer::DlssBeginFrame and what it owns).
class Dlss {
 public:
  // `folder`: where the DLSS runtime library is looked for (the executable's folder).
  explicit Dlss(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Start of a frame: `option` the DLSS option of the frame, `packet_sink` a Vulkan sink is installed.
  void BeginFrame(ID3D12Device* device, uint32_t option, bool packet_sink);
  // Creates the feature on `list` for the sizes and mode (CreateDlssFeature); false with failed set.
  bool CreateFeature(ID3D12GraphicsCommandList* list, uint32_t render_width, uint32_t render_height,
                     uint32_t output_width, uint32_t output_height, uint32_t mode, DXGI_FORMAT scene_format);
  // The scene's colour resolve DLSS runs on, its render size and format, and the noted scene depth, with the
  // states they are in.
  struct Inputs {
    ID3D12Resource* colour = nullptr;
    D3D12_RESOURCE_STATES colour_state = D3D12_RESOURCE_STATE_COMMON;
    ID3D12Resource* depth = nullptr;
    D3D12_RESOURCE_STATES depth_state = D3D12_RESOURCE_STATE_COMMON;
    uint32_t render_width = 0, render_height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  };
  // Evaluates DLSS on `list` for the decision of DlssResolveTracker::OnColour: (re)creates the feature with its
  // motion and output textures when the sizes or mode changed, hands NGX its resources and parameters, and leaves
  // the output in COPY_SOURCE. Returns the texture to present when upscaling; with DLAA the output is copied back
  // into the colour surface and null is returned. Null too on failure. Afterwards the colour is in COPY_DEST
  // (DLAA) or NON_PIXEL_SHADER_RESOURCE, the depth in NON_PIXEL_SHADER_RESOURCE, and the list's pipeline
  // bindings are NGX's.
  // `inputs`' states follow the barriers recorded.
  ID3D12Resource* Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list, Inputs& inputs,
                           uint32_t output_width, uint32_t output_height);
  uint64_t evaluated_frames() const { return evaluated_frames_; }
  // Moves a scene draw's viewport constants (x, y) by this frame's jitter, only while `input_is_target` (the
  // DLSS input colour is the render target) and DLSS is on; `width` x `height` is the target's size.
  void ApplyJitter(float& x, float& y, uint32_t width, uint32_t height, bool input_is_target) const;
  DlssCamera& camera() { return camera_; }
  // The constants the last evaluation made for the motion-vector pass.
  const DlssMotionConstants& motion_constants() const { return motion_constants_; }
  uint32_t ActiveMode() const;
  bool active() const { return active_; }
  bool unavailable() const { return unavailable_; }
  DlssState* state() const { return state_.get(); }
  uint32_t frame() const { return frame_; }
  float jitter_x() const { return jitter_x_; }
  float jitter_y() const { return jitter_y_; }
  // Renderer::DlssNoteDraw: a draw's shader and stream keys; outside DLSS the draw key is 0.
  void NoteDraw(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e);
  uint64_t draw_key() const { return draw_key_; }
  // Renderer::DlssPreviousConstants: the previous frame's vertex constants of the draw last noted, for a scene draw
  // into DLSS's input (`input_is_target`); none outside DLSS, without a draw key or after a failure.
  DlssConstantHistory::Answer PreviousConstants(const uint8_t* constants, uint64_t current_address,
                                                bool input_is_target, const DlssConstantHistory::Upload& upload);
  const DlssConstantHistory& constant_history() const { return history_; }
  void EndFrame();

 private:
  std::filesystem::path folder_;
  DlssStatePtr state_{nullptr, &DeleteDlssState};
  bool active_ = false;
  bool unavailable_ = false;
  uint32_t option_ = 0;
  uint32_t frame_ = 0;
  float jitter_x_ = 0, jitter_y_ = 0;
  uint64_t evaluated_frames_ = 0;
  uint32_t last_evaluated_frame_ = 0;
  uint32_t evaluate_failures_ = 0;
  DlssCamera camera_;
  DlssMotionConstants motion_constants_ = {};
  DlssDrawKeys keys_;
  uint64_t draw_key_ = 0;
  uint64_t vertex_shader_ = 0;  // of the draw last noted
  DlssConstantHistory history_;
};

}  // namespace aerolith::native
