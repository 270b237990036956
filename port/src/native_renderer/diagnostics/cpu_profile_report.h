// The CPU profile report of the replaying thread: log lines that sum its time and counters over 120 swaps, printed
// by the recording worker while native profiling is on. The draw path fills the counters of the thread it replays
// on; the worker adds the time spent executing commands and counts the swaps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace aerolith::native {

struct CpuProfileCounters {
  // Nested: prepare holds constants, targets hold surface.
  uint64_t execute_ns = 0, prepare_ns = 0, constants_ns = 0, streams_ns = 0;
  uint64_t surface_ns = 0, targets_ns = 0, pipeline_ns = 0, fixed_state_ns = 0;
  // Constants: times, then counts.
  uint64_t floats_ns = 0, slots_ns = 0, texture_lookup_ns = 0, texture_hash_ns = 0, samplers_ns = 0;
  uint64_t draws = 0, slot_hits = 0, slot_misses = 0, hash_checks = 0, hashed_bytes = 0;
  uint64_t watch_ns = 0, watch_rearms = 0, watch_reloads = 0;
  uint64_t compare_upload_ns = 0, shared_hits = 0, shared_uploads = 0;

  // The streams profile (disjoint within streams).
  struct Streams {
    uint64_t setup_ns = 0, apply_ns = 0, ia_ns = 0, srv_ns = 0, declaration_ns = 0, metadata_ns = 0;
    uint64_t calls = 0, streams = 0, ia_binds = 0, missing = 0, failed_calls = 0, dynamic_streams = 0, srv_created = 0,
             srv_reused = 0, srv_failed = 0, declaration_reads = 0, attributes = 0, metadata_writes = 0, action0 = 0,
             action1 = 0, action2 = 0, action_other = 0;
    uint64_t lookup_hits = 0, map_lookups = 0, srv_retained_hits = 0, srv_same_fence_hits = 0, evicted = 0,
             invalidated = 0;
    uint64_t allocation_calls = 0, allocation_ns = 0, allocation_max_ns = 0;
  } streams;

  // The constants profile (disjoint within constants).
  struct Constants {
    uint64_t flush_ns = 0, shared_alloc_ns = 0, vs_alloc_ns = 0, vs_copy_ns = 0, ps_alloc_ns = 0, ps_copy_ns = 0,
             setup_ns = 0, derived_ns = 0, bindings_ns = 0;
    uint64_t draws = 0, mirror_draws = 0, vs_uploads = 0, vs_reuses = 0, ps_uploads = 0, ps_reuses = 0, vs_bytes = 0,
             ps_bytes = 0, allocation_failures = 0, ring_requests = 0;
    uint64_t vs_capture_ns = 0, vs_write_ns = 0, ps_capture_ns = 0, ps_write_ns = 0;
  } constants;

  uint64_t swaps = 0;  // executed Swap commands since the last report
};

// The calling thread's counters.
CpuProfileCounters& ThreadCpuProfile();

// The live guest reads of the recording side's PM4 mirror walk, counted while PM4 read profiling is on. Process-wide:
// the recording threads add, the worker's report prints and clears them.
struct Pm4LiveReadCounters {
  std::atomic<uint64_t> calls{0}, bytes{0}, queries{0}, bounded_calls{0}, failures{0}, validation_ns{0};
};
Pm4LiveReadCounters& Pm4LiveReads();
// KX_NATIVE_PM4_READ_PROFILE with native profiling on; read once. Never used with the packet sink.
bool Pm4ReadProfileEnabled();

// What the report shows besides the counters.
struct CpuProfileReportState {
  bool vulkan = false;
  bool streams_profile = false;        // KX_NATIVE_STREAMS_PROFILE with native profiling
  bool constants_profile = false;      // KX_NATIVE_CONSTANTS_PROFILE with native profiling
  Pm4LiveReadCounters* pm4_live_reads = nullptr;  // with PM4 read profiling; cleared after each report
  uint64_t resident_buffer_views = 0;  // entries of the resident buffer view cache (0 without one)
  struct HeapPool {
    uint64_t requested = 0, active = 0, heaps = 0, reserved_mb = 0, placed = 0, oversized_fallbacks = 0,
             failure_fallbacks = 0;
    uint32_t failure = 0;
  } heap_pool;
};

// The report's lines, in order: durations as ms per frame over 120 frames, per-frame counts as totals / 120, the
// "(120 swaps)" and "interval" lines as raw totals.
std::vector<std::string> FormatCpuProfileReport(const CpuProfileCounters& counters, const CpuProfileReportState& state);

// Counts an executed command on the worker (its duration, and whether it was a Swap). At the 120th Swap since the
// last report the report is logged and the counters it shows are reset. Returns whether it was logged.
bool NoteExecutedCommand(CpuProfileCounters& counters, uint64_t execute_ns, bool swap,
                         const CpuProfileReportState& state);

// KX_NATIVE_STREAMS_PROFILE and KX_NATIVE_CONSTANTS_PROFILE, each with native profiling on; read once.
bool StreamsProfileEnabled();
bool ConstantsProfileEnabled();

}  // namespace aerolith::native
