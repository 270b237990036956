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

// One render-target binding of an armed frame: colour 0's EDRAM base, size and format, the depth surface's EDRAM
// base and size (zeros without one), and the draw that binds. A binding that continues the last segment's run
// counts there (sampled at repeats 1, 2, 4, ... while fewer than 13 samples are kept); any other starts a segment
// while fewer than 192 exist, else is counted dropped.
struct SurfaceSequenceKey {
  uint32_t colour_edram = 0, colour_width = 0, colour_height = 0, colour_format = 0;
  uint32_t depth_edram = 0, depth_width = 0, depth_height = 0;
};
void RecordSurfaceSequence(SurfaceSequence& probe, const SurfaceSequenceKey& key, const SurfaceSample& context);

// One issued draw of an armed frame: counted by its kind and kept as a geometry sample while fewer than 256 are
// kept, each counted by whether it could feed ray-tracing geometry directly (or the first reason it cannot) and by
// its POSITION0 layout, access and value statuses.
inline constexpr size_t kMaxGeometrySamples = 256;
void RecordGeometrySample(GeometryObservation& geometry, const GeometrySample& sample);

}  // namespace aerolith::native
