/*
 * Turns the counters and records gathered during a frame into log lines, and moves the temporal
 * and camera probes on to the next frame. Every report goes through Line, and numeric codes become
 * words through Lookup. The reports differ in what triggers them: a pending flag for the surface
 * sequence, multiples of the frame counter for the probes and the summary, and elapsed
 * milliseconds for the statistics. The probes must be rolled over on every frame, also on those
 * that log nothing, because their `previous` part has to describe the frame just ended. The
 * adapter and the environment switches are looked up once and kept for the process.
 */
#include "native_renderer/d3d12/frame_end_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "native_renderer/d3d12/device_capabilities.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "title_benchmark.h"

namespace aerolith::native {
namespace {

// A counter of 0 also matches the modulo test, so the probes can report at 0, 120, 240 and so on;
// ReportFrameSummary excludes 0 explicitly.
constexpr uint64_t kProbeReportFrames = 120;

// Every line carries the frame end's place, where readers of the logs look for it.
template <typename... Args>
void Line(fmt::format_string<Args...> format, Args&&... args) {
  // Without a logger the line is dropped, though its arguments have been evaluated by then. The
  // format string is checked at compile time for number and types, but not for order: two swapped
  // counters of the same type still compile and print under the wrong names.
  if (auto* logger = ziv::GetLoggerRaw(ziv::log::core())) {
    logger->log(spdlog::source_loc{"port/src/native_renderer/native_renderer", 1, "Renderer::EndFrameAndPresent"},
                spdlog::level::info, format, std::forward<Args>(args)...);
  }
}

// `first` is the code of the first text. With `first` 1, code 4 reads texts[3]; code 0 fails the
// first test, which has to come before the subtraction because 0 - 1 would wrap in unsigned
// arithmetic.
template <size_t N>
const char* Lookup(const char* const (&texts)[N], uint32_t code, uint32_t first = 0) {
  return code >= first && code - first < N ? texts[code - first] : "unknown";
}

}  // namespace

const char* GeometryKindText(uint32_t kind) {
  static constexpr const char* kTexts[] = {"vertices", "indexed", "inline"};
  return Lookup(kTexts, kind);
}
// Codes start at 1 here, so a sample whose topology was left at 0 prints "unknown".
const char* GpuTopologyText(uint32_t code) {
  static constexpr const char* kTexts[] = {"points", "lines", "line_strip", "triangles", "triangle_strip"};
  return Lookup(kTexts, code, 1);
}
const char* GpuIndexSourceText(uint32_t code) {
  static constexpr const char* kTexts[] = {"none", "guest", "generated"};
  return Lookup(kTexts, code);
}
const char* Position0ValueText(uint32_t code) {
  // The position in the table is the code. "decoded" has to stay at index 5, the value of
  // kPosition0Decoded that ReportSurfaceSequence tests before it prints coordinates.
  static constexpr const char* kTexts[] = {
      "not_sampled", "no_full_fresh_upload", "strip_restart", "out_of_bounds", "nonfinite", "decoded"};
  return Lookup(kTexts, code);
}
const char* Position0AccessText(uint32_t code) {
  static constexpr const char* kTexts[] = {
      "not_checked",         "backing_too_small",     "index_window_too_small", "position_window_too_small",
      "index_values_needed", "nonindexed_range_valid"};
  return Lookup(kTexts, code);
}
const char* Position0LayoutText(uint32_t code) {
  static constexpr const char* kTexts[] = {"not_checked",
                                           "missing_position0",
                                           "missing_position_stream",
                                           "unsupported_position_type",
                                           "position_out_of_bounds",
                                           "other_encoded_position",
                                           "float3_layout",
                                           "float4_layout"};
  return Lookup(kTexts, code);
}

// The tests run in a fixed order and the first that fails names the reason, so a line list with no
// streams is "non_triangle", not "missing_streams". ReportSurfaceSequence compares the final text,
// so a change to it has to be made in both places.
const char* ClassifyGeometrySample(const GeometrySample& s) {
  if (s.gpu_topology != 4 && s.gpu_topology != 5) return "non_triangle";
  if (s.gpu_elements < 3) return "too_few_elements";
  // Generated indices or expanded vertices mean that the GPU draw no longer matches the guest's
  // own buffers one to one.
  if (s.gpu_expanded_vertices || s.gpu_index_source == 2) return "generated_geometry";
  if (s.stream_count == 0) return "missing_streams";
  // A sample has room for two stream records, so a draw with more cannot be judged completely.
  // Past this line the count is 1 or 2.
  if (s.stream_count >= 3) return "unobserved_streams";
  // The second record is consulted only when the draw has a second stream; otherwise it is still
  // at its zero defaults and would fail the test.
  if (!s.streams[0].HostVersioned() || (s.stream_count == 2 && !s.streams[1].HostVersioned())) {
    return "unversioned_stream";
  }
  // The index record matters only when the GPU reads the guest's indices. A draw without indices
  // passes with an empty record.
  if (s.gpu_index_source == 1 && !s.index.HostVersioned()) return "unversioned_index";
  return "position_decode_candidate";
}

void ReportSurfaceSequence(SurfaceSequence& surfaces, const GeometryObservation& geometry, uint64_t guest_swap,
                           uint64_t frame) {
  // Someone else has to set `pending` for the swap to be observed; in other frames the call ends
  // here at no cost.
  if (!surfaces.pending) return;
  Line(
      "native surface sequence: guest_swap={} frame={} observed_draws={} segments={} dropped_segments={} "
      "(observations; game pass roles not identified)",
      guest_swap, frame, surfaces.observed_draws, surfaces.segments.size(), surfaces.dropped_segments);
  for (size_t i = 0; i < surfaces.segments.size(); ++i) {
    const SurfaceSegment& seg = surfaces.segments[i];
    Line(
        "native surface sequence: segment={} first_draw={} draws={} color_edram={} color={}x{} fmt={} "
        "depth_edram={} depth={}x{}",
        i, seg.first_draw, seg.draws, seg.color_edram, seg.color_width, seg.color_height, seg.color_format,
        seg.depth_edram, seg.depth_width, seg.depth_height);
    for (const SurfaceSample& s : seg.samples) {
      Line(
          "native surface sample: segment={} draw_offset={} guest_pass={} prim={} vs={:016X} ps={:016X} "
          "depth={:08X} mask={:08X}",
          i, s.draw_offset, s.guest_pass, s.primitive, s.vertex_shader, s.pixel_shader, s.depth_state, s.mask);
    }
  }
  // This and the following totals are printed as they were counted during the frame. Only the
  // `direct_input` of the single samples further down is worked out here.
  const auto& sub = geometry.submission;
  Line(
      "native geometry sequence: guest_swap={} frame={} submissions={} vertices={} indexed={} inline={} "
      "samples={} (host versions tracked; no guest mesh identity/BLAS reuse proven)",
      guest_swap, frame, sub.submissions, sub.vertices, sub.indexed, sub.inline_draws, sub.samples);
  const auto& r = geometry.readiness;
  Line(
      "native geometry readiness: candidate={} non_triangle={} too_few={} generated={} missing_streams={} "
      "unobserved_streams={} unversioned_stream={} unversioned_index={} (position layout and transforms still "
      "unverified)",
      r.candidate, r.non_triangle, r.too_few, r.generated, r.missing_streams, r.unobserved_streams,
      r.unversioned_stream, r.unversioned_index);
  const auto& l = geometry.layout;
  Line(
      "native geometry POSITION0 layout: float3={} float4={} other_encoded={} missing={} missing_stream={} "
      "unsupported_type={} out_of_bounds={} not_checked={} (declaration only; vertex values/transforms not "
      "validated)",
      l.float3, l.float4, l.other_encoded, l.missing, l.missing_stream, l.unsupported_type, l.out_of_bounds,
      l.not_checked);
  const auto& a = geometry.access;
  Line(
      "native geometry POSITION0 access: nonindexed_window_valid={} indexed_values_needed={} "
      "backing_too_small={} index_window_too_small={} position_window_too_small={} not_checked={} (window bounds "
      "only; index values, vertex contents and world transforms unverified)",
      a.nonindexed_window_valid, a.indexed_values_needed, a.backing_too_small, a.index_window_too_small,
      a.position_window_too_small, a.not_checked);
  const auto& v = geometry.values;
  Line(
      "native geometry POSITION0 values: decoded={} nonfinite={} fresh_upload_unavailable={} strip_restart={} "
      "out_of_bounds={} not_sampled={} (sampled local coordinates only from fresh complete CPU uploads; no "
      "world-space proof)",
      v.decoded, v.nonfinite, v.fresh_upload_unavailable, v.strip_restart, v.out_of_bounds, v.not_sampled);

  for (size_t i = 0; i < geometry.samples.size(); ++i) {
    const GeometrySample& s = geometry.samples[i];
    const char* direct_input = ClassifyGeometrySample(s);
    Line(
        "native geometry sample: sample={} kind={} surface_draw={} pass={} prim={} elements={} first={} base={} "
        "vs={:016X} ps={:016X} stream_count={} index32={} suppressed={} gpu_topology={} gpu_index_source={} "
        "gpu_elements={} gpu_first={} gpu_index32={} gpu_expanded_vertices={} direct_input={}",
        i, GeometryKindText(s.kind), s.surface_draw, s.pass, s.primitive, s.elements, s.first, s.base, s.vertex_shader,
        s.pixel_shader, s.stream_count, s.index32, s.suppressed, GpuTopologyText(s.gpu_topology),
        GpuIndexSourceText(s.gpu_index_source), s.gpu_elements, s.gpu_first, s.gpu_index32, s.gpu_expanded_vertices,
        direct_input);
    // The comparison is by content, not by pointer. For samples with any other verdict the
    // POSITION0 lines are left out, and the verdict in the sample line gives the reason.
    if (std::string_view(direct_input) == "position_decode_candidate") {
      const Position0Check& p = s.position;
      Line(
          "native geometry POSITION0: sample={} layout={} access={} value={} slot={} type={:08X} offset={} "
          "stride={}",
          i, Position0LayoutText(p.layout), Position0AccessText(p.access), Position0ValueText(p.value), p.slot,
          p.type_word, p.offset, p.stride);
      // With any other value code the coordinates may be just the zero defaults, which would read
      // in the log like a real vertex at the origin.
      if (p.value == kPosition0Decoded) {
        Line("native geometry POSITION0 host sample: sample={} vertex={} local=({:.6g},{:.6g},{:.6g})", i, p.vertex,
             p.local[0], p.local[1], p.local[2]);
      }
    }
    // The count may exceed the two records kept: a draw with 5 streams prints "stream_count=5"
    // above but only buffers 0 and 1 here. Without the bound the loop would read past the array.
    for (uint32_t k = 0; k < std::min<uint32_t>(s.stream_count, 2); ++k) {
      const GeometryBufferRecord& b = s.streams[k];
      Line(
          "native geometry buffer: sample={} stream={} slot={} decl={:08X} key={:016X} host_gen={} addr={:08X} "
          "bytes={} backing_bytes={} stride={} offset={} action={} version={} host_versioned={}",
          i, k, b.slot, b.declaration, b.content_key, b.host_generation, b.address, b.bytes, b.backing_bytes, b.stride,
          b.offset, b.action, b.version, b.HostVersioned());
    }
    // Kind 1 is an indexed guest draw. The test looks at the guest's kind and not at
    // `gpu_index_source`, so the guest's index record is also printed when the GPU used generated
    // indices.
    if (s.kind == 1) {
      const GeometryBufferRecord& b = s.index;
      Line(
          "native geometry index: sample={} key={:016X} host_gen={} addr={:08X} bytes={} backing_bytes={} "
          "stride={} action={} version={} host_versioned={}",
          i, b.content_key, b.host_generation, b.address, b.bytes, b.backing_bytes, b.stride, b.action, b.version,
          b.HostVersioned());
    }
  }
  // Clearing `pending` makes the report one-shot: a second call returns at once until the sequence
  // is armed again. The segments and samples are left in place, so whoever arms it next has to
  // empty them.
  surfaces.pending = false;
  surfaces.reported = true;
}

// The order of the table decides the answer. With both cameras present but scene colour and jitter
// absent, the result is "scene_color_missing"; jitter shows up only once all entries before it are
// present.
const char* TemporalProbeBlocker(const TemporalProbe& p) {
  const std::pair<bool, const char*> inputs[] = {
      {p.camera, "camera_missing"},
      {p.previous_camera, "previous_camera_missing"},
      {p.scene_color, "scene_color_missing"},
      {p.scene_depth, "scene_depth_missing"},
      {p.depth_convention, "depth_convention_unverified"},
      {p.motion_vectors, "motion_vectors_missing"},
      {p.object_motion, "object_motion_missing"},
      {p.jitter, "jitter_missing"},
      {p.hud_boundary, "hud_boundary_missing"},
  };
  for (const auto& [present, blocker] : inputs) {
    if (!present) return blocker;
  }
  return "ready";
}

// The report comes before the roll-over and shows the probe as the ended frame left it. The input
// flags are not cleared here, so resetting them for the next frame is left to the code that fills
// the probe.
void EndFrameTemporalProbe(TemporalProbe& p, uint64_t frame_counter) {
  if (frame_counter % kProbeReportFrames == 0) {
    Line(
        "native temporal probe: frame={} blocker={} camera={} prev={} scene_color={} scene_depth={} "
        "depth_convention={} motion={} object_motion={} jitter={} hud={}",
        p.frame, TemporalProbeBlocker(p), p.camera, p.previous_camera, p.scene_color, p.scene_depth, p.depth_convention,
        p.motion_vectors, p.object_motion, p.jitter, p.hud_boundary);
  }
  p.previous.frame = p.frame;
  p.previous.width = p.width;
  p.previous.height = p.height;
  // A camera from a frame without a size does not count as valid. The matrix is then left alone
  // and may stem from an older frame than `previous.frame` says, so a reader must test
  // `camera_valid` before using it.
  p.previous.camera_valid = p.width != 0 && p.camera && p.height != 0;
  if (p.previous.camera_valid) p.previous.matrix = p.camera_matrix;
}

void EndFrameCameraCandidate(CameraCandidate& c, uint64_t frame_counter, uint64_t guest_swap) {
  // `valid` is a count of draws here, unlike the bool in `previous`. A frame without a valid
  // candidate logs nothing, even when its turn has come.
  if (frame_counter % kProbeReportFrames == 0 && c.valid != 0) {
    const auto& k = c.constants;
    Line(
        "native camera candidate: frame={} guest_swap={} draws={} valid={} rejected={} varying_draws={} "
        "in_frame_max_delta={:.6g} previous={} inter_frame_max_delta={:.6g} c0=({:.6g},{:.6g},{:.6g},{:.6g}) "
        "c1=({:.6g},{:.6g},{:.6g},{:.6g}) c2=({:.6g},{:.6g},{:.6g},{:.6g}) c3=({:.6g},{:.6g},{:.6g},{:.6g})",
        c.frame, guest_swap, c.draws, c.valid, c.rejected, c.varying_draws, c.in_frame_max_delta, c.has_previous,
        c.inter_frame_max_delta, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13],
        k[14], k[15]);
  }
  // The frame number moves on even when no draw was valid, while the constants keep their last
  // valid values. They belong to `previous.frame` only while `previous.valid` is true.
  c.previous.valid = c.valid != 0;
  c.previous.frame = c.frame;
  if (c.previous.valid) c.previous.constants = c.constants;
}

