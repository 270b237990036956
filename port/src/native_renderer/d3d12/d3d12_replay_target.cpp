/*
 * Replays a captured stream of guest Direct3D work on a D3D12 device: draws, clears, resolves and
 * swaps arrive as Exec calls, are recorded into the current frame slot's command list, and end in
 * a composited image handed to the presenter. Draws, clears and resolves start with BeginFrame,
 * which initialises the device on first use and does nothing more once a frame has begun.
 * PrepareDraw binds a draw's targets, pipeline, constants and textures, while a resolve copies a
 * surface into a record that later draws sample and the swap composites. ExecSwap closes the frame
 * through EndFrameAndPresent, which submits, ends the slot and then runs reports and dumps.
 */
#include "native_renderer/d3d12/d3d12_replay_target.h"

#include "native_renderer/d3d12/resolves.h"
#include "native_renderer/d3d12/blit_shaders.h"
#include "native_renderer/d3d12/frame_end_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "filesystem/filesystem.h"
#include "graphics/d3d12/trace_graphics_system.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/replay/draw_state.h"
#include "native_renderer/d3d12/debug_messages.h"
#include "native_renderer/d3d12/device_capabilities.h"
#include "native_renderer/d3d12/fence_wait.h"
#include "native_renderer/d3d12/frame_dumps.h"
#include "native_renderer/d3d12/frame_probes.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/precompiled_shaders.h"
#include "native_renderer/shaders/shader_translator.h"
#include "native_renderer/rt_scene.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"
#include "native_renderer/renderer_utilities.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/windowed_app_context.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {
// The short description of a surface the trace and debug lines use.
std::string DescribeSurface(const Surface& surface) {
  const RendererSurface described{surface.width, surface.height, surface.edram_base, surface.format_code};
  return native::DescribeSurface(&described);
}

// Process-wide counters that the replay adds to and CacheRouteCountersProvider reads. They live
// outside the target object because the benchmark is given a plain function, which has no target
// to ask, and they are atomic so that it may read them from another thread.
std::atomic<uint64_t> g_frames_ended{0};
std::atomic<uint64_t> g_draws_replayed{0};

// A dump waits this long for the frame it reads and for its own copy.
constexpr DWORD kDumpWaitMs = 5000;

// The start-up precompile may take this long before the first draw is replayed.
constexpr uint32_t kPrecompileWaitMs = 210000;

// Shared by the presentation targets, their optimised clear value and their views. CopyToOutput
// moves a target to the presenter's output with CopyResource, which converts nothing, so this
// format must stay copy-compatible with that output.
constexpr DXGI_FORMAT kPresentationFormat = DXGI_FORMAT_R10G10B10A2_UNORM;
// The formats the scene renders to, each of which must take the requested sample count.
constexpr DXGI_FORMAT kSceneFormats[] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                         DXGI_FORMAT_D24_UNORM_S8_UINT};

// Walks from the running program to its D3D12 provider and returns as much as it finds: nothing
// without a runtime or graphics system, or the presenter with a null provider when the presenter
// is not a D3D12 one. EnsureInitialized needs both, and CreateDeviceReplayTarget tests the
// provider alone.
D3D12DeviceSource RunningProgramDevice() {
  ziv::Runtime* runtime = ziv::Runtime::current();
  if (!runtime || !runtime->graphics_system()) return {};
  ziv::ui::Presenter* presenter = runtime->graphics_system()->GetPresenter();
  auto* d3d12_presenter = dynamic_cast<ziv::ui::d3d12::D3D12Presenter*>(presenter);
  if (!d3d12_presenter) return {presenter, nullptr};
  return {presenter, &d3d12_presenter->provider()};
}

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

// The path is fixed at the first call, so a later change of the setting has no effect, but the
// file's existence is asked anew each time. The error_code form of exists does not throw; a check
// that fails counts as no file.
bool TraceTriggerFileExists() {
  // Read once per process.
  static const std::filesystem::path path = std::filesystem::u8path(FLAGS_kx_native_trace_trigger_path_storage_());
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error);
}

// Converts each wide unit by itself into one to four UTF-8 bytes and drops values of 0x110000 and
// above. For example 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives
// 0xA9.
std::string Utf8(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) {
    const uint32_t c = uint32_t(*text);
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The emulation core calls this after every guest swap of A/B mode.
void GpuSwapObserver(uint64_t swap, const uint32_t* registers, uint32_t count) {
  Renderer::Get().OnGpuSwap(swap, registers, count);
}

// The buffer stock's kinds: copy destination, upload, acceleration-structure storage.
ComPtr<ID3D12Resource> CreateStockBuffer(ID3D12Device* device, uint32_t kind, uint64_t bytes) {
  // Indexed by kind, so the order of the rows is the contract with the buffer stock. Each state is
  // the one its heap or use demands at creation: upload heaps must start in GENERIC_READ, and an
  // acceleration structure buffer must be created in its own state with unordered access allowed.
  static constexpr struct {
    D3D12_HEAP_TYPE heap;
    D3D12_RESOURCE_FLAGS flags;
    D3D12_RESOURCE_STATES state;
  } kKinds[kStockKinds] = {
      {D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST},
      {D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_GENERIC_READ},
      {D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
       D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE},
  };
  ComPtr<ID3D12Resource> buffer;
  // A missing device or a kind past the table gives an empty pointer, the same answer as a failed
  // allocation, so callers have one case to test. The stock's callback is built in the
  // constructor, before device_ is set, which is when the null device can occur.
  if (!device || kind >= kStockKinds) return buffer;
  CD3DX12_HEAP_PROPERTIES heap(kKinds[kind].heap);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(bytes, kKinds[kind].flags);
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, kKinds[kind].state, nullptr,
                                             IID_PPV_ARGS(&buffer)))) {
    buffer.Reset();
  }
  return buffer;
}

// Guest device offsets (big-endian words): colour target i's surface object at +0x2F88 + 4i.
constexpr uint32_t kColourSurfaceAddress = 0x2F88;
// Sixteen bytes after colour target 0's word, so the depth pointer sits where a fifth colour
// pointer would. ExecResolve uses this: selector 4 reads 0x2F88 + 4 * 4 = 0x2F98 through the same
// formula as the colour targets.
constexpr uint32_t kDepthSurfaceAddress = 0x2F98;
// RB_COLOR_MASK (register 0x2104) in the device's register shadow.
constexpr uint32_t kColourMaskOffset = 0x285C;
// RB_DEPTHCONTROL (register 0x2200).
constexpr uint32_t kDepthControlOffset = 0x28B4;
// The area a resolve's colour clear covers without a source rectangle.
constexpr uint32_t kWholeClearExtent = 16384;

// The word at guest `address` + `offset` as the replayed command saw it; false when unreadable or past the end.
bool ReadGuestWord(uint8_t* guest_base, uint32_t address, uint32_t offset, uint32_t& value) {
  // All four bytes of the word must lie below 4 GiB, and the test is arranged so that it cannot
  // wrap itself for the small offsets used here. With offset 24 the last accepted address is
  // 0xFFFFFFE4, whose word occupies 0xFFFFFFFC to 0xFFFFFFFF.
  if (address > UINT32_MAX - 3 - offset) return false;
  return ReadReplayedGuestBe32(guest_base, address + offset, value);
}

// A draw's guest fields and what the device was given for it, as a geometry sample (index source 0 none, 1 the
// guest's indices, 2 generated ones).
GeometrySample DrawnGeometry(uint32_t kind, uint32_t primitive, uint32_t elements, uint32_t first, int32_t base,
                             bool index32, D3D12_PRIMITIVE_TOPOLOGY topology, uint32_t index_source,
                             uint32_t gpu_elements, uint32_t gpu_first, bool gpu_index32) {
  GeometrySample sample;
  sample.kind = kind;
  sample.primitive = primitive;
  sample.elements = elements;
  sample.first = first;
  sample.base = base;
  sample.index32 = index32;
  // Points, lines, line strip, triangles and triangle strip are codes 1 to 5, as the device numbers them.
  sample.gpu_topology = uint32_t(topology);
  sample.gpu_index_source = index_source;
  sample.gpu_elements = gpu_elements;
  sample.gpu_first = gpu_first;
  sample.gpu_index32 = gpu_index32;
  return sample;
}

// An inline draw's one stream: the vertices the game passed, copied for this draw alone (no host version).
GeometrySample InlineGeometry(GeometrySample sample, uint32_t address, size_t bytes, uint32_t stride) {
  sample.stream_count = 1;
  sample.streams[0].address = address;
  sample.streams[0].bytes = sample.streams[0].backing_bytes = bytes;
  sample.streams[0].stride = stride;
  return sample;
}

// Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0. Going through
// memcpy avoids the undefined behaviour of reading a uint32_t through a float pointer.
float WordAsFloat(uint32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}

// For a buffer resource the description's width is its size in bytes, which is how the stock
// learns how large a buffer it holds. An empty pointer counts as size 0.
uint64_t BufferWidth(const ComPtr<ID3D12Resource>& buffer) {
  if (!buffer) return 0;
  D3D12_RESOURCE_DESC desc;
  buffer->GetDesc(&desc);
  return desc.Width;
}

}  // namespace

// Rows are matched by index alone, so both report types have to keep the options in the same
// order. The applied generation and the sequence travel along because the receiving model uses
// them to tell which request a report answers and whether it is older than one already taken.
graphics::GraphicsBackendReport ToBackendReport(const CapabilityReport& report) {
  graphics::GraphicsBackendReport out;
  out.applied_generation = report.applied_request_generation;
  out.sequence = report.sequence;
  for (size_t row = 0; row < kOptionRowCount; ++row) {
    out.rows[row] = {report.rows[row].supported, report.rows[row].available, report.rows[row].reason};
    out.applied[row] = report.rows[row].applied;
  }
  out.message = report.message;
  return out;
}

uint32_t FrontbufferPhysicalAddress(uint32_t texture_word) { return ResolveDestinationBase(texture_word); }

uint64_t FramesEnded() { return g_frames_ended.load(); }
uint64_t DrawsReplayed() { return g_draws_replayed.load(); }

// Gathers counters that are kept in different places: frames and draws from the totals above,
// pipeline creations and shader compiles from their own modules. They are read one after another
// without a common lock, so a snapshot taken while a frame is replayed can mix values from
// slightly different moments.
benchmark::CacheRouteCounters CacheRouteCountersProvider() {
  benchmark::CacheRouteCounters counters;
  counters.frames = FramesEnded();
  counters.draws = DrawsReplayed();
  counters.pso_runtime_creates = PsoRuntimeCreates();
  const std::array<uint64_t, 4> shaders = RuntimeShaders::Counters();
  counters.shader_runtime_compiles = shaders[kTranslationsStarted];
  counters.shader_misses = shaders[kMisses];
  return counters;
}

// A one-way state machine stepped once at the end of a frame: 0 waits for a trigger, 1 means the
// frame now starting is traced, 2 means done. No transition leads back to 0, so one trigger object
// traces a single frame, and the rest of the replay asks for state 1 to know whether to trace.
void FrameTraceTrigger::FrameEnded(uint64_t swap, uint64_t frame, double ms_since_first_swap) {
  if (state_ == 0) {
    // The call comes after a swap has ended its frame, so the frame to trace is the next one. With
    // the setting at 100, tracing begins when swap 99 is reported, and the traced frame is the one
    // that swap 100 ends. Zero or a negative setting never matches.
    const bool by_swap = FLAGS_kx_native_trace_swap > 0 && uint64_t(FLAGS_kx_native_trace_swap) == swap + 1;
    const bool by_time =
        FLAGS_kx_native_trace_frame_at_s > 0 && ms_since_first_swap >= FLAGS_kx_native_trace_frame_at_s * 1000.0;
    if (by_swap || by_time || TraceTriggerFileExists()) {
      state_ = 1;
      ZIV_INFO(ziv::log::core(), "trace begin frame {} after_guest_swap={}", frame + 1, swap);
    }
  } else if (state_ == 1) {
    // No draw of the traced frame reaches the device yet, so none was traced since the begin line.
    ZIV_INFO(ziv::log::core(), "trace end of frame ({} draws since last event)", 0);
    state_ = 2;
  }
}

// Each collaborator passed empty is replaced by one that reaches the running program, so a caller
// can substitute its own device, option source or report sink. No device work happens here; that
// waits for EnsureInitialized at the first frame.
D3D12ReplayTarget::D3D12ReplayTarget(DeviceReach reach, OptionsSource options, ReportSink reports)
    : reach_(reach ? std::move(reach) : DeviceReach(RunningProgramDevice)),
      options_source_(std::move(options)),
      report_sink_(std::move(reports)),
      ab_swaps_(ParseAbSwapList(FLAGS_kx_native_ab_swaps_storage_())),
      buffer_stock_([this](uint32_t kind, uint64_t bytes) { return CreateStockBuffer(device_.Get(), kind, bytes); },
                    &BufferWidth) {
  if (!options_source_) {
    options_source_ = [](GraphicsOptionsSnapshot& out) {
      const graphics::GraphicsOptionsState state = graphics::SharedGraphicsOptions()->Snapshot();
      // Until something is requested (nothing feeds the interim model's requests yet), the render size and
      // options taken from the settings at the start stay in force rather than the model's defaults.
      if (state.request_generation == 0) return false;
      out.generation = state.request_generation;
      std::copy(state.requested.begin(), state.requested.end(), out.requested.begin());
      return true;
    };
  }
  if (!report_sink_) {
    // The model drops a report it refuses (another backend began, or an older sequence).
    report_sink_ = [this](const CapabilityReport& report) {
      // The lambda reads backend_generation_ when a report is sent, not when the lambda is made.
      // That matters because the value is assigned only at the end of EnsureInitialized, long
      // after this constructor has run.
      graphics::SharedGraphicsOptions()->PublishBackendReport(backend_generation_, ToBackendReport(report));
    };
  }
}

// Teardown runs in the order the work depends on: the watchdog stops first, then a frame still
// being recorded is ended, then both queues are waited for. Only after that may the members
// release allocators and textures the GPU could have been using.
D3D12ReplayTarget::~D3D12ReplayTarget() {
  watchdog_.Stop();
  // The GPU may still use the frames' allocators and targets.
  if (slots_.fence() && slots_.queue()) {
    // The fence and queue exist only once the slots have been created, so an object that was never
    // initialised skips the whole block. The copy queue is drained separately, and only when a
    // copy fence exists, which is when the renderer runs on a queue of its own.
    if (slots_.list_open()) slots_.End();
    DrainQueue();
    if (copy_fence_) DrainCopyQueue();
  }
}

// Runs at the first frame and then answers from two flags. init_failed_ is raised before any work
// and lowered only at the end, so every early return below leaves the failure in place and later
// frames give up at once instead of repeating a half-finished start.
bool D3D12ReplayTarget::EnsureInitialized() {
  if (initialized_) return true;
  if (init_failed_) return false;
  init_failed_ = true;
  start_options_ =
      ResolveRendererStartOptions(RecordingBackend::kD3D12, &ProcessEnvironment, IsNativeProfilingEnabled());

  const D3D12DeviceSource source = reach_();
  if (!source.presenter || !source.provider) {
    ZIV_ERROR(ziv::log::core(), "native: no graphics system / presenter");
    return false;
  }
  presenter_ = source.presenter;
  provider_ = source.provider;
  ziv::graphics::d3d12::SetSwapRegisterObserver(&GpuSwapObserver);
  device_ = provider_->GetDevice();
  graphics::d3d12::LogDeviceCapabilities(device_.Get());
  presenter_queue_ = provider_->GetDirectQueue();
  ID3D12CommandQueue* queue = presenter_queue_.Get();
  // Choosing an own queue also decides how a frame is presented. With it, CreateCopyPath is run
  // below and RefreshGuestOutput copies on the presenter's queue behind a fence; without it, the
  // copy is recorded straight into the frame's own list.
  if (FLAGS_kx_native_own_queue) {
    D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
    // On failure the provider's queue serves, silently.
    if (SUCCEEDED(device_->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&own_queue_)))) queue = own_queue_.Get();
  }
  // The slots come before everything that records or uploads, because the surfaces, the host
  // textures and the timestamps are bound to them or to their queue. The queue must therefore be
  // chosen above this point and not be changed afterwards.
  if (!slots_.Create(device_.Get(), queue)) return false;
  surfaces_.Bind(device_.Get(), &slots_);
  stacked_resolves_ = FLAGS_kx_native_stacked_resolves;
  resolve_identity_cache_ = FLAGS_kx_native_resolve_identity_cache;
  timestamps_.Bind(device_.Get(), queue);

  const RenderOptions& render = start_options_.render;
  // Width, height and sample count are raised to at least 1, so a zero or negative setting still
  // yields a texture that can be created. A configured sample count of 0 keeps its special meaning
  // elsewhere: GetSurface looks at the start options, not at this value, to tell that the guest's
  // count is wanted.
  options_.width = uint32_t(std::max(render.width, 1));
  options_.height = uint32_t(std::max(render.height, 1));
  options_.scene_scale = render.render_scale;
  options_.sample_count = uint32_t(std::max(render.msaa_samples, 1));
  options_.fxaa_enabled = render.fxaa;
  DrawResourceOptions resource_options;
  resource_options.render_width = options_.width;
  resource_options.render_height = options_.height;
  resource_options.root_signature_salt = FLAGS_kx_native_debug_rs_salt;
  resource_options.disable_driver_shader_cache = FLAGS_kx_native_debug_disable_driver_shader_cache;
  const std::string shader_dir = FLAGS_kx_native_shader_dir_storage_();
  resource_options.shader_dir = shader_dir.empty() ? DefaultShaderDirectory() : std::filesystem::u8path(shader_dir);
  if (!draw_resources_.Create(device_.Get(), resource_options, ShippedBuiltinShaders(), &NotePsoRuntimeCreate)) {
    return false;
  }
  shader_loader_ = std::make_unique<ShaderLoader>(ProcessShaderSources(resource_options.shader_dir));
  pipeline_states_ = std::make_unique<PipelineStates>(device_.Get(), draw_resources_.root_signature(),
                                                      shader_loader_.get(), &pipeline_cache_);
  post_vertex_draws_ = std::make_unique<PostVertexDraws>(device_.Get(), draw_resources_.root_signature(),
                                                         shader_loader_.get());
  // Needs both the own queue chosen above and the presentation allocators, list and fence that
  // draw_resources_ has just created. Without an own queue copy_fence_ stays empty, which the
  // other methods take as the sign that there is no copy queue to drain.
  if (own_queue_) CreateCopyPath();
  HostTextures::Binding textures;
  textures.device = device_.Get();
  textures.view_heap = draw_resources_.view_heap();
  textures.sampler_heap = draw_resources_.sampler_heap();
  textures.slots = &slots_;
  textures.surfaces = &surfaces_;
  textures.sampler_slots = kSamplerHeapDescriptors;
  textures.tracking_mode = int32_t(start_options_.texture_tracking);
  textures.texture_updates = ProcessStatisticsSwitches().texture_updates;
  host_textures_.Bind(textures);
  vertex_streams_.SetViewCacheCapacity(uint32_t(std::max(start_options_.bundle.buffer_srv_cache_capacity, 0)));
  rtv_heap_ = draw_resources_.rtv_heap();
  rtv_size_ = draw_resources_.rtv_descriptor_size();
  // The targets are taken over from the draw resources rather than created here.
  // InstallPresentationTargets writes their views through rtv_heap_ and rtv_size_, so those two
  // must be set first.
  Targets targets = draw_resources_.TakePresentationTargets();
  InstallPresentationTargets(targets);
  benchmark::SetCacheRouteProvider(&CacheRouteCountersProvider);
  if (FLAGS_kx_native_pipeline_cache) StartPipelineCache();
  if (FLAGS_kx_native_gpu_breadcrumbs) StartBreadcrumbs();

  RegisterDebugMessageLogger(device_.Get());
  watchdog_.Start(device_.Get());
  dxr11_ = graphics::d3d12::SupportsDxr11(device_.Get());
  ZIV_INFO(ziv::log::core(), "native: renderer initialized, shaders from {}",
           ShaderCorpusFolder(ziv::filesystem::GetExecutableFolder()).string());
  // Every step that can fail the start lies above this line. initialized_ is set last, so code
  // that tests it, such as ApplyGraphicsFrameOptions and DumpFrameResources, sees a complete
  // object or none.
  init_failed_ = false;
  backend_generation_ = graphics::SharedGraphicsOptions()->BeginBackend(0);
  // The stock is useful only for ray tracing, so it starts only on a device with DXR 1.1. Its
  // callback creates buffers through device_, which has been set well before this point, and
  // BeginFrame retires its buffers under the same condition.
  if (dxr11_) buffer_stock_.Start();
  initialized_ = true;
  return true;
}

