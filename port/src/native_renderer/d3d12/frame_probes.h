// The diagnostic probes' per-frame records as a Direct3D 12 frame begins: reset for the frame about to be
// recorded (the draw path fills them, the frame end reports and rolls them over).
#pragma once

#include <cstdint>

#include "native_renderer/d3d12/frame_end_diagnostics.h"

namespace aerolith::native {

// For frame `frame_number` + 1 of width x height. The previous camera is kept only when the last frame's summary
// is valid, is for `frame_number` and had the same non-zero size.
void BeginFrameTemporalProbe(TemporalProbe& probe, uint64_t frame_number, uint32_t width, uint32_t height);
// For frame `frame_number` + 1; the previous frame's copy stays.
void BeginFrameCameraCandidate(CameraCandidate& candidate, uint64_t frame_number);
// Arms the one surface-sequence and geometry observation for guest swap `probe_swap` (from one swap early on) until
// it was reported; otherwise disarms it. True when armed.
bool ArmSurfaceProbe(SurfaceSequence& surfaces, GeometryObservation& geometry, int32_t probe_swap,
                     uint64_t swap_number);

}  // namespace aerolith::native
