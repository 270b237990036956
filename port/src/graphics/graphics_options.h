// Interim: the shared graphics options model, only as far as the Direct3D 12 renderer uses it. A backend announces
// itself (BeginBackend), reads the requests (Snapshot) and answers with what it applied (PublishBackendReport).
// The menu's and the preferences' requests, and their checks, belong to the options subsystem, not built yet; until
// then the requests stay at their defaults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace aerolith::graphics {

inline constexpr size_t kGraphicsOptionRows = 11;
// One value per row: rt_shadows, shadow_softness, character_shadows, rt_reflections, dlss, graphics_api,
// resolution, fps_limit, antialiasing, msaa, render_scale.
using GraphicsRequests = std::array<int32_t, kGraphicsOptionRows>;
inline constexpr GraphicsRequests kDefaultGraphicsRequests = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2};
inline constexpr GraphicsRequests kGraphicsOptionMaxValues = {1, 2, 1, 1, 4, 1, 5, 3, 1, 2, 7};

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

class GraphicsOptions {
 public:
  GraphicsOptionsState Snapshot() const;
  // Starts a backend: a new generation, nothing applied or reported yet. Returns the generation its reports name.
  uint64_t BeginBackend(int32_t api);
  // Accepted only from the current backend, with a newer sequence, an applied generation between the last one and
  // the requests', and every applied value in range and (when non-zero) supported and available.
  bool PublishBackendReport(uint64_t backend_generation, const GraphicsBackendReport& report);

 private:
  mutable std::mutex mutex_;
  GraphicsOptionsState state_;
};

// The process's one instance, made on first use.
std::shared_ptr<GraphicsOptions> SharedGraphicsOptions();

}  // namespace aerolith::graphics