// Creates one target for each frame slot, or none: the first failure empties the whole array
// before returning. ApplyGraphicsFrameOptions relies on this to keep the old targets in use when a
// larger size does not fit in memory. The initial state matches what InstallPresentationTargets
// records.
bool D3D12ReplayTarget::CreatePresentationTargets(uint32_t width, uint32_t height, Targets& out) const {
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(kPresentationFormat, width, height, 1, 1, 1, 0,
                                                                  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  D3D12_CLEAR_VALUE clear = {};
  clear.Format = kPresentationFormat;
  for (auto& target : out) {
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                                &clear, IID_PPV_ARGS(&target)))) {
      out = {};
      return false;
    }
  }
  return true;
}

// Allocates a single 32-bit word in readback memory that the GPU can write and the CPU can read at
// any time. Failure is not fatal: the buffer is dropped and the word pointer is left unset.
void D3D12ReplayTarget::StartBreadcrumbs() {
  const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_READBACK);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(sizeof(uint32_t));
  void* mapped = nullptr;
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, IID_PPV_ARGS(&breadcrumb_buffer_))) ||
      FAILED(breadcrumb_buffer_->Map(0, nullptr, &mapped)) || !mapped) {
    breadcrumb_buffer_.Reset();
    return;
  }
  *static_cast<volatile uint32_t*>(mapped) = 0;
  // The buffer stays mapped, so the hang report can read the word while the GPU is stuck. It is
  // volatile because the GPU changes it behind the compiler's back, and it was cleared to 0 first
  // so that the value read before any write is defined.
  breadcrumbs_->word = static_cast<const volatile uint32_t*>(mapped);
}

void D3D12ReplayTarget::StartPipelineCache() {
  // The built-in passes' common pipelines ahead of the first draw; a pipeline that cannot be made is made again
  // on first use.
  builtin_pipelines_.Bind(device_.Get(), draw_resources_.reinterpret_root_signature());
  builtin_pipelines_.Prewarm();
  const RenderOptions& render = start_options_.render;
  // The setting 0 means that the guest's own count is kept, for which the precompile assumes 4
  // samples. A setting of 1 precompiles single-sampled pipelines, and the foliage variant is asked
  // for only from 2 samples up, as it depends on having several samples per pixel.
  const uint32_t samples = render.msaa_samples == 0 ? 4u : uint32_t(render.msaa_samples);
  pipeline_cache_.Start(device_.Get(), draw_resources_.root_signature(), &FindPrecompiledShader, &DeclUsageName,
                        samples, samples >= 2 && render.foliage_antialiasing);
  // The outcome of the wait does not change the initialisation's.
  pipeline_cache_.WaitForPrecompile(kPrecompileWaitMs);
}

// Moves each new target into its slot, resets the tracked state to the one it was created in, and
// rewrites the slot's view at the same heap index. The targets replaced are released here, so the
// caller must have drained the queues first, as ApplyGraphicsFrameOptions does. The array passed
// in is left empty.
void D3D12ReplayTarget::InstallPresentationTargets(Targets& targets) {
  D3D12_CPU_DESCRIPTOR_HANDLE view;
  rtv_heap_->GetCPUDescriptorHandleForHeapStart(&view);
  for (uint32_t slot = 0; slot < FrameSlots::kCount; ++slot) {
    targets_[slot] = std::move(targets[slot]);
    target_states_[slot] = D3D12_RESOURCE_STATE_RENDER_TARGET;
    device_->CreateRenderTargetView(targets_[slot].Get(), nullptr, view);
    view.ptr += rtv_size_;
  }
}

void D3D12ReplayTarget::CreateCopyPath() {
  // The presentation targets' allocators, list and fence made with the draw resources.
  for (uint32_t slot = 0; slot < FrameSlots::kCount; ++slot) {
    copy_allocators_[slot] = draw_resources_.presentation_allocator(slot);
  }
  copy_list_ = draw_resources_.presentation_list();
  copy_fence_ = draw_resources_.presentation_fence();
  // Gives the slots the fence whose values RefreshGuestOutput later passes to NoteCopySignal.
  // Without it the slots would have numbers for the presenter's copies but no fence to compare
  // them with.
  slots_.SetCopyFence(copy_fence_.Get());
}

// Reserves the next value of the copy fence, signals it behind everything already on the
// presenter's queue, and waits on the CPU until it is reached. Must be called only with
// copy_fence_ present; a failed signal returns false without waiting, since that value would never
// arrive.
bool D3D12ReplayTarget::DrainCopyQueue() {
  const uint64_t value = copy_fence_value_++;
  if (FAILED(presenter_queue_->Signal(copy_fence_.Get(), value))) return false;
  return WaitForFence(copy_fence_.Get(), value, slots_.fence_event());
}

// The value comes from the slots' own sequence because frames, drains and dumps all signal this
// one fence. A value made up here could go backwards, and a fence wait is satisfied as soon as the
// fence is at or above the value asked for.
bool D3D12ReplayTarget::DrainQueue() {
  const uint64_t value = slots_.TakeFenceValue();
  if (FAILED(slots_.queue()->Signal(slots_.fence(), value))) return false;
  return WaitForFence(slots_.fence(), value, slots_.fence_event());
}

// The gate for recording work. It returns true at once when a frame has begun, so each Exec call
// may call it freely; otherwise it initialises the device, applies changed settings, opens the
// slot and rebuilds what lasts only one frame. A false answer means there is no list to record
// into and the caller must give up.
bool D3D12ReplayTarget::BeginFrame() {
  if (slots_.frame_begun()) return true;
  if (!EnsureInitialized()) return false;
  // Comes before the slot is opened because a change of settings drains the GPU and replaces
  // targets and surfaces. Once a list is recording it could already refer to those textures, and
  // the method itself refuses to act after the frame has begun.
  ApplyGraphicsFrameOptions();
  FrameBeginHooks hooks;
  // A frame fence that has not completed within 2 s: which draw the GPU finished last, then three more seconds of
  // watching it.
  hooks.report_hang = [this] { ReportHang(*breadcrumbs_, device_.Get(), slots_.fence()); };
  hooks.after_list_reset = [this] {
    timestamps_.BeginFrameTimestamp(slots_.list(), slots_.slot(), ReplayPassNumber.load(std::memory_order_relaxed),
                                    IsNativeProfilingEnabled(),
                                    [this](uint32_t label) { return target_labels_.Text(label); });
  };
  // Opening the slot waits until the GPU has finished the frame that last used it and then resets
  // its list. Whatever reuses the slot's memory, allocators or captured results must come after
  // this call.
  slots_.Begin(hooks);
  // A freshly reset command list has no root signature, heaps or tables, so the first draw of the
  // frame has to set them even when the previous frame ended with the same ones.
  root_bindings_valid_ = false;
  fxaa_applied_ = false;
  if (dxr11_) buffer_stock_.Retire(slots_.completed_fence());
  // The options are read a second time for the frame's own use: ApplyGraphicsFrameOptions looked
  // at them only to decide on a rebuild. frame_options_ then serves the ray tracing and DLSS
  // set-up below and the capability report at the frame's end, so all three speak of one request.
  if (options_source_) options_source_(frame_options_);
  BeginFrameFeatures();
  // The slot's fence wait above made its previous capture safe to read.
  if (post_vertex_capture_) post_vertex_capture_->ReportCompleted(slots_.slot());
  ArmPostVertexCapture();
  // Whether draws may use their shaders' masks, from the settings and the environment as the frame begins.
  mask_use_ = CurrentDrawMaskUse(&ProcessEnvironment, false);
  const uint64_t frame = slots_.frame_number();
  host_textures_.BeginFrame(frame);
  if (start_options_.temporal_probe) {
    BeginFrameTemporalProbe(temporal_probe_, frame, options_.width, options_.height);
  }
  if (start_options_.camera_candidate_probe) BeginFrameCameraCandidate(camera_candidate_, frame);
  // The surface probe is armed first, because the geometry probe of the vertex streams follows its
  // pending flag. While that flag is set, PrepareDraw and BindRenderTargets also collect their
  // samples.
  ArmSurfaceProbe(surface_sequence_, geometry_observation_, FLAGS_kx_native_surface_probe_swap, swap_number_);
  vertex_streams_.EnableGeometryProbe(surface_sequence_.pending);
  timestamps_.ProfileBegin(slots_.list(), true, slots_.frame_number());
  return true;
}

void D3D12ReplayTarget::RecordCapturedRayProbe() {
  const PostVertexCapture::Slot& captured = post_vertex_capture_->slot(post_vertex_capture_->current_slot());
  if (captured.records.empty()) return;
  if (!validation_scene_) {
    ValidationScenePtr scene(new graphics::d3d12::DxrValidationScene(), &graphics::d3d12::DeleteDxrValidationScene);
    const HRESULT hr = scene->Initialize(device_.Get());
    if (FAILED(hr)) {
      // Tried again next frame; nothing half-made is kept.
      ZIV_ERROR(ziv::log::core(), "native: captured DXR scene unavailable {:08X}: {}", uint32_t(hr),
                scene->LastError());
      return;
    }
    validation_scene_ = std::move(scene);
  }
  // The scene's passes need its DXIL shaders, which this build does not carry, so Initialize never succeeds and
  // no probe is recorded.
}

// Hands the ray tracing and DLSS parts what they need for this frame: the open list, the upload
// memory and a way to release resources late. These refer to the current slot, so the structure is
// built again each frame instead of being kept.
void D3D12ReplayTarget::BeginFrameFeatures() {
  RtDrawDevice rt;
  rt.device = device_.Get();
  rt.list = slots_.list();
  if (ID3D12DescriptorHeap* heap = draw_resources_.view_heap()) {
    heap->GetCPUDescriptorHandleForHeapStart(&rt.heap);
    rt.descriptor_size = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  rt.upload = [this](uint64_t size, uint64_t alignment, UploadAllocation& out) {
    return slots_.AllocateUpload(size, alignment, out);
  };
  rt.defer_release = [this](ComPtr<ID3D12Resource> resource) { slots_.DeferRelease(resource); };
  rt.descriptors = &slots_.descriptors();
  rt_draws_.BeginFrame(rt, frame_options_, swap_number_, dxr11_);
  // A negative requested mode is taken as 0 before the conversion to unsigned; otherwise it would
  // turn into a very large mode number.
  dlss_.BeginFrame(device_.Get(), uint32_t(std::max(frame_options_.requested[kRowDlss], 0)), false);
}

// Decides at the start of each frame whether its draws have their vertices captured. A trigger
// file wins over the numbered swap, and once a capture has recorded draws post_vertex_results_
// stops the file from being looked at again. The two flags are set together: armed can still fall
// back to false below, while rt_capture_frame_ keeps the request.
void D3D12ReplayTarget::ArmPostVertexCapture() {
  bool trigger = false;
  const std::string trigger_path = FLAGS_kx_native_rt_capture_trigger_path_storage_();
  if (!post_vertex_results_ && !trigger_path.empty()) {
    std::error_code error;
    trigger = std::filesystem::exists(std::filesystem::u8path(trigger_path), error);
  }
  if (trigger || post_vertex_results_) {
    // After a capture that recorded draws, nothing is armed again.
    post_vertex_armed_ = rt_capture_frame_ = !post_vertex_results_;
  } else {
    // swap_number_ still holds the swap that ended the previous frame when a frame begins. For a
    // setting of 100, the frame that swap 100 ends begins while swap_number_ is 99, which the
    // second comparison accepts; the first accepts the frame begun after swap 100 as well. Zero
    // turns the numbered capture off.
    const int32_t swap = FLAGS_kx_native_rt_capture_swap;
    // From one swap early on, so that the frame ended by the named swap is captured.
    post_vertex_armed_ = rt_capture_frame_ =
        swap > 0 && (uint64_t(swap) == swap_number_ || uint64_t(swap) == swap_number_ + 1);
  }
  if (!post_vertex_armed_) return;
  if (!post_vertex_capture_) {
    post_vertex_capture_ = std::make_unique<PostVertexCapture>();
    if (!post_vertex_capture_->Initialize(device_.Get())) {
      // Tried again on the next armed frame.
      ZIV_ERROR(ziv::log::core(), "native: post-VS capture resource allocation failed");
      post_vertex_capture_.reset();
      post_vertex_armed_ = false;
      return;
    }
  }
  // The capture itself has the last word: when it cannot use this slot, the frame goes on unarmed
  // and CaptureDrawnVertices returns at once for its draws.
  post_vertex_armed_ = post_vertex_capture_->BeginFrame(slots_.list(), slots_.slot());
}

// Applies settings changed while the game runs, ordered so that everything that can be refused is
// tried before anything is replaced. Checks and allocations come first, then both queues are
// drained, and only then are targets swapped and surfaces dropped. Each refusal leaves a message
// in options_ and the earlier settings in force; the message reaches the capability report.
void D3D12ReplayTarget::ApplyGraphicsFrameOptions() {
  GraphicsOptionsSnapshot snapshot;
  if (!options_source_ || !options_source_(snapshot)) return;
  if (!initialized_ || slots_.frame_begun()) return;
  const FrameOptionsPlan plan = PlanFrameOptions(snapshot, options_);
  if (!plan.handle) return;
  if (plan.rebuild) {
    options_.message.clear();
    // Colour and depth surfaces of one pass have to share a sample count, so support for a single
    // format would not be enough. A format for which the device reports zero quality levels at
    // this count cannot be created with it, and the request is refused as a whole.
    for (DXGI_FORMAT format : kSceneFormats) {
      D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {};
      levels.Format = format;
      levels.SampleCount = plan.sample_count;
      if (FAILED(device_->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels, sizeof(levels))) ||
          levels.NumQualityLevels == 0) {
        options_.message = "Requested MSAA is unsupported for a scene render-target format";
        return;
      }
    }
    // The new targets exist beside the old ones for a moment. This costs memory but allows an
    // allocation failure to be answered by simply returning, with the old targets untouched.
    Targets targets;
    if (plan.new_targets && !CreatePresentationTargets(plan.width, plan.height, targets)) {
      options_.message = "Output allocation failed; previous graphics settings retained";
      return;
    }
    // Replacing a target drops the last reference to the old one, and D3D12 does not keep a
    // resource alive for work in flight. The renderer's queue and, where there is one, the
    // presenter's copies must both have finished before the replacement below.
    if (!DrainQueue()) {
      options_.message = "GPU did not retire graphics work; previous settings retained";
      return;
    }
    if (copy_fence_ && !DrainCopyQueue()) {
      options_.message = "Presenter did not retire graphics work; previous settings retained";
      return;
    }
    if (plan.new_targets) InstallPresentationTargets(targets);
    // The scene's surfaces are made again on demand with what is now in force (the GPU was drained above).
    if (plan.scene_changed) {
      // Dropping the surfaces leaves four kinds of leftovers that name them: texture bindings, the
      // bound render targets, and the surface marked for FXAA, besides the surfaces themselves.
      // Each is cleared here; a raw pointer left in binding_ or fxaa_mark_ would refer to freed
      // memory.
      InvalidateDescriptorBindings(texture_bindings_, -1);
      surfaces_.Drop();
      ForgetRenderTargetBinding();
      fxaa_mark_ = nullptr;
    }
    // Recorded only after the swap has succeeded, since options_ is what the next plan is compared
    // with. Writing it earlier would make a failed change look applied and the request would not
    // be tried again.
    CommitRebuild(snapshot, plan, options_);
    ZIV_INFO(ziv::log::core(),
             "native graphics hot settings: output={}x{} scale={} MSAA={} DLSS_request={} scene_ratio={}", plan.width,
             plan.height, plan.scene_scale, plan.sample_count, snapshot.requested[kRowDlss], 1.0f);
  }
  CommitAppliedValues(snapshot, options_.sample_count, options_);
}

ConstantShadow::Switches D3D12ReplayTarget::ConstantShadowSwitches() const {
  const spdlog::logger* core = ziv::GetLoggerRaw(ziv::log::core());
  // Tracing is passed on only when the frame is being traced and the core logger would print at
  // info level. Without the second test the shadow would prepare trace text that is then thrown
  // away.
  const bool trace = trace_.state() == 1 && core && core->should_log(spdlog::level::info);
  ConstantShadow::Switches switches = ConstantShadow::Current(trace);
  switches.pass = uint32_t(ReplayPassNumber.load(std::memory_order_relaxed));
  return switches;
}

void D3D12ReplayTarget::NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) {
  constant_shadow_.NoteRingConstants(ConstantShadowSwitches(), pixel ? 1 : 0, first, count, ring_address);
}

void D3D12ReplayTarget::NoteShaderLiterals(uint8_t* guest_base, uint32_t device, uint32_t shader,
                                           uint32_t data_base) {
  constant_shadow_.NoteShaderLiterals(ConstantShadowSwitches(), guest_base, device, shader, data_base);
}

void D3D12ReplayTarget::ProfileMark(uint8_t kind, bool drawn) {
  // The draw path keeps no current shader pair or bound colour target yet, so draws carry none.
  timestamps_.ProfileMark(slots_.list(), kind, drawn, 0, 0, {});
}

// The mark is a pointer to a surface, or null when nothing is marked, in which case no pass runs.
// The result is kept in fxaa_applied_ for the frame's capability report and cleared again by
// BeginFrame.
bool D3D12ReplayTarget::ApplyMarkedFxaa() {
  fxaa_applied_ = fxaa_mark_ && ApplyFxaa(*fxaa_mark_);
  return fxaa_applied_;
}

FullScreenPassContext D3D12ReplayTarget::PassContext() {
  FullScreenPassContext context;
  context.device = device_.Get();
  context.list = slots_.list();
  context.view_heap = draw_resources_.view_heap();
  context.sampler_heap = draw_resources_.sampler_heap();
  context.allocate_descriptor = [this] { return slots_.AllocateDescriptor(); };
  return context;
}

// Extends the common pass context with ways to give back a descriptor and a texture, since this
// pass keeps a source copy that may have to be replaced. Releases are deferred because an earlier
// frame in flight may still read the old copy.
bool D3D12ReplayTarget::ApplyFxaa(Surface& surface) {
  FxaaPassContext context;
  static_cast<FullScreenPassContext&>(context) = PassContext();
  context.free_descriptor = [this](uint32_t index) { slots_.FreeDescriptor(index); };
  context.defer_release = [this](ComPtr<ID3D12Resource>& texture) { slots_.DeferRelease(texture); };
  if (!context.list || !context.view_heap) return false;
  if (!ApplyFxaaPass(context, builtin_pipelines_, fxaa_source_, surfaces_, surface)) return false;
  // The pass set its own root signature, pipeline and target: the next draw binds everything again.
  ForgetRenderTargetBinding();
  return true;
}

