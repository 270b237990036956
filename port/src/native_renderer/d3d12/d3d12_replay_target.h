// The Direct3D 12 device side of the replay: takes the runtime presenter's device on the first frame, opens each
// frame on one of three fenced slots, applies changed graphics options between frames, and at the frame end
// composites into the slot's presentation target and hands it to the presenter's guest output.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "d3d12/prelude.h"
#include "filesystem/filesystem.h"
#include "graphics/graphics_options.h"
#include "native_renderer/capture/buffer_tracking.h"
#include "native_renderer/d3d12/builtin_pipelines.h"
#include "native_renderer/d3d12/capability_report.h"
#include "native_renderer/d3d12/constant_shadow.h"
#include "native_renderer/d3d12/device_removed_watchdog.h"
#include "native_renderer/d3d12/diagnostic_reports.h"
#include "native_renderer/d3d12/draw_preparation.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/d3d12/dxr_validation_scene.h"
#include "native_renderer/d3d12/edram_aliasing.h"
#include "native_renderer/d3d12/frame_end_diagnostics.h"
#include "native_renderer/d3d12/frame_options.h"
#include "native_renderer/d3d12/frame_slots.h"
#include "native_renderer/d3d12/fxaa_pass.h"
#include "native_renderer/d3d12/gpu_lifetimes.h"
#include "native_renderer/d3d12/gpu_timestamps.h"
#include "native_renderer/d3d12/hdr_watch.h"
#include "native_renderer/d3d12/host_textures.h"
#include "native_renderer/d3d12/pipeline_cache.h"
#include "native_renderer/d3d12/constant_upload.h"
#include "native_renderer/d3d12/fixed_function_state.h"
#include "native_renderer/d3d12/pipeline_state.h"
#include "native_renderer/d3d12/rt_draws.h"
#include "native_renderer/d3d12/post_vertex_capture.h"
#include "native_renderer/d3d12/post_vertex_draws.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/d3d12/vertex_streams.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/d3d12/surface_table.h"
#include "native_renderer/diagnostics/register_comparison.h"
#include "native_renderer/dlss.h"
#include "native_renderer/replay/buffer_stock.h"
#include "native_renderer/replay/replay_target.h"
#include "title_benchmark.h"

namespace ziv::ui {
class GuestOutputRefreshContext;
class Presenter;
namespace d3d12 {
class D3D12Provider;
}
}  // namespace ziv::ui

namespace aerolith::native {

// The presenter the frames go to and the provider whose device and direct queue they are made with.
struct D3D12DeviceSource {
  ziv::ui::Presenter* presenter = nullptr;
  ziv::ui::d3d12::D3D12Provider* provider = nullptr;
};

// The guest physical address of a frontbuffer's texture data from word 32 (big-endian, already swapped) of the
// game's texture object.
uint32_t FrontbufferPhysicalAddress(uint32_t texture_word);

// The options model's form of a capability report.
graphics::GraphicsBackendReport ToBackendReport(const CapabilityReport& report);

// Frames ended by any replay target of the process.
uint64_t FramesEnded();
// Draw commands replayed by any replay target of the process (drawn or skipped).
uint64_t DrawsReplayed();
// Draw calls issued by any replay target of the process.
uint64_t DrawsIssued();
// The counters of the benchmark's cache-route audit, each read once.
benchmark::CacheRouteCounters CacheRouteCountersProvider();

// Trace of one frame: starts after the frame that met a trigger ends, stops at the end of the next, never again.
class FrameTraceTrigger {
 public:
  // Called at each frame end with that frame's guest swap number and the frame counter.
  void FrameEnded(uint64_t swap, uint64_t frame, double ms_since_first_swap);
  int state() const { return state_; }

 private:
  int state_ = 0;  // 0 idle, 1 tracing the current frame, 2 done
};

class D3D12ReplayTarget final : public ReplayTarget {
 public:
  using DeviceReach = std::function<D3D12DeviceSource()>;
  // Fills the snapshot of the requested graphics options; false when there are none.
  using OptionsSource = std::function<bool(GraphicsOptionsSnapshot&)>;
  static constexpr float kNoSourceColour[4] = {0.3f, 0.0f, 0.3f, 1.0f};
  static constexpr uint32_t kDisplayWidth = 1280;
  static constexpr uint32_t kDisplayHeight = 720;

