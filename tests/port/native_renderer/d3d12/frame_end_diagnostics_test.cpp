// The frame end's diagnostic reports: status texts, the classification of sampled draws, the one-shot surface and
// geometry report, the probe roll-overs and the 600-frame summary.
#include "native_renderer/d3d12/frame_end_diagnostics.h"

#include <gmock/gmock.h>

#include <functional>

#include "log_lines.h"

namespace {

namespace native = aerolith::native;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests hand made-up records to the frame end's reporting functions and compare the captured
// log text with the exact lines expected. Most work in the same order: fill the records, build a
// LogLines collector, make the call, then read Texts(). No GPU is involved; the periodic
// statistics get a null device. What must last from one call to the next lives in records owned by
// the caller, such as the pending flag of the surface report, the previous values of the probes
// and the time of the last statistics, so several tests call a function repeatedly and check that
// state too.
TEST(FrameEndDiagnosticsTest, StatusCodesOutsideTheirSetPrintUnknown) {
  struct Case {
    const char* (*text)(uint32_t);
    uint32_t code;
    std::string expected;
  };
  // Most functions are tried with the last code of their set and the first one past it, such as 5
  // and 6 for the topology. Topology 0 is unknown as well, because its named codes start at 1. The
  // largest 32-bit value must also end in "unknown" and not index past a table.
  const Case cases[] = {
      {native::GeometryKindText, 0, "vertices"},   {native::GeometryKindText, 2, "inline"},
      {native::GeometryKindText, 3, "unknown"},    {native::GpuTopologyText, 0, "unknown"},
      {native::GpuTopologyText, 1, "points"},      {native::GpuTopologyText, 5, "triangle_strip"},
      {native::GpuTopologyText, 6, "unknown"},     {native::GpuIndexSourceText, 2, "generated"},
      {native::GpuIndexSourceText, 3, "unknown"},  {native::Position0ValueText, 5, "decoded"},
      {native::Position0ValueText, 6, "unknown"},  {native::Position0AccessText, 5, "nonindexed_range_valid"},
      {native::Position0AccessText, 6, "unknown"}, {native::Position0LayoutText, 7, "float4_layout"},
      {native::Position0LayoutText, 8, "unknown"}, {native::Position0LayoutText, 0xFFFFFFFF, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text(c.code), c.expected) << c.code;
}

// Version and host generation are both nonzero, which a stream or index needs to count as
// versioned; the cases below clear one at a time. The key depends on the slot, so slots 0, 1 and 9
// show up in the report as 1234, 1235 and 123D.
native::GeometryBufferRecord Versioned(uint32_t slot) {
  native::GeometryBufferRecord record;
  record.slot = slot;
  record.content_key = 0x1234 + slot;
  record.host_generation = 7;
  record.version = 3;
  return record;
}

// A triangle strip of 3 elements from two versioned streams, no index buffer.
native::GeometrySample Candidate() {
  // Fields not set here keep their defaults: no index source, no expanded vertices and an
  // unversioned index record. The cases below rely on that when they change a single field.
  native::GeometrySample s;
  s.gpu_topology = 5;
  s.gpu_elements = 3;
  s.stream_count = 2;
  s.streams = {Versioned(0), Versioned(1)};
  return s;
}

TEST(FrameEndDiagnosticsTest, SampledDrawsAreClassifiedByTheFirstRuleThatHolds) {
  using Change = std::function<void(native::GeometrySample&)>;
  // The rules are tried in a fixed order, so a sample that breaks several gets the name of the
  // first. Each change starts from a sample that passes them all.
  const std::pair<Change, std::string> cases[] = {
      {[](auto&) {}, "position_decode_candidate"},
      {[](auto& s) { s.gpu_topology = 4; }, "position_decode_candidate"},
      {[](auto& s) { s.gpu_topology = 3; }, "non_triangle"},
      {[](auto& s) {
         // Points with zero elements break both the topology and the element rule; the topology is
         // looked at first, so the answer is not "too_few_elements".
         s.gpu_topology = 1;
         s.gpu_elements = 0;
       },
       "non_triangle"},
      {[](auto& s) { s.gpu_elements = 2; }, "too_few_elements"},
      {[](auto& s) { s.gpu_expanded_vertices = true; }, "generated_geometry"},
      {[](auto& s) { s.gpu_index_source = 2; }, "generated_geometry"},
      {[](auto& s) { s.stream_count = 0; }, "missing_streams"},
      {[](auto& s) { s.stream_count = 3; }, "unobserved_streams"},  // even with every stream versioned
      {[](auto& s) { s.streams[1].version = 0; }, "unversioned_stream"},
      {[](auto& s) {
         s.stream_count = 1;
         s.streams[1].version = 0;  // not looked at with one stream
       },
       "position_decode_candidate"},
      {[](auto& s) { s.streams[0].host_generation = 0; }, "unversioned_stream"},
      {[](auto& s) { s.gpu_index_source = 1; }, "unversioned_index"},
      {[](auto& s) {
         // Index source 1 is the guest's own index buffer, which must be versioned like the
         // streams. The case before leaves the index record at its defaults and fails for that
         // reason alone.
         s.gpu_index_source = 1;
         s.index = Versioned(9);
       },
       "position_decode_candidate"},
  };
  for (const auto& [change, expected] : cases) {
    native::GeometrySample sample = Candidate();
    change(sample);
    EXPECT_EQ(native::ClassifyGeometrySample(sample), expected);
  }
}

TEST(FrameEndDiagnosticsTest, TheSurfaceAndGeometryReportIsPrintedOnceWhenArmed) {
  native::SurfaceSequence surfaces;
  surfaces.observed_draws = 40;
  surfaces.dropped_segments = 1;
  // The EDRAM bases are printed in decimal, so 0x100 and 0x200 appear as 256 and 512 in the
  // segment line, while the shader hashes and state words of the sample below stay in padded hex.
  native::SurfaceSegment segment{0, 40, 0x100, 1280, 720, 6, 0x200, 1280, 720, {}};
  segment.samples.push_back({3, 2, 4, 0xABCDEF, 0x12, 0x3F, 0xF});
  surfaces.segments.push_back(segment);
  native::GeometryObservation geometry;
  // In order: submissions, vertices, indexed, inline, samples. The three kinds add up to the
  // submissions, 10 + 29 + 1 = 40, while only two draws are kept as samples.
  geometry.submission = {40, 10, 29, 1, 2};
  geometry.readiness = {1, 1, 0, 0, 0, 0, 0, 0};
  geometry.layout.float3 = 1;
  geometry.access.nonindexed_window_valid = 1;
  geometry.values.decoded = 1;
  native::GeometrySample candidate = Candidate();
  candidate.kind = 1;
  candidate.gpu_index_source = 1;
  // With a guest index source the sample needs this versioned record to remain a decode candidate,
  // and only a candidate gets its POSITION0 lines printed.
  candidate.index = Versioned(9);
  // Layout 6 prints as float3_layout, and the two fives as nonindexed_range_valid and decoded.
  // Then come slot 0, the type word, offset 0, a stride of 12 bytes (three floats), the sampled
  // vertex 17 and its local coordinates.
  candidate.position = {6, 5, 5, 0, 0x2A23B9, 0, 12, 17, {1.5f, -2.0f, 0.25f}};
  native::GeometrySample lines;
  lines.gpu_topology = 2;
  lines.gpu_elements = 8;
  lines.stream_count = 1;
  lines.position.value = 5;  // not printed: not a candidate
  geometry.samples = {candidate, lines};

  ziv::graphics::test::LogLines log;
  // An observation that is not pending prints nothing, even though its records are already filled.
  surfaces.pending = false;
  native::ReportSurfaceSequence(surfaces, geometry, 9, 8);
  EXPECT_THAT(log.Texts(), IsEmpty());
  surfaces.pending = true;
  // The first call prints, clears pending and sets reported; the second finds pending cleared and
  // stays silent. The full list below would fail on a line printed twice.
  native::ReportSurfaceSequence(surfaces, geometry, 9, 8);
  native::ReportSurfaceSequence(surfaces, geometry, 9, 8);
  EXPECT_FALSE(surfaces.pending);
  EXPECT_TRUE(surfaces.reported);
  // The order is part of the check: surface totals, segments and their samples come first, then
  // the geometry totals and status counts. After that each geometry sample is followed by its own
  // POSITION0, buffer and index lines. The second sample has one stream and no index buffer, so it
  // ends after a single buffer line.
  EXPECT_THAT(
      log.Texts(),
      ElementsAre(
          "native surface sequence: guest_swap=9 frame=8 observed_draws=40 segments=1 dropped_segments=1 "
          "(observations; game pass roles not identified)",
          "native surface sequence: segment=0 first_draw=0 draws=40 color_edram=256 color=1280x720 fmt=6 "
          "depth_edram=512 depth=1280x720",
          "native surface sample: segment=0 draw_offset=3 guest_pass=2 prim=4 vs=0000000000ABCDEF "
          "ps=0000000000000012 depth=0000003F mask=0000000F",
          "native geometry sequence: guest_swap=9 frame=8 submissions=40 vertices=10 indexed=29 inline=1 samples=2 "
          "(host versions tracked; no guest mesh identity/BLAS reuse proven)",
          "native geometry readiness: candidate=1 non_triangle=1 too_few=0 generated=0 missing_streams=0 "
          "unobserved_streams=0 unversioned_stream=0 unversioned_index=0 (position layout and transforms still "
          "unverified)",
          "native geometry POSITION0 layout: float3=1 float4=0 other_encoded=0 missing=0 missing_stream=0 "
          "unsupported_type=0 out_of_bounds=0 not_checked=0 (declaration only; vertex values/transforms not "
          "validated)",
          "native geometry POSITION0 access: nonindexed_window_valid=1 indexed_values_needed=0 backing_too_small=0 "
          "index_window_too_small=0 position_window_too_small=0 not_checked=0 (window bounds only; index values, "
          "vertex contents and world transforms unverified)",
          "native geometry POSITION0 values: decoded=1 nonfinite=0 fresh_upload_unavailable=0 strip_restart=0 "
          "out_of_bounds=0 not_sampled=0 (sampled local coordinates only from fresh complete CPU uploads; no "
          "world-space proof)",
          "native geometry sample: sample=0 kind=indexed surface_draw=0 pass=0 prim=0 elements=0 first=0 base=0 "
          "vs=0000000000000000 ps=0000000000000000 stream_count=2 index32=false suppressed=false "
          "gpu_topology=triangle_strip gpu_index_source=guest gpu_elements=3 gpu_first=0 gpu_index32=false "
          "gpu_expanded_vertices=false direct_input=position_decode_candidate",
          "native geometry POSITION0: sample=0 layout=float3_layout access=nonindexed_range_valid value=decoded "
          "slot=0 type=002A23B9 offset=0 stride=12",
          "native geometry POSITION0 host sample: sample=0 vertex=17 local=(1.5,-2,0.25)",
          "native geometry buffer: sample=0 stream=0 slot=0 decl=00000000 key=0000000000001234 host_gen=7 "
          "addr=00000000 bytes=0 backing_bytes=0 stride=0 offset=0 action=0 version=3 host_versioned=true",
          "native geometry buffer: sample=0 stream=1 slot=1 decl=00000000 key=0000000000001235 host_gen=7 "
          "addr=00000000 bytes=0 backing_bytes=0 stride=0 offset=0 action=0 version=3 host_versioned=true",
          "native geometry index: sample=0 key=000000000000123D host_gen=7 addr=00000000 bytes=0 backing_bytes=0 "
          "stride=0 action=0 version=3 host_versioned=true",
          "native geometry sample: sample=1 kind=vertices surface_draw=0 pass=0 prim=0 elements=0 first=0 base=0 "
          "vs=0000000000000000 ps=0000000000000000 stream_count=1 index32=false suppressed=false "
          "gpu_topology=lines gpu_index_source=none gpu_elements=8 gpu_first=0 gpu_index32=false "
          "gpu_expanded_vertices=false direct_input=non_triangle",
          "native geometry buffer: sample=1 stream=0 slot=0 decl=00000000 key=0000000000000000 host_gen=0 "
          "addr=00000000 bytes=0 backing_bytes=0 stride=0 offset=0 action=0 version=0 host_versioned=false"));
}

TEST(FrameEndDiagnosticsTest, ProbesRollOverEveryFrameAndReportEvery120) {
  native::TemporalProbe temporal;
  // 240 is a multiple of 120, so both probes print in this frame.
  temporal.frame = 240;
  temporal.width = 1280;
  temporal.height = 720;
  // Scene depth and everything after it stay unset. The blocker names the first missing input,
  // hence scene_depth_missing although motion, jitter and others are absent too.
  temporal.camera = temporal.previous_camera = temporal.scene_color = true;
  temporal.camera_matrix[5] = 2.0f;
  native::CameraCandidate camera;
  camera.frame = 240;
  camera.draws = 9;
  camera.valid = 3;
  camera.in_frame_max_delta = 0.125f;
  // Elements 0 and 15 land in the first place of c0 and the last of c3, which pins the printing
  // order of the sixteen constants.
  camera.constants[0] = 1.0f;
  camera.constants[15] = -0.5f;

  ziv::graphics::test::LogLines log;
  native::EndFrameTemporalProbe(temporal, 240);
  native::EndFrameCameraCandidate(camera, 240, 77);
  EXPECT_THAT(log.Texts(),
              ElementsAre("native temporal probe: frame=240 blocker=scene_depth_missing camera=true prev=true "
                          "scene_color=true scene_depth=false depth_convention=false motion=false "
                          "object_motion=false jitter=false hud=false",
                          "native camera candidate: frame=240 guest_swap=77 draws=9 valid=3 rejected=0 "
                          "varying_draws=0 in_frame_max_delta=0.125 previous=false inter_frame_max_delta=0 "
                          "c0=(1,0,0,0) c1=(0,0,0,0) c2=(0,0,0,0) c3=(0,0,0,-0.5)"));
  // The roll-over copies the current values into previous after the line is made: the camera line
  // still says previous=false, yet previous.valid is true once the call returns.
  EXPECT_TRUE(temporal.previous.camera_valid);
  EXPECT_EQ(temporal.previous.frame, 240u);
  EXPECT_EQ(temporal.previous.matrix[5], 2.0f);
  EXPECT_TRUE(camera.previous.valid);
  EXPECT_EQ(camera.previous.constants[15], -0.5f);

  // The next frame: no lines; a probe without a size or without valid samples keeps the previous values.
  temporal.frame = 241;
  // Zero width makes this probe unusable. The 9.0 written next must therefore not reach the
  // previous matrix, nor the 4.0 below the previous constants.
  temporal.width = 0;
  temporal.camera_matrix[5] = 9.0f;
  camera.frame = 241;
  camera.valid = 0;
  camera.constants[15] = 4.0f;
  native::EndFrameTemporalProbe(temporal, 241);
  native::EndFrameCameraCandidate(camera, 241, 78);
  EXPECT_EQ(log.Texts().size(), 2u);
  // The valid flag drops and the frame number moves on, but the matrix keeps the 2.0 of frame 240.
  // Code that reads previous values has to look at the flag first, since old numbers remain behind
  // it.
  EXPECT_FALSE(temporal.previous.camera_valid);
  EXPECT_EQ(temporal.previous.frame, 241u);
  EXPECT_EQ(temporal.previous.matrix[5], 2.0f);
  EXPECT_FALSE(camera.previous.valid);
  EXPECT_EQ(camera.previous.frame, 241u);
  EXPECT_EQ(camera.previous.constants[15], -0.5f);

  // A ready probe, and a camera record without valid samples at a reporting frame (no camera line).
  temporal.width = 1280;
  temporal.scene_depth = temporal.depth_convention = temporal.motion_vectors = temporal.object_motion =
      temporal.jitter = temporal.hud_boundary = true;
  EXPECT_STREQ(native::TemporalProbeBlocker(temporal), "ready");
  // Frame 360 is again a multiple of 120, but valid is still 0 from the step before, so the log
  // stays at its two lines.
  native::EndFrameCameraCandidate(camera, 360, 79);
  EXPECT_EQ(log.Texts().size(), 2u);
}

TEST(FrameEndDiagnosticsTest, TheSummaryComesEvery600FramesWithTheTwelveMostSkippedPipelines) {
  // The five skip reasons add up to the skipped total: 1 + 2 + 1 + 2 + 1 = 7. The remaining
  // numbers are resolves, textures created, pipelines, textures and buffers.
  native::RunTotals totals{100, 7, 1, 2, 1, 2, 1, 5, 3, 40, 50, 60};
  native::PerPassCounts passes;
  native::PipelineSkips skips;
  // The key is pass, pixel shader, vertex shader, in that order, though the line prints the vertex
  // shader first. Every count is different, so sorting by count leaves no ties.
  for (uint64_t i = 0; i < 14; ++i) skips[{int32_t(i), 0x100 + i, 0x200 + i}] = i + 1;  // 1..14 skips

  ziv::graphics::test::LogLines log;
  native::ReportFrameSummary(601, totals, passes, skips);
  EXPECT_THAT(log.Texts(), IsEmpty());
  native::ReportFrameSummary(600, totals, passes, skips);
  const auto texts = log.Texts();
  // Two header lines and twelve pipelines: the counts 14 down to 3 are printed, and the two
  // entries with 2 and 1 skips fall off the end.
  ASSERT_EQ(texts.size(), 2u + 12u);
  EXPECT_EQ(texts[0],
            "native: frame 600 draws=100 skipped=7 (shader 1 pso 2 prim 1 rt 2 vb 1) resolves=5 (textures created 3) "
            "psos=40 textures=50 buffers=60");
  EXPECT_EQ(texts[1], "native: per pass drawn/skipped:");
  EXPECT_EQ(texts[2], "native: pso skips 14 vs=000000000000020D ps=000000000000010D pass 13");
  EXPECT_EQ(texts[13], "native: pso skips 3 vs=0000000000000202 ps=0000000000000102 pass 2");

  passes[0] = {5, 1, "@main"};
  // A pass with skips but no draws is still listed, an empty label adds nothing after the counts,
  // and passes with neither draws nor skips are left out.
  passes[31] = {0, 2, ""};
  EXPECT_EQ(native::PerPassText(passes), " p0:5/1@main p31:0/2");
}

}  // namespace

namespace {

TEST(FrameEndStatisticsTest, ComeOnlyAfterMoreThanTwoSecondsAndNeverBeforeTheFirstSwap) {
  struct Step {
    double now_ms;
    bool logged;
  };
  // The gap must exceed 2000 ms: 2000 is silent and 2000.5 prints and becomes the new start. From
  // there 4000.5 is exactly 2000 later and silent, and 4001 prints. Silent calls must leave
  // last_ms alone, or 4001 would be measured from 4000.5.
  const Step steps[] = {{0, false},    {0, false},      {2000, false}, {2000.5, true},
                        {4000, false}, {4000.5, false}, {4001, true}};
  double last_ms = 0;
  native::PeriodicStatistics stats;
  native::AdapterMemory adapter;
  for (const Step& step : steps) {
    // A new collector for each step, so the emptiness check sees that step's lines only.
    ziv::graphics::test::LogLines log;
    EXPECT_EQ(native::ReportPeriodicStatistics(last_ms, step.now_ms, 1, stats, nullptr, adapter, {}), step.logged)
        << step.now_ms;
    EXPECT_EQ(log.Texts().empty(), !step.logged) << step.now_ms;
  }
  EXPECT_EQ(last_ms, 4001);
}

TEST(FrameEndStatisticsTest, LinesCarryTheCountersInTheirUnits) {
  native::PeriodicStatistics s;
  s.buffer_uploads = 9;
  s.uploaded_bytes = 5u << 20;
  // Units are cut, not rounded: 3 MB and 100 bytes print as 3 MB, 3071 bytes as 2 KB and 25999
  // microseconds as 25 ms.
  s.invalidated_bytes = (3u << 20) + 100;
  s.upload_peak_bytes = 2048 + 1023;
  s.fence_wait_us = 25999;
  s.frames = 300;
  s.reinterpretations = 4;
  double last_ms = 0;
  native::AdapterMemory adapter;
  // In order: texture updates, storage reuse, constant mask. The mixed values show that each
  // reaches its own line.
  const native::StatisticsSwitches switches{true, false, true};
  {
    ziv::graphics::test::LogLines log;
    ASSERT_TRUE(native::ReportPeriodicStatistics(last_ms, 62400, 77, s, nullptr, adapter, switches));
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 12u);  // no alpha line while no pass used alpha
    EXPECT_EQ(texts[0], "native: buffers uploads 9 partial 0 (5 MB) invalidations 0 (3 MB) live 0");
    EXPECT_EQ(texts[1], "native: t=62s swap 77 per pass drawn/skipped:");
    EXPECT_EQ(texts[2],
              "native: vram 0 MB / budget 0 MB, sysmem 0 MB | textures 0 resolves 0 surfaces 0 buffers 0 retired 0 "
              "srv_next 0 free_srvs 0 rtv_next 0 upload_peak 2 KB overflow_pages 0");
    EXPECT_EQ(texts[3], "native: EDRAM reinterpretations 4 over 300 frames");
    EXPECT_EQ(texts[5],
              "native: texture updates enabled=true bytes_uploaded=0 resource_reuses=0 mips_skipped=0 "
              "snapshot_bytes=0");
    EXPECT_EQ(texts[6], "native: texture storage sampler_variant_reuses=0 enabled=false");
    EXPECT_EQ(texts[7], "native: constant mask vs_saved_uploads=0 ps_saved_uploads=0 enabled=true");
    EXPECT_EQ(texts[10], "native: gpu fence wait 25 ms total, frames 300");
  }
  s.passes[2] = {10, 1, "@t"};
  s.alpha[2] = {3, 0};
  s.alpha[30] = {0, 1};
  ziv::graphics::test::LogLines log;
  // 64500 is 2100 ms after the first report, just enough for another one. Pass 30 has only an
  // alpha count, so it appears in the alpha line but not among the drawn passes; that extra line
  // moves the later ones down by one.
  ASSERT_TRUE(native::ReportPeriodicStatistics(last_ms, 64500, 78, s, nullptr, adapter, switches));
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[1], "native: t=64s swap 78 per pass drawn/skipped: p2:10/1@t");
  EXPECT_EQ(texts[2], "native: alpha test as coverage / hard per pass: p2:3/0 p30:0/1");
}

TEST(FrameEndStatisticsTest, EnvironmentSwitchesFollowTheirOwnRules) {
  struct Case {
    const char* text;  // null: unset
    bool updates, reuse, mask;
  };
  // Three rules: updates need exactly "1"; reuse is on unless the text starts with '0', so unset
  // and empty leave it on; the mask needs a non-empty text that does not start with '0'. "10" and
  // "01" tell a first-character test from a whole-text one.
  const Case cases[] = {
      {nullptr, false, true, false}, {"", false, true, false},  {"1", true, true, true},
      {"0", false, false, false},    {"10", false, true, true}, {"01", false, false, false},
      {"yes", false, true, true},    {" 1", false, true, true},
  };
  // Static, so that the lambda can read it without a capture. The lambda ignores the variable's
  // name and gives all the switches the same text.
  static const char* current = nullptr;
  for (const Case& c : cases) {
    current = c.text;
    const native::StatisticsSwitches s = native::ReadStatisticsSwitches([](const char*) { return current; });
    EXPECT_EQ(s.texture_updates, c.updates) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(s.texture_storage_reuse, c.reuse) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(s.used_constant_mask, c.mask) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
