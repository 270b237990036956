#include "native_renderer/d3d12/frame_probes.h"

namespace aerolith::native {

void BeginFrameTemporalProbe(TemporalProbe& probe, uint64_t frame_number, uint32_t width, uint32_t height) {
  const auto previous = probe.previous;
  probe = TemporalProbe{};
  probe.previous = previous;
  probe.frame = frame_number + 1;
  probe.width = width;
  probe.height = height;
  probe.previous_camera = previous.camera_valid && previous.frame == frame_number && previous.width != 0 &&
                          previous.height != 0 && previous.width == width && previous.height == height;
  if (!probe.previous_camera) probe.previous.matrix = {};
}

void BeginFrameCameraCandidate(CameraCandidate& candidate, uint64_t frame_number) {
  const auto previous = candidate.previous;
  candidate = CameraCandidate{};
  candidate.previous = previous;
  candidate.frame = frame_number + 1;
}

bool ArmSurfaceProbe(SurfaceSequence& surfaces, GeometryObservation& geometry, int32_t probe_swap,
                     uint64_t swap_number) {
  const bool armed = !surfaces.reported && probe_swap > 0 &&
                     (uint64_t(probe_swap) == swap_number || uint64_t(probe_swap) == swap_number + 1);
  if (!armed) {
    surfaces.pending = false;
    return false;
  }
  surfaces = SurfaceSequence{};
  surfaces.pending = true;
  geometry = GeometryObservation{};
  return true;
}

}  // namespace aerolith::native