  // Receives the capability report of each ended frame (the options model's side).
  using ReportSink = std::function<void(const CapabilityReport&)>;
  // Copies the register mirror's registers into the snapshot (its vectors are reused).
  using RegisterMirror = std::function<void(RegisterSnapshot&)>;
  using BufferStock = NativeBufferStock<Microsoft::WRL::ComPtr<ID3D12Resource>>;

  // Without `reach`, the device is the one of the running program's graphics system; without `options` and
  // `reports`, the requests come from and the reports go to the shared graphics options.
  explicit D3D12ReplayTarget(DeviceReach reach = {}, OptionsSource options = {}, ReportSink reports = {});
  ~D3D12ReplayTarget() override;

  // Lazily, on the first frame begin; a failure is reported once and never retried.
  bool EnsureInitialized();
  // Opens the frame unless it is open; false only when initialisation failed.
  bool BeginFrame();

  void ExecDrawVertices(uint8_t*, const graphics::guest::WorkBatch&, const graphics::guest::WorkCmd&) override;
  void ExecDrawIndexedVertices(uint8_t*, const graphics::guest::WorkBatch&, const graphics::guest::WorkCmd&) override;
  void ExecDrawInlineVertices(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) override;
  void ExecResolve(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t,
                   uint32_t) override;
  void ExecBeginTiling(uint8_t*, uint32_t, uint32_t, uint32_t, float, uint32_t) override;
  void ExecEndTiling() override { tiling_active_ = false; }
  void ExecSwap(uint8_t* guest_base, uint32_t frontbuffer, uint64_t swap) override;
  // The dump point at the end of a game pass (kx_native_dump_after_pass): the frame recorded so far is submitted,
  // its surfaces are dumped, and the frame records on.
  void ExecOnPassEnd(uint32_t pass) override;
  void ExecClear(uint8_t*, uint32_t, uint32_t, uint32_t, const float*, float, uint32_t) override;
  void ResetSplitViewTracking() override { split_world_base_ = 0; }
  void NoteSplitState(uint32_t state) override { split_state_ = state; }
  void NoteSplitFrame(uint64_t frame, uint32_t generation) override {
    split_frame_ = frame;
    split_generation_ = generation;
  }
  // The finished view's world image copied into its capture texture, made again when its size or format changes.
  // The source is the texture a full-surface 1280x720 resolve wrote during the view: the draw path binds no colour
  // targets in this build, so no bound colour target can be the source.
  SplitViewCapture CaptureSplitView(uint32_t view) override;
  void EndFrameAndPresent(uint32_t frontbuffer) override;
  // The device constant shadow's recorders (the caller holds the render lock).
  void NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) override;
  void NoteShaderLiterals(uint8_t* guest_base, uint32_t device, uint32_t shader, uint32_t data_base) override;
  void MarkBufferPagesDirty(uint32_t, uint32_t) override {}
  // At kx_native_dump_swap in A/B mode: the mirror's registers copied at that swap against the emulation's.
  void OnGpuSwap(uint64_t swap, const uint32_t* registers, uint32_t count) override;
  void CopyResolveResults(const ziv::memory::Memory*& memory,
                          std::vector<std::array<uint32_t, 6>>& fetches) const override;
  int FrameTraceState() const override { return trace_.state(); }
  bool ProfileRecording() const override { return timestamps_.profile_active() && slots_.frame_begun(); }
  void ProfileMark(uint8_t kind, bool drawn) override;
  void NoteBufferFigures(CpuProfileReportState& state) const override;
  uint32_t DlssActiveMode() const override { return dlss_.ActiveMode(); }
  bool FxaaEnabled() const override { return options_.fxaa_enabled; }
  bool FrameBegun() const override { return slots_.frame_begun(); }
  bool FxaaMarked() const override { return fxaa_mark_ != nullptr; }
  bool ApplyMarkedFxaa() override;
  void ClearFxaaMark() override { fxaa_mark_ = nullptr; }
  void NoteBufferTracking(const BufferTrackingCounters& counters) override { buffer_tracking_ = counters; }
  // Interim: the draw path's render-target binding marks the surface FXAA is applied to; until it is built, the
  // surface is marked here (null clears the mark). It must be a surface of surfaces().
  void MarkFxaaSurface(Surface* surface) { fxaa_mark_ = surface; }
  // FXAA on `surface` in place; false for a surface without a resource, a depth surface, or no FXAA pipeline for
  // its format.
  bool ApplyFxaa(Surface& surface);
  // Binds the draw's colour targets (0, and 1..3 whose colour-mask bits are set) and its depth surface; a changed
  // binding first settles each surface's EDRAM aliasing and stamps them all. False when nothing is bound.
  // While the surface probe is armed, every binding is recorded with its `draw`.
  bool BindRenderTargets(uint8_t* guest_base, uint32_t device, const SurfaceSample* draw = nullptr);
  // Bytecode for the built-in pipelines where the build has none (the device tests' own shaders).
  void UseBuiltinShaders(const BuiltinShaders& shaders);
  bool fxaa_applied() const { return fxaa_applied_; }
  const DrawPreparation& draw_preparation() const { return draws_; }
  const LastDrawState& last_draw_state() const { return last_draw_state_; }
  // The identity of the last depth resolve drawn at least 512 wide whose source is not a shadow map, for the
  // post-processing passes (none until one).
  std::optional<uint64_t> scene_depth_resolve() const { return scene_depth_resolve_; }
  // The common tail of an issued draw: the process-wide issued count, the "draw" breadcrumb, and the FXAA trigger
  // (FXAA on for the frame, DLSS off, the title scene's marker pixel shader, a bound colour target the no-draw
  // format does not exclude): the scene's colour target is filtered right after the draw that ends the scene.
  void NoteDrawIssued();
  // With the surface probe armed: an issued draw (its kind, guest and GPU fields filled by the replay) as a geometry
  // sample, with the frame's pass and shaders, the command's first two streams and its index buffer as the host
  // holds them, and for a non-indexed draw the geometry probe's POSITION0.
  void SampleGeometry(GeometrySample sample, const graphics::guest::WorkBatch* batch,
                      const graphics::guest::WorkCmd* cmd);
  // With kx_native_gpu_breadcrumbs: the next breadcrumb of the ring with `label` (a literal) and the GPU's write of
  // its number into the breadcrumb word behind the work recorded before it.
  void RecordGpuBreadcrumb(const char* label);
  // Before draw `draw_index` of the watched frame: the 1280x720 16-bit float scene target read back and scanned,
  // a change logged.
  void WatchHdr(int32_t draw_index);
  HdrWatchState& hdr_watch() { return hdr_watch_; }

