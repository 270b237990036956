// The shared graphics options: what the player (or the preferences) asked for per row, what the running backend
// supports and reports it applied, and generation counters that match requests with reports without callbacks.
// Writers are the game UI's graphics screen, the preferences and the two backends; every party polls Snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace aerolith::graphics {

// The rows in menu, request and preferences-file order.
enum class GraphicsOptionRow : uint8_t {
  kRtShadows = 0,
  kShadowSoftness = 1,
  kCharacterShadows = 2,
  kRtReflections = 3,
  kDlss = 4,
  kGraphicsApi = 5,
  kResolution = 6,
  kFpsLimit = 7,
  kAntialiasing = 8,
  kMsaa = 9,
  kRenderScale = 10,
};

inline constexpr size_t kGraphicsOptionRows = 11;
// One value per row, in row order; copied and compared as a whole.
using GraphicsRequests = std::array<int32_t, kGraphicsOptionRows>;
inline constexpr GraphicsRequests kDefaultGraphicsRequests = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2};
inline constexpr GraphicsRequests kGraphicsOptionMaxValues = {1, 2, 1, 1, 4, 1, 5, 3, 1, 2, 7};
// The key of each row in the preferences files.
inline constexpr std::array<std::string_view, kGraphicsOptionRows> kGraphicsOptionKeys = {
    "rt_shadows", "shadow_softness", "character_shadows", "rt_reflections", "dlss",        "graphics_api",
    "resolution", "fps_limit",       "antialiasing",      "msaa",           "render_scale"};

struct OptionSupport {
  bool supported = false;
  bool available = false;
  std::string reason = "Backend has not reported support";
};

struct GraphicsOptionsState {
  int32_t backend_api = 0;  // 0 Direct3D 12, 1 Vulkan
  uint64_t backend_generation = 0;
  uint64_t request_generation = 0;
  uint64_t applied_generation = 0;
  uint64_t report_sequence = 0;
  GraphicsRequests requested = kDefaultGraphicsRequests;
  GraphicsRequests applied{};
  std::array<OptionSupport, kGraphicsOptionRows> rows;
  std::string message;
};

struct GraphicsBackendReport {
  uint64_t applied_generation = 0;
  uint64_t sequence = 0;
  std::array<OptionSupport, kGraphicsOptionRows> rows;
  GraphicsRequests applied{};
  std::string message;
};

struct InternalGeometry {
  float scale = 1.0f;
  uint32_t width = 1280;
  uint32_t height = 720;
  bool fits = false;
};

// Row facts; row numbers above 10 give -1, "Unknown" or "Invalid".
int32_t GraphicsOptionMaxValue(uint32_t row);
int32_t GraphicsOptionMinValue(uint32_t row);
std::string_view GraphicsOptionLabel(uint32_t row);
std::string_view GraphicsOptionValueLabel(uint32_t row, int32_t value);
bool GraphicsOptionRequiresRestart(uint32_t row);

class GraphicsOptions {
 public:
  GraphicsOptionsState Snapshot() const;
  // Replaces all requests (the preferences at start-up); false, changing nothing, when a value is out of its row's
  // range. Backend support is not checked: the backend's report says what it refused.
  bool SetRequests(const GraphicsRequests& requests);
  // One row's request (the menu, a changed setting); false when the value may not be requested now.
  bool Request(GraphicsOptionRow row, int32_t value);
  // Starts a backend: a new generation, nothing applied or reported yet. Returns the generation its reports name.
  uint64_t BeginBackend(int32_t api);
  // Accepted only from the current backend, with a newer sequence, an applied generation between the last one and
  // the requests', and every applied value in range and (when non-zero) supported and available.
  bool PublishBackendReport(uint64_t backend_generation, const GraphicsBackendReport& report);

 private:
  mutable std::mutex mutex_;
  GraphicsOptionsState state_;
};

// The process's one instance, made on first use with the options hooks' shared state (guest_pause.cpp).
std::shared_ptr<GraphicsOptions> SharedGraphicsOptions();

// The internal render size for an output size and a scale factor: the 1280x720 base scaled by the factor and by
// the smaller of the output's ratios to the base; the default result for an unusable input.
InternalGeometry ComputeInternalGeometry(uint32_t output_width, uint32_t output_height, float scale,
                                         uint32_t min_width, uint32_t min_height, uint32_t max_width,
                                         uint32_t max_height);

}  // namespace aerolith::graphics
