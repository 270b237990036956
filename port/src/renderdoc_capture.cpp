/*
 * Looks up RenderDoc's function table in the running process and brackets a few guest frames with
 * its start and end calls. OnGuestFrameForCapture feeds one static trigger whose end_frame_ tells
 * its state: 0 is idle, another value is the frame at which the open capture closes. The lookup is
 * put off until a frame could start a capture.
 */
#include "renderdoc_capture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "base/logging.h"

namespace aerolith {

RenderDocApi* LoadRenderDocApi() {
  // RTLD_NOLOAD: only a library that is already in the process; RenderDoc is never loaded from here.
  void* module = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
  if (!module) return nullptr;
  using GetApiFn = int (*)(int version, void** out_api);
  auto get_api = reinterpret_cast<GetApiFn>(dlsym(module, "RENDERDOC_GetAPI"));
  if (!get_api) return nullptr;
  void* api = nullptr;
  if (get_api(kRenderDocApiVersion, &api) == 0) return nullptr;
  return static_cast<RenderDocApi*>(api);
}

RenderDocApi* GetRenderDocApi() {
  static RenderDocApi* const api = LoadRenderDocApi();
  return api;
}

RenderDocCaptureTrigger::RenderDocCaptureTrigger(std::string trigger_path, std::function<RenderDocApi*()> get_api)
    : trigger_path_(std::move(trigger_path)), get_api_(std::move(get_api)) {}

void RenderDocCaptureTrigger::OnGuestFrame(uint64_t frame) {
  if (trigger_path_.empty()) return;
  if (end_frame_ != 0) {
    if (frame >= end_frame_) {
      if (RenderDocApi* api = get_api_()) api->EndFrameCapture(nullptr, nullptr);
      ZIV_INFO(ziv::log::core(), "renderdoc: captured guest frames up to {}", frame);
      end_frame_ = 0;
    }
    return;
  }
  if (frame % kFrameInterval != 0) return;
  RenderDocApi* api = get_api_();
  // The table is checked first, so without RenderDoc the trigger file stays. The remove doubles as
  // the test that the file exists: a capture started at frame 30 ends at the first call with frame
  // 33 or later.
  if (!api || std::remove(trigger_path_.c_str()) != 0) return;
  api->StartFrameCapture(nullptr, nullptr);
  end_frame_ = frame + kCaptureFrames;
  ZIV_INFO(ziv::log::core(), "renderdoc: capture started at guest frame {}", frame);
}

void OnGuestFrameForCapture(uint64_t frame) {
  static RenderDocCaptureTrigger trigger([] {
    const char* path = std::getenv("KX_RDC_TRIGGER");
    return std::string(path ? path : "");
  }(), [] { return GetRenderDocApi(); });
  trigger.OnGuestFrame(frame);
}

}  // namespace aerolith