void D3D12ReplayTarget::SkipDraw() {
  // Draw pipelines need shader bytecode the device accepts, which the game's shaders have none of here: a pipeline
  // that cannot be had skips its draw, reported once.
  if (!draw_skip_logged_) {
    draw_skip_logged_ = true;
    ZIV_WARN(ziv::log::core(), "native: draw PSO creation failed (no shader bytecode); draws are skipped");
  }
}

// Replays a non-indexed draw whose vertices lie in guest memory: bind the streams, prepare all
// other state, then draw. Arguments 0, 1 and 2 of the command are the primitive type, the first
// vertex and the vertex count. Quad lists, which D3D12 has no topology for, take a second path
// with generated indices.
void D3D12ReplayTarget::ExecDrawVertices(uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                         const graphics::guest::WorkCmd& cmd) {
  if (!BeginFrame()) return;
  // The route audit counts every draw the replay takes, prepared or refused.
  g_draws_replayed.fetch_add(1);
  const uint32_t primitive_type = cmd.args[0], start = cmd.args[1], count = cmd.args[2];
  last_draw_kind_ = primitive_type, last_draw_count_ = count;
  // Streams are bound before PrepareDraw because the fetch table they fill is read when
  // PrepareDraw uploads the constants. The result is only tested afterwards, so a draw whose
  // streams could not be had is dropped before any state is prepared for it.
  const bool streams = vertex_streams_.BindVertexStreams(guest_base, batch, cmd, FrameStreamServices());
  HostTopology topology;
  if (cmd.device == 0 || count == 0 || !streams ||
      !PrepareDraw(guest_base, cmd.device, primitive_type, 0, topology, &batch, &cmd)) {
    return;
  }
  ID3D12GraphicsCommandList* list = slots_.list();
  if (!topology.quad_list) {
    if (!IsNoDrawFormat()) list->DrawInstanced(count, 1, start, 0);
    CaptureDrawnVertices(guest_base, cmd.device, topology.topology, false, count, start, 0, 0);
    // Only triangle lists and strips can become ray tracing geometry, so points and lines are left
    // out. The capture follows PrepareDraw because it reuses the constants, the pipeline and the
    // declaration that were set for this very draw.
    if (rt_draws_.options().active() && (topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST ||
                                         topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP)) {
      rt_draws_.CaptureDraw(draws_.vertex_key(), constant_upload_.vertex_constants(), RtSoState(guest_base),
                            topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, start, count,
                            RtStreams(batch, cmd),
                            DecodeVertexDeclaration(guest_base, last_draw_state_.declaration).elements);
    }
    SampleGeometry(DrawnGeometry(0, primitive_type, count, start, 0, false, topology.topology, 0, count, start, false),
                   &batch, &cmd);
    NoteDrawIssued();
    return;
  }
  // The size comes back empty when it cannot be represented, and zero when the vertices make no
  // whole quad; both end the draw. The index count used below is the size divided by 4 bytes, so
  // 48 bytes are 12 indices.
  const std::optional<uint64_t> bytes = QuadIndexBytes(count, 4);
  UploadAllocation indices;
  if (!bytes || *bytes == 0 || !slots_.AllocateUpload(*bytes, 4, indices)) return;
  // The first vertex is already added into the generated indices, so the draw call passes 0 both
  // as start index and as base vertex. Adding it there too would apply it twice.
  WriteQuadIndices32(start, {reinterpret_cast<uint32_t*>(indices.cpu), size_t(*bytes / 4)});
  const D3D12_INDEX_BUFFER_VIEW view = {indices.gpu, uint32_t(*bytes), DXGI_FORMAT_R32_UINT};
  list->IASetIndexBuffer(&view);
  if (!IsNoDrawFormat()) list->DrawIndexedInstanced(uint32_t(*bytes / 4), 1, 0, 0, 0);
  SampleGeometry(DrawnGeometry(0, primitive_type, count, start, 0, false, topology.topology, 2, uint32_t(*bytes / 4),
                               0, true),
                 &batch, &cmd);
  NoteDrawIssued();
}

