/*
 * Holds what the player requested next to what the running backend reports as applied, under one
 * mutex. Requests raise request_generation; the backend takes a token from BeginBackend and
 * answers through PublishBackendReport with the generation it has handled. Comparing the two
 * generations tells whether an answer is still due, and FellShort whether a finished answer left
 * something out. The label lookups and the geometry calculation at the end use no shared state.
 */
#include "graphics/graphics_options.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace aerolith::graphics {
namespace {

constexpr std::array<std::string_view, kGraphicsOptionRows> kLabels = {
    "RT Shadows",        "Shadow Quality", "Character Shadows", "RT Reflections", "NVIDIA DLSS", "Graphics API",
    "Output Resolution", "FPS Limit",      "FXAA",              "MSAA",           "Internal Scale"};

// Rows follow the order of GraphicsOptionRow, and each needs one label more than its entry in
// kGraphicsOptionMaxValues, because GraphicsOptionValueLabel checks only against that maximum
// before indexing.
const std::array<std::vector<std::string_view>, kGraphicsOptionRows> kValueLabels = {{
    {"Off", "On"},
    {"Off", "Low", "High"},
    {"Off", "On"},
    {"Off", "On"},
    {"Off", "Quality", "Balanced", "Performance", "DLAA"},
    {"Direct3D 12", "Vulkan"},
    {"960x540", "1280x720", "1600x900", "1920x1080", "2560x1440", "3840x2160"},
    {"Unlimited", "30", "60", "120"},
    {"Off", "On"},
    {"Off", "4x", "8x"},
    {"50%", "75%", "100%", "125%", "150%", "200%", "300%", "400%"},
}};

constexpr size_t Index(GraphicsOptionRow row) { return size_t(row); }

bool Usable(const OptionSupport& support) { return support.supported && support.available; }

// Whether the backend left any of the requests undone. graphics_api is never compared: it changes at the next start.
bool FellShort(const GraphicsOptionsState& s) {
  const auto& R = s.requested;
  const auto& A = s.applied;
  auto differs = [&](GraphicsOptionRow row) { return A[Index(row)] != R[Index(row)]; };
  auto supported = [&](GraphicsOptionRow row) { return s.rows[Index(row)].supported; };
  using Row = GraphicsOptionRow;
  if (differs(Row::kRtShadows)) return true;
  // Shadow details count only while ray-traced shadows are applied; with them off, a difference
  // there is no shortfall.
  if (A[Index(Row::kRtShadows)] != 0 && (differs(Row::kShadowSoftness) || differs(Row::kCharacterShadows))) return true;
  if (differs(Row::kRtReflections) || differs(Row::kDlss)) return true;
  for (Row row : {Row::kResolution, Row::kFpsLimit, Row::kRenderScale}) {
    if (supported(row) && differs(row)) return true;
  }
  // A DLSS request excuses a difference in antialiasing, and MSAA below is also excused by
  // requested ray-traced shadows or reflections.
  if (supported(Row::kAntialiasing) && R[Index(Row::kDlss)] == 0 && differs(Row::kAntialiasing)) return true;
  if (supported(Row::kMsaa) && R[Index(Row::kDlss)] == 0 && R[Index(Row::kRtShadows)] == 0 &&
      R[Index(Row::kRtReflections)] == 0 && differs(Row::kMsaa)) {
    return true;
  }
  return false;
}

}  // namespace

int32_t GraphicsOptionMaxValue(uint32_t row) { return row < kGraphicsOptionRows ? kGraphicsOptionMaxValues[row] : -1; }

int32_t GraphicsOptionMinValue(uint32_t row) { return row == Index(GraphicsOptionRow::kShadowSoftness) ? 1 : 0; }

std::string_view GraphicsOptionLabel(uint32_t row) { return row < kGraphicsOptionRows ? kLabels[row] : "Unknown"; }

std::string_view GraphicsOptionValueLabel(uint32_t row, int32_t value) {
  if (row >= kGraphicsOptionRows || value < 0 || value > kGraphicsOptionMaxValues[row]) return "Invalid";
  return kValueLabels[row][size_t(value)];
}

bool GraphicsOptionRequiresRestart(uint32_t row) { return row == Index(GraphicsOptionRow::kGraphicsApi); }

GraphicsOptionsState GraphicsOptions::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The whole set is checked before anything is stored, so one bad row rejects it without a partial
// change. Support is not checked here, unlike in Request, and an identical set leaves the
// generation alone.
bool GraphicsOptions::SetRequests(const GraphicsRequests& requests) {
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    // Compared unsigned: a negative value is out of range.
    const uint32_t value = uint32_t(requests[row]);
    if (value > uint32_t(kGraphicsOptionMaxValues[row])) return false;
    if (value < uint32_t(GraphicsOptionMinValue(uint32_t(row)))) return false;
  }
  std::lock_guard lock(mutex_);
  if (requests != state_.requested) {
    state_.requested = requests;
    ++state_.request_generation;
  }
  return true;
}

