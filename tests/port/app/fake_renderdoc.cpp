/*
 * Stands in for the RenderDoc library by writing each API request, capture start and capture end
 * as text into one shared event list. Tests load it as a shared library and reach the list, the
 * start hook and the refusal switch through the exported control table.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "fake_renderdoc.h"
#include "renderdoc_capture.h"

namespace {

std::vector<std::string> g_events;
FakeRenderDocHook g_start_hook = nullptr;
int g_refuse = 0;

void Start(void* device, void* window) {
  g_events.push_back(device || window ? "start(device/window)" : "start");
  if (g_start_hook) g_start_hook();
}
uint32_t Capturing() { return 0; }
uint32_t End(void* device, void* window) {
  g_events.push_back(device || window ? "end(device/window)" : "end");
  return 1;
}

aerolith::RenderDocApi g_api = [] {
  aerolith::RenderDocApi api{};
  api.StartFrameCapture = &Start;
  api.IsFrameCapturing = &Capturing;
  api.EndFrameCapture = &End;
  return api;
}();

std::vector<std::string>* Events() { return &g_events; }
void SetStartHook(FakeRenderDocHook hook) { g_start_hook = hook; }
void SetRefuse(int refuse) { g_refuse = refuse; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void** out_api) {
  g_events.push_back("get_api " + std::to_string(version));
  // The request is recorded before this check, so a refused one still shows in the events, and
  // out_api is left unwritten.
  if (g_refuse || version != aerolith::kRenderDocApiVersion) return 0;
  *out_api = &g_api;
  return 1;
}

extern "C" __attribute__((visibility("default"))) FakeRenderDocControl fake_renderdoc_control = {
    &Events, &SetStartHook, &SetRefuse};
