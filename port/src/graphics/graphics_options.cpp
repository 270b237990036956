#include "graphics/graphics_options.h"

namespace aerolith::graphics {

GraphicsOptionsState GraphicsOptions::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t GraphicsOptions::BeginBackend(int32_t api) {
  std::lock_guard lock(mutex_);
  state_.backend_api = api;
  ++state_.backend_generation;
  state_.applied_generation = 0;
  state_.report_sequence = 0;
  state_.applied = {};
  state_.rows = {};
  state_.message.clear();
  return state_.backend_generation;
}

bool GraphicsOptions::PublishBackendReport(uint64_t backend_generation, const GraphicsBackendReport& report) {
  std::lock_guard lock(mutex_);
  if (backend_generation == 0 || backend_generation != state_.backend_generation) return false;
  if (report.sequence <= state_.report_sequence) return false;
  if (report.applied_generation > state_.request_generation || report.applied_generation < state_.applied_generation) {
    return false;
  }
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    const int32_t value = report.applied[row];
    // Compared unsigned: a negative value is out of range.
    if (uint32_t(value) > uint32_t(kGraphicsOptionMaxValues[row])) return false;
    if (value != 0 && !(report.rows[row].supported && report.rows[row].available)) return false;
  }
  state_.rows = report.rows;
  state_.applied = report.applied;
  state_.applied_generation = report.applied_generation;
  state_.report_sequence = report.sequence;
  state_.message = report.message;
  return true;
}

std::shared_ptr<GraphicsOptions> SharedGraphicsOptions() {
  static const std::shared_ptr<GraphicsOptions> options = std::make_shared<GraphicsOptions>();
  return options;
}

}  // namespace aerolith::graphics