  void SetRegisterMirror(RegisterMirror mirror) { register_mirror_ = std::move(mirror); }
  // The replay's register mirror, walked over each command's PM4 before the command is replayed: with
  // kx_native_pm4_mirror on, draws take their float constants, fetch constants and polygon offsets from it rather
  // than from guest memory, which the game goes on writing while the worker replays.
  void SetReplayMirror(Pm4Mirror* mirror) { replay_mirror_ = mirror; }

  // Raw dumps into kx_native_dump_dir, file names beginning with `prefix`: unless `outputs_only` the render-target
  // surfaces, then the presentation target of the frame that ended last as "output_1280x720" unless
  // `surfaces_only`, then (unless `outputs_only`) the resolve destinations.
  void DumpFrameResources(const std::string& prefix, uint32_t surfaces_only, bool outputs_only);

  bool initialized() const { return initialized_; }
  bool own_queue() const { return own_queue_ != nullptr; }
  const FrameSlots& frame_slots() const { return slots_; }
  const FrameOptionsState& options_state() const { return options_; }
  const GraphicsOptionsSnapshot& frame_options() const { return frame_options_; }
  const Dlss& dlss() const { return dlss_; }
  const DlssResolveTracker& dlss_resolves() const { return dlss_resolves_; }
  // The ray-traced scene the draw path feeds.
  RtDraws& rt_draws() { return rt_draws_; }
  const RendererStartOptions& start_options() const { return start_options_; }
  ID3D12Resource* presentation_target(uint32_t slot) const { return targets_[slot % FrameSlots::kCount].Get(); }
  uint64_t swap_number() const { return swap_number_; }
  const FrameTraceTrigger& trace() const { return trace_; }
  const GpuTimestamps& timestamps() const { return timestamps_; }
  const PipelineCache& pipeline_cache() const { return pipeline_cache_; }
  // The constants of the draws prepared so far (the last one's shared block).
  const ConstantUpload& constant_upload() const { return constant_upload_; }
  const DrawResources& draw_resources() const { return draw_resources_; }
  const VertexStreams& vertex_streams() const { return vertex_streams_; }
  ConstantShadow& constant_shadow() { return constant_shadow_; }
  const BuiltinPipelines& builtin_pipelines() const { return builtin_pipelines_; }
  uint64_t backend_generation() const { return backend_generation_; }
  // The probe records the draw path fills during a frame.
  TemporalProbe& temporal_probe() { return temporal_probe_; }
  CameraCandidate& camera_candidate() { return camera_candidate_; }
  SurfaceSequence& surface_sequence() { return surface_sequence_; }
  GeometryObservation& geometry_observation() { return geometry_observation_; }
  const RegisterSnapshot& register_snapshot() const { return register_snapshot_; }
  const SurfaceTable& surfaces() const { return surfaces_; }
  const EdramAliasing& edram_aliasing() const { return edram_aliasing_; }
  bool tiling_active() const { return tiling_active_; }
  TilingExtent tiling_extent() const { return tiling_extent_; }
  SurfaceTable& surfaces() { return surfaces_; }
  // The draw path's cache of texture bindings; its texture-slot lookups (not built yet) fill it, a resolve
  // invalidates what it may have overwritten.
  TextureBindingCache& texture_bindings() { return texture_bindings_; }
  // The host textures and samplers the draw path binds, from the commands' texture captures.
  HostTextures& host_textures() { return host_textures_; }
  // The draw breadcrumbs the hang report reads: with kx_native_gpu_breadcrumbs on at the start, the word the GPU
  // writes each completed draw's number into exists; the draw path records the draws it issues.
  DrawBreadcrumbs& breadcrumbs() { return *breadcrumbs_; }
  // The capture texture of split view 0 or 1 (null until captured), its state and the format it is sampled with.
  ID3D12Resource* split_view(uint32_t view) const { return split_views_[view & 1].texture.Get(); }
  D3D12_RESOURCE_STATES split_view_state(uint32_t view) const { return split_views_[view & 1].state; }
  // Made on the first armed frame and kept; null before.
  PostVertexCapture* post_vertex_capture() { return post_vertex_capture_.get(); }
  bool post_vertex_armed() const { return post_vertex_armed_; }

