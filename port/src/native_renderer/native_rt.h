// The per-frame values the game's ray-tracing shaders read besides the scene: the camera position and the sun
// cascade learnt from the vertex constants of known game shaders, written as one 256-byte block (RtFrameConstants)
// that sits at a fixed descriptor slot. The first update of a swap also starts the frame's scene work. Replay
// thread only, under the render mutex.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aerolith::native {

// Fixed shader-visible descriptor slots of the ray-tracing buffers; the renderer's own allocator stops below them.
inline constexpr uint32_t kRtSlotCharacterBuffer1 = 32762;
inline constexpr uint32_t kRtSlotCharacterBuffer0 = 32763;
inline constexpr uint32_t kRtSlotTexcoordPool = 32764;
inline constexpr uint32_t kRtSlotMaterials = 32765;
inline constexpr uint32_t kRtSlotFrameConstants = 32766;
inline constexpr uint32_t kRtSlotScene = 32767;

using RtFrameConstants = std::array<uint32_t, 64>;

// A row of one of the shader tables (sorted by their 64-bit `key`), found by binary search; null when absent.
template <typename Row, size_t N>
const Row* RtFindRow(const Row (&table)[N], uint64_t key) {
  const Row* end = table + N;
  const Row* it = std::lower_bound(table, end, key, [](const Row& row, uint64_t k) { return row.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

// Double-precision Gauss-Jordan inversion with partial pivoting; false for a pivot of magnitude below 1e-12.
bool InvertMatrix4x4(const float in[16], float out[16]);

// The camera register of a listed vertex shader, or none.
std::optional<uint32_t> RtCameraRegister(uint64_t vertex_shader_key);
// The three world-to-light registers of a shadow-receiving vertex shader, or none.
std::optional<std::array<uint32_t, 3>> RtLightRows(uint64_t vertex_shader_key);

// The settings of the frame update as it reads them, gathered so the block can be computed from values alone.
struct RtFrameSettings {
  double shadow_bias = 0.5;
  int32_t shadow_rays = 16;
  double sun_angle = 0.53;
  bool shadows_replace = true;
  double reflection_bump = 0.15;
  bool reflection_detail = false;
  int32_t shadow_debug = 0;
  std::string debug_modes = "0,2,4";
  int32_t debug_cycle = 0;
  int32_t full_scene_hide_swap = 0;
  int32_t ab_period = 0;
  std::string ab_vs;
  int32_t dump_obj_swap = 0;
};
// The settings' current values.
RtFrameSettings CurrentRtFrameSettings();

std::vector<int32_t> RtDebugModeList(const std::string& text);
int32_t RtDebugMode(const RtFrameSettings& settings, uint64_t swap);
bool RtIsAbSwap(const RtFrameSettings& settings, uint64_t swap);
bool RtIsAbHideSwap(const RtFrameSettings& settings, uint64_t swap);
bool RtAbHidesVertexShader(const RtFrameSettings& settings, uint64_t swap, uint64_t vertex_shader_key);

// What the frame's option rows and the device allow: RT is available with DXR 1.1 and no Vulkan packet sink, and
// active when RT Shadows or RT Reflections is also requested (requested values, not applied ones).
struct RtFrameOptions {
  bool dxr = false;
  bool packet_sink = false;
  int32_t rt_shadows = 0;
  int32_t shadow_softness = 1;  // 1 Low, 2 High
  int32_t character_shadows = 0;
  int32_t rt_reflections = 0;
  bool available() const { return dxr && !packet_sink; }
  bool active() const { return available() && (rt_shadows == 1 || rt_reflections == 1); }
};

// Everything that goes into one block besides the settings.
struct RtFrameBlockInputs {
  float light_to_world[12] = {};  // rows 0-2 of the inverse cascade matrix
  float sun_direction[3] = {};
  bool scene_ready = false;
  float palette[8] = {};
  uint32_t character_buffer = 0;
  bool camera_valid = false;
  float camera[3] = {};
};
RtFrameConstants FillRtFrameConstants(const RtFrameBlockInputs& in, const RtFrameOptions& options,
                                      const RtFrameSettings& settings, uint64_t swap);

// What the frame update calls out to: the constants buffer and the frame's scene builders.
class RtFrameHost {
 public:
  virtual ~RtFrameHost() = default;
  virtual bool EnsureRtFrameConstants() = 0;
  // Takes 256 bytes of upload memory, writes the block and records its copy into the constants buffer; false when
  // the upload allocator is exhausted (nothing recorded).
  virtual bool UploadRtFrameConstants(const RtFrameConstants& block) = 0;
  virtual bool RtBuildSkinnedBlas() = 0;
  virtual bool RtBuildCityTlas(const float centre[3]) = 0;
  virtual bool EnsureRtScene(const float light_to_world[12]) = 0;
  virtual bool CitySceneReady() const = 0;
  virtual bool TestSceneReady() const = 0;
  virtual uint32_t CharacterBuffer() const = 0;
  virtual const float* PaletteParameters() const = 0;  // 8 floats
};

// The draw as the frame update sees it: its vertex shader and the constant shadow's 256 vertex registers.
struct RtDrawView {
  uint64_t vertex_shader_key = 0;
  const float* vertex_constants = nullptr;  // 256 x 4 floats
};

class RtFrameUpdate {
 public:
  // One draw's update (Renderer::UpdateRtFrame).
  void Update(const RtDrawView& draw, const RtFrameOptions& options, const RtFrameSettings& settings,
              uint64_t swap, RtFrameHost& host);

  bool camera_valid() const { return camera_valid_; }
  const float* camera() const { return camera_; }
  const float* frame_light_rows() const { return frame_rows_; }
  const float* light_to_world() const { return light_to_world_; }
  int64_t last_update_swap() const { return last_update_swap_; }
  uint64_t ready_frames() const { return ready_frames_; }
  int64_t last_ready_swap() const { return last_ready_swap_; }
  uint64_t uploads() const { return uploads_; }

 private:
  float camera_[3] = {};
  bool camera_valid_ = false;
  float frame_rows_[12] = {};
  float current_rows_[12] = {};
  float light_to_world_[12] = {};
  int64_t last_update_swap_ = -1;
  // The swap whose block could not be uploaded yet: a later draw of it uploads without redoing the scene work.
  int64_t pending_upload_swap_ = -1;
  bool pending_first_ = false;
  uint64_t ready_frames_ = 0;
  int64_t last_ready_swap_ = -1;
  uint64_t uploads_ = 0;
};

}  // namespace aerolith::native