bool GraphicsOptions::Request(GraphicsOptionRow row, int32_t value) {
  const size_t index = Index(row);
  if (index >= kGraphicsOptionRows || value < 0 || value > kGraphicsOptionMaxValues[index]) return false;
  std::lock_guard lock(mutex_);
  const bool usable = Usable(state_.rows[index]);
  bool allowed;
  switch (row) {
    case GraphicsOptionRow::kShadowSoftness:
      // Softness can be chosen only once the backend has applied ray-traced shadows; a mere
      // request for them is not enough. Its value 0 can be reported but not requested.
      allowed = value != 0 && state_.applied[Index(GraphicsOptionRow::kRtShadows)] == 1 && usable;
      break;
    case GraphicsOptionRow::kGraphicsApi:
      allowed = true;
      break;
    case GraphicsOptionRow::kRtShadows:
    case GraphicsOptionRow::kCharacterShadows:
    case GraphicsOptionRow::kRtReflections:
    case GraphicsOptionRow::kDlss:
      // Turning an option off needs no support.
      allowed = value == 0 || usable;
      break;
    default:
      allowed = usable;
      break;
  }
  if (!allowed) return false;
  if (state_.requested[index] != value) {
    state_.requested[index] = value;
    ++state_.request_generation;
  } else if (state_.request_generation == state_.applied_generation && state_.applied[index] != value) {
    // The backend answered the current requests without this value: a new generation makes it try again.
    ++state_.request_generation;
  }
  return true;
}

// Clears everything the previous backend reported but keeps the requests and their generation, so
// the new backend can pick them up. The returned number must accompany its reports; those of an
// earlier backend no longer match and are refused.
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
  // Sequences must rise strictly, and they restart from 0 with each backend, so its first report
  // needs at least 1.
  if (report.sequence <= state_.report_sequence) return false;
  // A report cannot answer requests not yet made, nor go back behind an answer already accepted.
  if (report.applied_generation > state_.request_generation || report.applied_generation < state_.applied_generation) {
    return false;
  }
  for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
    const int32_t value = report.applied[row];
    // Compared unsigned: a negative value is out of range; 0 is a valid applied shadow_softness ("Off").
    if (uint32_t(value) > uint32_t(kGraphicsOptionMaxValues[row])) return false;
    // A nonzero value needs support in this same report's rows, not in the stored ones. State is
    // written only after this loop, so a refused report changes nothing.
    if (value != 0 && !Usable(report.rows[row])) return false;
  }
  state_.rows = report.rows;
  state_.applied = report.applied;
  state_.applied_generation = report.applied_generation;
  state_.report_sequence = report.sequence;
  state_.message = report.message;
  // Added only when the newest requests are answered and the backend gave no message of its own.
  if (state_.request_generation == state_.applied_generation && state_.message.empty() && FellShort(state_)) {
    state_.message = "Backend did not apply all requested options";
  }
  return true;
}

InternalGeometry ComputeInternalGeometry(uint32_t output_width, uint32_t output_height, float scale,
                                         uint32_t min_width, uint32_t min_height, uint32_t max_width,
                                         uint32_t max_height) {
  InternalGeometry result;
  if (output_width == 0 || output_height == 0) return result;
  if (!(scale > 0.0f) || std::isinf(scale) || scale > 4.0f) return result;  // NaN fails the first test
  // The smaller ratio keeps the 16:9 picture inside the output: 2560x1080 gives min(1.5, 2.0) =
  // 1.5, so scale 1 yields 1920x1080 and scale 2 yields 3840x2160.
  const float factor = std::min(float(output_height) / 720.0f, float(output_width) / 1280.0f);
  const float scaled = scale * factor;
  result.scale = scaled;
  long width = std::lround(1280.0 * double(scaled));
  long height = std::lround(double(scaled) * 720.0);
  // A tiny scale can round to 0, so each side is kept at 1 or more.
  if (width == 0) width = 1;
  if (height == 0) height = 1;
  result.width = uint32_t(width);
  result.height = uint32_t(height);
  // A size outside the limits is returned unclamped with fits false; the caller has to check it.
  result.fits = result.width >= min_width && result.height >= min_height && result.width <= max_width &&
                result.height <= max_height;
  return result;
}

}  // namespace aerolith::graphics
