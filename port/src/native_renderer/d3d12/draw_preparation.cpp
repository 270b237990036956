#include "native_renderer/d3d12/draw_preparation.h"

#include "native_renderer/native_renderer.h"
#include "native_renderer/replay/replay_target.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_benchmark.h"

namespace aerolith::native {

namespace {
constexpr uint32_t kDeviceShaderA = 0x3080;  // the two bound shader objects; which is which comes from
constexpr uint32_t kDeviceShaderB = 0x3084;  // their captures' stage
constexpr uint32_t kDeviceDeclaration = 0x2D10;

uint32_t DeviceWord(uint8_t* guest_base, uint32_t device, uint32_t offset) {
  uint32_t value = 0;
  return ReadReplayedGuestBe32(guest_base, device + offset, value) ? value : 0;
}
}  // namespace

bool DrawPreparation::PrepareDraw(uint8_t* guest_base, uint32_t device) {
  const uint32_t first = DeviceWord(guest_base, device, kDeviceShaderA);
  const uint32_t second = DeviceWord(guest_base, device, kDeviceShaderB);
  TryRegisterInlineShaders(guest_base, first, second);
  uint64_t vertex_key = 0, pixel_key = 0;
  for (uint32_t object : {first, second}) {
    if (auto capture = FindShaderCapture(object)) (capture->vertex ? vertex_key : pixel_key) = capture->key;
  }
  vertex_key_ = vertex_key;
  pixel_key_ = pixel_key;
  const uint32_t declaration = DeviceWord(guest_base, device, kDeviceDeclaration);

  if (benchmark::IsActive()) {
    if (pixel_key == kBenchmarkMarkerPixelKey && !benchmark_ui_hidden_) {
      benchmark_ui_hidden_ = true;
    } else if (benchmark_ui_hidden_) {
      return false;
    }
  }

  // A draw without pixel shader binds one object only; any other draw needs both keys and a declaration.
  const bool has_pixel_shader = first != 0 && second != 0;
  if (vertex_key == 0 || declaration == 0 || (pixel_key == 0 && has_pixel_shader)) {
    ++shader_failures_;
    LogUnsupportedOnce("draw without registered shaders or declaration", vertex_key ^ (pixel_key * 2),
                       "shader object not seen by the CreateShader hooks");
    return false;
  }
  return true;
}

bool DrawPreparation::EndFrame() {
  const bool reached = benchmark_ui_hidden_;
  benchmark_ui_hidden_ = false;
  return reached;
}

}  // namespace aerolith::native