std::string PerPassText(const PerPassCounts& passes) {
  std::string text;
  for (size_t i = 0; i < passes.size(); ++i) {
    const PassCounts& p = passes[i];
    // Pass 4 with 120 drawn, 3 skipped and no label adds " p4:120/3". Idle passes are left out but
    // the others keep their index, and the leading blank lets the callers put the text straight
    // after a colon.
    if (p.drawn != 0 || p.skipped != 0) text += fmt::format(" p{}:{}/{}{}", i, p.drawn, p.skipped, p.label);
  }
  return text;
}

void ReportFrameSummary(uint64_t frame_counter, const RunTotals& t, const PerPassCounts& passes,
                        const PipelineSkips& skips) {
  // 0 is a multiple of 600 too, hence the separate test; the first summary comes at frame 600.
  if (frame_counter == 0 || frame_counter % kSummaryFrames != 0) return;
  Line(
      "native: frame {} draws={} skipped={} (shader {} pso {} prim {} rt {} vb {}) resolves={} (textures created "
      "{}) psos={} textures={} buffers={}",
      frame_counter, t.draws, t.skipped, t.skipped_shader, t.skipped_pipeline, t.skipped_primitive, t.skipped_target,
      t.skipped_vertex_buffer, t.resolves, t.resolve_textures, t.pipelines, t.textures, t.buffers);
  Line("native: per pass drawn/skipped:{}", PerPassText(passes));
  // A map is ordered by key and cannot be sorted by count, so its entries are copied. The stable
  // sort keeps entries with equal counts in key order: pass, then pixel shader, then vertex
  // shader.
  std::vector<std::pair<PipelineSkips::key_type, uint64_t>> sorted(skips.begin(), skips.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < std::min(sorted.size(), kPipelineSkipsShown); ++i) {
    const auto& [key, count] = sorted[i];
    // The key holds the pixel shader before the vertex shader, while the line prints them the
    // other way round. Both are uint64_t, so the compiler would not notice a mix-up.
    const auto& [pass, pixel_shader, vertex_shader] = key;
    Line("native: pso skips {} vs={:016X} ps={:016X} pass {}", count, vertex_shader, pixel_shader, pass);
  }
}