// The indexed counterpart, whose command arguments are ordered differently: 0 is the primitive
// type, 1 the base vertex, 2 the first index and 3 the index count. The base vertex is signed, so
// an argument of 0xFFFFFFFF means that 1 is subtracted from every index.
void D3D12ReplayTarget::ExecDrawIndexedVertices(uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                                const graphics::guest::WorkCmd& cmd) {
  if (!BeginFrame()) return;
  g_draws_replayed.fetch_add(1);
  const uint32_t primitive_type = cmd.args[0], start = cmd.args[2], count = cmd.args[3];
  const auto base_vertex = int32_t(cmd.args[1]);
  // The kind keeps the primitive type in its low byte and the sort of draw above it: nothing for
  // plain draws, 0x100 for indexed and 0x200 for inline ones. An indexed triangle list of type 4
  // is thus noted as 0x104.
  last_draw_kind_ = primitive_type | 0x100, last_draw_count_ = count;
  const StreamServices services = FrameStreamServices();
  const bool streams = vertex_streams_.BindVertexStreams(guest_base, batch, cmd, services);
  // The index buffer comes from the same cache as the vertex streams and uses the same services.
  // An index range the recorder could not capture leaves the pointer null, and the draw is dropped
  // below, after PrepareDraw has run.
  HostBuffer* indices = cmd.index_ok ? vertex_streams_.ApplyBuffer(guest_base, cmd.index_capture, services) : nullptr;
  HostTopology topology;
  // A strip restarts at the reset index, which the index upload made all ones.
  const uint32_t strip_cut = cmd.index_capture.restart == kNoRestartIndex ? 0 : cmd.index_32bit ? 2 : 1;
  // The command keeps no expanded quad indices: an indexed quad list is not drawn.
  if (cmd.device == 0 || count == 0 ||
      !PrepareDraw(guest_base, cmd.device, primitive_type, strip_cut, topology, &batch, &cmd) ||
      !indices || !streams || topology.quad_list) {
    return;
  }
  ID3D12GraphicsCommandList* list = slots_.list();
  // The view starts at the cached buffer's beginning, so the guest's first index is given to the
  // draw call as the start index. The element format has to follow cmd.index_32bit, as does the
  // strip cut value chosen above, or a restart marker would be read as an ordinary index.
  const D3D12_INDEX_BUFFER_VIEW view = {indices->gpu_address, cmd.index_size,
                                        cmd.index_32bit ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT};
  list->IASetIndexBuffer(&view);
  if (!IsNoDrawFormat()) list->DrawIndexedInstanced(count, 1, start, base_vertex, 0);
  CaptureDrawnVertices(guest_base, cmd.device, topology.topology, true, count, start, base_vertex,
                       PipelineStripCut(topology.topology, strip_cut));
  if (rt_draws_.options().active() && (topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST ||
                                       topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP)) {
    CaptureRtDraw(guest_base, batch, cmd, *indices, topology.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  }
  SampleGeometry(DrawnGeometry(1, primitive_type, count, start, base_vertex, cmd.index_32bit, topology.topology, 1,
                               count, start, cmd.index_32bit),
                 &batch, &cmd);
  NoteDrawIssued();
}

// Replays a draw whose vertices were passed by pointer. They are read from the captured copy of
// guest memory, converted to host byte order, expanded when they form a rectangle list, and put
// into upload memory that lasts for this frame. Nothing is cached, since the game may reuse the
// address at once.
void D3D12ReplayTarget::ExecDrawInlineVertices(uint8_t* guest_base, uint32_t primitive_type, uint32_t address,
                                               uint32_t count, uint32_t stride) {
  if (!BeginFrame()) return;
  g_draws_replayed.fetch_add(1);
  last_draw_kind_ = primitive_type | 0x200, last_draw_count_ = count;
  const uint32_t device = ReplayedCommandDevice();
  HostTopology topology;
  if (address == 0 || device == 0 || count == 0 || stride == 0 ||
      !PrepareDraw(guest_base, device, primitive_type, 0, topology, ReplayedBatch(), ReplayedCommand())) {
    return;
  }
  // Guards the multiplication of count and stride: a product that does not fit yields no value and
  // the draw is dropped before any memory is read. The two places below that narrow the length to
  // 32 bits rely on this check.
  const std::optional<uint64_t> length = InlineVertexBytes(count, stride);
  if (!length) return;
  uint32_t declaration = 0;
  ReadGuestWord(guest_base, device, 0x2D10, declaration);
  const auto& elements = DecodeVertexDeclaration(guest_base, declaration).elements;
  // Kept between calls so that the many small inline draws do not allocate each time. It is local
  // to the thread, and assign replaces the whole content, so nothing of an earlier draw remains.
  thread_local std::vector<uint8_t> scratch;
  const uint8_t* source = graphics::guest::ResolveCapturedAddress(guest_base, address, uint32_t(*length));
  // The vertices are copied before conversion because the swap works in place and the source is
  // the capture, which must stay as the guest wrote it. The declaration's elements tell which
  // bytes form a value, since a blind swap of every word would scramble packed elements.
  scratch.assign(source, source + *length);
  graphics::guest::ByteSwapVertexElements(scratch, stride, 0, 0xFFFFFFFFu, elements);
  std::vector<uint8_t> expanded;
  // Type 8 is the rectangle list, given as three corners each, which the host cannot draw.
  // Expansion works on the already swapped vertices. For one rectangle with a stride of 24, 72
  // bytes go in and 144 come out, so the draw below issues 144 / 24 = 6 vertices.
  if (primitive_type == 8) {
    std::string error;
    if (!graphics::guest::ExpandRectangleList(scratch, count, stride, elements, expanded, error) || expanded.empty()) {
      return;
    }
  }
  // From here on one name covers both cases, so size, view and vertex count are derived from the
  // bytes actually uploaded. Using the guest's count for a rectangle list would draw only half of
  // each expanded rectangle.
  const std::vector<uint8_t>& data = primitive_type == 8 ? expanded : scratch;
  UploadAllocation vertices;
  if (!slots_.AllocateUpload(data.size(), 16, vertices)) return;
  std::memcpy(vertices.cpu, data.data(), data.size());
  ID3D12GraphicsCommandList* list = slots_.list();
  const D3D12_VERTEX_BUFFER_VIEW view = {vertices.gpu, uint32_t(data.size()), stride};
  list->IASetVertexBuffers(0, 1, &view);
  // Slot 0 no longer holds what the stream bindings remember.
  vertex_streams_.InvalidateBindings();
  if (primitive_type != 8 && topology.quad_list) {
    // Inline vertices begin at 0, so the generated indices need no first vertex and 16 bits are
    // used for them. The index count is the byte size divided by 2.
    const std::optional<uint64_t> bytes = QuadIndexBytes(count, 2);
    UploadAllocation indices;
    if (!bytes || *bytes == 0 || !slots_.AllocateUpload(*bytes, 4, indices)) return;
    WriteQuadIndices16({reinterpret_cast<uint16_t*>(indices.cpu), size_t(*bytes / 2)});
    const D3D12_INDEX_BUFFER_VIEW index_view = {indices.gpu, uint32_t(*bytes), DXGI_FORMAT_R16_UINT};
    list->IASetIndexBuffer(&index_view);
    if (!IsNoDrawFormat()) list->DrawIndexedInstanced(uint32_t(*bytes / 2), 1, 0, 0, 0);
    SampleGeometry(InlineGeometry(DrawnGeometry(2, primitive_type, count, 0, 0, false, topology.topology, 2,
                                                uint32_t(*bytes / 2), 0, false),
                                  address, data.size(), stride),
                   nullptr, nullptr);
    NoteDrawIssued();
    return;
  }
  if (!IsNoDrawFormat()) list->DrawInstanced(uint32_t(data.size() / stride), 1, 0, 0);
  // A rectangle list was expanded into two triangles a rectangle.
  GeometrySample drawn = DrawnGeometry(2, primitive_type, count, 0, 0, false,
                                       primitive_type == 8 ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST : topology.topology,
                                       0, uint32_t(data.size() / stride), 0, false);
  drawn.gpu_expanded_vertices = primitive_type == 8;
  SampleGeometry(InlineGeometry(drawn, address, data.size(), stride), nullptr, nullptr);
  NoteDrawIssued();
}

// Bundles what the vertex stream cache needs from the current frame. The callbacks capture this
// and use whichever slot is current, and the list pointer is that of the open frame, so the result
// is made fresh for each draw and not stored.
StreamServices D3D12ReplayTarget::FrameStreamServices() {
  StreamServices services;
  services.device = device_.Get();
  services.list = slots_.list();
  services.allocate = [this](uint32_t size, uint32_t alignment, UploadAllocation& out) {
    return slots_.AllocateUpload(size, alignment, out);
  };
  services.defer_release = [this](ComPtr<ID3D12Resource> resource) { slots_.DeferRelease(resource); };
  services.heap_pool = FLAGS_kx_native_buffer_heap_pool;
  services.allocate_descriptor = [this] { return slots_.AllocateDescriptor(); };
  services.free_descriptor = [this](uint32_t index) { slots_.FreeDescriptor(index); };
  if (ID3D12DescriptorHeap* heap = draw_resources_.view_heap()) {
    heap->GetCPUDescriptorHandleForHeapStart(&services.view_heap);
  }
  services.view_increment = draw_resources_.view_descriptor_size();
  // The value the frame will be fenced with. It lets the cache note when a buffer was last used by
  // the GPU and therefore how long it has to be left alone.
  services.fence = slots_.fence_value();
  return services;
}

// Turns one texture fetch constant into what the shader reads: a view index, a sampler index, a
// dimension code and a few facts about the texture. It is called back from the constant upload,
// once for a slot that draw uses. A null capture is passed on as such, so the lookup knows that
// there is no recorded copy to decode.
FetchSlotBinding D3D12ReplayTarget::BindFetchSlot(const std::array<uint32_t, 6>& fetch,
                                                 const TextureSlotCapture* capture) {
  FetchSlotBinding binding;
  TextureBindingInfo info;
  binding.view = host_textures_.GetTextureSrvIndex(fetch.data(), info, capture ? capture->capture : nullptr);
  // View 0 stands for no texture. Returning here leaves the sampler and the other fields at their
  // defaults, so the slot reads the null view instead of stopping the draw.
  if (binding.view == 0) return binding;
  if (info.resolve_flag) {
    // A stacked resolve destination is one volume, read from the volume table.
    const Surface* surface = surfaces_.FindByDestination(ResolveDestinationBase(fetch[1]));
    if (surface && surface->volume) binding.dimension = 2;
  } else if (const HostTextures::Entry* entry = host_textures_.Find(fetch.data())) {
    // The codes passed on are 1 for a 2D texture, 2 for a volume and 3 for a cube. They have to
    // match the view created for the texture, because each kind is read through a table of its own
    // type.
    binding.dimension = entry->view_dimension == D3D12_SRV_DIMENSION_TEXTURECUBE ? 3
                        : entry->view_dimension == D3D12_SRV_DIMENSION_TEXTURE3D ? 2
                                                                                 : 1;
    binding.mods_key = entry->mods_key;
    binding.mods_key_known = entry->mods_key_known;
  }
  FetchSlotFlagInputs flags;
  flags.view = binding.view;
  flags.texture_scale = info.scale;
  flags.point_shadow = info.resolve_flag != 0;
  // With gamma textures read in the shader, a fetch constant whose four sign fields all say gamma.
  flags.gamma = FLAGS_kx_native_texture_gamma == 2 && ((fetch[0] >> 2) & 0xFF) == 0xFF;
  flags.render_scale = options_.scene_scale;
  flags.pcf_mode = FLAGS_kx_native_shadow_pcf_mode;
  // The tracker keeps its last bias when DLSS stops: only a running DLSS biases the samplers.
  flags.global_bias = dlss_.active() && !dlss_.unavailable() ? dlss_resolves_.mip_bias() : 0.0f;
  const FetchSlotFlags applied = ApplyFetchSlotFlags(flags);
  binding.view = applied.view;
  // The texture's page number serves as its identity: a base of 0x1A2B3000 gives 0x1A2B3.
  // Different formats or swizzles of the same memory therefore share one identity.
  binding.identity = FetchBasePage(fetch[kFetchBaseAddressWord]) >> 12;
  binding.sampler = host_textures_.GetSamplerIndex(fetch.data(), false, applied.lod_bias);
  return binding;
}

// Sets everything a draw needs except its vertices and the draw call: targets, root signature,
// pipeline, constants, textures and fixed-function state. False means that the draw must not be
// issued. Steps are ordered by dependency: shaders first, then targets, since the pipeline needs
// their formats, then the pipeline, and the constants last because they also carry the target's
// size and scale.
bool D3D12ReplayTarget::PrepareDraw(uint8_t* guest_base, uint32_t device, uint32_t primitive_type, uint32_t strip_cut,
                                    HostTopology& topology, const graphics::guest::WorkBatch* batch,
                                    const graphics::guest::WorkCmd* cmd) {
  const uint32_t pass = ReplayPassNumber.load(std::memory_order_relaxed);
  BeforeDrawDiagnostics(guest_base, device, draws_.frame_draw_index());
  if (!draws_.PrepareDraw(guest_base, device, primitive_type, pass, topology)) return false;
  SurfaceSample probe;
  probe.vertex_shader = draws_.vertex_key();
  probe.pixel_shader = draws_.pixel_key();
  if (surface_sequence_.pending) {
    probe.guest_pass = int32_t(pass);
    probe.primitive = primitive_type;
    ReadGuestWord(guest_base, device, kDepthControlOffset, probe.depth_state);
    ReadGuestWord(guest_base, device, kColourMaskOffset, probe.mask);
  }
  // The targets come before the root bindings below, because changing them can run an aliasing
  // pass that sets its own root signature and heaps. BindRenderTargets clears root_bindings_valid_
  // in that case and the block below restores them.
  if (!BindRenderTargets(guest_base, device, &probe)) {
    draws_.NoteRenderTargetFailure(pass);
    return false;
  }
  if (!pipeline_states_) return false;

  ID3D12GraphicsCommandList* list = slots_.list();
  // Setting the heaps and the root signature is skipped while the list still holds them. Setting a
  // root signature of a different layout drops all root arguments, so the tables are set in the
  // same block and under the same flag. Constants are handled separately, by the upload further
  // down.
  if (!root_bindings_valid_) {
    ID3D12DescriptorHeap* heaps[] = {draw_resources_.view_heap(), draw_resources_.sampler_heap()};
    list->SetDescriptorHeaps(2, heaps);
    list->SetGraphicsRootSignature(draw_resources_.root_signature());
    D3D12_GPU_DESCRIPTOR_HANDLE views, samplers;
    heaps[0]->GetGPUDescriptorHandleForHeapStart(&views);
    heaps[1]->GetGPUDescriptorHandleForHeapStart(&samplers);
    // Each of these tables starts at the beginning of the shared view heap, and table 6 at the
    // beginning of the sampler heap. Shaders then choose by absolute index, which is why a view or
    // sampler index can be handed over as a plain constant and no table changes between draws.
    for (uint32_t table : {3u, 4u, 5u, 7u, 8u}) list->SetGraphicsRootDescriptorTable(table, views);
    list->SetGraphicsRootDescriptorTable(6, samplers);
    root_bindings_valid_ = true;
  }

  const Surface* first = binding_.colour[0] ? binding_.colour[0] : binding_.depth;
  for (uint32_t i = 0; !first && i < 4; ++i) first = binding_.colour[i];
  PipelineRequest request;
  request.vertex_key = draws_.vertex_key();
  request.pixel_key = draws_.pixel_key();
  ReadGuestWord(guest_base, device, 0x2D10, request.declaration);
  request.topology_type = topology.type;
  request.target_count = binding_.count;
  for (uint32_t i = 0; i < binding_.count; ++i) {
    const Surface* s = binding_.colour[i] ? binding_.colour[i] : first;
    request.target_formats[i] = s && !s->is_depth() ? s->format : DXGI_FORMAT_UNKNOWN;
  }
  if (binding_.depth) {
    request.depth_format =
        binding_.depth->view_format != DXGI_FORMAT_UNKNOWN ? binding_.depth->view_format : binding_.depth->format;
  }
  // The strip cut is part of the pipeline in D3D12, not of the index buffer. PipelineStripCut
  // reduces it by topology, so that a list with a restart index does not ask for a pipeline
  // variant it has no use for.
  request.strip_cut = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE(PipelineStripCut(topology.topology, strip_cut));
  const uint32_t samples = first ? first->samples : 1;
  Pm4Mirror* mirror = FLAGS_kx_native_pm4_mirror ? replay_mirror_ : nullptr;
  const PipelineGuestState state = ReadPipelineGuestState(guest_base, device, mirror);
  const bool foliage = graphics::guest::UsesFoliageAntialiasing({start_options_.render.foliage_antialiasing, samples},
                                                                guest_base, device);
  // Looked up before any constants are uploaded, so a draw without a pipeline costs no upload
  // memory. The failure is counted with its shader pair, reported once through SkipDraw, and the
  // draw is dropped while the frame goes on.
  ID3D12PipelineState* pipeline =
      pipeline_states_->GetPipeline(guest_base, state, request, CurrentPipelineSwitches(samples, foliage), pass);
  if (!pipeline) {
    draws_.NotePipelineFailure(pass, request.vertex_key, request.pixel_key);
    SkipDraw();
    return false;
  }
  TraceGroundShader(guest_base, device, batch, cmd);

  ConstantUploadInputs in;
  in.guest_base = guest_base;
  in.device = device;
  in.mirror = mirror;
  // A copy, so that the tracing flag can be added for this draw without changing the choice made
  // in BeginFrame. The masks then tell which textures and constants the two shaders read, and the
  // upload can leave the others out.
  DrawMaskUse mask_use = mask_use_;
  mask_use.traced = trace_.state() == 1;
  const DrawMasks masks = SelectDrawMasks(draws_.capture(0), draws_.capture(1), draws_.captures_known(), mask_use);
  in.used_texture_mask = uint32_t(masks.textures);
  in.vertex_mask = masks.vertex;
  in.pixel_mask = masks.pixel;
  // A slot's texture comes from the command's capture of it; a used slot the recorder could not capture keeps the
  // null view (the host textures are given no live guest memory here, which the game may be writing meanwhile).
  in.fetch_slots = [&](uint32_t slot, const std::array<uint32_t, 6>& fetch) {
    const TextureSlotCapture* capture = nullptr;
    if (batch && cmd) {
      // The captures of one command lie together in the batch's array, from texture_first on. The
      // loop is bounded by the command's count and by the array's size, and it goes on after a
      // match, so the last capture of a slot is the one used.
      for (uint32_t i = cmd->texture_first; i < cmd->texture_first + cmd->texture_count && i < batch->textures.size();
           ++i) {
        if (batch->textures[i].slot == slot) capture = &batch->textures[i];
      }
    }
    return BindFetchSlot(fetch, capture);
  };
  // Host textures are checked again once a frame: a slot resolved in an earlier frame is looked up again.
  in.texture_epoch = slots_.frame_number();
  in.shadow = &constant_shadow_;
  // Scale and size are taken from the bound surfaces, not from the settings, since shadow maps,
  // bloom targets and DLSS inputs each have their own scale. With only a depth surface bound, the
  // width and height keep their defaults.
  in.render_scale = first ? first->scale : 1.0f;
  if (binding_.colour[0]) {
    in.target_width = binding_.colour[0]->width;
    in.target_height = binding_.colour[0]->height;
  }
  for (uint32_t i = 0; i < 4; ++i) in.target_format_codes[i] = binding_.colour[i] ? binding_.colour[i]->format_code : 0;
  in.half_pixel_offset = FLAGS_kx_native_half_pixel_offset;
  in.shadow_multiplier = std::clamp(float(FLAGS_kx_native_shadow_scale_mul), 0.25f, 1.0f);
  in.shadow_pcf_mode = FLAGS_kx_native_shadow_pcf_mode;
  in.foliage = foliage;
  in.pass = pass;
  // The fetch table is this draw's when its streams were just bound as fetch streams (vertices passed by pointer
  // have none).
  if (cmd && cmd->instanced && cmd->op != WorkOp::kDrawInlineVertices) in.fetch_table = &vertex_streams_.fetch_table();
  // Scene draws into DLSS's input colour move by the frame's jitter.
  const bool into_dlss_input = binding_.colour[0] && dlss_resolves_.input() &&
                               binding_.colour[0]->resource.Get() == dlss_resolves_.input();
  // The jitter is a fraction of a pixel, so it needs the size in host pixels: the guest size times
  // the surface's scale. A draw that does not go into DLSS's input is told so through
  // into_dlss_input.
  const uint32_t target_width = ResolveHostSize(in.render_scale, in.target_width);
  const uint32_t target_height = ResolveHostSize(in.render_scale, in.target_height);
  in.jitter = [&](float& x, float& y) { dlss_.ApplyJitter(x, y, target_width, target_height, into_dlss_input); };
  // The draw's identity across frames: its shaders, declaration, first stream and primitive type.
  const uint32_t first_stream =
      batch && cmd && cmd->plan_count != 0 && cmd->plan_first < batch->stream_plans.size()
          ? batch->stream_plans[cmd->plan_first].capture.address
          : 0;
  dlss_.NoteDraw(request.vertex_key, request.pixel_key, request.declaration, first_stream, primitive_type);
  // Gives the upload the vertex constants this draw had in the previous frame, from which motion
  // can be derived. The draw was identified by NoteDraw just above, so that call has to stay ahead
  // of the upload. New pages are aligned to 256 bytes, as D3D12 demands of constant buffers.
  in.previous_vertex = [&](const uint8_t* vertex, uint64_t address, bool& has_previous) {
    const DlssConstantHistory::Upload upload = [this](uint8_t*& cpu, uint64_t& gpu) {
      UploadAllocation allocation;
      if (!slots_.AllocateUpload(kConstantPageBytes, 256, allocation)) return false;
      cpu = allocation.cpu;
      gpu = allocation.gpu;
      return true;
    };
    const DlssConstantHistory::Answer answer = dlss_.PreviousConstants(vertex, address, into_dlss_input, upload);
    has_previous = answer.has_previous;
    return answer.address;
  };
  const UploadAllocator allocate = [this](uint32_t size, uint32_t alignment, UploadAllocation& out) {
    return slots_.AllocateUpload(size, alignment, out);
  };
  // All the callbacks above run inside this call and capture locals by reference, so they must not
  // outlive it. A failed upload drops the draw, since it would otherwise run with the previous
  // draw's constants.
  if (!constant_upload_.UploadConstants(in, allocate, list)) return false;
  // Not drawn: it samples the cape while the selected costume hides it.
  if (SamplesHiddenCape(constant_upload_.draw_textures())) return false;
  rt_draws_.UpdateFrame(draws_.vertex_key(), constant_upload_.vertex_constants());
  if (dlss_.ActiveMode() != 0) dlss_.camera().Capture(draws_.vertex_key(), constant_upload_.vertex_constants(), 256);

  // Viewport, scissor and the like are computed from the guest's state against the size of the
  // bound surfaces. Colour and depth sizes are passed separately because the depth surface may be
  // larger than the colour target or be the only one bound.
  FixedFunctionInputs fixed;
  fixed.guest_base = guest_base;
  fixed.device = device;
  if (binding_.colour[0]) fixed.colour_width = binding_.colour[0]->width, fixed.colour_height = binding_.colour[0]->height;
  if (binding_.depth) fixed.depth_width = binding_.depth->width, fixed.depth_height = binding_.depth->height;
  fixed.render_scale = in.render_scale;
  fixed.tiling_active = tiling_active_;
  CommandListDynamicState calls(list);
  fixed_function_.Apply(fixed, calls);
  list->SetPipelineState(pipeline);
  current_pipeline_ = pipeline;
  // Remembers what this draw was built with, for readers that come after PrepareDraw: RtSoState
  // makes a matching stream-output pipeline from it, and the draw calls decode the declaration
  // again. It is written only once nothing can fail any more, so it describes the last draw that
  // was really prepared.
  last_draw_state_.declaration = request.declaration;
  last_draw_state_.declaration_hash = HashDeclarationElements(guest_base, request.declaration);
  last_draw_state_.colour_count = binding_.count;
  for (uint32_t i = 0; i < 4; ++i) {
    last_draw_state_.colour_formats[i] = i < binding_.count ? uint32_t(request.target_formats[i]) : 0;
  }
  last_draw_state_.depth_format = uint32_t(request.depth_format);
  last_draw_state_.strip_cut = uint32_t(request.strip_cut);
  last_draw_state_.pipeline = pipeline;

  // Shader inputs no element feeds read the same 16 zero bytes from the missing-input slot.
  const D3D12_VERTEX_BUFFER_VIEW missing = {draw_resources_.default_attributes()->GetGPUVirtualAddress(), 16, 0};
  list->IASetVertexBuffers(kMissingInputSlot, 1, &missing);
  list->IASetPrimitiveTopology(topology.topology);
  return true;
}

// Collects an indexed draw for ray tracing, with the index data named twice: by its GPU address
// for building and by its guest address and key for recognising it later. The stream-output state
// lives on this function's stack and is passed by pointer, so it is valid only during the call.
void D3D12ReplayTarget::CaptureRtDraw(uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                      const graphics::guest::WorkCmd& cmd, const HostBuffer& indices, bool strip) {
  RtIndexedDrawInput draw;
  draw.guest_base = guest_base;
  draw.streams = RtStreams(batch, cmd);
  draw.elements = DecodeVertexDeclaration(guest_base, last_draw_state_.declaration).elements;
  draw.index_gpu = indices.gpu_address;
  draw.index_32bit = cmd.index_32bit;
  draw.index_key = cmd.index_capture.key;
  draw.index_address = cmd.index_capture.address;
  draw.index_size = cmd.index_capture.size;
  draw.restart = cmd.index_capture.restart;
  draw.start = cmd.args[2];
  draw.count = cmd.args[3];
  draw.base_vertex = int32_t(cmd.args[1]);
  draw.strip = strip;
  const RtSoDrawState so = RtSoState(guest_base);
  draw.so = &so;
  rt_draws_.CaptureIndexedDraw(draws_.vertex_key(), constant_upload_.vertex_constants(), draw);
}

// Lists the streams of a command with their guest and GPU addresses. The span points into a vector
// kept per thread, so it stays valid only until the next call on the same thread. A stream whose
// host buffer is not in the cache is still listed, with GPU address 0.
std::span<const RtStream> D3D12ReplayTarget::RtStreams(const graphics::guest::WorkBatch& batch,
                                                       const graphics::guest::WorkCmd& cmd) {
  thread_local std::vector<RtStream> streams;
  streams.clear();
  for (uint32_t i = cmd.plan_first; i < cmd.plan_first + cmd.plan_count && i < batch.stream_plans.size(); ++i) {
    const StreamPlan& plan = batch.stream_plans[i];
    const HostBuffer* buffer = vertex_streams_.Find(plan.capture.key);
    streams.push_back({plan.capture.address + plan.offset, plan.stream, plan.offset, plan.fetch_size, plan.stride,
                       plan.capture.key, buffer ? buffer->gpu_address : 0});
  }
  return streams;
}

// Describes the last prepared draw so that its vertices can be run again into a stream-output
// buffer. It reads last_draw_state_, binding_ and the uploaded constants, so it has to be called
// after that draw's PrepareDraw and before the next one.
RtSoDrawState D3D12ReplayTarget::RtSoState(const uint8_t* guest_base) {
  RtSoDrawState so;
  so.guest_base = guest_base;
  so.root_signature = draw_resources_.root_signature();
  so.pipeline = current_pipeline_;
  // Loaded only on demand, as the bytecode is needed just when a stream-output pipeline has to be
  // built. The lambda asks for the vertex key at the moment it runs, which is another reason to
  // use this state before the next draw.
  so.load_vertex_shader = [this] { return shader_loader_ ? shader_loader_->LoadShader(draws_.vertex_key(), true) : nullptr; };
  so.declaration = last_draw_state_.declaration;
  so.pixel_shader = draws_.pixel_key();
  so.target_count = last_draw_state_.colour_count;
  for (uint32_t i = 0; i < 4; ++i) so.target_formats[i] = DXGI_FORMAT(last_draw_state_.colour_formats[i]);
  so.depth_format = DXGI_FORMAT(last_draw_state_.depth_format);
  const Surface* first = binding_.colour[0] ? binding_.colour[0] : binding_.depth;
  so.samples = first ? first->samples : 1;
  so.strip_cut = last_draw_state_.strip_cut;
  so.no_draw_format = IsNoDrawFormat();
  RtDrawMaterialState& material = so.material;
  material.pixel_shader = draws_.pixel_key();
  material.pixel_constants = constant_upload_.pixel_constants();
  const ConstantUpload::DrawTextures& textures = constant_upload_.draw_textures();
  std::copy(textures.words.begin(), textures.words.end(), material.descriptor_words);
  std::copy(textures.identities.begin(), textures.identities.end(), material.texture_identity);
  material.generation = &RtDescriptorGeneration;
  material.generation_context = &slots_.descriptors();
  material.alpha_test = textures.alpha_test;
  material.alpha_function = textures.alpha_function;
  material.alpha_reference = textures.alpha_reference;
  return so;
}

// First half of the DLSS pairing: a depth resolve leaves its surface here as the depth input for
// the colour resolve that follows. The tracker judges size, samples and layers against the mode,
// and a depth surface it does not take clears the pointer, so an unsuitable depth is not paired.
void D3D12ReplayTarget::DlssNoteResolve(Surface& depth) {
  const uint32_t mode = dlss_.ActiveMode();
  if (mode == 0) return;
  dlss_resolves_.NoteDepth({depth.resource.Get(), ResolveHostSize(depth.scale, depth.width),
                            ResolveHostSize(depth.scale, depth.height), depth.samples, depth.layers > 1 || depth.volume},
                           DlssRenderScaleOfMode(mode));
  dlss_depth_ = dlss_resolves_.noted() ? &depth : nullptr;
}

// Second half of the pairing: when the scene's colour is resolved, DLSS upscales it together with
// the noted depth. The output is left in pending_dlss_output_, and ExecResolve, which calls this
// just before copying, uses it in place of the surface.
void D3D12ReplayTarget::DlssOnColorResolve(Surface& colour) {
  if (!dlss_.active() || dlss_.unavailable()) return;
  // The noted depth is taken and cleared in one go, so it can serve one colour resolve only. A
  // later colour resolve of the same frame finds nothing and is copied as it is.
  Surface* depth = dlss_depth_;
  dlss_depth_ = nullptr;
  const uint32_t width = ResolveHostSize(colour.scale, colour.width), height = ResolveHostSize(colour.scale, colour.height);
  const std::optional<DlssResolveTracker::Decision> decision = dlss_resolves_.OnColour(
      {colour.resource.Get(), width, height, colour.samples, colour.layers > 1 || colour.volume}, dlss_.ActiveMode(),
      FLAGS_kx_dlss_debug == 2);
  if (!decision || !depth) return;
  Dlss::Inputs inputs;
  inputs.colour = colour.resource.Get();
  inputs.colour_state = colour.state;
  inputs.depth = depth->resource.Get();
  inputs.depth_state = depth->state;
  inputs.render_width = width;
  inputs.render_height = height;
  inputs.format = colour.format;
  ID3D12Resource* output =
      dlss_.Evaluate(device_.Get(), slots_.list(), inputs, decision->output_width, decision->output_height);
  // DLSS moves both textures to states of its own and reports them through the inputs. Unless they
  // are written back, the next transition would name a wrong starting state, which D3D12 does not
  // allow.
  depth->state = inputs.depth_state;
  colour.state = inputs.colour_state;
  // NGX set its own pipeline bindings.
  ForgetRenderTargetBinding();
  pending_dlss_output_ = output;
}

// A debugging aid that leaves out the draw calls into colour target 0 of one format while all
// state is still set and the draw still counted. A negative setting turns it off, and a frame with
// only a depth surface is not affected.
bool D3D12ReplayTarget::IsNoDrawFormat() const {
  const Surface* colour = binding_.colour[0];
  return FLAGS_kx_native_debug_nodraw_format >= 0 && colour && !colour->is_depth() &&
         colour->format_code == uint32_t(FLAGS_kx_native_debug_nodraw_format);
}

// Passes the draw just issued to the vertex capture, together with what is bound, so that the
// capture can choose which draws it wants. It returns at once in frames that are not armed. The
// three plain and indexed calls differ only in the arguments, with base vertex and strip cut 0 for
// non-indexed draws.
void D3D12ReplayTarget::CaptureDrawnVertices(uint8_t* guest_base, uint32_t device, D3D12_PRIMITIVE_TOPOLOGY topology,
                                             bool indexed, uint32_t count, uint32_t start, int32_t base_vertex,
                                             uint32_t strip_cut) {
  if (!post_vertex_draws_ || !post_vertex_armed_) return;
  PostVertexDraw draw;
  draw.guest_base = guest_base;
  draw.device = device;
  draw.vertex_key = draws_.vertex_key();
  draw.armed = post_vertex_armed_;
  draw.rt_capture_frame = rt_capture_frame_;
  draw.current_pipeline = current_pipeline_;
  if (const Surface* colour = binding_.colour[0]) {
    draw.colour_bound = true;
    draw.colour_format_code = colour->format_code;
    draw.colour_width = colour->width;
    draw.colour_height = colour->height;
  }
  draw.depth_bound = binding_.depth != nullptr;
  draw.nodraw_format = FLAGS_kx_native_debug_nodraw_format;
  draw.topology = topology;
  draw.indexed = indexed;
  draw.count = count;
  draw.start = start;
  draw.base_vertex = base_vertex;
  draw.strip_cut = int32_t(strip_cut);
  post_vertex_draws_->CapturePostVertexDraw(draw, post_vertex_capture_.get(), slots_.list());
}

EdramAliasContext D3D12ReplayTarget::AliasContext() {
  EdramAliasContext context;
  static_cast<FullScreenPassContext&>(context) = PassContext();
  context.aliasing = FLAGS_kx_native_edram_aliasing;
  context.reinterpret = FLAGS_kx_native_edram_reinterpret;
  context.hdr_from_ldr_black = FLAGS_kx_native_hdr_from_ldr_black;
  context.alias_alpha = float(FLAGS_kx_native_edram_alias_alpha);
  context.skip_reinterpret_draw = FLAGS_kx_native_debug_skip_reinterpret_draw;
  return context;
}

// Finds the surfaces the guest has set, drops those that cannot be bound together, and binds the
// rest if they differ from what the list holds. False means that there is neither colour target 0
// nor a depth surface. Surfaces that share memory with the new ones are brought up to date first,
// so that a pass sees what an earlier one drew in another format.
bool D3D12ReplayTarget::BindRenderTargets(uint8_t* guest_base, uint32_t device, const SurfaceSample* draw) {
  uint32_t mask = 0;
  ReadGuestWord(guest_base, device, kColourMaskOffset, mask);
  RenderTargetBinding next;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t address = 0;
    // The mask has four bits a target. With 0xF00F targets 1 and 2 write nothing and are skipped
    // without a look at their surfaces. Target 0 is exempt, because its size and sample count also
    // govern the depth surface and the other targets, even in a pass that writes depth only.
    if (i > 0 && ((mask >> (4 * i)) & 0xF) == 0) continue;
    if (!ReadGuestWord(guest_base, device, kColourSurfaceAddress + 4 * i, address)) continue;
    next.colour[i] = GetSurface(guest_base, address, false);
  }
  uint32_t depth_address = 0;
  if (ReadGuestWord(guest_base, device, kDepthSurfaceAddress, depth_address)) {
    // Depth takes at least colour target 0's size.
    next.depth = next.colour[0] ? GetSurface(guest_base, depth_address, true, next.colour[0]->width,
                                             next.colour[0]->height)
                                : GetSurface(guest_base, depth_address, true);
  }
  const Surface* first = next.colour[0] ? next.colour[0] : next.depth;
  if (!first) return false;
  // Targets of another sample count or scale than the first cannot be bound with it.
  for (uint32_t i = 1; i < 4; ++i) {
    if (next.colour[i] && (next.colour[i]->samples != first->samples || next.colour[i]->scale != first->scale)) {
      next.colour[i] = nullptr;
    }
  }
  if (next.depth && next.depth != first && (next.depth->samples != first->samples || next.depth->scale != first->scale)) {
    // The first 8 of each kind in the process are reported.
    static std::atomic<uint32_t> scale_warnings{0}, sample_warnings{0};
    if (next.depth->scale != first->scale) {
      if (scale_warnings.fetch_add(1) < 8) {
        ZIV_WARN(ziv::log::core(), "native: depth surface scale ({}) differs from RT ({}), depth unbound",
                 next.depth->scale, first->scale);
      }
    } else if (sample_warnings.fetch_add(1) < 8) {
      ZIV_WARN(ziv::log::core(), "native: depth surface MSAA ({}) differs from RT ({}), depth unbound",
               next.depth->samples, first->samples);
    }
    next.depth = nullptr;
  }
  // The count is the highest bound slot plus one, not the number of surfaces. With targets 0 and 3
  // bound it is 4, and slots 1 and 2 are filled below.
  for (uint32_t i = 0; i < 4; ++i) {
    if (next.colour[i]) next.count = i + 1;
  }
  if (surface_sequence_.pending) {
    SurfaceSequenceKey key;
    if (const Surface* c = next.colour[0]) {
      key.colour_edram = c->edram_base, key.colour_width = c->width, key.colour_height = c->height;
      key.colour_format = c->format_code;
    }
    if (const Surface* d = next.depth) key.depth_edram = d->edram_base, key.depth_width = d->width, key.depth_height = d->height;
    RecordSurfaceSequence(surface_sequence_, key, draw ? *draw : SurfaceSample{});
  }
  // Nothing to do when the same surfaces are still bound, which spares the aliasing checks,
  // barriers and binding. This holds only as long as every pass that binds its own targets calls
  // ForgetRenderTargetBinding afterwards.
  if (next == binding_) return true;
  // An alias pass below sets its own root signature and heaps.
  root_bindings_valid_ = false;
  const EdramAliasContext context = AliasContext();
  Surface* bound[5] = {next.colour[0], next.colour[1], next.colour[2], next.colour[3], next.depth};
  // Each surface is checked against others that cover the same guest memory. The whole set is
  // passed along so that the pass can tell which surfaces are about to be bound together.
  for (Surface* s : bound) {
    if (s) edram_aliasing_.Resolve(context, builtin_pipelines_, surfaces_, *s, bound);
  }
  // One stamp for all surfaces of the binding, taken after the aliasing passes. The surfaces now
  // bound are thereby newer than anything those passes read, and none of them is newer than the
  // others.
  const uint64_t stamp = surfaces_.NextWriteSequence();
  ID3D12GraphicsCommandList* list = slots_.list();
  D3D12_CPU_DESCRIPTOR_HANDLE views[4] = {};
  for (uint32_t i = 0; i < next.count; ++i) {
    // Empty slots below the count take colour 0's view (or the first bound one's).
    Surface* s = next.colour[i] ? next.colour[i] : (next.colour[0] ? next.colour[0] : nullptr);
    for (uint32_t k = 0; !s && k < 4; ++k) s = next.colour[k];
    views[i] = s->view;
  }
  for (Surface* s : bound) {
    if (!s) continue;
    s->write_sequence = stamp;
    surfaces_.Transition(list, *s, s->is_depth() ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET);
  }
  list->OMSetRenderTargets(next.count, next.count ? views : nullptr, FALSE, next.depth ? &next.depth->view : nullptr);
  if (FLAGS_kx_native_gpu_pass_timing) timestamps_.MarkGpuPass(list, target_labels_.Intern(next.colour, next.depth));
  // Recorded last, when the list really holds the targets. PrepareDraw reads binding_ right after
  // this to describe the pipeline and the constants.
  binding_ = next;
  return true;
}

