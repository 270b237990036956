/*
 * Resets the diagnostic records at the start of a frame and fills the surface and geometry ones
 * draw by draw. The two BeginFrame functions clear a record but carry its previous-frame part
 * across. ArmSurfaceProbe decides whether a frame is observed and empties both observations when
 * it is. The Record functions don't test for arming themselves, so the caller must do so. Both
 * keep a bounded number of entries while their totals go on counting.
 */
#include "native_renderer/d3d12/frame_probes.h"

#include <iterator>
#include <string_view>

namespace aerolith::native {

void BeginFrameTemporalProbe(TemporalProbe& probe, uint64_t frame_number, uint32_t width, uint32_t height) {
  // Copied out first, because the assignment below would wipe it with the rest of the record.
  const auto previous = probe.previous;
  probe = TemporalProbe{};
  probe.previous = previous;
  probe.frame = frame_number + 1;
  probe.width = width;
  probe.height = height;
  probe.previous_camera = previous.camera_valid && previous.frame == frame_number && previous.width != 0 &&
                          previous.height != 0 && previous.width == width && previous.height == height;
  // Only the matrix is cleared; the other previous fields still show what the last frame held.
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
  // With probe_swap 10 this arms at swap numbers 9 and 10. The sign test comes first, since a
  // negative value cast to unsigned would become huge.
  const bool armed = !surfaces.reported && probe_swap > 0 &&
                     (uint64_t(probe_swap) == swap_number || uint64_t(probe_swap) == swap_number + 1);
  if (!armed) {
    surfaces.pending = false;
    return false;
  }
  // Arming again starts from empty records, so observations from two armed frames don't mix.
  surfaces = SurfaceSequence{};
  surfaces.pending = true;
  geometry = GeometryObservation{};
  return true;
}

void RecordSurfaceSequence(SurfaceSequence& probe, const SurfaceSequenceKey& key, const SurfaceSample& context) {
  constexpr size_t kSegments = 192, kSamples = 13;
  const uint64_t bind = probe.observed_draws++;
  if (!probe.segments.empty()) {
    SurfaceSegment& last = probe.segments.back();
    const bool same = last.color_edram == key.colour_edram && last.color_width == key.colour_width &&
                      last.color_height == key.colour_height && last.color_format == key.colour_format &&
                      last.depth_edram == key.depth_edram && last.depth_width == key.depth_width &&
                      last.depth_height == key.depth_height;
    // The run must also be unbroken. If the last segment covers draws 0 to 4 and draw 5 was
    // dropped at the limit, draw 6 with the same key fails 6 == 0 + 5 and doesn't extend it.
    if (same && bind == uint64_t(last.first_draw) + last.draws) {
      const uint32_t previous = last.draws++;
      // True when the old count is a power of two; it is at least 1 here. With the sample at
      // offset 0, offsets 1, 2, 4 up to 2048 make up the 13.
      if ((previous & (previous - 1)) == 0 && last.samples.size() < kSamples) {
        SurfaceSample sample = context;
        sample.draw_offset = previous;
        last.samples.push_back(sample);
      }
      return;
    }
  }
  if (probe.segments.size() >= kSegments) {
    ++probe.dropped_segments;
    return;
  }
  SurfaceSegment segment;
  segment.first_draw = uint32_t(bind);
  segment.draws = 1;
  segment.color_edram = key.colour_edram;
  segment.color_width = key.colour_width;
  segment.color_height = key.colour_height;
  segment.color_format = key.colour_format;
  segment.depth_edram = key.depth_edram;
  segment.depth_width = key.depth_width;
  segment.depth_height = key.depth_height;
  SurfaceSample sample = context;
  sample.draw_offset = 0;
  segment.samples.push_back(sample);
  probe.segments.push_back(std::move(segment));
}

void RecordGeometrySample(GeometryObservation& geometry, const GeometrySample& sample) {
  auto& sub = geometry.submission;
  ++sub.submissions;
  if (sample.kind == 0) ++sub.vertices;
  if (sample.kind == 1) ++sub.indexed;
  if (sample.kind == 2) ++sub.inline_draws;
  // The counters above cover all submissions, those below only kept samples, so the two groups
  // differ once the limit is reached.
  if (geometry.samples.size() >= kMaxGeometrySamples) return;
  ++sub.samples;
  geometry.samples.push_back(sample);
  // Matched by exact text: a verdict spelled differently in the classifier would be counted
  // nowhere, without an error.
  const std::string_view verdict = ClassifyGeometrySample(sample);
  auto& r = geometry.readiness;
  if (verdict == "position_decode_candidate") ++r.candidate;
  if (verdict == "non_triangle") ++r.non_triangle;
  if (verdict == "too_few_elements") ++r.too_few;
  if (verdict == "generated_geometry") ++r.generated;
  if (verdict == "missing_streams") ++r.missing_streams;
  if (verdict == "unobserved_streams") ++r.unobserved_streams;
  if (verdict == "unversioned_stream") ++r.unversioned_stream;
  if (verdict == "unversioned_index") ++r.unversioned_index;
  auto& l = geometry.layout;
  // The status number is the index, so the order of these pointers must match the numbering of the
  // layout statuses. A number past the end is not counted. The access and value tables below work
  // the same way.
  uint64_t* layouts[] = {&l.not_checked,  &l.missing,      &l.missing_stream, &l.unsupported_type,
                         &l.out_of_bounds, &l.other_encoded, &l.float3,         &l.float4};
  if (sample.position.layout < std::size(layouts)) ++*layouts[sample.position.layout];
  auto& a = geometry.access;
  uint64_t* accesses[] = {&a.not_checked,           &a.backing_too_small,         &a.index_window_too_small,
                          &a.position_window_too_small, &a.indexed_values_needed, &a.nonindexed_window_valid};
  if (sample.position.access < std::size(accesses)) ++*accesses[sample.position.access];
  auto& v = geometry.values;
  uint64_t* values[] = {&v.not_sampled,   &v.fresh_upload_unavailable, &v.strip_restart,
                        &v.out_of_bounds, &v.nonfinite,                &v.decoded};
  if (sample.position.value < std::size(values)) ++*values[sample.position.value];
}

}  // namespace aerolith::native