 private:
  using Targets = std::array<Microsoft::WRL::ComPtr<ID3D12Resource>, FrameSlots::kCount>;

  void ApplyGraphicsFrameOptions();
  // Keeps the fetch constant of the texture object `texture` that a resolve wrote (`base_word` its base word).
  void NoteResolveResult(uint8_t* guest_base, uint32_t texture, uint32_t base_word);
  bool CreatePresentationTargets(uint32_t width, uint32_t height, Targets& out) const;
  void InstallPresentationTargets(Targets& targets);
  void StartPipelineCache();
  // The breadcrumb word in read-back memory, zero; breadcrumbs stay off when it cannot be made.
  void StartBreadcrumbs();
  // The renderer's own queue reaches the presenter through a copy on the provider's queue.
  void CreateCopyPath();
  bool DrainQueue();
  bool DrainCopyQueue();
  void CopyToOutput(ID3D12GraphicsCommandList* list, ID3D12Resource* output, uint32_t slot);
  void Transition(uint32_t slot, D3D12_RESOURCE_STATES state);
  // Closes the frame's timestamp range and profile, then closes and executes the list.
  void SubmitFrame();
  void CompositeOutput(uint32_t frontbuffer);
  // A view of the texture at the (taken on first use) descriptor, and that descriptor's shader-visible handle.
  void WriteCompositeView(uint32_t& descriptor, ID3D12Resource* texture, DXGI_FORMAT format);
  D3D12_GPU_DESCRIPTOR_HANDLE CompositeViewHandle(uint32_t descriptor) const;
  bool RefreshGuestOutput(ziv::ui::GuestOutputRefreshContext& context);
  void NoteGpuName();
  void PublishCapabilityReport(uint64_t frame);
  PeriodicStatistics CollectPeriodicStatistics(uint64_t frames) const;
  void SkipDraw();
  // Arms this frame's post-vertex capture from the settings and starts the capture's slot.
  void ArmPostVertexCapture();
  ConstantShadow::Switches ConstantShadowSwitches() const;
  bool ReadBack(ID3D12Resource* texture, D3D12_RESOURCE_STATES state, Microsoft::WRL::ComPtr<ID3D12Resource>& out,
                D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint, uint32_t& rows, uint64_t& row_bytes,
                uint32_t subresource = 0);
  // The draw's gate and state (targets, pipeline, constants, fixed-function state, the missing-input slot and the
  // topology); false when nothing may be drawn. `batch` and `cmd` (null outside a replay) hold the command's
  // texture captures.
  bool PrepareDraw(uint8_t* guest_base, uint32_t device, uint32_t primitive_type, uint32_t strip_cut,
                   HostTopology& topology, const graphics::guest::WorkBatch* batch = nullptr,
                   const graphics::guest::WorkCmd* cmd = nullptr);
  // The host texture and sampler of a used fetch slot, from the command's capture of it when it has one.
  FetchSlotBinding BindFetchSlot(const std::array<uint32_t, 6>& fetch, const TextureSlotCapture* capture);
  StreamServices FrameStreamServices();
  // After a draw call: the draw again into an armed post-vertex capture.
  void CaptureDrawnVertices(uint8_t* guest_base, uint32_t device, D3D12_PRIMITIVE_TOPOLOGY topology, bool indexed,
                            uint32_t count, uint32_t start, int32_t base_vertex, uint32_t strip_cut);
  // After an indexed triangle list or strip was recorded: its geometry into the ray-traced scene.
  void CaptureRtDraw(uint8_t* guest_base, const graphics::guest::WorkBatch& batch, const graphics::guest::WorkCmd& cmd,
                     const HostBuffer& indices, bool strip);
  // The command's vertex streams as the ray-tracing capture reads them (valid until the next call).
  std::span<const RtStream> RtStreams(const graphics::guest::WorkBatch& batch, const graphics::guest::WorkCmd& cmd);
  // The current draw's pipeline state as the ray-tracing stream-output capture re-runs it.
  RtSoDrawState RtSoState(const uint8_t* guest_base);
  // Renderer::IsNoDrawFormat: kx_native_debug_nodraw_format names the guest format of the bound colour target. Such
  // a draw's call itself is left out, all else about the draw (preparation, counters, captures) happens.
  bool IsNoDrawFormat() const;
  // Renderer::DlssNoteResolve and DlssOnColorResolve: from a resolve, with its source surface, before its copy.
  void DlssNoteResolve(Surface& depth);
  void DlssOnColorResolve(Surface& colour);
  // The frame's ray-tracing and DLSS starts from its requested options.
  void BeginFrameFeatures();
  // The ray probe of a post-vertex capture that recorded draws: the validation scene made on first use.
  void RecordCapturedRayProbe();
  // The colour or depth surface of the guest surface object at `address` (0: none), made when new:
  // `min_width` x `min_height` at least (raised further to the tiling extent while tiling is active); DLSS's
  // render scale for the surfaces it scales unless `no_dlss_scale`.
  Surface* GetSurface(uint8_t* guest_base, uint32_t address, bool is_depth, uint32_t min_width = 0,
                      uint32_t min_height = 0, bool no_dlss_scale = false);
  // The next draw binds its targets again (after clears and full-screen passes, and when surfaces are dropped).
  void ForgetRenderTargetBinding() {
    binding_ = {};
    root_bindings_valid_ = false;
    fixed_function_.Invalidate();
    vertex_streams_.InvalidateBindings();
  }
  FullScreenPassContext PassContext();
  EdramAliasContext AliasContext();
  // Clears `surface` and every colour surface on the same EDRAM tiles with its size and scale; `rects` empty
  // clears them whole. `stamp` gives each a new write sequence.
  // The samples of `source` averaged into a single-sampled texture of its size (kept for the next resolve of that
  // size and format), left in the copy-source state; null when it cannot be made.
  ID3D12Resource* ResolveSamples(Surface& source);
  // In a traced frame, the resolve's trace lines: its packets, ring span, copies and destination.
  void TraceResolve(uint8_t* guest_base, uint32_t flags, const Surface& source, const ResolveArea& area,
                    uint32_t texture, uint32_t point);
  // Draws the depth surface's host rectangle (x0, y0)-(x1, y1) into the depth resolve record at (dx, dy), into
  // depth slice `slice` of a volume record. False when it could not be drawn.
  bool CopyDepthForResolve(Surface& surface, Surface& record, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                           uint32_t dx, uint32_t dy, uint32_t slice = 0);
  // A new volume record all zeros (its copy recorded on the frame's list); false, the record dropped, when no upload
  // memory is left.
  bool ZeroVolume(Surface& volume);
  void ClearMatching(const Surface& surface, const float colour[4], const std::vector<ClearRect>& rects, bool stamp);
  // Submits the open frame so far, dumps as DumpFrameResources does, and reopens the frame's list, on which the
  // next draw binds everything again.
  void DumpMidFrame(const std::string& prefix, uint32_t surfaces_only);
  // Before a draw is gated: the HDR watch's trigger and the dump before a chosen draw or vertex shader.
  void BeforeDrawDiagnostics(uint8_t* guest_base, uint32_t device, int32_t draw_index);
  // In a traced frame, a draw of the ground's pixel shader logs its pixel constants and its fog table (at most
  // three times a process); `cmd` holds the fetch captures of the draw.
  void TraceGroundShader(uint8_t* guest_base, uint32_t device, const graphics::guest::WorkBatch* batch,
                         const graphics::guest::WorkCmd* cmd);
  struct DumpCounts {
    uint32_t items = 0, written = 0, slices = 0;
  };
  // Writes `prefix` + `stem` + ".raw" in `dir`, or a file a depth slice of a volume or a layer of a 2D array or cube
  // (its base level): "_z000" ...
  void DumpTexture(const std::filesystem::path& dir, const std::string& prefix, const std::string& stem,
                   ID3D12Resource* texture, D3D12_RESOURCE_STATES state, DumpCounts& counts);
  // One subresource of it under `stem`; the files written.
  uint32_t DumpSubresource(const std::filesystem::path& dir, const std::string& prefix, const std::string& stem,
                           ID3D12Resource* texture, D3D12_RESOURCE_STATES state, uint32_t subresource);