// Reads the guest's surface object and returns the host surface that stands for it, creating it if
// needed. The answer depends on the current tiling extent, scale, sample count and DLSS mode as
// well as on the guest's words, so one address can lead to different surfaces over time. Null
// means address 0 or an unreadable object, and callers treat it as no surface.
Surface* D3D12ReplayTarget::GetSurface(uint8_t* guest_base, uint32_t address, bool is_depth, uint32_t min_width,
                                       uint32_t min_height, bool no_dlss_scale) {
  if (address == 0) return nullptr;
  // Surface info at +24, colour or depth info at +28, extent at +36 of the guest surface object.
  uint32_t info = 0, format = 0, extent = 0;
  if (!ReadGuestWord(guest_base, address, 24, info) || !ReadGuestWord(guest_base, address, 28, format) ||
      !ReadGuestWord(guest_base, address, 36, extent)) {
    return nullptr;
  }
  GuestSurfaceLayout layout = DecodeSurfaceLayout(info, format, extent, is_depth);
  SurfaceRequest request;
  // A caller can ask for a least size, which depth uses to cover colour target 0. The same minimum
  // has to be given wherever the same depth surface is meant, as ExecClear does, or a clear could
  // go to another surface than the draws.
  request.min_width = min_width;
  request.min_height = min_height;
  request.tiling = tiling_extent_;
  request.tiling_active = tiling_active_;
  request.no_dlss_scale = no_dlss_scale;
  request.msaa = FLAGS_kx_native_msaa;
  // kx_native_msaa_samples 0 keeps the guest's count; any other count is the override.
  request.msaa_override = start_options_.render.msaa_samples == 0 ? 0 : options_.sample_count;
  request.merge_7e3 = FLAGS_kx_native_merge_7e3_surfaces;
  request.dlss_mode = dlss_.ActiveMode();
  request.dlss_factor = DlssRenderScaleOfMode(request.dlss_mode);
  // Limited to between a quarter and the full size. PrepareDraw applies the same limits to the
  // multiplier it gives the shaders; the two must stay equal, or shadow lookups would assume a map
  // size other than the one created.
  request.shadow_multiplier = std::clamp(float(FLAGS_kx_native_shadow_scale_mul), 0.25f, 1.0f);
  request.render_scale = options_.scene_scale;
  request.post_process_multiplier = float(std::clamp(FLAGS_kx_native_bloom_quality, 1, 4));
  const SurfacePlacement placement = PlaceSurface(layout, is_depth, request);
  return is_depth ? surfaces_.GetDepth(slots_.list(), layout, address, placement)
                  : surfaces_.GetColour(slots_.list(), layout, address, FLAGS_kx_native_fixed16_snorm, placement);
}

// Clears every surface that has the same base, size and scale as the one given, itself included.
// Resolve destinations are passed over, since they stand for textures in main memory and not for
// the shared tiles. The stamp marks the clear as a write, which only ExecClear asks for.
void D3D12ReplayTarget::ClearMatching(const Surface& cleared, const float colour[4],
                                      const std::vector<ClearRect>& rects, bool stamp) {
  // Surfaces of other formats on the same tiles hold the same guest bits: they are cleared alike.
  const uint32_t base = cleared.edram_base, width = cleared.width, height = cleared.height;
  const float scale = cleared.scale;
  surfaces_.ForEach([&](uint64_t, Surface& surface) {
    if (surface.resolve_destination || surface.edram_base != base || surface.width != width ||
        surface.height != height || surface.scale != scale) {
      return;
    }
    const std::vector<D3D12_RECT> clipped =
        ClipClearRects(ScaleClearRects(rects, surface.scale), surface.width, surface.height);
    // Rectangles that all lie outside the surface clear nothing (no rectangles would clear all of it).
    if (!rects.empty() && clipped.empty()) return;
    // 16_16 is kept as SNORM, which stores the guest's -32..32 range divided by 32.
    const float factor = surface.format_code == 4 ? 1.0f / 32.0f : 1.0f;
    // For a 16_16 surface a guest clear value of 1.0 is stored as 1/32 = 0.03125, and 32.0 as 1.0.
    // The draws have to scale their output the same way for cleared and drawn pixels to compare.
    const float value[4] = {colour[0] * factor, colour[1] * factor, colour[2] * factor, colour[3] * factor};
    if (!surfaces_.ClearColour(slots_.list(), surface, value, clipped)) return;
    if (stamp) surface.write_sequence = surfaces_.NextWriteSequence();
  });
}

// A traced frame's resolve: the ring words its command mirrored, the copies the replay mirror met in them, and what
// it resolves from and to.
void D3D12ReplayTarget::TraceResolve(uint8_t* guest_base, uint32_t flags, const Surface& source,
                                     const ResolveArea& area, uint32_t texture, uint32_t point) {
  const graphics::guest::WorkCmd* cmd = ReplayedCommand();
  const graphics::guest::WorkBatch* batch = ReplayedBatch();
  std::string words;
  // The sum is made in 64 bits so that a large offset cannot wrap and pass the test. When the
  // range does not fit the batch, the trace line is printed without words instead of reading past
  // the end.
  if (cmd && batch && uint64_t(cmd->pm4_offset) + cmd->pm4_size <= batch->bytes.size()) {
    const uint32_t count = std::min<uint32_t>(cmd->pm4_size / 4, 96);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t word;
      std::memcpy(&word, batch->bytes.data() + cmd->pm4_offset + 4 * i, 4);
      // Guest words are big-endian, so they are swapped to print as the guest sees them. At most
      // 96 of them are shown, which keeps one resolve to one log line of bearable length.
      fmt::format_to(std::back_inserter(words), " {:08X}", __builtin_bswap32(word));
    }
  }
  ZIV_INFO(ziv::log::core(), "trace resolve packets:{}", words);
  const ReplayedCopyState copies = ReplayedCommandCopies();
  ZIV_INFO(ziv::log::core(), "trace resolve ring {:08X}->{:08X} copies {} dest_info {:08X} dest_base {:08X}",
           cmd ? cmd->ring_from : 0, cmd ? cmd->ring_to : 0, copies.copies, copies.dest_info, copies.dest_base);
  uint32_t base = 0, width = 1, height = 1, format = 0, word1 = 0, word2 = 0;
  // Offsets 32 and 36 are words 1 and 2 of the fetch constant that begins at 28. Sizes are stored
  // less one in 13 bits each: 0x0059E4FF holds 0x4FF and 0x2CF, which is 1280 by 720. A null or
  // unreadable texture is shown as base 0 and 1 by 1.
  if (texture != 0 && ReadGuestWord(guest_base, texture, 32, word1) && ReadGuestWord(guest_base, texture, 36, word2)) {
    base = ResolveDestinationBase(word1);
    format = word1 & 0x3F;
    width = (word2 & 0x1FFF) + 1;
    height = ((word2 >> 13) & 0x1FFF) + 1;
  }
  ZIV_INFO(ziv::log::core(),
           "trace p{} after {} draws: resolve flags {:X} src {} rect {},{}-{},{} -> {:08X} {}x{} fmt {} at {},{} "
           "(ptr {:08X}) destinfo {:08X}",
           ReplayPassNumber.load(std::memory_order_relaxed), trace_draws_, flags, DescribeSurface(source),
           area.has_rect ? area.x0 : 0, area.has_rect ? area.y0 : 0, area.has_rect ? area.x1 : 0,
           area.has_rect ? area.y1 : 0, base, width, height, format, area.has_point ? area.px : 0,
           area.has_point ? area.py : 0, point, copies.dest_info);
  trace_draws_ = 0;
}

