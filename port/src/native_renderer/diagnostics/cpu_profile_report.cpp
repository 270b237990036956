/*
 * Turns the replaying thread's time totals and counts into log lines once per 120 swaps.
 * NoteExecutedCommand drives it: it adds each command's time, counts swaps and, when the interval
 * is full, has FormatCpuProfileReport build the lines, logs them and clears the counters.
 * Formatting only reads, so the clearing has to come after it. The main counters are per thread
 * and need no lock, while the PM4 read counters are shared by the process and therefore atomic.
 */
#include "native_renderer/diagnostics/cpu_profile_report.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/logging.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"

namespace aerolith::native {

namespace {

// The interval length is also baked into the 1.2e8 divisors (120 frames times 1e6 ns per ms), the
// 122880 below and the wording of the lines, so all of them must change together. A total of
// 240,000,000 ns prints as 2 ms per frame.
constexpr uint64_t kReportSwaps = 120;
// ms per frame over 120 frames of a nanosecond total.
double PerFrameMs(uint64_t ns) { return double(ns) / 1.2e8; }
// Signed overload for the remainders, which can fall below zero when separately timed parts add up
// to more than their parent; as unsigned they would wrap to a huge figure.
double PerFrameMs(int64_t ns) { return double(ns) / 1.2e8; }
// Integer division drops the fraction: a total of 250 prints 2, and anything under 120 prints 0.
uint64_t PerFrame(uint64_t total) { return total / kReportSwaps; }

}  // namespace

// The reference belongs to the calling thread; a call from another thread yields a different set
// of counters.
CpuProfileCounters& ThreadCpuProfile() {
  thread_local CpuProfileCounters counters;
  return counters;
}

Pm4LiveReadCounters& Pm4LiveReads() {
  static Pm4LiveReadCounters counters;
  return counters;
}

// The static latches the answer at the first call, so changing the environment later has no
// effect. The variable is looked up only if native profiling is on.
bool Pm4ReadProfileEnabled() {
  static const bool on = IsNativeProfilingEnabled() && SwitchTextIsOn(std::getenv("KX_NATIVE_PM4_READ_PROFILE"));
  return on;
}

bool StreamsProfileEnabled() {
  static const bool on = IsNativeProfilingEnabled() && SwitchTextIsOn(std::getenv("KX_NATIVE_STREAMS_PROFILE"));
  return on;
}

bool ConstantsProfileEnabled() {
  static const bool on = IsNativeProfilingEnabled() && SwitchTextIsOn(std::getenv("KX_NATIVE_CONSTANTS_PROFILE"));
  return on;
}

// Gives five lines at the least; PM4 reads add one, the streams profile five and the constants
// profile three.
std::vector<std::string> FormatCpuProfileReport(const CpuProfileCounters& c, const CpuProfileReportState& state) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "native CPU worker (ms/frame over 120, nested): api={} execute={:.2f} prepare={:.2f} constants={:.2f} "
      "streams={:.2f}",
      state.vulkan ? "vulkan" : "d3d12", PerFrameMs(c.execute_ns), PerFrameMs(c.prepare_ns), PerFrameMs(c.constants_ns),
      PerFrameMs(c.streams_ns)));
  // Surface time is not subtracted because targets already contain it. With prepare 10, constants
  // 4, targets 3, pipeline 1 and fixed state 1, other is 1. The casts come before the subtraction
  // so that a negative result survives.
  const int64_t other = int64_t(c.prepare_ns) - int64_t(c.constants_ns) - int64_t(c.targets_ns) -
                        int64_t(c.pipeline_ns) - int64_t(c.fixed_state_ns);
  lines.push_back(fmt::format(
      "native CPU prepare detail (ms/frame over 120, nested surface in targets): surface={:.3f} targets={:.3f} "
      "pipeline={:.3f} fixed_state={:.3f} other={:.3f}",
      PerFrameMs(c.surface_ns), PerFrameMs(c.targets_ns), PerFrameMs(c.pipeline_ns), PerFrameMs(c.fixed_state_ns),
      PerFrameMs(other)));
  if (const Pm4LiveReadCounters* r = state.pm4_live_reads) {
    // Loaded once so that the ns and ms figures on the line agree even while recording threads
    // keep adding.
    const uint64_t validation_ns = r->validation_ns.load(std::memory_order_relaxed);
    lines.push_back(
        fmt::format("native CPU PM4 live reads (120 swaps, validation nested in execute): calls={} bytes={} queries={} "
                    "bounded_calls={} failures={} validation_ns={} validation_ms={:.4f}",
                    r->calls.load(std::memory_order_relaxed), r->bytes.load(std::memory_order_relaxed),
                    r->queries.load(std::memory_order_relaxed), r->bounded_calls.load(std::memory_order_relaxed),
                    r->failures.load(std::memory_order_relaxed), validation_ns, PerFrameMs(validation_ns)));
  }
  // Only floats and slots are taken off; the texture and sampler times are printed beside them but
  // play no part in this remainder.
  const int64_t shared_other = int64_t(c.constants_ns) - int64_t(c.floats_ns) - int64_t(c.slots_ns);
  // The divisor 122880 is 120 frames times 1024 bytes, so 1,228,800 hashed bytes print as 10 KB
  // per frame.
  lines.push_back(
      fmt::format("native CPU constants (ms/frame over 120, nested): floats={:.2f} slots={:.2f} texture_lookup={:.2f} "
                  "texture_hash={:.2f} samplers={:.2f} shared_other={:.2f} | draws={} slot_hits={} slot_misses={} "
                  "hash_checks={} hash_kb={}",
                  PerFrameMs(c.floats_ns), PerFrameMs(c.slots_ns), PerFrameMs(c.texture_lookup_ns),
                  PerFrameMs(c.texture_hash_ns), PerFrameMs(c.samplers_ns), PerFrameMs(shared_other), PerFrame(c.draws),
                  PerFrame(c.slot_hits), PerFrame(c.slot_misses), PerFrame(c.hash_checks), c.hashed_bytes / 122880));
  if (state.streams_profile) {
    const auto& s = c.streams;
    lines.push_back(fmt::format(
        "native CPU stream detail (ms/frame over 120, disjoint within streams): setup={:.4f} apply={:.4f} ia={:.4f} "
        "srv={:.4f} declaration={:.4f} metadata={:.4f}",
        PerFrameMs(s.setup_ns), PerFrameMs(s.apply_ns), PerFrameMs(s.ia_ns), PerFrameMs(s.srv_ns),
        PerFrameMs(s.declaration_ns), PerFrameMs(s.metadata_ns)));
    lines.push_back(
        fmt::format("native CPU stream totals (120 swaps): calls={} streams={} ia_binds={} missing={} failed_calls={} "
                    "dynamic_streams={} srv_created={} srv_reused={} srv_failed={} declaration_reads={} attributes={} "
                    "metadata_writes={} action0={} action1={} action2={} action_other={}",
                    s.calls, s.streams, s.ia_binds, s.missing, s.failed_calls, s.dynamic_streams, s.srv_created,
                    s.srv_reused, s.srv_failed, s.declaration_reads, s.attributes, s.metadata_writes, s.action0,
                    s.action1, s.action2, s.action_other));
    // The live figure is the cache's present size taken from the state, unlike its neighbours,
    // which count events since the last reset.
    lines.push_back(fmt::format(
        "native buffer caches interval: lookup_hits={} map_lookups={} srv_retained_hits={} srv_same_fence_hits={} "
        "evicted={} invalidated={} live={}",
        s.lookup_hits, s.map_lookups, s.srv_retained_hits, s.srv_same_fence_hits, s.evicted, s.invalidated,
        state.resident_buffer_views));
    // The maximum is one single duration, so it is converted to ms without being spread over the
    // frames.
    lines.push_back(fmt::format("native buffer allocation (120 swaps): calls={} ms_per_frame={:.3f} max_ms={:.3f}",
                                s.allocation_calls, PerFrameMs(s.allocation_ns), double(s.allocation_max_ns) / 1e6));
    const auto& h = state.heap_pool;
    lines.push_back(fmt::format(
        "native buffer heap pool: requested={} active={} heaps={} reserved_mb={} placed={} oversized_fallbacks={} "
        "failure_fallbacks={} failure={:08X}",
        h.requested, h.active, h.heaps, h.reserved_mb, h.placed, h.oversized_fallbacks, h.failure_fallbacks,
        h.failure));
  }
  lines.push_back(fmt::format(
      "native CPU texture watches (ms/frame over 120, nested in texture_lookup): watch={:.2f} rearms={} reloads={}",
      PerFrameMs(c.watch_ns), PerFrame(c.watch_rearms), PerFrame(c.watch_reloads)));
  // Each hit counts as 4 KB saved. Multiplying before dividing keeps small totals visible: 45 hits
  // give 180 / 120 = 1, where dividing first would give 0.
  lines.push_back(
      fmt::format("native CPU shared constants (ms/frame over 120, nested): compare_upload={:.2f} hits={} uploads={} "
                  "saved_kb={}",
                  PerFrameMs(c.compare_upload_ns), PerFrame(c.shared_hits), PerFrame(c.shared_uploads),
                  4 * c.shared_hits / kReportSwaps));
  if (state.constants_profile) {
    const auto& k = c.constants;
    lines.push_back(
        fmt::format("native CPU constant detail (ms/frame over 120, disjoint within constants): flush={:.4f} "
                    "shared_alloc={:.4f} vs_alloc={:.4f} vs_copy={:.4f} ps_alloc={:.4f} ps_copy={:.4f} setup={:.4f} "
                    "derived={:.4f} bindings={:.4f}",
                    PerFrameMs(k.flush_ns), PerFrameMs(k.shared_alloc_ns), PerFrameMs(k.vs_alloc_ns),
                    PerFrameMs(k.vs_copy_ns), PerFrameMs(k.ps_alloc_ns), PerFrameMs(k.ps_copy_ns),
                    PerFrameMs(k.setup_ns), PerFrameMs(k.derived_ns), PerFrameMs(k.bindings_ns)));
    // These are raw interval totals, so draws here is not comparable with the per-frame draws of
    // the constants line above.
    lines.push_back(fmt::format(
        "native CPU constant detail totals (120 swaps): draws={} mirror_draws={} vs_uploads={} vs_reuses={} "
        "ps_uploads={} ps_reuses={} vs_bytes={} ps_bytes={} allocation_failures={} ring_requests={}",
        k.draws, k.mirror_draws, k.vs_uploads, k.vs_reuses, k.ps_uploads, k.ps_reuses, k.vs_bytes, k.ps_bytes,
        k.allocation_failures, k.ring_requests));
    // These times already lie inside vs_copy and ps_copy, so adding them to the detail line would
    // count them twice.
    lines.push_back(
        fmt::format("native CPU constant transfers (ms/frame over 120, nested in vs_copy/ps_copy): vs_capture={:.4f} "
                    "vs_write={:.4f} ps_capture={:.4f} ps_write={:.4f}",
                    PerFrameMs(k.vs_capture_ns), PerFrameMs(k.vs_write_ns), PerFrameMs(k.ps_capture_ns),
                    PerFrameMs(k.ps_write_ns)));
  }
  return lines;
}