  DeviceReach reach_;
  OptionsSource options_source_;
  ReportSink report_sink_;
  std::vector<uint64_t> ab_swaps_;  // the A/B dump swaps, read when the target is made
  bool dxr11_ = false;
  // The device's DXR interface is looked for once, when a frame first asks for RT.
  RtDraws rt_draws_;
  Dlss dlss_{ziv::filesystem::GetExecutableFolder()};
  // The scene's depth and colour resolves DLSS runs on; the noted depth; the output a colour resolve copies from
  // in place of its surface (upscaling), set by DlssOnColorResolve and taken by that resolve.
  DlssResolveTracker dlss_resolves_;
  Surface* dlss_depth_ = nullptr;
  ID3D12Resource* pending_dlss_output_ = nullptr;
  using ValidationScenePtr =
      std::unique_ptr<graphics::d3d12::DxrValidationScene, void (*)(graphics::d3d12::DxrValidationScene*)>;
  ValidationScenePtr validation_scene_{nullptr, &graphics::d3d12::DeleteDxrValidationScene};
  uint64_t backend_generation_ = 0;
  RegisterMirror register_mirror_;
  Pm4Mirror* replay_mirror_ = nullptr;
  RegisterSnapshot register_snapshot_;
  // The destination fetch constant of every resolve into a texture, one per base (the latest), and the guest
  // memory of the commands that made them.
  std::vector<std::array<uint32_t, 6>> resolve_results_;
  const ziv::memory::Memory* resolve_memory_ = nullptr;
  bool initialized_ = false;
  bool init_failed_ = false;
  RendererStartOptions start_options_;
  ziv::ui::Presenter* presenter_ = nullptr;
  ziv::ui::d3d12::D3D12Provider* provider_ = nullptr;
  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  // The provider's direct queue, held so that the last frames can be waited for after the provider is gone.
  Microsoft::WRL::ComPtr<ID3D12CommandQueue> presenter_queue_;
  // The renderer's own direct queue (kx_native_own_queue); frames then reach the presenter through a copy on the
  // provider's queue, ordered behind the frame by a fence.
  Microsoft::WRL::ComPtr<ID3D12CommandQueue> own_queue_;
  std::array<Microsoft::WRL::ComPtr<ID3D12CommandAllocator>, 3> copy_allocators_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> copy_list_;
  Microsoft::WRL::ComPtr<ID3D12Fence> copy_fence_;
  uint64_t copy_fence_value_ = 1;  // the next value the copy fence is signalled with
  FrameSlots slots_;
  SurfaceTable surfaces_;
  DeviceRemovedWatchdog watchdog_;
  // The objects every frame shares, made once after the frame slots.
  DrawResources draw_resources_;
  std::unique_ptr<DrawBreadcrumbs> breadcrumbs_ = std::make_unique<DrawBreadcrumbs>();
  Microsoft::WRL::ComPtr<ID3D12Resource> breadcrumb_buffer_;  // read-back memory, mapped for the process
  BuiltinPipelines builtin_pipelines_{ShippedBuiltinShaders(), &NotePsoRuntimeCreate};
  PipelineCache pipeline_cache_;
  BufferStock buffer_stock_;
  GpuTimestamps timestamps_;

