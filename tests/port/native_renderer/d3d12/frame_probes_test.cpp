// The surface-sequence probe's record of render-target bindings: runs of one binding sampled at repeats 1, 2, 4 ...,
// a new segment for any other binding, at most 192 segments and 13 samples a segment.
#include <gtest/gtest.h>

#include "native_renderer/d3d12/frame_probes.h"

namespace {

using aerolith::native::SurfaceSample;
using aerolith::native::SurfaceSequence;
using aerolith::native::SurfaceSequenceKey;

SurfaceSample Draw(uint64_t vertex_shader) {
  SurfaceSample sample;
  sample.vertex_shader = vertex_shader;
  sample.primitive = 4;
  return sample;
}

TEST(SurfaceSequenceProbe, ARunIsOneSegmentSampledAtPowersOfTwoAndAnyOtherBindingStartsOne) {
  SurfaceSequence probe;
  const SurfaceSequenceKey a{5, 1280, 720, 12, 40, 1280, 720}, b{5, 1280, 720, 0, 0, 0, 0};
  for (uint64_t i = 0; i < 5; ++i) aerolith::native::RecordSurfaceSequence(probe, a, Draw(100 + i));
  aerolith::native::RecordSurfaceSequence(probe, b, Draw(200));
  aerolith::native::RecordSurfaceSequence(probe, a, Draw(300));
  ASSERT_EQ(probe.segments.size(), 3u);
  EXPECT_EQ(probe.observed_draws, 7u);
  const auto& run = probe.segments[0];
  EXPECT_EQ(run.first_draw, 0u);
  EXPECT_EQ(run.draws, 5u);
  EXPECT_EQ(run.color_format, 12u);
  EXPECT_EQ(run.depth_edram, 40u);
  std::vector<uint32_t> offsets;
  std::vector<uint64_t> shaders;
  for (const SurfaceSample& s : run.samples) offsets.push_back(s.draw_offset), shaders.push_back(s.vertex_shader);
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(shaders, (std::vector<uint64_t>{100, 101, 102, 104}));
  EXPECT_EQ(probe.segments[1].first_draw, 5u);
  EXPECT_EQ(probe.segments[2].first_draw, 6u);  // the same binding again, after another: a new segment
  EXPECT_EQ(probe.segments[2].samples.size(), 1u);
}

TEST(SurfaceSequenceProbe, SegmentsAndSamplesAreBounded) {
  SurfaceSequence probe;
  for (uint32_t i = 0; i < 5000; ++i) aerolith::native::RecordSurfaceSequence(probe, {1, 2, 3, 4, 5, 6, 7}, Draw(i));
  ASSERT_EQ(probe.segments.size(), 1u);
  EXPECT_EQ(probe.segments[0].draws, 5000u);
  ASSERT_EQ(probe.segments[0].samples.size(), 13u);
  EXPECT_EQ(probe.segments[0].samples.back().draw_offset, 2048u);
  for (uint32_t i = 0; i < 200; ++i) aerolith::native::RecordSurfaceSequence(probe, {i + 10, 2, 3, 4, 5, 6, 7}, Draw(i));
  EXPECT_EQ(probe.segments.size(), 192u);
  EXPECT_EQ(probe.dropped_segments, 9u);
}

// Every issued draw counts by its kind, but only the first 256 are kept (and counted by their statuses): the
// one-shot report stays readable in a frame of thousands of draws.
TEST(GeometryObservationProbe, DrawsAreCountedByKindAndTheFirst256KeptAsSamples) {
  aerolith::native::GeometryObservation geometry;
  for (uint32_t i = 0; i < 300; ++i) {
    aerolith::native::GeometrySample sample;
    sample.kind = i % 3;
    sample.gpu_topology = 4;
    sample.gpu_elements = 3;
    sample.position.value = i % 2 == 0 ? 5 : 0;
    aerolith::native::RecordGeometrySample(geometry, sample);
  }
  EXPECT_EQ(geometry.submission.submissions, 300u);
  EXPECT_EQ(geometry.submission.vertices + geometry.submission.indexed + geometry.submission.inline_draws, 300u);
  EXPECT_EQ(geometry.submission.inline_draws, 100u);
  EXPECT_EQ(geometry.submission.samples, 256u);
  ASSERT_EQ(geometry.samples.size(), 256u);
  EXPECT_EQ(geometry.readiness.missing_streams, 256u) << "no stream in any of them";
  EXPECT_EQ(geometry.values.decoded, 128u);
  EXPECT_EQ(geometry.values.not_sampled, 128u);
  EXPECT_EQ(geometry.layout.not_checked + geometry.access.not_checked, 512u);
}

}  // namespace