VideoMemory AdapterMemory::Query(ID3D12Device* device) {
  VideoMemory memory;
  // The device matters only for the lookup. Once the adapter is held, later calls ignore the
  // argument, even when it is null; without either, all figures stay 0.
  if (!adapter_ && device) {
    Microsoft::WRL::ComPtr<IDXGIFactory4> factory;
    LUID luid{};
    device->GetAdapterLuid(&luid);
    // Matching by LUID finds the adapter the device was created on, which on a machine with
    // several GPUs need not be the first one listed.
    if (SUCCEEDED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) &&
        SUCCEEDED(factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(&adapter_)))) {
      DXGI_ADAPTER_DESC1 desc{};
      if (SUCCEEDED(adapter_->GetDesc1(&desc))) {
        // The name is handed over only inside the lookup, so holding the adapter is also what
        // keeps it from being passed on again at every query.
        std::string name = graphics::d3d12::Utf16ToUtf8(desc.Description, std::size(desc.Description));
        // At most 256 bytes, cut at a character boundary.
        if (name.size() > 256) {
          // `end` is the first byte to be cut off. If it is a UTF-8 continuation byte (binary
          // 10xxxxxx), the cut would split a character, so it moves back to that character's lead
          // byte: a three-byte character at 255 to 257 gives a name of 255 bytes.
          size_t end = 256;
          while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
          name.resize(end);
        }
        benchmark::NoteGpuName(std::move(name));
      }
    } else {
      adapter_.Reset();  // tried again at the next statistics
    }
  }
  if (!adapter_) return memory;
  // Each query stands alone: if one fails, its figures stay 0 and the other's are still returned.
  // Node 0 is the one asked.
  DXGI_QUERY_VIDEO_MEMORY_INFO local{}, non_local{};
  if (SUCCEEDED(adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local))) {
    memory.local_usage = local.CurrentUsage;
    memory.local_budget = local.Budget;
  }
  if (SUCCEEDED(adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &non_local))) {
    memory.non_local_usage = non_local.CurrentUsage;
  }
  return memory;
}