  Targets targets_;
  std::array<D3D12_RESOURCE_STATES, FrameSlots::kCount> target_states_{};
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> rtv_heap_;  // the draw resources'; slots 0..2 view the targets
  uint32_t rtv_size_ = 0;

  FrameOptionsState options_;
  GraphicsOptionsSnapshot frame_options_;
  uint64_t swap_number_ = 0;
  FrameTraceTrigger trace_;
  uint32_t trace_draws_ = 0;  // draws issued in the traced frame since its last trace line
  TemporalProbe temporal_probe_;
  CameraCandidate camera_candidate_;
  SurfaceSequence surface_sequence_;
  GeometryObservation geometry_observation_;
  bool dump_done_ = false;   // the one whole-frame dump was taken
  bool dump_after_pending_ = false;  // the draw after the named vertex shader's dumps "after_"
  uint32_t resolve_ordinal_ = 0;     // resolves with a source surface
  std::optional<uint64_t> scene_depth_resolve_;  // identity of the last wide depth resolve not scaled as a shadow
  Microsoft::WRL::ComPtr<ID3D12Resource> msaa_scratch_;
  D3D12_RESOURCE_STATES msaa_scratch_state_ = D3D12_RESOURCE_STATE_RESOLVE_DEST;
  bool stacked_resolves_ = true;        // kx_native_stacked_resolves at the start
  bool resolve_identity_cache_ = true;  // kx_native_resolve_identity_cache at the start (a change needs a restart)
  HdrWatchState hdr_watch_;
  uint32_t last_draw_kind_ = 0;   // primitive type | 0x100 indexed | 0x200 inline
  uint32_t last_draw_count_ = 0;  // vertices or indices
  bool pass_dump_series_ = false;  // the per-pass dump series runs in this frame; the frame end closes it
  uint32_t ended_slot_ = 0;  // slot of the frame that ended last
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> dump_allocator_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> dump_list_;
  bool gpu_name_noted_ = false;
  BufferTrackingCounters buffer_tracking_;  // the front end's, as of the swap being replayed
  double statistics_last_ms_ = 0;           // time since the first swap at the last periodic statistics
  bool draw_skip_logged_ = false;
  // The composite's source views, one per frame slot and one per slot and split view, taken once (0: not yet).
  std::array<uint32_t, FrameSlots::kCount> composite_descriptors_{};
  std::array<std::array<uint32_t, 2>, FrameSlots::kCount> split_descriptors_{};
  DrawPreparation draws_;
  DrawMaskUse mask_use_;  // of the open frame
  // The draw state of translated shaders; made with the draw resources.
  std::unique_ptr<ShaderLoader> shader_loader_;
  std::unique_ptr<PipelineStates> pipeline_states_;
  std::unique_ptr<PostVertexDraws> post_vertex_draws_;
  ConstantUpload constant_upload_;
  FixedFunctionState fixed_function_;
  VertexStreams vertex_streams_;
  ID3D12PipelineState* current_pipeline_ = nullptr;
  LastDrawState last_draw_state_;
  ConstantShadow constant_shadow_;
  std::unique_ptr<PostVertexCapture> post_vertex_capture_;
  bool post_vertex_armed_ = false;    // this frame captures and its slot was started
  bool rt_capture_frame_ = false;     // the frame was armed for the ray probe (kept when the capture failed)
  bool post_vertex_results_ = false;  // an armed frame recorded draws: nothing is armed again
  Surface* fxaa_mark_ = nullptr;      // in surfaces_; cleared when they are dropped
  bool fxaa_applied_ = false;         // FXAA ran in the current frame
  FxaaSource fxaa_source_;
  struct RenderTargetBinding {
    std::array<Surface*, 4> colour{};
    Surface* depth = nullptr;
    uint32_t count = 0;
    bool operator==(const RenderTargetBinding&) const = default;
  };
  RenderTargetBinding binding_;
  // The draw root signature, heaps and default tables are bound on the frame's list (cleared by every pass that
  // binds its own, and by each reopening of the list).
  bool root_bindings_valid_ = false;
  TargetLabels target_labels_;  // of the bindings, for GPU pass timing
  bool tiling_active_ = false;  // from a BeginTiling with a non-empty extent to the next EndTiling
  TilingExtent tiling_extent_;
  EdramAliasing edram_aliasing_;
  TextureBindingCache texture_bindings_;
  HostTextures host_textures_;
  uint32_t split_state_ = 0;
  uint64_t split_frame_ = 0;
  uint32_t split_generation_ = 0;
  uint32_t split_world_base_ = 0;  // resolve destination (guest physical) holding the split view's world image
  struct SplitView {
    Microsoft::WRL::ComPtr<ID3D12Resource> texture;
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  };
  std::array<SplitView, 2> split_views_;
};

// Whether a resolve invalidates only the cached texture bindings of its destination page: yes unless
// KX_NATIVE_TARGETED_SLOT_INVALIDATION (`value`, null when unset) starts with "0".
bool TargetedSlotInvalidation(const char* value);

// The target the program replays into when its graphics system presents through Direct3D 12, with the copier of
// the replay's register mirror for the A/B comparison; null otherwise.
std::unique_ptr<ReplayTarget> CreateDeviceReplayTarget(D3D12ReplayTarget::RegisterMirror mirror,
                                                       Pm4Mirror* replay_mirror);

}  // namespace aerolith::native
