// Reports at the end of a Direct3D 12 frame that diagnose the port: the one-shot surface-sequence and geometry
// observation of an armed swap, the per-frame roll-over of the temporal and camera-candidate probes, statistics
// every two seconds and a summary every 600 frames. The records are filled during the frame by the draw path; this only reads them, rolls
// the probes over and logs (category "core", info, under the frame end's name). Replay thread, under the render
// lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "d3d12/dxgi.h"
#include "d3d12/prelude.h"

namespace aerolith::native {

// ---- Surface sequence and geometry observation ----

struct SurfaceSample {
  uint32_t draw_offset = 0;
  int32_t guest_pass = 0;
  uint32_t primitive = 0;
  uint64_t vertex_shader = 0;
  uint64_t pixel_shader = 0;
  uint32_t depth_state = 0;
  uint32_t mask = 0;
};
struct SurfaceSegment {
  uint32_t first_draw = 0;
  uint32_t draws = 0;
  uint32_t color_edram = 0;
  uint32_t color_width = 0, color_height = 0;
  uint32_t color_format = 0;
  uint32_t depth_edram = 0;
  uint32_t depth_width = 0, depth_height = 0;
  std::vector<SurfaceSample> samples;
};
struct SurfaceSequence {
  uint64_t observed_draws = 0;
  uint64_t dropped_segments = 0;
  std::vector<SurfaceSegment> segments;
  bool pending = false;  // armed for this swap
  bool reported = false;
};

// A vertex stream or the index buffer of a sampled draw.
struct GeometryBufferRecord {
  uint32_t slot = 0;
  uint32_t declaration = 0;
  uint64_t content_key = 0;
  uint64_t host_generation = 0;
  uint32_t address = 0;
  uint64_t bytes = 0;
  uint64_t backing_bytes = 0;
  uint32_t stride = 0;
  uint32_t offset = 0;
  uint32_t action = 0;
  uint64_t version = 0;
  bool HostVersioned() const { return content_key != 0 && host_generation != 0 && version != 0; }
};

struct Position0Check {
  uint32_t layout = 0;  // codes of Position0LayoutText
  uint32_t access = 0;  // Position0AccessText
  uint32_t value = 0;   // Position0ValueText
  uint32_t slot = 0;
  uint32_t type_word = 0;
  uint32_t offset = 0;
  uint32_t stride = 0;
  uint32_t vertex = 0;
  std::array<float, 3> local{};
};
inline constexpr uint32_t kPosition0Decoded = 5;

struct GeometrySample {
  uint32_t kind = 0;  // 0 vertices, 1 indexed, 2 inline
  uint32_t surface_draw = 0;
  int32_t pass = 0;
  uint32_t primitive = 0;
  uint32_t elements = 0;
  uint32_t first = 0;
  int32_t base = 0;
  uint64_t vertex_shader = 0;
  uint64_t pixel_shader = 0;
  uint32_t stream_count = 0;
  bool index32 = false;
  bool suppressed = false;
  uint32_t gpu_topology = 0;      // 1 points, 2 lines, 3 line strip, 4 triangles, 5 triangle strip
  uint32_t gpu_index_source = 0;  // 0 none, 1 guest, 2 generated
  uint32_t gpu_elements = 0;
  uint32_t gpu_first = 0;
  bool gpu_index32 = false;
  bool gpu_expanded_vertices = false;
  std::array<GeometryBufferRecord, 2> streams{};
  GeometryBufferRecord index;
  Position0Check position;
};

struct GeometryObservation {
  struct {
    uint64_t submissions = 0, vertices = 0, indexed = 0, inline_draws = 0, samples = 0;
  } submission;
  struct {
    uint64_t candidate = 0, non_triangle = 0, too_few = 0, generated = 0, missing_streams = 0, unobserved_streams = 0,
             unversioned_stream = 0, unversioned_index = 0;
  } readiness;
  struct {
    uint64_t float3 = 0, float4 = 0, other_encoded = 0, missing = 0, missing_stream = 0, unsupported_type = 0,
             out_of_bounds = 0, not_checked = 0;
  } layout;
  struct {
    uint64_t nonindexed_window_valid = 0, indexed_values_needed = 0, backing_too_small = 0, index_window_too_small = 0,
             position_window_too_small = 0, not_checked = 0;
  } access;
  struct {
    uint64_t decoded = 0, nonfinite = 0, fresh_upload_unavailable = 0, strip_restart = 0, out_of_bounds = 0,
             not_sampled = 0;
  } values;
  std::vector<GeometrySample> samples;
};

// The status vocabularies: "unknown" for a code outside the set.
const char* GeometryKindText(uint32_t kind);
const char* GpuTopologyText(uint32_t code);
const char* GpuIndexSourceText(uint32_t code);
const char* Position0ValueText(uint32_t code);
const char* Position0AccessText(uint32_t code);
const char* Position0LayoutText(uint32_t code);

// Whether a sampled draw could feed ray-tracing geometry directly, or the first reason it cannot.
const char* ClassifyGeometrySample(const GeometrySample& sample);

// Logs the observation when it is pending (then pending := false, reported := true).
void ReportSurfaceSequence(SurfaceSequence& surfaces, const GeometryObservation& geometry, uint64_t guest_swap,
                           uint64_t frame);

// ---- Probes rolled over every frame, reported every 120 ----

struct TemporalProbe {
  uint64_t frame = 0;
  uint32_t width = 0, height = 0;
  bool camera = false, previous_camera = false, scene_color = false, scene_depth = false, depth_convention = false,
       motion_vectors = false, object_motion = false, jitter = false, hud_boundary = false;
  std::array<float, 16> camera_matrix{};
  struct {
    uint64_t frame = 0;
    uint32_t width = 0, height = 0;
    bool camera_valid = false;
    std::array<float, 16> matrix{};
  } previous;
};
// The first missing input, in the order temporal upscaling needs them, or "ready".
const char* TemporalProbeBlocker(const TemporalProbe& probe);
void EndFrameTemporalProbe(TemporalProbe& probe, uint64_t frame_counter);

struct CameraCandidate {
  uint64_t frame = 0;
  uint32_t draws = 0, valid = 0, rejected = 0, varying_draws = 0;
  float in_frame_max_delta = 0;
  bool has_previous = false;
  float inter_frame_max_delta = 0;
  std::array<float, 16> constants{};  // c0..c3
  struct {
    uint64_t frame = 0;
    bool valid = false;
    std::array<float, 16> constants{};
  } previous;
};
void EndFrameCameraCandidate(CameraCandidate& candidate, uint64_t frame_counter, uint64_t guest_swap);

// ---- Summary every 600 frames ----

struct PassCounts {
  uint64_t drawn = 0;
  uint64_t skipped = 0;
  std::string label;  // the pass's render-target label, or empty
};
using PerPassCounts = std::array<PassCounts, 32>;
// " p{index}:{drawn}/{skipped}{label}" for each pass that drew or skipped anything.
std::string PerPassText(const PerPassCounts& passes);

struct RunTotals {
  uint64_t draws = 0, skipped = 0;
  uint64_t skipped_shader = 0, skipped_pipeline = 0, skipped_primitive = 0, skipped_target = 0,
           skipped_vertex_buffer = 0;
  uint64_t resolves = 0, resolve_textures = 0;
  uint64_t pipelines = 0, textures = 0, buffers = 0;
};
// (pass, pixel shader, vertex shader) -> pipeline skips.
using PipelineSkips = std::map<std::tuple<int32_t, uint64_t, uint64_t>, uint64_t>;
inline constexpr uint64_t kSummaryFrames = 600;
inline constexpr size_t kPipelineSkipsShown = 12;
// Logs the summary when `frame_counter` (already counted for this frame) is a multiple of 600.
void ReportFrameSummary(uint64_t frame_counter, const RunTotals& totals, const PerPassCounts& passes,
                        const PipelineSkips& skips);

// ---- Statistics every two seconds ----

// What the draw path, the GPU data capture and the lifetimes counted, as the statistics print them.
struct PeriodicStatistics {
  uint64_t buffer_uploads = 0, partial_uploads = 0, uploaded_bytes = 0, invalidations = 0, invalidated_bytes = 0,
           live_buffers = 0;
  PerPassCounts passes;
  struct Alpha {
    uint64_t coverage = 0, hard = 0;
  };
  std::array<Alpha, 32> alpha{};
  uint64_t textures = 0, resolves = 0, surfaces = 0, buffers = 0, retired = 0, srv_next = 0, free_srvs = 0,
           rtv_next = 0, upload_peak_bytes = 0, overflow_pages = 0;
  uint64_t reinterpretations = 0, frames = 0;
  uint64_t masked_draws = 0, skipped_slot_preparations = 0;
  uint64_t texture_update_bytes = 0, resource_reuses = 0, mips_skipped = 0, snapshot_bytes = 0;
  uint64_t sampler_variant_reuses = 0;
  uint64_t vs_saved_uploads = 0, ps_saved_uploads = 0;
  uint64_t dirty_by_watch = 0, dirty_by_hash = 0, proofs_reused = 0, watches = 0, drops = 0;
  uint64_t watch_rearms = 0, watch_unchanged = 0, watch_suspended = 0, watch_resumed = 0;
  uint64_t fence_wait_us = 0;
  uint64_t pm4_packets = 0, pm4_dwords = 0, pm4_indirect = 0, pm4_indirect_dwords = 0, pm4_resyncs = 0,
           pm4_unreadable_alu_loads = 0;
};

// Video memory of the device's adapter. The adapter is looked up (by the device's LUID) until found, and its name
// is then passed to the benchmark once; until then the figures are 0.
struct VideoMemory {
  uint64_t local_usage = 0, local_budget = 0, non_local_usage = 0;
};
class AdapterMemory {
 public:
  VideoMemory Query(ID3D12Device* device);