AdapterMemory& ProcessAdapterMemory() {
  // Made at the first call and shared by all callers. Query changes it without a lock of its own,
  // so calls have to be serialised by the caller.
  static AdapterMemory adapter;
  return adapter;
}

// The lookup function is a parameter, so the rules can be run on given texts without touching the
// process environment. Each text is used up before the next lookup, because a later getenv call
// may overwrite the earlier result.
StatisticsSwitches ReadStatisticsSwitches(const char* (*getenv_fn)(const char*)) {
  StatisticsSwitches switches;
  const char* updates = getenv_fn("KX_NATIVE_TEXTURE_UPDATES");
  // "1" turns it on; "true", "01" and an unset variable leave it off.
  switches.texture_updates = updates && std::string_view(updates) == "1";
  const char* reuse = getenv_fn("KX_NATIVE_TEXTURE_STORAGE_REUSE");
  // Here the default is on: an unset or empty variable keeps it on, while "0" and also "0x1" turn
  // it off.
  switches.texture_storage_reuse = !(reuse && reuse[0] == '0');
  switches.used_constant_mask = SwitchTextIsOn(getenv_fn("KX_NATIVE_USED_CONSTANT_MASK"));
  return switches;
}

const StatisticsSwitches& ProcessStatisticsSwitches() {
  // Read at the first call, so later changes to the environment do not show. The lambda is needed
  // because std::getenv returns char* and a pointer to it does not convert to the parameter's
  // type.
  static const StatisticsSwitches switches =
      ReadStatisticsSwitches([](const char* name) -> const char* { return std::getenv(name); });
  return switches;
}