bool NoteExecutedCommand(CpuProfileCounters& c, uint64_t execute_ns, bool swap, const CpuProfileReportState& state) {
  // Added before the swap test, so the time of the Swap that closes an interval is part of its
  // report.
  c.execute_ns += execute_ns;
  // The counter moves only for swaps because the test short-circuits; the 119th still returns here
  // and the 120th goes on.
  if (!swap || ++c.swaps < kReportSwaps) return false;
  for (const std::string& line : FormatCpuProfileReport(c, state)) ZIV_INFO(ziv::log::core(), "{}", line);
  if (Pm4LiveReadCounters* r = state.pm4_live_reads) {
    for (auto* counter : {&r->calls, &r->bytes, &r->queries, &r->bounded_calls, &r->failures, &r->validation_ns}) {
      counter->store(0, std::memory_order_relaxed);
    }
  }
  // The stream and constant detail counters start afresh after their lines only.
  if (state.streams_profile) c.streams = {};
  if (state.constants_profile) c.constants = {};
  // The whole-struct reset below would also wipe the two detail groups, so they are carried across
  // it. A group whose profile is off thus keeps its totals, while the swap count returns to zero
  // and starts the next interval.
  const CpuProfileCounters::Streams streams = c.streams;
  const CpuProfileCounters::Constants constants = c.constants;
  c = {};
  c.streams = streams;
  c.constants = constants;
  return true;
}

}  // namespace aerolith::native