 private:
  Microsoft::WRL::ComPtr<IDXGIAdapter3> adapter_;
};
// The process's one adapter record (the statistics keep it for the process).
AdapterMemory& ProcessAdapterMemory();

// The environment switches the statistics print, each read once: KX_NATIVE_TEXTURE_UPDATES (exactly "1"),
// KX_NATIVE_TEXTURE_STORAGE_REUSE (on unless it starts with '0'), KX_NATIVE_USED_CONSTANT_MASK (the usual rule).
struct StatisticsSwitches {
  bool texture_updates = false, texture_storage_reuse = true, used_constant_mask = false;
};
StatisticsSwitches ReadStatisticsSwitches(const char* (*getenv_fn)(const char*));
const StatisticsSwitches& ProcessStatisticsSwitches();

inline constexpr double kStatisticsIntervalMs = 2000;
// Logs the statistics when more than two seconds passed since `last_ms` (`now_ms` is the time since the first
// swap, 0 before it) and moves `last_ms` on; the memory figures are the adapter's. True when they were logged.
bool ReportPeriodicStatistics(double& last_ms, double now_ms, uint64_t guest_swap, const PeriodicStatistics& stats,
                              ID3D12Device* device, AdapterMemory& adapter, const StatisticsSwitches& switches);

}  // namespace aerolith::native