// A resolve: the source rectangle into the destination's record, then the clears the flags ask for.
void D3D12ReplayTarget::ExecResolve(uint8_t* guest_base, uint32_t flags, uint32_t rect, uint32_t texture,
                                    uint32_t point, uint32_t colour_address, float clear_depth,
                                    uint32_t clear_stencil, uint32_t level, uint32_t slice) {
  if (!BeginFrame()) return;
  const uint32_t device = ReplayedCommandDevice();
  if (device == 0) return;
  // The low three bits choose the source, 0x100 asks for a clear of colour target 0 and 0x200 for
  // one of depth. Copy and clears are independent: without a destination texture the call only
  // clears.
  const uint32_t selector = flags & 7;
  uint32_t address = 0;
  // Selectors 0..3 name colour targets, 4 the depth surface (whose address follows them).
  if (selector > 4 || !ReadGuestWord(guest_base, device, kColourSurfaceAddress + 4 * selector, address)) return;
  Surface* source = GetSurface(guest_base, address, selector == 4);
  if (!source) return;
  // This has to come before the copy: a depth resolve offers its surface to DLSS, and a colour
  // resolve may have DLSS produce the image that is then copied. It also changes the states and
  // bindings of the list, so nothing may be set up ahead of it.
  if (source->is_depth()) {
    DlssNoteResolve(*source);
  } else {
    DlssOnColorResolve(*source);
  }
  // Left by DLSS for this resolve: its upscaled output at the render scale is copied in place of the surface.
  ComPtr<ID3D12Resource> dlss_output = source->is_depth() ? nullptr : pending_dlss_output_;
  // Consumed by the first colour resolve after it was made, so an upscaled image cannot end up in
  // a later, unrelated destination. A depth resolve leaves it alone. The scale of the copy then
  // follows the image chosen: the scene's scale for DLSS output, the surface's own scale
  // otherwise.
  if (!source->is_depth()) pending_dlss_output_ = nullptr;
  const float copy_scale = dlss_output ? options_.scene_scale : source->scale;
  const uint32_t ordinal = resolve_ordinal_++;
  if (FLAGS_kx_native_dump_before_resolve >= 0 && uint32_t(FLAGS_kx_native_dump_before_resolve) == ordinal &&
      !dump_done_ && DumpFrameTimeReached() && slots_.list_open()) {
    DumpMidFrame(fmt::format("r{}_", ordinal), 0);
    dump_done_ = true;
    ZIV_INFO(ziv::log::core(), "native: dumped before resolve {}", ordinal);
  }
  static const bool targeted = TargetedSlotInvalidation(std::getenv("KX_NATIVE_TARGETED_SLOT_INVALIDATION"));
  // In the plain mode each resolve forgets all cached texture bindings, marked by -1. In the
  // targeted mode this waits until the destination is known, and only bindings of that page are
  // forgotten, so the following draws look up fewer textures. The environment variable is read
  // once per process.
  if (!targeted) InvalidateDescriptorBindings(texture_bindings_, -1);
  ResolveArea area;
  // Counts as given only when all four words could be read. The short-circuit leaves the remaining
  // values untouched after a failure, and has_rect then tells the later steps to use the whole
  // surface.
  area.has_rect = rect != 0 && ReadGuestWord(guest_base, rect, 0, area.x0) &&
                  ReadGuestWord(guest_base, rect, 4, area.y0) && ReadGuestWord(guest_base, rect, 8, area.x1) &&
                  ReadGuestWord(guest_base, rect, 12, area.y1);
  area.has_point =
      point != 0 && ReadGuestWord(guest_base, point, 0, area.px) && ReadGuestWord(guest_base, point, 4, area.py);
  // While tiling raises the surfaces to its extent, a tile resolved to the origin lands where it lies.
  area.tile_in_place = tiling_active_ && FLAGS_kx_native_tile_resolve_in_place;
  if (trace_.state() == 1) TraceResolve(guest_base, flags, *source, area, texture, point);
  ID3D12GraphicsCommandList* list = slots_.list();
  const bool depth_source = source->is_depth();
  if (texture != 0) {
    // The destination's fetch constant, six words from +28: word 1 holds the base, word 2 the size.
    StackedResolveInput stacking;
    for (uint32_t i = 0; i < 6; ++i) {
      // An unreadable destination ends the resolve altogether, so the clears asked for by the
      // flags are not done either.
      if (!ReadGuestWord(guest_base, texture, 28 + 4 * i, stacking.fetch[i])) return;
    }
    const uint32_t page = FrontbufferPhysicalAddress(stacking.fetch[1]);
    NoteResolveResult(guest_base, texture, stacking.fetch[1]);
    // Cached bindings of textures in that page may now read what the resolve overwrites.
    if (targeted) InvalidateDescriptorBindings(texture_bindings_, int32_t(page));
    // Both sizes are stored less one, 13 bits each, with the height above the width. These are the
    // destination's guest sizes; the record's real size is this times copy_scale.
    const uint32_t width = (stacking.fetch[2] & 0x1FFF) + 1, height = ((stacking.fetch[2] >> 13) & 0x1FFF) + 1;
    stacking.enabled = stacked_resolves_;
    stacking.level = level;
    stacking.slice = slice;
    stacking.colour_source = !depth_source;
    stacking.samples = source->samples;
    stacking.scale = source->scale;
    const StackedResolve stacked = DecideStackedResolve(stacking);
    if (stacked.unsupported) {
      LogUnsupportedOnce("stacked resolve", page,
                         "requires one mip, color, one sample and host size <=2048; using legacy path");
    }
    Surface shape;
    shape.width = width;
    shape.height = height;
    // Depth is drawn into a float texture, which guest reads of it sample as colour.
    shape.format = depth_source ? DXGI_FORMAT_R32_FLOAT : source->format;
    shape.format_code = depth_source ? 0 : source->format_code;
    shape.depth_source = depth_source;
    shape.scale = copy_scale;
    shape.layers = stacked.layers;
    shape.volume = stacked.volume;
    shape.shadow_scaled = source->shadow_scaled;
    bool created = false;
    // Finds the record for this page and shape or makes a new one. A new volume is filled with
    // zeros first, because each resolve writes one slice and a shader may read slices that have
    // not been resolved yet.
    Surface* dest = surfaces_.GetResolveRecord(page, shape, resolve_identity_cache_, created);
    // Without its texture the resolve ends here, clears included.
    if (!dest || (created && dest->volume && !ZeroVolume(*dest))) return;
    // A copy in the command's packets says whether it exchanged red and blue; views of the old order are freed.
    const graphics::guest::WorkCmd* cmd = ReplayedCommand();
    if (!depth_source && cmd && cmd->resolve_copy_seen) {
      // Bit 24 of the copy's destination word. The order of red and blue is built into the texture
      // views, so when it changes, views made for this page with the other order have to go before
      // a draw picks one up.
      const bool swapped = (cmd->resolve_dest_info >> 24) & 1;
      if (swapped != dest->swapped) host_textures_.ForgetResolveViews(page);
      dest->swapped = swapped;
    }
    // Works in guest pixels, clipping the area to the source and the destination and finding where
    // it lands. If nothing is left, copy is false and only the state change and the clears below
    // remain.
    const ResolveCopy copy = PlanResolveCopy(area, source->width, source->height, width, height);
    // The copy is in host pixels: the source surface and the record are both its scale times their guest size.
    auto host = [&](uint32_t v) { return uint32_t(std::lround(double(copy_scale) * v)); };
    if (copy.copy && FLAGS_kx_native_debug_resolve_mode != 1 && depth_source) {
      // The scene's depth for the post-processing passes: a wide resolve of a depth surface not scaled as a shadow
      // (a record that could not be drawn holds no depth).
      if (CopyDepthForResolve(*source, *dest, host(copy.x0), host(copy.y0), host(copy.x1), host(copy.y1),
                              host(copy.dx), host(copy.dy), dest->volume ? slice : 0) &&
          !dest->shadow_scaled && width >= 512) {
        scene_depth_resolve_ = dest->identity;
      }
    } else if (copy.copy && FLAGS_kx_native_debug_resolve_mode != 1) {
      // Several samples are averaged first: whole, into a single-sampled copy of the surface, as vkd3d 1.2 leaves
      // ResolveSubresourceRegion a no-op (measured); the box then comes from the copy.
      ID3D12Resource* from_resource = dlss_output            ? dlss_output.Get()
                                      : source->samples > 1 ? ResolveSamples(*source)
                                                            : source->resource.Get();
      // Null when the single-sampled copy could not be allocated. The destination then keeps what
      // it held, and the resolve goes on with its clears.
      if (from_resource) {
        // DLSS leaves its output in the copy-source state.
        if (!dlss_output && source->samples == 1) {
          surfaces_.Transition(list, *source, D3D12_RESOURCE_STATE_COPY_SOURCE);
        }
        surfaces_.Transition(list, *dest, D3D12_RESOURCE_STATE_COPY_DEST);
        const CD3DX12_TEXTURE_COPY_LOCATION to(dest->resource.Get(), 0), from(from_resource, 0);
        const D3D12_BOX box = {host(copy.x0), host(copy.y0), 0, host(copy.x1), host(copy.y1), 1};
        list->CopyTextureRegion(&to, host(copy.dx), host(copy.dy), dest->volume ? slice : 0, &from, &box);
        if (dest->volume && trace_.state() == 1) {
          ZIV_INFO(ziv::log::core(), "trace stacked resolve base={:08X} mip={} slice={} host_z={} layers={}", page,
                   level, slice, slice, dest->layers);
        }
        RecordGpuBreadcrumb(source->samples > 1 ? "msaa resolve" : "color resolve");
      }
    }
    // During a split view, a whole 1280x720 world image resolved into a texture of its size and format is the
    // view's capture source.
    const bool whole = copy.copy && FLAGS_kx_native_debug_resolve_mode != 1 && copy.x0 == 0 && copy.y0 == 0 &&
                       copy.dx == 0 && copy.dy == 0 && copy.x1 == kDisplayWidth && copy.y1 == kDisplayHeight;
    // Any other kind of resolve is ignored here: a part of the screen, another size or a changed
    // format would not show the whole view. Only the page is kept, and CaptureSplitView looks the
    // record up again by it, so no pointer outlives a change of surfaces.
    if (split_state_ != 0 && whole && width == kDisplayWidth && height == kDisplayHeight &&
        source->width == kDisplayWidth && source->height == kDisplayHeight && dest->format == source->format) {
      split_world_base_ = page;
    }
    // Left ready for reading by every shader stage, since the next use of a destination is
    // normally as a texture. It also happens when no pixels were copied, so the record is not left
    // in the state of an earlier use.
    surfaces_.Transition(list, *dest,
                         D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  }
  // The debug mode works in two steps: 1 skips the copies but keeps the clears, 2 keeps the copies
  // and skips the clears.
  if (FLAGS_kx_native_debug_resolve_mode == 2) return;
  // The source rectangle (or all) cut to the cleared surface.
  auto clear_rects = [&](const Surface& cleared) {
    auto edge = [](uint32_t v) { return int32_t(std::min<uint32_t>(v, INT32_MAX)); };
    // Each edge is first limited to what an int32_t can hold, so that a huge unsigned value does
    // not turn negative. Right and bottom are also cut to the surface: a rectangle to x 1280 on a
    // surface 1024 wide ends at 1024. The units are guest pixels, scaled by the callers.
    return std::vector<ClearRect>{
        area.has_rect ? ClearRect{edge(area.x0), edge(area.y0), edge(std::min(area.x1, cleared.width)),
                                  edge(std::min(area.y1, cleared.height))}
                      : ClearRect{0, 0, edge(std::min(kWholeClearExtent, cleared.width)),
                                  edge(std::min(kWholeClearExtent, cleared.height))}};
  };
  uint32_t target0 = 0;
  if ((flags & 0x100) && ReadGuestWord(guest_base, device, kColourSurfaceAddress, target0)) {
    if (Surface* cleared = GetSurface(guest_base, target0, false)) {
      float colour[4] = {0, 0, 0, 0};
      for (uint32_t i = 0; colour_address != 0 && i < 4; ++i) {
        uint32_t word = 0;
        if (ReadGuestWord(guest_base, colour_address, 4 * i, word)) colour[i] = WordAsFloat(word);
      }
      static std::atomic<uint32_t> logged{0};
      if (FLAGS_kx_native_debug_clears && cleared->width >= 1000 && swap_number_ > 400 && logged.fetch_add(1) < 60) {
        ZIV_INFO(ziv::log::core(), "native: resolve clear {} {}x{} color ({}, {}, {}, {}) edram {} swap {}",
                 DescribeSurface(*cleared), cleared->width, cleared->height, colour[0], colour[1], colour[2], colour[3],
                 cleared->edram_base, swap_number_);
      }
      // Passes false for the stamp, so this clear does not make the surface count as the latest
      // writer of its memory. The rectangle given is the resolved area, which leaves the other
      // parts of the surface alone.
      ClearMatching(*cleared, colour, clear_rects(*cleared), false);
    }
  }
  uint32_t depth_address = 0;
  if ((flags & 0x200) && ReadGuestWord(guest_base, device, kDepthSurfaceAddress, depth_address)) {
    if (Surface* cleared = GetSurface(guest_base, depth_address, true)) {
      // Depth clears take values of the depth range only.
      const float depth = std::clamp(clear_depth, 0.0f, 1.0f);
      static std::atomic<uint32_t> logged{0};
      if (FLAGS_kx_native_debug_clears && logged.fetch_add(1) < 200) {
        const ClearRect r = clear_rects(*cleared)[0];
        ZIV_INFO(ziv::log::core(), "native dbg depth clear {} z {} stencil {} rect {},{}-{},{} pass {} swap {}",
                 DescribeSurface(*cleared), depth, clear_stencil & 0xFF, r.left, r.top, r.right, r.bottom,
                 ReplayPassNumber.load(std::memory_order_relaxed), swap_number_);
      }
      const std::vector<D3D12_RECT> rects = ClipClearRects(ScaleClearRects(clear_rects(*cleared), cleared->scale),
                                                           ResolveHostSize(cleared->scale, cleared->width),
                                                           ResolveHostSize(cleared->scale, cleared->height));
      // An empty list would clear the whole surface, so a rectangle that was cut down to nothing
      // has to be caught here.
      if (!rects.empty()) {
        surfaces_.ClearDepth(slots_.list(), *cleared, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth,
                             uint8_t(clear_stencil), rects);
      }
    }
  }
}

// Copies a box of the depth surface into the record by drawing, because the two have different
// formats and the surface may have several samples. Coordinates are host pixels. It returns false
// without drawing when a pipeline or a descriptor is missing, and the caller then does not treat
// the record as holding the scene's depth.
bool D3D12ReplayTarget::CopyDepthForResolve(Surface& surface, Surface& record, uint32_t x0, uint32_t y0, uint32_t x1,
                                             uint32_t y1, uint32_t dx, uint32_t dy, uint32_t slice) {
  ID3D12PipelineState* pipeline =
      surface.samples > 1 ? draw_resources_.depth_copy_msaa_pipeline() : draw_resources_.depth_copy_pipeline();
  ID3D12RootSignature* root_signature = draw_resources_.depth_copy_root_signature();
  ID3D12DescriptorHeap* view_heap = draw_resources_.view_heap();
  if (!pipeline || !root_signature || !view_heap) {
    LogUnsupportedOnce("depth copy", surface.samples, "no depth copy pipeline in this build");
    return false;
  }
  // The depth plane and the stencil plane, each a view of the surface's own, made once.
  const uint32_t increment = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu_start;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_start;
  view_heap->GetCPUDescriptorHandleForHeapStart(&cpu_start);
  view_heap->GetGPUDescriptorHandleForHeapStart(&gpu_start);
  for (uint32_t plane = 0; plane < 2; ++plane) {
    // Index 0 means that no view has been made yet, and the allocator also returns 0 when it has
    // none left. The views belong to the surface and are kept with it, so the cost falls on its
    // first resolve only.
    if (surface.view_descriptors[plane] != 0) continue;
    const uint32_t index = slots_.AllocateDescriptor();
    if (index == 0) return false;
    surface.view_descriptors[plane] = index;
    const D3D12_SHADER_RESOURCE_VIEW_DESC view = SurfaceShaderView(
        plane == 0 ? DXGI_FORMAT_R24_UNORM_X8_TYPELESS : DXGI_FORMAT_X24_TYPELESS_G8_UINT, surface.samples, plane);
    D3D12_CPU_DESCRIPTOR_HANDLE cpu = cpu_start;
    cpu.ptr += uint64_t(index) * increment;
    device_->CreateShaderResourceView(surface.resource.Get(), &view, cpu);
  }
  ID3D12GraphicsCommandList* list = slots_.list();
  constexpr D3D12_RESOURCE_STATES kRead =
      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  auto move_second = [&](D3D12_RESOURCE_STATES to) {
    // The record's second texture keeps its own state beside that of the main one, so it is moved
    // separately. Records without it are passed over, and asking for the state it is already in
    // records no barrier.
    if (!record.depth_colour || record.depth_colour_state == to) return;
    const CD3DX12_RESOURCE_BARRIER barrier =
        CD3DX12_RESOURCE_BARRIER::Transition(record.depth_colour.Get(), record.depth_colour_state, to);
    list->ResourceBarrier(1, &barrier);
    record.depth_colour_state = to;
  };
  surfaces_.Transition(list, surface, kRead);
  surfaces_.Transition(list, record, D3D12_RESOURCE_STATE_RENDER_TARGET);
  move_second(D3D12_RESOURCE_STATE_RENDER_TARGET);

  ID3D12DescriptorHeap* heaps[] = {view_heap, draw_resources_.sampler_heap()};
  list->SetDescriptorHeaps(heaps[1] ? 2 : 1, heaps);
  list->SetGraphicsRootSignature(root_signature);
  // From a destination pixel to its source pixel.
  const uint32_t offset[2] = {x0 - dx, y0 - dy};
  list->SetGraphicsRoot32BitConstants(0, 2, offset, 0);
  for (uint32_t plane = 0; plane < 2; ++plane) {
    D3D12_GPU_DESCRIPTOR_HANDLE gpu = gpu_start;
    gpu.ptr += uint64_t(surface.view_descriptors[plane]) * increment;
    list->SetGraphicsRootDescriptorTable(1 + plane, gpu);
  }
  list->SetPipelineState(pipeline);
  // For a volume the record's view has to point at the slice to be written before it is read into
  // the target array. The view is used only after this call for that reason.
  surfaces_.ViewVolumeSlice(record, slice);
  const D3D12_CPU_DESCRIPTOR_HANDLE targets[2] = {record.view, record.depth_colour_view};
  list->OMSetRenderTargets(record.depth_colour ? 2 : 1, targets, FALSE, nullptr);
  // Viewport and scissor both cover just the destination box, so one triangle of three vertices
  // can fill it without touching the rest of the record. Copying x 0 to 640 to position 640 gives
  // a viewport of width 640 at 640 and a scissor from 640 to 1280.
  const D3D12_VIEWPORT viewport = {float(dx), float(dy), float(x1 - x0), float(y1 - y0), 0.0f, 1.0f};
  const D3D12_RECT scissor = {LONG(dx), LONG(dy), LONG(dx + x1 - x0), LONG(dy + y1 - y0)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);
  RecordGpuBreadcrumb("depth copy");
  move_second(kRead);
  // The copy set its own root signature, pipeline and targets.
  ForgetRenderTargetBinding();
  return true;
}

// May be called before or after the device exists. Without a device only the set is stored for
// later pipelines; with one, the depth copy pipelines are made at once, the multisampled one only
// if its shader is there.
void D3D12ReplayTarget::UseBuiltinShaders(const BuiltinShaders& shaders) {
  builtin_pipelines_.SetShaders(shaders);
  if (device_ && !shaders.depth_copy_ps.empty()) {
    draw_resources_.CreateDepthCopyPipelines(device_.Get(), shaders, &NotePsoRuntimeCreate,
                                             !shaders.depth_copy_msaa_ps.empty());
  }
}

// Averages a multisampled surface into one scratch texture and returns it ready to be copied from,
// or null if it cannot be allocated. There is a single scratch for all surfaces, so the result has
// to be used before the next call overwrites it. The source is left in the resolve-source state,
// which its own record notes.
ID3D12Resource* D3D12ReplayTarget::ResolveSamples(Surface& source) {
  D3D12_RESOURCE_DESC desc;
  source.resource->GetDesc(&desc);
  desc.SampleDesc = {1, 0};
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  if (msaa_scratch_) {
    D3D12_RESOURCE_DESC held;
    msaa_scratch_->GetDesc(&held);
    // The scratch is kept while size and format fit. Otherwise it is released late, since earlier
    // commands in this list or in a frame in flight may still read it; a new one is made below
    // only once msaa_scratch_ is empty.
    if (held.Width != desc.Width || held.Height != desc.Height || held.Format != desc.Format) {
      slots_.DeferRelease(msaa_scratch_);
    }
  }
  if (!msaa_scratch_) {
    const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RESOLVE_DEST,
                                                nullptr, IID_PPV_ARGS(&msaa_scratch_)))) {
      msaa_scratch_.Reset();
      return nullptr;
    }
    msaa_scratch_state_ = D3D12_RESOURCE_STATE_RESOLVE_DEST;
  }
  ID3D12GraphicsCommandList* list = slots_.list();
  surfaces_.Transition(list, source, D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
  auto to_state = [&](D3D12_RESOURCE_STATES state) {
    if (msaa_scratch_state_ == state) return;
    const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(msaa_scratch_.Get(), msaa_scratch_state_, state);
    list->ResourceBarrier(1, &barrier);
    msaa_scratch_state_ = state;
  };
  // A reused scratch was left as a copy source by the previous call, while a new one is already in
  // the destination state, where this records nothing.
  to_state(D3D12_RESOURCE_STATE_RESOLVE_DEST);
  list->ResolveSubresource(msaa_scratch_.Get(), 0, source.resource.Get(), 0, desc.Format);
  to_state(D3D12_RESOURCE_STATE_COPY_SOURCE);
  return msaa_scratch_.Get();
}

// Fills every slice of a new volume with zeros through upload memory. On failure the record is
// removed altogether, so the reference passed in must not be used after a false answer.
bool D3D12ReplayTarget::ZeroVolume(Surface& volume) {
  D3D12_RESOURCE_DESC desc;
  volume.resource->GetDesc(&desc);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT64 total = 0;
  device_->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  UploadAllocation zeros;
  // GetCopyableFootprints reports UINT64_MAX for a description it cannot lay out. The alignment of
  // 512 is what D3D12 demands of texture data in a buffer.
  if (total == 0 || total == UINT64_MAX || !slots_.AllocateUpload(total, 512, zeros)) {
    // Textures at this base are decoded from guest memory again.
    surfaces_.DropResolveRecord(volume);
    return false;
  }
  std::memset(zeros.cpu, 0, size_t(total));
  // The footprint was computed as if the data began at 0, while the allocation is a piece of a
  // larger upload buffer. Without this offset the copy would read from the start of that buffer.
  footprint.Offset = zeros.offset;
  surfaces_.Transition(slots_.list(), volume, D3D12_RESOURCE_STATE_COPY_DEST);
  const CD3DX12_TEXTURE_COPY_LOCATION to(volume.resource.Get(), 0), from(zeros.resource, footprint);
  slots_.list()->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  ZIV_INFO(ziv::log::core(), "native stacked resolve: created volume base={:08X} size={}x{}x{} format={}",
           volume.guest_base, volume.width, volume.height, volume.layers, uint32_t(volume.format));
  return true;
}

// Starts a frame drawn in tiles: the rectangles give the full extent, to which surfaces are
// raised, and then the bound surfaces are cleared. The extent is set before any surface is looked
// up, because GetSurface reads it to choose the size.
void D3D12ReplayTarget::ExecBeginTiling(uint8_t* guest_base, uint32_t count, uint32_t rects,
                                        uint32_t colour_address, float depth, uint32_t stencil) {
  if (!BeginFrame()) return;
  std::vector<ClearRect> list;
  for (uint32_t i = 0; rects != 0 && i < count; ++i) {
    uint32_t w[4];
    // Rectangles are 16 bytes each, and the address is computed in 64 bits so that a large count
    // cannot wrap round to low memory. The list ends at the first one that cannot be read, and the
    // extent is made from those before it.
    const uint64_t at = uint64_t(rects) + 16ull * i;
    bool read = at <= UINT32_MAX;
    for (uint32_t k = 0; read && k < 4; ++k) read = ReadGuestWord(guest_base, uint32_t(at), 4 * k, w[k]);
    if (!read) break;
    list.push_back({int32_t(w[0]), int32_t(w[1]), int32_t(w[2]), int32_t(w[3])});
  }
  tiling_extent_ = ComputeTilingExtent(list);
  tiling_active_ = tiling_extent_.active();
  const uint32_t device = ReplayedCommandDevice();
  if (device == 0) return;
  uint32_t colour = 0, depth_address = 0;
  ReadGuestWord(guest_base, device, kColourSurfaceAddress, colour);
  ReadGuestWord(guest_base, device, kDepthSurfaceAddress, depth_address);
  Surface* colour_surface = GetSurface(guest_base, colour, false);
  // Colour is cleared only when the guest passed a colour. Depth and stencil are cleared in any
  // case where a depth surface exists. A component that cannot be read stays 0.
  if (colour_address != 0 && colour_surface) {
    float value[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (ReadGuestWord(guest_base, colour_address, 4 * i, word)) value[i] = WordAsFloat(word);
    }
    // The whole surface and every one on its tiles at its size and scale; no write stamps.
    ClearMatching(*colour_surface, value, {}, false);
  }
  if (Surface* depth_surface = GetSurface(guest_base, depth_address, true)) {
    surfaces_.ClearDepth(slots_.list(), *depth_surface, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth,
                         uint8_t(stencil), {});
  }
  // The next draw binds its depth surface again.
  binding_.depth = nullptr;
  binding_.count = 0;
}