bool ReportPeriodicStatistics(double& last_ms, double now_ms, uint64_t guest_swap, const PeriodicStatistics& s,
                              ID3D12Device* device, AdapterMemory& adapter, const StatisticsSwitches& switches) {
  // Exactly 2000 ms is not enough. With `last_ms` 0, a call at 2016 ms logs and sets 2016, so the
  // next report is due after 4016: the interval runs from the last report, and missed ones are not
  // made up.
  if (!(now_ms - last_ms > kStatisticsIntervalMs)) return false;
  last_ms = now_ms;
  const VideoMemory memory = adapter.Query(device);
  // The shifts divide by 2^20 and drop the rest, so 1,500,000 bytes print as 1 MB and anything
  // below 1,048,576 as 0.
  Line("native: buffers uploads {} partial {} ({} MB) invalidations {} ({} MB) live {}", s.buffer_uploads,
       s.partial_uploads, s.uploaded_bytes >> 20, s.invalidations, s.invalidated_bytes >> 20, s.live_buffers);
  Line("native: t={:.0f}s swap {} per pass drawn/skipped:{}", now_ms / 1000.0, guest_swap, PerPassText(s.passes));
  std::string alpha;
  // Uses the same " p{index}:" form as PerPassText, so the two lines can be matched by pass. Here
  // the line is omitted altogether when no pass has a count.
  for (size_t i = 0; i < s.alpha.size(); ++i) {
    if (s.alpha[i].coverage != 0 || s.alpha[i].hard != 0) {
      alpha += fmt::format(" p{}:{}/{}", i, s.alpha[i].coverage, s.alpha[i].hard);
    }
  }
  if (!alpha.empty()) Line("native: alpha test as coverage / hard per pass:{}", alpha);
  // Video memory comes from the adapter in MB, the upload peak from the counters in KB. A budget
  // of 0 MB means that the adapter was not found or did not answer, not that memory has run out.
  Line(
      "native: vram {} MB / budget {} MB, sysmem {} MB | textures {} resolves {} surfaces {} buffers {} retired {} "
      "srv_next {} free_srvs {} rtv_next {} upload_peak {} KB overflow_pages {}",
      memory.local_usage >> 20, memory.local_budget >> 20, memory.non_local_usage >> 20, s.textures, s.resolves,
      s.surfaces, s.buffers, s.retired, s.srv_next, s.free_srvs, s.rtv_next, s.upload_peak_bytes >> 10,
      s.overflow_pages);
  Line("native: EDRAM reinterpretations {} over {} frames", s.reinterpretations, s.frames);
  Line("native: texture usage masked_draws={} skipped_slot_preparations={}", s.masked_draws,
       s.skipped_slot_preparations);
  // `enabled` is the environment switch and the numbers are the counters. They are printed
  // regardless of the switch, so a 0 can be told apart from a feature that is turned off.
  Line("native: texture updates enabled={} bytes_uploaded={} resource_reuses={} mips_skipped={} snapshot_bytes={}",
       switches.texture_updates, s.texture_update_bytes, s.resource_reuses, s.mips_skipped, s.snapshot_bytes);
  Line("native: texture storage sampler_variant_reuses={} enabled={}", s.sampler_variant_reuses,
       switches.texture_storage_reuse);
  Line("native: constant mask vs_saved_uploads={} ps_saved_uploads={} enabled={}", s.vs_saved_uploads,
       s.ps_saved_uploads, switches.used_constant_mask);
  Line(
      "native: buffers made dirty by the write watch {} / by the per-frame hash {}; tracking proofs reused {} "
      "watches {} drops {}",
      s.dirty_by_watch, s.dirty_by_hash, s.proofs_reused, s.watches, s.drops);
  Line("native: buffer watch re-arms {} unchanged {} suspended {} resumed {}", s.watch_rearms, s.watch_unchanged,
       s.watch_suspended, s.watch_resumed);
  // Whole milliseconds: 1999 us print as 1.
  Line("native: gpu fence wait {} ms total, frames {}", s.fence_wait_us / 1000, s.frames);
  Line("native: pm4 mirror packets {} dwords {} indirect {} ({} dwords) resyncs {} unreadable ALU loads {}",
       s.pm4_packets, s.pm4_dwords, s.pm4_indirect, s.pm4_indirect_dwords, s.pm4_resyncs, s.pm4_unreadable_alu_loads);
  return true;
}

}  // namespace aerolith::native
