// The CPU profile report: its lines and their scaling, which lines the stream and constant profiles add, and which
// counters start afresh after a report.
#include "native_renderer/diagnostics/cpu_profile_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace aerolith::native;

constexpr uint64_t kMsPerFrame = 120000000;  // 1 ms per frame over 120 frames, in ns

// The same counters are formatted twice, first with a default state that gives just the five base
// lines, then with Vulkan, both profiles and the PM4 reads switched on, which gives 14. The second
// pass expects execute=2.50 again, so formatting must leave the counters as they were.
TEST(CpuProfileReport, LinesAreScaledPerFrameOver120AndDerivedTimesSubtractTheirParts) {
  CpuProfileCounters c;
  c.execute_ns = 5 * kMsPerFrame / 2;
  c.prepare_ns = 4 * kMsPerFrame;
  c.constants_ns = 2 * kMsPerFrame;
  c.targets_ns = kMsPerFrame / 2;
  // Surface time is nested in targets, so it is not subtracted from prepare a second time: 4.00 -
  // 2.00 constants - 0.50 targets - 0.25 pipeline - 2.00 fixed state = -0.75, printed with its
  // sign.
  c.surface_ns = kMsPerFrame / 4;
  c.pipeline_ns = kMsPerFrame / 4;
  c.fixed_state_ns = 2 * kMsPerFrame;  // more than prepare leaves: other goes below 0
  // shared_other is what constants leaves after these two parts: 2.00 - 0.50 - 0.25 = 1.25.
  c.floats_ns = kMsPerFrame / 2;
  c.slots_ns = kMsPerFrame / 4;
  // Counts per frame are cut, not rounded: 1210 / 120 prints 10, 119 hits print 0, and 300 shared
  // hits print 2.
  c.draws = 1210;
  c.slot_hits = 119;
  // 122880 is 120 frames of 1024 bytes, so the 5 odd bytes disappear and hash_kb is 3.
  c.hashed_bytes = 3 * 122880 + 5;
  c.shared_hits = 300;
  c.shared_uploads = 240;
  // A maximum belongs to one call, so it is converted to ms but not divided by 120 frames: 2500000
  // ns prints 2.500.
  c.streams.allocation_max_ns = 2500000;
  c.constants.vs_capture_ns = kMsPerFrame / 8;
  const std::vector<std::string> plain = FormatCpuProfileReport(c, {});
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "native CPU worker (ms/frame over 120, nested): api=d3d12 execute=2.50 prepare=4.00 "
                       "constants=2.00 streams=0.00",
                       "native CPU prepare detail (ms/frame over 120, nested surface in targets): surface=0.250 "
                       "targets=0.500 pipeline=0.250 fixed_state=2.000 other=-0.750",
                       "native CPU constants (ms/frame over 120, nested): floats=0.50 slots=0.25 texture_lookup=0.00 "
                       "texture_hash=0.00 samplers=0.00 shared_other=1.25 | draws=10 slot_hits=0 slot_misses=0 "
                       "hash_checks=0 hash_kb=3",
                       "native CPU texture watches (ms/frame over 120, nested in texture_lookup): watch=0.00 rearms=0 "
                       "reloads=0",
                       "native CPU shared constants (ms/frame over 120, nested): compare_upload=0.00 hits=2 uploads=2 "
                       "saved_kb=10"}));
  CpuProfileReportState state;
  state.vulkan = true;
  state.streams_profile = true;
  state.constants_profile = true;
  state.heap_pool.failure = 0x8007000E;
  Pm4LiveReadCounters reads;
  // The PM4 counts print as totals over the 120 swaps. Only validation_ms is per frame: 180000000
  // ns / 120 = 1.5 ms.
  reads.calls = 7;
  reads.bytes = 4096;
  reads.queries = 2;
  reads.bounded_calls = 5;
  reads.failures = 1;
  reads.validation_ns = 3 * kMsPerFrame / 2;
  state.pm4_live_reads = &reads;
  const std::vector<std::string> full = FormatCpuProfileReport(c, state);
  ASSERT_EQ(full.size(), 14u);
  EXPECT_EQ(full[0].rfind("native CPU worker (ms/frame over 120, nested): api=vulkan execute=2.50", 0), 0u);
  EXPECT_EQ(full[2],
            "native CPU PM4 live reads (120 swaps, validation nested in execute): calls=7 bytes=4096 queries=2 "
            "bounded_calls=5 failures=1 validation_ns=180000000 validation_ms=1.5000");
  EXPECT_EQ(full[4].rfind("native CPU stream detail", 0), 0u);
  EXPECT_EQ(full[7], "native buffer allocation (120 swaps): calls=0 ms_per_frame=0.000 max_ms=2.500");
  EXPECT_EQ(full[8].substr(full[8].size() - 16), "failure=8007000E");
  EXPECT_EQ(full[9].rfind("native CPU texture watches", 0), 0u);
  EXPECT_EQ(full[13],
            "native CPU constant transfers (ms/frame over 120, nested in vs_copy/ps_copy): vs_capture=0.1250 "
            "vs_write=0.0000 ps_capture=0.0000 ps_write=0.0000");
}

TEST(CpuProfileReport, TheHundredTwentiethSwapReportsAndResetsWhatTheReportShowed) {
  for (bool detail : {false, true}) {
    CpuProfileCounters c;
    CpuProfileReportState state;
    state.streams_profile = detail;
    state.constants_profile = detail;
    Pm4LiveReadCounters reads;
    reads.calls = 5;
    reads.validation_ns = 9;
    // Without the detail the state has no pointer to the reads, so a report can neither show nor
    // clear them and they keep 5 and 9.
    if (detail) state.pm4_live_reads = &reads;
    c.prepare_ns = 7;
    c.streams.calls = 3;
    c.constants.draws = 4;
    // Every command adds its 10 ns, but only a swap advances the count: 119 swaps and one other
    // command make 1200 ns and no report.
    for (int i = 0; i < 119; ++i) EXPECT_FALSE(NoteExecutedCommand(c, 10, true, state));
    EXPECT_FALSE(NoteExecutedCommand(c, 10, false, state));  // not a swap
    EXPECT_EQ(c.execute_ns, 1200u);
    EXPECT_TRUE(NoteExecutedCommand(c, 10, true, state));
    EXPECT_EQ(c.execute_ns, 0u);
    EXPECT_EQ(c.prepare_ns, 0u);
    EXPECT_EQ(c.swaps, 0u);
    // The detail counters accumulate until their own lines are printed.
    EXPECT_EQ(c.streams.calls, detail ? 0u : 3u);
    EXPECT_EQ(c.constants.draws, detail ? 0u : 4u);
    // The PM4 live reads start afresh after a report that showed them.
    EXPECT_EQ(reads.calls, detail ? 0u : 5u);
    EXPECT_EQ(reads.validation_ns, detail ? 0u : 9u);
  }
}

}  // namespace