// Replays an explicit clear. Bits 0 to 3 of the flags choose colour targets, 0x10 depth and 0x20
// stencil, so 0x31 clears target 0, depth and stencil. A count of 0 means the whole surface.
// Unlike the clears of a resolve, these are stamped as writes.
void D3D12ReplayTarget::ExecClear(uint8_t* guest_base, uint32_t count, uint32_t rects, uint32_t flags,
                                  const float* colour, float depth, uint32_t stencil) {
  if (!BeginFrame()) return;
  const uint32_t device = ReplayedCommandDevice();
  if (device == 0) return;
  static std::atomic<uint32_t> logged{0};
  // Only the first 16 clears of the process are logged, enough to see the arguments without a line
  // for each clear of a long run.
  if (logged.fetch_add(1) < 16) {
    ZIV_INFO(ziv::log::core(),
             "native: D3DDevice_Clear flags {:X} color ({}, {}, {}, {}) z {} stencil {} rects {} pass {}", flags,
             colour[0], colour[1], colour[2], colour[3], depth, stencil, count,
             ReplayPassNumber.load(std::memory_order_relaxed));
  }
  std::vector<ClearRect> list;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w[4];
    // Computed in 64 bits for the same reason as in ExecBeginTiling: 16 bytes a rectangle from a
    // guest address may pass 4 GiB, and there the list ends.
    const uint64_t at = uint64_t(rects) + 16ull * i;
    if (at > UINT32_MAX) break;
    bool read = true;
    for (uint32_t k = 0; read && k < 4; ++k) read = ReadGuestWord(guest_base, uint32_t(at), 4 * k, w[k]);
    // The list ends where the guest's array cannot be read.
    if (!read) break;
    list.push_back({int32_t(w[0]), int32_t(w[1]), int32_t(w[2]), int32_t(w[3])});
  }
  // A list that could not be read at all clears nothing, rather than everything.
  if (count != 0 && list.empty()) return;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t address = 0;
    if (!(flags & (1u << i)) || !ReadGuestWord(guest_base, device, kColourSurfaceAddress + 4 * i, address)) continue;
    if (Surface* surface = GetSurface(guest_base, address, false)) ClearMatching(*surface, colour, list, true);
  }
  const D3D12_CLEAR_FLAGS depth_flags = D3D12_CLEAR_FLAGS((flags & 0x10 ? D3D12_CLEAR_FLAG_DEPTH : 0) |
                                                          (flags & 0x20 ? D3D12_CLEAR_FLAG_STENCIL : 0));
  uint32_t depth_address = 0, target0 = 0;
  if (depth_flags && ReadGuestWord(guest_base, device, kDepthSurfaceAddress, depth_address)) {
    // Target 0 is looked up only for its size, which is passed as the depth surface's least size.
    // BindRenderTargets does the same, so the clear reaches the surface that the draws will use.
    const Surface* colour0 =
        ReadGuestWord(guest_base, device, kColourSurfaceAddress, target0) ? GetSurface(guest_base, target0, false)
                                                                          : nullptr;
    if (Surface* surface = GetSurface(guest_base, depth_address, true, colour0 ? colour0->width : 0,
                                      colour0 ? colour0->height : 0)) {
      const std::vector<D3D12_RECT> clipped =
          ClipClearRects(ScaleClearRects(list, surface->scale), surface->width, surface->height);
      // Rectangles that all fall outside leave the clipped list empty, which must not be taken for
      // a clear of everything. Only a guest call without rectangles may do that. The stamp is set
      // only after the clear was really recorded.
      if ((list.empty() || !clipped.empty()) &&
          surfaces_.ClearDepth(slots_.list(), *surface, depth_flags, depth, uint8_t(stencil), clipped)) {
        surface->write_sequence = surfaces_.NextWriteSequence();
      }
    }
  }
  // The next draw binds its targets again.
  ForgetRenderTargetBinding();
}

// Called after each replayed pass to serve the dump settings. There are two kinds: a series writes
// the surfaces after every pass of one frame, and a single dump writes once after the named pass.
// Both submit the frame's work so far, because the GPU has to have drawn what is to be read.
void D3D12ReplayTarget::ExecOnPassEnd(uint32_t pass) {
  const PassEndDump due =
      PassEndDumpDue(FrameDumpSettingsFromFlags(), dump_done_, pass_dump_series_, pass, GetMsSinceFirstSwap());
  // Outside a frame there is nothing to submit: no dump, and nothing counts as dumped.
  if (due == PassEndDump::kNone || !slots_.frame_begun() || !slots_.list_open()) return;
  if (due == PassEndDump::kSeries) {
    // The series stays on for the rest of the frame, and EndFrameAndPresent turns it off and marks
    // dumping as done. File names start with the pass, so pass 7 writes names beginning with p07_.
    pass_dump_series_ = true;
    // The surfaces and the output of the frame that ended last, under the pass's own prefix.
    DumpMidFrame(fmt::format("p{:02}_", pass), 0);
  } else {
    dump_done_ = true;
    DumpMidFrame("", 1);
    ZIV_INFO(ziv::log::core(), "native: dumped after pass {}", pass);
  }
}

void D3D12ReplayTarget::DumpMidFrame(const std::string& prefix, uint32_t surfaces_only) {
  // The dump's copies run behind this on the queue and wait for it; the list then goes on recording the frame.
  // The reopened list holds no state: the next draw binds its targets, streams and fixed-function state again.
  slots_.SubmitMidFrame();
  ForgetRenderTargetBinding();
  DumpFrameResources(prefix, surfaces_only, false);
}

// Copies the world image of one split view into a texture kept for that view, so that the game can
// render the second one over the same surfaces. CompositeOutput later draws both side by side. The
// source is the record noted by ExecResolve, and the outcome tells the caller whether there was
// none or the texture could not be made.
SplitViewCapture D3D12ReplayTarget::CaptureSplitView(uint32_t view) {
  SplitViewCapture capture;
  if (!BeginFrame()) return capture;
  Surface* source = split_world_base_ != 0 ? surfaces_.FindByDestination(split_world_base_) : nullptr;
  if (!source || !source->resource) {
    capture.outcome = SplitViewCapture::Outcome::kNoSource;
    return capture;
  }
  D3D12_RESOURCE_DESC desc;
  source->resource->GetDesc(&desc);
  desc.SampleDesc = {1, 0};
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  // Any view number is reduced to 0 or 1, the two that exist.
  SplitView& slot = split_views_[view & 1];
  bool reuse = false;
  if (slot.texture) {
    D3D12_RESOURCE_DESC held;
    slot.texture->GetDesc(&held);
    reuse = held.Width == desc.Width && held.Height == desc.Height && held.Format == desc.Format;
  }
  if (!reuse) {
    // The GPU may still read the old texture in a frame in flight.
    slots_.DeferRelease(slot.texture);
    const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                nullptr, IID_PPV_ARGS(&slot.texture)))) {
      slot.texture.Reset();
      capture.outcome = SplitViewCapture::Outcome::kAllocationFailed;
      return capture;
    }
    slot.state = D3D12_RESOURCE_STATE_COPY_DEST;
  }
  slot.format = source->format;
  // A resolve destination is never multisampled: a whole-resource copy.
  ID3D12GraphicsCommandList* list = slots_.list();
  // The state is noted and restored, so that the copy leaves the record as the next draw expects
  // to find it.
  const D3D12_RESOURCE_STATES before = source->state;
  surfaces_.Transition(list, *source, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (slot.state != D3D12_RESOURCE_STATE_COPY_DEST) {
    const auto barrier =
        CD3DX12_RESOURCE_BARRIER::Transition(slot.texture.Get(), slot.state, D3D12_RESOURCE_STATE_COPY_DEST);
    list->ResourceBarrier(1, &barrier);
    slot.state = D3D12_RESOURCE_STATE_COPY_DEST;
  }
  list->CopyResource(slot.texture.Get(), source->resource.Get());
  surfaces_.Transition(list, *source, before);
  capture.outcome = SplitViewCapture::Outcome::kCaptured;
  capture.width = uint32_t(desc.Width);
  capture.height = desc.Height;
  capture.format = uint32_t(desc.Format);
  capture.resolved = true;
  return capture;
}

// Ends the guest's frame. The swap number is stored first, since beginning, ending, dumping and
// reporting all refer to it. The front buffer's texture object leads to the memory it shows, and
// that address is then looked up among the resolve records.
void D3D12ReplayTarget::ExecSwap(uint8_t* guest_base, uint32_t frontbuffer, uint64_t swap) {
  swap_number_ = swap;
  draws_.SwapReplayed();
  // Keeps the mirrored registers at the swap chosen for a dump. The emulation core reaches the
  // same swap on its own and calls OnGpuSwap, which compares its registers with this snapshot.
  if (FLAGS_kx_native_dump_swap > 0 && swap == uint64_t(FLAGS_kx_native_dump_swap) && register_mirror_) {
    register_mirror_(register_snapshot_);
  }
  if (!BeginFrame()) return;
  uint32_t physical = 0;
  uint32_t word = 0;
  // Byte 32 of the game's texture object holds the base of its data.
  if (frontbuffer != 0 && frontbuffer <= 0xFFFFFFFFu - 36 &&
      ReadReplayedGuestBe32(guest_base, frontbuffer + 32, word)) {
    physical = FrontbufferPhysicalAddress(word);
  }
  // An address of 0, from a missing or unreadable texture object, still ends and presents a frame;
  // CompositeOutput then shows its plain colour.
  EndFrameAndPresent(physical);
}

// The emulation core's side of the A/B comparison, which acts on the one swap named for the dump.
// It logs one line for each register group with the number of differences and how many of them the
// mirror never wrote.
void D3D12ReplayTarget::OnGpuSwap(uint64_t swap, const uint32_t* registers, uint32_t count) {
  if (!FLAGS_kx_native_ab_mode || FLAGS_kx_native_dump_swap <= 0 || swap != uint64_t(FLAGS_kx_native_dump_swap)) {
    return;
  }
  // An empty snapshot means that the replay has not reached this swap or has no register mirror,
  // so there is nothing to compare with.
  if (!registers || register_snapshot_.values.empty()) return;
  for (const RegisterGroupComparison& group : CompareRegisters(register_snapshot_, registers, count)) {
    ZIV_INFO(ziv::log::core(), "native: A/B regs {}: {} differ ({} never written by mirror){}", group.name,
             group.differ, group.never_written, group.first);
  }
}

// Keeps a list of the textures that resolves have written, one entry for each base address. A
// later resolve to the same base replaces the entry, so the format and size are those of the last
// one. CopyResolveResults hands out copies of the list.
void D3D12ReplayTarget::NoteResolveResult(uint8_t* guest_base, uint32_t texture, uint32_t base_word) {
  // The texture object holds the destination's fetch constant from byte 28.
  std::array<uint32_t, 6> fetch{};
  for (uint32_t k = 0; k < 6; ++k) {
    if (!ReadGuestWord(guest_base, texture, 28 + 4 * k, fetch[k])) return;
  }
  fetch[1] = base_word;
  const uint32_t base = ResolveDestinationBase(base_word);
  const auto same = std::find_if(resolve_results_.begin(), resolve_results_.end(),
                                 [base](const auto& known) { return ResolveDestinationBase(known[1]) == base; });
  if (same != resolve_results_.end()) {
    *same = fetch;
  } else {
    resolve_results_.push_back(fetch);
  }
  if (const ziv::memory::Memory* memory = ziv::memory::Memory::FromVirtualMembase(guest_base)) resolve_memory_ = memory;
}

void D3D12ReplayTarget::CopyResolveResults(const ziv::memory::Memory*& memory,
                                           std::vector<std::array<uint32_t, 6>>& fetches) const {
  memory = resolve_memory_;
  fetches = resolve_results_;
}

// Changes the tracked state of a presentation target and records the barrier for it, or does
// nothing if it is there already. It needs an open list, and the tracked state assumes that every
// change of these targets goes through here.
void D3D12ReplayTarget::Transition(uint32_t slot, D3D12_RESOURCE_STATES state) {
  if (target_states_[slot] == state) return;
  const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(targets_[slot].Get(), target_states_[slot], state);
  slots_.list()->ResourceBarrier(1, &barrier);
  target_states_[slot] = state;
}

// Closes the frame's measurements and submits its list. It does nothing when the list is already
// closed, which lets EndFrameAndPresent call it without knowing whether RefreshGuestOutput has
// submitted the frame. The timestamps come first because they are recorded into that list.
void D3D12ReplayTarget::SubmitFrame() {
  if (!slots_.list_open()) return;
  timestamps_.EndFrameTimestamps(slots_.list(), swap_number_);
  timestamps_.ProfileEnd(slots_.list());
  slots_.Submit();
  // Textures released during the frame give their slots back only now, behind the submitted frame's fence.
  host_textures_.DrainPendingReleases();
}

// Writes a 2D view of a texture into a descriptor, allocating the descriptor the first time, when
// it is still 0. The same one is then rewritten frame after frame, so the caller must pass one
// that no frame in flight uses; CompositeOutput keeps one for each slot.
void D3D12ReplayTarget::WriteCompositeView(uint32_t& descriptor, ID3D12Resource* texture, DXGI_FORMAT format) {
  if (descriptor == 0) descriptor = slots_.AllocateDescriptor();
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  draw_resources_.view_heap()->GetCPUDescriptorHandleForHeapStart(&cpu);
  cpu.ptr += uint64_t(descriptor) * device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  device_->CreateShaderResourceView(texture, &view, cpu);
}

D3D12_GPU_DESCRIPTOR_HANDLE D3D12ReplayTarget::CompositeViewHandle(uint32_t descriptor) const {
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  draw_resources_.view_heap()->GetGPUDescriptorHandleForHeapStart(&gpu);
  gpu.ptr += uint64_t(descriptor) * device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  return gpu;
}

