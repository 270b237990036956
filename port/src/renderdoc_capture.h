// Captures a few guest frames under RenderDoc when a trigger file appears: at a frame that is a multiple of 15 the
// file is consumed and a capture starts; it ends three frames later. Only a RenderDoc already loaded into the
// process is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace aerolith {

// The start of RenderDoc's in-application API table at version 1.1.2: the entries in their fixed order, of which
// only frame start and end are called.
struct RenderDocApi {
  void* get_api_version;
  void* set_capture_option_u32;
  void* set_capture_option_f32;
  void* get_capture_option_u32;
  void* get_capture_option_f32;
  void* set_focus_toggle_keys;
  void* set_capture_keys;
  void* get_overlay_bits;
  void* mask_overlay_bits;
  void* remove_hooks;
  void* unload_crash_handler;
  void* set_capture_file_path_template;
  void* get_capture_file_path_template;
  void* get_num_captures;
  void* get_capture;
  void* trigger_capture;
  void* is_target_control_connected;
  void* launch_replay_ui;
  void* set_active_window;
  void (*StartFrameCapture)(void* device, void* window);
  uint32_t (*IsFrameCapturing)();
  uint32_t (*EndFrameCapture)(void* device, void* window);
  void* trigger_multi_frame_capture;
};

inline constexpr int kRenderDocApiVersion = 10102;

// RenderDoc's table from the loaded library, or null when it is not in the process.
RenderDocApi* LoadRenderDocApi();
// The table, obtained once at the first call (a null result also stays).
RenderDocApi* GetRenderDocApi();

class RenderDocCaptureTrigger {
 public:
  static constexpr uint64_t kFrameInterval = 15;
  static constexpr uint64_t kCaptureFrames = 3;

  // An empty trigger path turns the trigger off. The API is asked for only when a capture could start.
  RenderDocCaptureTrigger(std::string trigger_path, std::function<RenderDocApi*()> get_api);
  void OnGuestFrame(uint64_t frame);
  uint64_t capture_end_frame() const { return end_frame_; }

 private:
  std::string trigger_path_;
  std::function<RenderDocApi*()> get_api_;
  uint64_t end_frame_ = 0;
};

// The process's trigger (its path from KX_RDC_TRIGGER, read once), called once per presented guest frame with the
// number of frames presented so far.
void OnGuestFrameForCapture(uint64_t frame);

}  // namespace aerolith