// Draws the front buffer's resolve record over the slot's presentation target, or clears the
// target to a plain colour when there is no such record. In split view it draws the two captured
// images instead. It binds its own root signature and targets, which is fine only because it is
// the last drawing of the frame.
void D3D12ReplayTarget::CompositeOutput(uint32_t frontbuffer) {
  const uint32_t slot = slots_.slot();
  ID3D12GraphicsCommandList* list = slots_.list();
  Transition(slot, D3D12_RESOURCE_STATE_RENDER_TARGET);
  D3D12_CPU_DESCRIPTOR_HANDLE target_view;
  rtv_heap_->GetCPUDescriptorHandleForHeapStart(&target_view);
  target_view.ptr += uint64_t(slot) * rtv_size_;
  Surface* source = frontbuffer != 0 ? surfaces_.FindByDestination(frontbuffer) : nullptr;
  if (!source) {
    list->ClearRenderTargetView(target_view, kNoSourceColour, 0, nullptr);
    return;
  }
  // The source is drawn over the whole output whatever its format and size.
  WriteCompositeView(composite_descriptors_[slot], source->resource.Get(),
                     source->shader_format != DXGI_FORMAT_UNKNOWN ? source->shader_format : source->format);
  surfaces_.Transition(list, *source,
                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  ID3D12DescriptorHeap* heaps[] = {draw_resources_.view_heap(), draw_resources_.sampler_heap()};
  list->SetDescriptorHeaps(2, heaps);
  // Split view needs both captures. Until the second one exists, the ordinary image is shown
  // across the whole output.
  const bool split = split_state_ == 4 && split_views_[0].texture && split_views_[1].texture;
  list->SetGraphicsRootSignature(draw_resources_.blit_root_signature());
  list->SetGraphicsRootDescriptorTable(0, CompositeViewHandle(composite_descriptors_[slot]));
  // Without upload memory the composite draws without its constants.
  UploadAllocation constants;
  if (slots_.AllocateUpload(kCompositeConstantBytes, 256, constants)) {
    std::array<uint32_t, kCompositeRampEntries> ramp;
    // The word behind the ramp is 1 when a ramp was copied and 0 when there is none. The block is
    // cleared first, so the rest of the constants is zero.
    const uint32_t apply = CopyPresentationGammaRamp(ramp) ? 1u : 0u;
    std::memset(constants.cpu, 0, kCompositeConstantBytes);
    std::memcpy(constants.cpu, ramp.data(), sizeof(ramp));
    std::memcpy(constants.cpu + sizeof(ramp), &apply, 4);
    list->SetGraphicsRootConstantBufferView(1, constants.gpu);
  }
  list->SetPipelineState(draw_resources_.blit_pipeline());
  list->OMSetRenderTargets(1, &target_view, FALSE, nullptr);
  const float width = float(options_.width), height = float(options_.height);
  D3D12_VIEWPORT viewport = {0, 0, width, height, 0, 1};
  D3D12_RECT scissor = {0, 0, LONG(options_.width), LONG(options_.height)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  if (!split) {
    list->DrawInstanced(3, 1, 0, 0);
    return;
  }
  // The two views side by side, each scaled into its half.
  for (uint32_t view = 0; view < 2; ++view) {
    SplitView& image = split_views_[view];
    WriteCompositeView(split_descriptors_[slot][view], image.texture.Get(), image.format);
    // The state is tested as a bit mask, not for equality. A capture that was drawn in an earlier
    // frame is still readable and needs no barrier; a new one comes from the copy-destination
    // state.
    if (!(image.state & D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)) {
      const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(image.texture.Get(), image.state,
                                                                D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      list->ResourceBarrier(1, &barrier);
      image.state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    }
    list->SetGraphicsRootDescriptorTable(0, CompositeViewHandle(split_descriptors_[slot][view]));
    viewport = {float(view) * width * 0.5f, 0, width * 0.5f, height, 0, 1};
    // The halves meet at the same pixel even for an odd width. At 1281 the first scissor runs from
    // 0 to 640 and the second from 640 to 1281, so no column is left out or drawn twice.
    scissor = {LONG(view * options_.width / 2), 0, LONG((view + 1) * options_.width / 2), LONG(options_.height)};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->DrawInstanced(3, 1, 0, 0);
  }
  if (split_frame_ < 4 || split_frame_ % 120 == 0) {
    ZIV_INFO(ziv::log::core(), "coop split composite: frame={} generation={} views=2 size={}x{}", split_frame_,
             split_generation_, options_.width, options_.height);
  }
}

// Called back by the presenter while EndFrameAndPresent waits, to copy the slot's target into the
// presenter's output. Submitting is part of the work here, because the copy has to run on the
// presenter's queue after the frame has been drawn. False means that nothing was written, and the
// caller then submits the frame itself.
bool D3D12ReplayTarget::RefreshGuestOutput(ziv::ui::GuestOutputRefreshContext& context) {
  auto* d3d12_context = dynamic_cast<ziv::ui::d3d12::D3D12GuestOutputRefreshContext*>(&context);
  if (!d3d12_context || !slots_.list_open()) return false;
  ID3D12Resource* output = d3d12_context->resource_uav_capable();
  const uint32_t slot = slots_.slot();
  Transition(slot, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (!own_queue_) {
    CopyToOutput(slots_.list(), output, slot);
    // Executed on the presenter's queue before the presenter's own copy of the output is recorded there.
    SubmitFrame();
  } else {
    SubmitFrame();
    // The provider's queue copies once the frame is done on the renderer's queue.
    const uint64_t frame_done = slots_.TakeFenceValue();
    ID3D12CommandQueue* presenter_queue = presenter_queue_.Get();
    // The renderer's queue signals and the presenter's queue waits for the same value, so the
    // order is kept on the GPU and the CPU does not block. The frame was submitted just above;
    // signalling before that would let the copy run too early.
    slots_.queue()->Signal(slots_.fence(), frame_done);
    presenter_queue->Wait(slots_.fence(), frame_done);
    // An allocator may be reset only when the GPU has finished the commands it held. There is one
    // for each slot, and NoteCopySignal below ties the copy's fence value to the slot that used
    // it.
    copy_allocators_[slot]->Reset();
    copy_list_->Reset(copy_allocators_[slot].Get(), nullptr);
    CopyToOutput(copy_list_.Get(), output, slot);
    copy_list_->Close();
    ID3D12CommandList* lists[] = {copy_list_.Get()};
    presenter_queue->ExecuteCommandLists(1, lists);
    const uint64_t copied = copy_fence_value_++;
    presenter_queue->Signal(copy_fence_.Get(), copied);
    slots_.NoteCopySignal(slot, copied);
  }
  context.is_8bpc_out() = true;
  return true;
}

// The output has to be in the pixel-shader state and is returned to it, as the presenter samples
// it afterwards. The slot's target must already be a copy source, which RefreshGuestOutput sees
// to. CopyResource needs both textures to have the same size.
void D3D12ReplayTarget::CopyToOutput(ID3D12GraphicsCommandList* list, ID3D12Resource* output, uint32_t slot) {
  auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(output, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                                      D3D12_RESOURCE_STATE_COPY_DEST);
  list->ResourceBarrier(1, &barrier);
  list->CopyResource(output, targets_[slot].Get());
  barrier = CD3DX12_RESOURCE_BARRIER::Transition(output, D3D12_RESOURCE_STATE_COPY_DEST,
                                                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(1, &barrier);
}

void D3D12ReplayTarget::NoteGpuName() {
  if (gpu_name_noted_) return;
  // Set before the name is fetched, so a missing adapter or a failed query is not tried again at
  // each frame.
  gpu_name_noted_ = true;
  IDXGIAdapter1* adapter = provider_->GetAdapter();
  DXGI_ADAPTER_DESC1 desc;
  if (!adapter || FAILED(adapter->GetDesc1(&desc))) return;
  std::string name = Utf8(desc.Description);
  // At most 255 bytes, cut before a character rather than inside one.
  if (name.size() > 255) {
    // Bytes of the form 10xxxxxx continue a character. If byte 255 is one, the cut moves back
    // until it stands at a character's first byte: for a three-byte character starting at 254, the
    // name is cut to 254 bytes.
    size_t size = 255;
    while (size > 0 && (uint8_t(name[size]) & 0xC0) == 0x80) --size;
    name.resize(size);
  }
  benchmark::NoteGpuName(std::move(name));
}

// Reports which of the requested options were really in effect in the frame that has just ended.
// The request comes from frame_options_, read when the frame began, so a request that arrived
// meanwhile is not reported as answered.
void D3D12ReplayTarget::PublishCapabilityReport(uint64_t frame) {
  if (!report_sink_) return;
  CapabilityInputs in;
  in.request_generation = frame_options_.generation;
  in.frame_counter = frame;
  in.dxr11 = dxr11_;
  for (size_t row = 0; row < kOptionRowCount; ++row) in.requested[row] = frame_options_.requested[row];
  in.swap_number = swap_number_;
  in.dlss_unavailable = dlss_.unavailable();
  in.dlss_option = options_.dlss_request;
  in.applied_frame_options = options_.applied;
  in.fxaa_enabled = options_.fxaa_enabled;
  in.fxaa_applied = fxaa_applied_;
  in.options_message = options_.message;
  report_sink_(BuildCapabilityReport(in));
}

// Gathers the counters for the periodic log line without changing any of them. The textures are
// counted by walking the cache, which takes time in proportion to its size.
PeriodicStatistics D3D12ReplayTarget::CollectPeriodicStatistics(uint64_t frames) const {
  PeriodicStatistics s;
  host_textures_.ForEachTexture([&](uint64_t, const HostTextures::Entry&) { ++s.textures; });
  s.resolves = surfaces_.destinations();
  s.surfaces = surfaces_.size();
  s.frames = frames;
  const HostTextureCounters& textures = host_textures_.counters();
  s.sampler_variant_reuses = textures.sampler_variant_reuses;
  s.resource_reuses = textures.resource_reuses;
  s.mips_skipped = textures.mips_skipped;
  s.dirty_by_watch = buffer_tracking_.dirty_by_watch;
  s.dirty_by_hash = buffer_tracking_.dirty_by_hash;
  s.proofs_reused = buffer_tracking_.proofs_reused;
  s.watches = buffer_tracking_.watches;
  s.drops = buffer_tracking_.drops;
  s.watch_rearms = buffer_tracking_.rearms;
  s.watch_unchanged = buffer_tracking_.unchanged;
  s.watch_suspended = buffer_tracking_.suspended;
  s.watch_resumed = buffer_tracking_.resumed;
  s.fence_wait_us = slots_.fence_wait_us();
  return s;
}

// Finishes a frame in a fixed order: late captures, the composite, presentation, submission, the
// end of the slot, then reports and dumps. What records into the list has to come before the
// submission; what waits for the GPU or reads its results has to come after it.
void D3D12ReplayTarget::EndFrameAndPresent(uint32_t frontbuffer) {
  if (!BeginFrame()) return;
  if (post_vertex_armed_ && post_vertex_capture_ && rt_capture_frame_) {
    post_vertex_capture_->EndFrame(slots_.list(), true);
    RecordCapturedRayProbe();
    const PostVertexCapture::Slot& captured = post_vertex_capture_->slot(post_vertex_capture_->current_slot());
    ZIV_INFO(ziv::log::core(),
             "native: post-VS extraction recorded guest_swap={} draws={} dropped={}; results after slot fence",
             swap_number_, captured.records.size(), captured.dropped);
    // Set only if draws were recorded, so an empty capture does not use up the one chance and a
    // later frame can be armed again.
    post_vertex_results_ = !captured.records.empty();
    post_vertex_armed_ = false;
  }
  rt_draws_.EndFrame();
  CompositeOutput(frontbuffer);
  // In A/B mode the emulation core shows its own picture, so the replay must not write the output.
  // The frame is still composited, submitted and ended below, which keeps the slots and the dumps
  // working alike.
  if (!FLAGS_kx_native_ab_mode && !FLAGS_kx_native_debug_no_present) {
    presenter_->RefreshGuestOutput(
        options_.width, options_.height, kDisplayWidth, kDisplayHeight,
        [this](ziv::ui::GuestOutputRefreshContext& context) { return RefreshGuestOutput(context); });
  }
  // Noted before End, which moves on to the next slot. The reports and dumps below speak of the
  // frame that has just ended and would otherwise describe the next one.
  const uint64_t frame = slots_.frame_number();
  const uint32_t slot = slots_.slot();
  // The presenter did not take the frame: it is still submitted and fenced.
  SubmitFrame();
  // Signals the slot's fence and moves to the next slot.
  slots_.End();
  PublishCapabilityReport(frame);
  dlss_.EndFrame();
  dlss_resolves_.EndFrame();
  dlss_depth_ = nullptr;
  pending_dlss_output_ = nullptr;
  timestamps_.ProfileReport(slots_.fence(), slots_.slot_fence_value(slot), slots_.fence_event());
  ended_slot_ = slot;
  if (pass_dump_series_) {
    // The series covered this frame's passes: no further frame is dumped.
    pass_dump_series_ = false;
    dump_done_ = true;
    ZIV_INFO(ziv::log::core(), "native: per-pass dump done");
  }
  // Only now, with the frame submitted and its fence signalled, can a dump wait for it and read
  // finished images. The textures are still in place, as no new frame has begun.
  if (WholeFrameDumpDue(FrameDumpSettingsFromFlags(), dump_done_, swap_number_, GetMsSinceFirstSwap())) {
    dump_done_ = true;
    DumpFrameResources("", 0, false);
  }
  if (std::find(ab_swaps_.begin(), ab_swaps_.end(), swap_number_) != ab_swaps_.end()) {
    DumpFrameResources(fmt::format("s{:06}_", swap_number_), 0, true);
  }
  g_frames_ended.fetch_add(1);
  const bool reached_marker = draws_.EndFrame();
  if (benchmark::IsActive()) benchmark::NotePresentedFrame(reached_marker);
  NoteGpuName();
  trace_.FrameEnded(swap_number_, frame, GetMsSinceFirstSwap());
  ReportSurfaceSequence(surface_sequence_, geometry_observation_, swap_number_, frame);
  if (start_options_.temporal_probe) EndFrameTemporalProbe(temporal_probe_, frame);
  if (start_options_.camera_candidate_probe) EndFrameCameraCandidate(camera_candidate_, frame, swap_number_);
  ReportPeriodicStatistics(statistics_last_ms_, GetMsSinceFirstSwap(), swap_number_,
                           CollectPeriodicStatistics(slots_.frame_number()), device_.Get(), ProcessAdapterMemory(),
                           ProcessStatisticsSwitches());
  // The window shows the new frame at its next paint; asking for it paces the guest by the display.
  ziv::Runtime* runtime = ziv::Runtime::current();
  // Skipped on the UI thread, where waiting for a paint would hold up the thread that does the
  // painting. With a runtime but no app context there is no such thread to consider, and the
  // request is made.
  if (runtime && (!runtime->app_context() || !runtime->app_context()->IsInUIThread())) {
    presenter_->RequestPaintAndWait(100);
  }
}

// Copies one subresource into a new readback buffer and waits for it, using a command list of its
// own so that the frame's list is not involved. The texture is returned to the state it was given
// in. On success the buffer, its layout, the row count and the bytes per row go back to the
// caller.
bool D3D12ReplayTarget::ReadBack(ID3D12Resource* texture, D3D12_RESOURCE_STATES state, ComPtr<ID3D12Resource>& out,
                                 D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint, uint32_t& rows, uint64_t& row_bytes,
                                 uint32_t subresource) {
  D3D12_RESOURCE_DESC desc;
  texture->GetDesc(&desc);
  UINT64 total = 0;
  device_->GetCopyableFootprints(&desc, subresource, 1, 0, &footprint, &rows, &row_bytes, &total);
  if (total == 0 || total == UINT64_MAX) return false;
  if (!dump_list_) {
    if (FAILED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&dump_allocator_))) ||
        FAILED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, dump_allocator_.Get(), nullptr,
                                          IID_PPV_ARGS(&dump_list_)))) {
      dump_allocator_.Reset();
      return false;
    }
    // A command list is created open, while the reset below demands a closed one. Closing it here
    // makes the first use the same as all later ones.
    dump_list_->Close();
  }
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_READBACK);
  const CD3DX12_RESOURCE_DESC buffer_desc = CD3DX12_RESOURCE_DESC::Buffer(total);
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, IID_PPV_ARGS(&out))) ||
      FAILED(dump_allocator_->Reset()) || FAILED(dump_list_->Reset(dump_allocator_.Get(), nullptr))) {
    return false;
  }
  const bool transition = state != D3D12_RESOURCE_STATE_COPY_SOURCE;
  auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Both barriers are left out when the texture is already a copy source, since a transition to
  // the same state is an error in D3D12.
  if (transition) dump_list_->ResourceBarrier(1, &barrier);
  const CD3DX12_TEXTURE_COPY_LOCATION dst(out.Get(), footprint);
  const CD3DX12_TEXTURE_COPY_LOCATION src(texture, subresource);
  dump_list_->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  if (transition) dump_list_->ResourceBarrier(1, &barrier);
  if (FAILED(dump_list_->Close())) return false;
  ID3D12CommandList* lists[] = {dump_list_.Get()};
  slots_.queue()->ExecuteCommandLists(1, lists);
  const uint64_t copied = slots_.TakeFenceValue();
  if (FAILED(slots_.queue()->Signal(slots_.fence(), copied)) ||
      WaitForFenceEvent(slots_.fence(), copied, slots_.fence_event(), kDumpWaitMs) != WAIT_OBJECT_0) {
    // The copy may still write the buffer: it goes when the frames after it are done.
    slots_.DeferRelease(out);
    return false;
  }
  return true;
}

void D3D12ReplayTarget::DumpTexture(const std::filesystem::path& dir, const std::string& prefix,
                                    const std::string& stem, ID3D12Resource* texture, D3D12_RESOURCE_STATES state,
                                    DumpCounts& counts) {
  ++counts.items;
  D3D12_RESOURCE_DESC desc;
  texture->GetDesc(&desc);
  // A texture of several 2D layers (a cube's faces): a file a layer, as a volume writes one a depth slice.
  const uint32_t layers = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D ? desc.DepthOrArraySize : 1;
  uint32_t slices = 0;
  for (uint32_t layer = 0; layer < layers; ++layer) {
    // Subresources are numbered by mip within each layer, so layer times mip count is the top mip
    // of that layer. A cube with 4 mips gives 0, 4, 8, 12, 16 and 20. Smaller mips are not dumped.
    slices += DumpSubresource(dir, prefix, layers > 1 ? fmt::format("{}_z{:03}", stem, layer) : stem, texture, state,
                              layer * desc.MipLevels);
  }
  counts.slices += slices;
  // An image counts as written if at least one of its layers or slices reached a file. The summary
  // can therefore show all items written although some slices are missing, which the slice count
  // reveals.
  if (slices != 0) ++counts.written;
}

// Writes one subresource to a raw file, or one file for each depth slice of a volume, and returns
// the number of files written. Failures are logged or counted as 0 and do not stop the dump.
uint32_t D3D12ReplayTarget::DumpSubresource(const std::filesystem::path& dir, const std::string& prefix,
                                            const std::string& stem, ID3D12Resource* texture,
                                            D3D12_RESOURCE_STATES state, uint32_t subresource) {
  ComPtr<ID3D12Resource> readback;
  ReadbackImage image;
  if (!ReadBack(texture, state, readback, image.footprint, image.rows, image.row_bytes, subresource)) {
    ZIV_WARN(ziv::log::core(), "native: cannot write dump {}/{}", dir.string(), prefix + stem + ".raw");
    return 0;
  }
  void* mapped = nullptr;
  D3D12_RESOURCE_DESC desc;
  readback->GetDesc(&desc);
  const D3D12_RANGE range{0, SIZE_T(desc.Width)};
  if (FAILED(readback->Map(0, &range, &mapped))) return 0;
  image.bytes = {static_cast<const uint8_t*>(mapped), size_t(desc.Width)};
  D3D12_RESOURCE_DESC texture_desc;
  texture->GetDesc(&texture_desc);
  uint32_t slices = 0;
  if (texture_desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE3D) {
    slices = WriteRawDump(dir, prefix + stem + ".raw", image);
  } else {
    // A file a depth slice; the slices lie one slice pitch apart in the footprint.
    const uint64_t slice_pitch = uint64_t(image.footprint.Footprint.RowPitch) * image.rows;
    const uint64_t first = image.footprint.Offset;
    for (uint32_t z = 0; z < image.footprint.Footprint.Depth; ++z) {
      // Moves the same image description on by one slice at a time instead of copying the data.
      // With a row pitch of 256 and 64 rows, slice 2 begins 32768 bytes after the first.
      image.footprint.Offset = first + z * slice_pitch;
      slices += WriteRawDump(dir, fmt::format("{}{}_z{:03}.raw", prefix, stem, z), image);
    }
    ZIV_INFO(ziv::log::core(), "native: dumped volume {}{} depth={} slice_pitch={} row_bytes={} row_pitch={}", prefix,
             stem, image.footprint.Footprint.Depth, slice_pitch, image.row_bytes, image.footprint.Footprint.RowPitch);
  }
  // The empty range tells D3D12 that the CPU has written nothing to the buffer.
  const D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  return slices;
}

// Writes surfaces, the last output, host textures and resolve destinations as files. The two
// switches narrow this: surfaces_only leaves out the output, and outputs_only leaves out
// everything else. It needs a dump directory to be set and an initialised device.
void D3D12ReplayTarget::DumpFrameResources(const std::string& prefix, uint32_t surfaces_only, bool outputs_only) {
  const std::string dir_text = FLAGS_kx_native_dump_dir_storage_();
  if (dir_text.empty() || !initialized_) return;
  const std::filesystem::path dir = std::filesystem::u8path(dir_text);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    ZIV_WARN(ziv::log::core(), "native: cannot create dump directory {}: {}", dir_text, error.message());
    return;
  }
  // The work submitted last (the frame that ended, or the frame so far) must be done before targets are read.
  const uint64_t submitted = slots_.last_signalled();
  // Zero means that nothing has been submitted yet, and there is nothing to wait for. The wait is
  // limited in time, so a stuck GPU delays the dump but does not block the replay for good.
  if (submitted != 0) WaitForFenceEvent(slots_.fence(), submitted, slots_.fence_event(), kDumpWaitMs);
  DumpCounts counts;
  std::set<std::string> names;
  auto dump_surfaces = [&](bool destinations) {
    surfaces_.ForEach([&](uint64_t key, Surface& s) {
      if (s.resolve_destination != destinations) return;
      // vkd3d copies both planes of a depth-stencil texture where one is asked for, which the device refuses: depth
      // surfaces are not read back on it.
      // Multisampled surfaces cannot be copied into a buffer.
      if (s.is_depth() || s.samples > 1) return;
      const std::string stem =
          destinations ? fmt::format("resolve_{:08X}_f{}_{}x{}_id{:X}", s.guest_base, uint32_t(s.format), s.width,
                                     s.height, s.identity)
                       : UniqueSurfaceDumpStem(names, s.edram_base, s.width, s.height, false, s.format_code, key);
      DumpTexture(dir, prefix, stem, s.resource.Get(), s.state, counts);
    });
  };
  if (!outputs_only) dump_surfaces(false);
  // The slot is the one that ended last, not the current one, whose target may be from an older
  // frame or half drawn.
  if (surfaces_only == 0) {
    DumpTexture(dir, prefix, "output_1280x720", targets_[ended_slot_].Get(), target_states_[ended_slot_], counts);
  }
  if (!outputs_only) {
    host_textures_.ForEachTexture([&](uint64_t key, const HostTextures::Entry& entry) {
      if (!entry.resource) return;
      D3D12_RESOURCE_DESC desc;
      entry.resource->GetDesc(&desc);
      // Textures of one address and size (other formats or swizzles of the same bytes) take their key as well.
      std::string stem = fmt::format("tex_{:08X}_{}x{}", entry.guest_base, desc.Width, desc.Height);
      // insert reports whether the name was new. If it was taken, the key is appended to stem
      // itself inside the call, so the longer name is both recorded and used for the file below.
      if (!names.insert(stem).second) names.insert(stem += fmt::format("_k{:X}", key));
      DumpTexture(dir, prefix, stem, entry.resource.Get(),
                  D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, counts);
    });
    dump_surfaces(true);
  }
  ZIV_INFO(ziv::log::core(), "native: dumped {}/{} frame resources ({} slices) to {}", counts.written, counts.items,
           counts.slices, dir_text);
}

// On unless the value begins with 0: unset, empty and "1" all give true, "0" gives false.
bool TargetedSlotInvalidation(const char* value) { return !value || value[0] != '0'; }

// Returns null when the program has no D3D12 provider, so the caller can do without a device
// replay. Otherwise the target is only constructed and given its two mirrors; the device is set up
// at the first frame, and a failure there shows in BeginFrame.
std::unique_ptr<ReplayTarget> CreateDeviceReplayTarget(D3D12ReplayTarget::RegisterMirror mirror,
                                                       Pm4Mirror* replay_mirror) {
  if (!RunningProgramDevice().provider) return nullptr;
  auto target = std::make_unique<D3D12ReplayTarget>();
  target->SetRegisterMirror(std::move(mirror));
  target->SetReplayMirror(replay_mirror);
  return target;
}

}  // namespace aerolith::native
