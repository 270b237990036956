/*
 * Connects the native renderer to a window through Vulkan. A shared Host owns the device, the
 * frame worker and the resource stores, and is set up when a window is first connected. Render
 * packets enter through the sink the Presenter installs, go to the worker, and come back as
 * finished textures through Publish; PaintFrame then composes the newest one with the UI into the
 * swapchain. The Drawer records UI draws, but only while such a paint has opened a UiFrame.
 * Host::queue_mutex serializes setup, swapchain changes and captures and is shared with the worker
 * and the frame ring, while published_worker signals that setup has finished.
 */
#include "graphics/vulkan/platform/native_provider.h"

#include <SDL.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "graphics/graphics_options.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/vulkan/frame_ring.h"
#include "graphics/vulkan/frontbuffer_compositor.h"
#include "graphics/vulkan/game_frame_worker.h"
#include "graphics/vulkan/presenter_pacing.h"
#include "graphics/vulkan/shader_store.h"
#include "graphics/vulkan/swapchain.h"
#include "graphics/vulkan/ui_renderer.h"
#include "graphics/vulkan/window_surface.h"
#include "native_renderer/d3d12/hang_watchdog.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "title_benchmark.h"
#include "ui/immediate_drawer.h"
#include "ui/window.h"

namespace aerolith::graphics::vulkan {
namespace {

void Report(const Error& error) {
  ZIV_ERROR(ziv::log::core(), "native Vulkan: {}: {} (VkResult {})", error.operation, error.message, error.code);
}

// A UI texture: its pixels, uploaded by the presenter's frame preparation into its store under `id`.
struct HostTexture {
  // Assigned by Drawer::CreateTexture and used as the key both in the host's map and in the
  // resource store.
  uint64_t id = 0;
  uint32_t width = 0, height = 0;
  // Kept after the upload, so Prepare can upload again whenever the store has no texture under
  // this id.
  std::vector<uint8_t> pixels;
  bool filter_flag = true;
  bool repeat = false;
};

// Holds the owning reference to the pixels. The host's map has only a weak one, so destroying this
// object is what lets the next Prepare drop the uploaded copy.
class Texture final : public ziv::ui::ImmediateTexture {
 public:
  Texture(uint32_t width, uint32_t height, std::shared_ptr<HostTexture> host)
      : ImmediateTexture(width, height), host_(std::move(host)) {}
  const std::shared_ptr<HostTexture>& host() const { return host_; }

 private:
  std::shared_ptr<HostTexture> host_;
};

// What the drawer records into while the presenter paints: the frame's command buffer inside the swapchain pass.
struct UiFrame {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent2D extent{};
};

// CacheRouteAudit receives no host, so Host::Initialize mirrors the configured value here.
std::atomic<bool> g_frame_generation{false};

// The benchmark's cache route counters, with the audit lines that say where this backend's pipelines and shaders
// came from.
benchmark::CacheRouteCounters CacheRouteAudit() {
  if (g_frame_generation.load()) {
    ZIV_WARN(ziv::log::core(), "native cache audit: vulkan_uninstrumented_scope feature=frame_generation");
  }
  const ShaderCacheCounters& shaders = GetShaderCacheCounters();
  const PipelineCreationCounters& helpers = GetPipelineCreationCounters();
  const PipelineAuditCounters& pipelines = GetPipelineAuditCounters();
  ZIV_WARN(ziv::log::core(), "native cache audit: vulkan_inflight_shader_jobs count={}", shaders.inflight_jobs.load());
  // Sums the pipelines made by the helpers and those made for game draws. The log line and the
  // returned counter use this one value, so they agree; the other counters are loaded one by one
  // and are not a single snapshot.
  const uint64_t runtime_attempts = helpers.runtimeAttempts.load() + pipelines.runtimeAttempts.load();
  ZIV_INFO(ziv::log::core(),
           "native cache audit: vulkan_totals runtime_attempts={} runtime_failures={} startup_attempts={} "
           "startup_failures={} pipeline_hits={} description_misses={} library_hits={} memory_hits={} "
           "shader_misses={} shader_jobs={} process_failures={} compiler_invocations={} disk_hits={} "
           "unknown_audits={} not_ready={}",
           runtime_attempts, helpers.runtimeFailures.load() + pipelines.runtimeFailures.load(),
           helpers.startupAttempts.load() + pipelines.startupAttempts.load(),
           helpers.startupFailures.load() + pipelines.startupFailures.load(), pipelines.pipelineHits.load(),
           pipelines.descriptionMisses.load(), shaders.library_hits.load(), shaders.memory_hits.load(),
           shaders.shader_misses.load(), shaders.shader_jobs.load(), shaders.process_failures.load(),
           shaders.compiler_invocations.load(), shaders.disk_hits.load(), shaders.unknown_audits.load(),
           shaders.not_ready.load());
  benchmark::CacheRouteCounters counters;
  counters.frames = helpers.submittedFrames.load();
  counters.draws = RecordedGameDraws();
  counters.pso_runtime_creates = runtime_attempts;
  counters.shader_runtime_compiles = shaders.compiler_invocations.load();
  counters.shader_misses = shaders.shader_misses.load();
  return counters;
}

}  // namespace

// Shared by the provider, the presenter and the drawers, so it lives until the last of them is
// gone.
class Host {
 public:
  explicit Host(const NativeProviderConfig& config) : config(config) {
    context.logSink = [](const std::string& line) { ZIV_INFO(ziv::log::core(), "native Vulkan: {}", line); };
  }
  // The pointer is cleared first, so a cancel request arriving now finds no worker. Next go the
  // objects built on the context, with the worker ahead of the shader store its shader provider
  // was made from. The context itself is the first member and so is destroyed last.
  ~Host() {
    published_worker.store(nullptr);
    ui.reset();
    compositor.reset();
    resources.reset();
    worker.reset();
    shader_store.reset();
  }

  // Sets up what is still missing: a failed attempt keeps what it made and the next connection goes on from there.
  bool Initialize(SDL_Window* window, Error& error) {
    if (!context.instance && !context.InitializeInstance(WindowSurfaceExtensions(), config.validation, error)) {
      return false;
    }
    if (!context.device) {
      // The device takes the surface it is opened with; a failed opening leaves one behind that goes first.
      if (context.surface) {
        context.dispatch.vkDestroySurfaceKHR(context.instance, context.surface, nullptr);
        context.surface = VK_NULL_HANDLE;
      }
      VkSurfaceKHR surface = VK_NULL_HANDLE;
      if (!CreateWindowSurface(context, window, surface, error)) return false;
      VkPhysicalDeviceFeatures features{};
      features.samplerAnisotropy = VK_TRUE;
      // CheckPipelineLimits refuses draws whose color slots have different blend state unless this
      // feature is enabled.
      features.independentBlend = VK_TRUE;
      if (!context.InitializeDevice(surface, config.gpu_uuid, error, &features, true, false,
                                    config.global_resources)) {
        return false;
      }
    }
    // The size comparison guards the index into the family list. Resolves run as compute work on
    // the graphics queue, so a family without compute support ends the setup.
    if (!(context.chosenGpu.queueFamilies.size() > context.graphicsFamily &&
          (context.chosenGpu.queueFamilies[context.graphicsFamily].queueFlags & VK_QUEUE_COMPUTE_BIT))) {
      SetError(error, "Game queue", -8, "Graphics queue must also support compute resolves");
      return false;
    }
    if (!shader_store) shader_store = CreateShaderStore(config.shader_tools);
    if (!worker) {
      // The worker refers to this host's context and mutex, so it must not outlive them.
      worker = std::make_unique<GameFrameWorker>(context, queue_mutex, StoreShaderProvider(*shader_store),
                                                 CapturedTextureDecoder());
      worker->heartbeat = [] { native::NoteSwapHeartbeat(); };
      worker->renderer().costumeGeneration = [] { return texture_mods::CustomCostumeGeneration(); };
      worker->renderer().hiddenTexture = [](uint64_t key) { return texture_mods::IsHiddenCapeTexture(key); };
      worker->output_extent = [] {
        return OutputResolutionExtent(
            SharedGraphicsOptions()->Snapshot().requested[size_t(GraphicsOptionRow::kResolution)]);
      };
      if (!worker->Initialize(PipelineCachePath(), error, config.global_resources)) {
        // Dropping the worker makes the next attempt build a new one; otherwise the check above
        // would take a half-initialized worker for a finished one.
        worker.reset();
        return false;
      }
      benchmark::NoteGpuName(context.properties.deviceName);
      LogPipelineCache();
      PrewarmPipelines();
    }
    if (!resources) resources = std::make_unique<ResourceStore>(context);
    if (!compositor) compositor = std::make_unique<FrontbufferCompositor>(context);
    if (!ui) ui = std::make_unique<UiRenderer>(context);
    // Unlike the worker, these two objects are kept after a failure, and Initialize is called on
    // them again at the next attempt.
    if (!compositor->Initialize(error) || !ui->Initialize(error)) return false;
    DepthResolveHelper& depth = worker->renderer().depthHelper();
    if (!depth.initialized() && !depth.Initialize(error, true)) return false;
    // The presentation pipelines are made ahead of the first frame; one that fails here is tried at its first use.
    Error prewarm;
    if (!compositor->Prewarm(prewarm) || !ui->Prewarm(prewarm)) Report(prewarm);
    benchmark::SetCacheRouteProvider(&CacheRouteAudit);
    g_frame_generation.store(config.frame_generation);
    // Taken once per host. Zero means that no generation has begun, and PaintFrame publishes no
    // backend report in that case.
    if (!backend_generation) backend_generation = SharedGraphicsOptions()->BeginBackend(1);
    last_error.Reset();
    // Has to stay the last step: Submit reads this pointer without a lock and starts using the
    // worker at once, and SetWindowSurface skips Initialize as soon as it is set.
    published_worker.store(worker.get());
    return true;
  }

  // The driver cache and the description seed next to it, unless pipeline caching is switched off.
  std::filesystem::path PipelineCachePath() const {
    return FLAGS_kx_native_pipeline_cache ? config.driver_pipeline_cache : std::filesystem::path();
  }

  // Composes the description file's name for the log only; the worker is given the plain cache
  // path and the global_resources flag.
  void LogPipelineCache() const {
    std::string descriptions = "disabled";
    if (FLAGS_kx_native_pipeline_cache) {
      descriptions = config.driver_pipeline_cache.string() +
                     (config.global_resources ? ".global.descriptions" : ".descriptions");
    }
    ZIV_INFO(ziv::log::core(), "native Vulkan: pipeline cache={} descriptions={} prewarm={}",
             int(FLAGS_kx_native_pipeline_cache), descriptions, int(FLAGS_kx_native_pipeline_cache));
  }

  // The pipelines the seed describes are made before the first frame needs them; a failure only costs time later.
  void PrewarmPipelines() {
    if (!FLAGS_kx_native_pipeline_cache) return;
    // This platform's program carries no embedded description seed: only the local seed file is prewarmed.
    Error prewarm;
    if (!worker->renderer().pipelines().Prewarm(*shader_store, prewarm)) Report(prewarm);
  }

  // Declared first so that it is destroyed last, after the members that were built from it.
  Context context;
  // Held for setup, swapchain changes and captures, and handed to the worker and to each frame's
  // callbacks. It also guards last_error.
  std::mutex queue_mutex;
  // Keeps the reason of a failed connection, so that Submit can return it to the renderer; a
  // successful setup clears it.
  Error last_error;
  // Null until Initialize has succeeded completely, and null again once destruction begins.
  std::atomic<GameFrameWorker*> published_worker{nullptr};
  NativeProviderConfig config;
  uint64_t backend_generation = 0;
  std::unique_ptr<RuntimeShaderStore> shader_store;
  std::unique_ptr<GameFrameWorker> worker;
  std::unique_ptr<ResourceStore> resources;
  std::unique_ptr<FrontbufferCompositor> compositor;
  std::unique_ptr<UiRenderer> ui;
  std::mutex texture_mutex;
  // Guarded by texture_mutex. The references are weak, so an entry does not keep a discarded UI
  // texture alive; Prepare removes expired entries.
  std::map<uint64_t, std::weak_ptr<HostTexture>> immediate_textures;
  // Incremented before use, so the white texture's own id is never handed out by CreateTexture.
  uint64_t next_texture_id = UiRenderer::kWhiteTextureId;
  // Set after the first successful creation, so Prepare asks for the dummy resources only until
  // they exist.
  bool dummies_ready = false;
  // Set while the presenter runs the UI drawers (UI thread, under queue_mutex).
  std::optional<UiFrame> ui_frame;
};

namespace {

// The game's output as the packet sink published it: the frame, the guest's gamma ramp when it applies, the swap.
struct GuestFrame {
  std::shared_ptr<TextureResource> texture;
  // Null when the swap does not ask for a gamma ramp.
  std::shared_ptr<const GammaRamp> ramp;
  // The swap's frame number. Zero means that no frame has arrived yet, and PaintFrame never counts
  // that as a new one.
  uint64_t serial = 0;
};

// Carries the frame through the base class's refresh mechanism: Publish fills it in, and
// RefreshGuestOutputImpl moves it into guest_.
class RefreshContext final : public ziv::ui::GuestOutputRefreshContext {
 public:
  using GuestOutputRefreshContext::GuestOutputRefreshContext;
  GuestFrame frame;
};

class Presenter final : public ziv::ui::Presenter {
 public:
  // The CSV is optional: if the file cannot be opened, a warning is logged and the presenter works
  // without it.
  Presenter(std::shared_ptr<Host> host, ziv::ui::HostGpuLossCallback loss)
      : ziv::ui::Presenter(std::move(loss)), host_(std::move(host)) {
    if (const char* path = std::getenv("KX_PRESENTATION_CSV"); path && *path && !csv_.Open(path)) {
      ZIV_WARN(ziv::log::core(), "native Vulkan: presentation CSV {} cannot be written", path);
    }
  }

  // The worker's publish callback captures this presenter, so the worker is stopped before the
  // swapchain and the guest frame go away.
  ~Presenter() override {
    if (host_->worker) host_->worker->StopWorker();
    Disconnect();
    std::lock_guard lock(guestMutex_);
    guest_ = {};
  }

  // The cancel callback holds the host instead of this presenter and looks up the worker at the
  // time of the call, so it does nothing before setup has finished.
  bool InstallSink() {
    return native::Renderer::Get().SetPacketSink(
        [this](RenderPacket&& packet, std::string& error) { return Submit(std::move(packet), error); },
        [host = host_] {
          if (GameFrameWorker* worker = host->published_worker.load()) worker->Cancel();
        });
  }

  // A null window means disconnecting. window_ is set only after the host is ready, so PaintFrame
  // does nothing after a failed first connection.
  bool SetWindowSurface(ziv::ui::Window* window) override {
    if (!window) {
      Disconnect();
      return true;
    }
    std::lock_guard lock(host_->queue_mutex);
    Error error;
    // Until the host is published a connection sets up what a failed one left missing.
    if (!host_->published_worker.load() && !host_->Initialize(window->sdl_window(), error)) {
      host_->last_error = error;
      Report(error);
      return false;
    }
    window_ = window;
    return Reconnect(error);
  }

  // The sink: every render packet of the native renderer's replay.
  bool Submit(RenderPacket&& packet, std::string& text) {
    GameFrameWorker* worker = host_->published_worker.load();
    if (!worker) {
      std::lock_guard lock(host_->queue_mutex);
      if (!host_->last_error.message.empty()) {
        text = host_->last_error.operation + ": " + host_->last_error.message;
        return false;
      }
      if (!host_->worker) {
        text = "Vulkan window/device has not been initialized";
        return false;
      }
      // Setup may have finished between the unlocked read above and taking the mutex. The worker
      // then exists and no error is stored, so the packet can still go through.
      worker = host_->worker.get();
    }
    // The worker thread starts with the first packet, and exactly once, even if packets arrive
    // from several threads.
    std::call_once(started_, [&] {
      worker->StartWorker([this](std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
        Publish(std::move(texture), swap);
      });
    });
    // Frames reach the window through the Publish callback, so this output is not used any further
    // here.
    std::shared_ptr<TextureResource> front;
    Error error;
    if (!worker->Submit(std::move(packet), front, error)) {
      text = error.operation + ": " + error.message;
      return false;
    }
    return true;
  }

  // The newest guest frame composed as the window shows it, at the frame's own size, read back.
  bool CaptureGuestOutput(ziv::ui::RawImage& image) override;

 protected:
  bool RefreshGuestOutputImpl(uint32_t, uint32_t, uint32_t, uint32_t,
                              const std::function<bool(ziv::ui::GuestOutputRefreshContext&)>& refresher) override {
    bool is8bpc = false;
    RefreshContext context(is8bpc);
    // A refresh without a texture is refused before guest_ is touched, so the window keeps showing
    // the previous frame.
    if (!refresher(context) || !context.frame.texture) return false;
    std::lock_guard lock(guestMutex_);
    guest_ = std::move(context.frame);
    return true;
  }

  // Configuration changes come first, then the newest frame is taken and presented, and the result
  // decides whether it counts as new, as a repeat or not at all.
  void PaintFrame() override {
    // A changed "vsync" makes a new swapchain with the new present mode.
    const bool vsync = ziv::cvar::Query<bool>("vsync");
    if (vsync != host_->config.vsync) {
      host_->config.vsync = vsync;
      std::lock_guard lock(host_->queue_mutex);
      Error error;
      if (window_) Reconnect(error);
      // This call ends after the rebuild; the next paint draws with the new swapchain.
      return;
    }
    const uint32_t fpsLimit = ParseFpsLimit(ziv::cvar::GetFlagByName("kx_native_fps_limit"));
    const GraphicsOptionsState options = SharedGraphicsOptions()->Snapshot();
    // Stepping the limiter before the frame is taken means that a frame published in the meantime
    // is the one shown.
    limiter_.Step(fpsLimit, clock_);
    // Copying under the short lock keeps the texture and ramp alive for this paint without making
    // Publish wait for the presentation.
    GuestFrame frame;
    {
      std::lock_guard lock(guestMutex_);
      frame = guest_;
    }
    if (!window_) return;
    // A window of another size (or restored from zero) gets a swapchain of its size before the frame.
    if (window_->GetActualPhysicalWidth() != connectedWidth_ ||
        window_->GetActualPhysicalHeight() != connectedHeight_) {
      std::lock_guard lock(host_->queue_mutex);
      Error error;
      Reconnect(error);
    }
    // There is no swapchain after a failed reconnection, nor when Create succeeded without making
    // one.
    if (!swapchain_.handle) return;
    Context& context = host_->context;
    const uint64_t now = uint64_t(native::GetSteadyNs());
    // Frames 7, 7, 8 count as new, repeated, new. Reconnect clears lastRealSerial_, so the frame
    // on screen counts as new again on a fresh swapchain.
    const bool isNew = frame.serial != 0 && frame.serial > lastRealSerial_;
    // Most of these callbacks capture locals by reference, so they are valid only during the
    // PresentAndRecover call below.
    FrameCallbacks callbacks;
    callbacks.queue_mutex = &host_->queue_mutex;
    callbacks.prepare = [&](VkCommandBuffer cmd, uint64_t serial, Error& error) {
      return Prepare(cmd, serial, error);
    };
    callbacks.paint = [&](VkCommandBuffer cmd, uint32_t) {
      Error error;
      // Before the first guest frame only the UI is drawn. The callback returns nothing, so a
      // failed composition is reported by throwing.
      if (frame.texture &&
          !host_->compositor->Draw(cmd, *host_->resources, frame.texture, frame.ramp.get(), swapchain_.format,
                                   swapchain_.extent, 16, 9, error)) {
        throw std::runtime_error(error.operation + ": " + error.message);
      }
      // Opens the window in which Drawer::Begin accepts draws. It has to close on an exception
      // too, or a later Begin would record into a command buffer that is no longer being built.
      host_->ui_frame = UiFrame{cmd, swapchain_.format, swapchain_.extent};
      ziv::ui::UIDrawContext ui{this, nullptr, swapchain_.extent.width, swapchain_.extent.height};
      try {
        DrawUIDrawers(ui);
      } catch (...) {
        host_->ui_frame.reset();
        throw;
      }
      host_->ui_frame.reset();
    };
    // The UI renderer, the compositor and the store all take part in a frame's submission, so each
    // is told about the retired serial. The callback holds the host itself, not the presenter.
    callbacks.retire = [host = host_](uint64_t serial) {
      host->ui->Retire(serial);
      host->compositor->Retire(serial);
      host->resources->Retire(serial);
    };
    callbacks.present_result = [&](uint64_t before, uint64_t after, VkResult result) {
      // Compares with the last frame that was actually presented. A failed attempt gets a CSV row
      // but does not advance the serial, so the same frame is still "real" at the next try. A
      // suboptimal result counts as presented.
      const char* kind = frame.serial == lastReportedSerial_ ? "repeat" : "real";
      csv_.Row(frame.serial, kind, before, after, int32_t(result), limiter_.skipped());
      if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return;
      lastReportedSerial_ = frame.serial;
      if (frame.texture && host_->backend_generation) {
        SharedGraphicsOptions()->PublishBackendReport(
            host_->backend_generation, BuildVulkanBackendReport(options, ++reportSequence_, frame.texture->width,
                                                                frame.texture->height, fpsLimit));
      }
    };
    Error error;
    // The call can return without having presented anything; comparing the counter keeps such
    // calls out of the rates.
    const uint64_t presentedBefore = ring_.presented_count();
    const int code = PresentAndRecover(ring_, context, swapchain_, callbacks, error);
    if (code != FrameRing::kFailed && ring_.presented_count() != presentedBefore) {
      if (isNew) {
        generatedIntervalNs_ = GeneratedIntervalNs(lastRealSerial_ != 0, lastRealNs_, now);
        lastRealSerial_ = frame.serial;
        lastRealNs_ = now;
        ++realPresents_;
      } else {
        ++repeatPresents_;
      }
    }
    LogRates();
    if (code == FrameRing::kRecreate) {
      // PresentAndRecover has returned, and the mutex is taken here because Reconnect expects its
      // caller to hold it.
      std::lock_guard lock(host_->queue_mutex);
      Reconnect(error);
    } else if (code == FrameRing::kFailed) {
      Report(error);
      // Only a lost device is passed on to the owner; other failures are just logged.
      if (error.code == VK_ERROR_DEVICE_LOST) ReportHostGpuLoss(true, true);
    }
  }

 private:
  // Before the swapchain pass, under the queue mutex: the submission of the presenter's store, the UI textures it
  // lacks uploaded and the dead ones dropped.
  bool Prepare(VkCommandBuffer cmd, uint64_t serial, Error& error) {
    ResourceStore& store = *host_->resources;
    // Has to come first: the uploads below belong to the submission that this call opens with the
    // frame's command buffer and serial.
    if (!store.BeginSubmission(cmd, serial, error)) return false;
    if (!host_->dummies_ready) {
      if (!store.EnsureDummyResources(error)) return false;
      host_->dummies_ready = true;
    }
    if (!host_->ui->PrepareFrame(store, error)) return false;
    // CreateTexture adds entries under the same mutex.
    std::lock_guard lock(host_->texture_mutex);
    for (auto it = host_->immediate_textures.begin(); it != host_->immediate_textures.end();) {
      // The strong reference keeps the pixels alive while they are uploaded, even if the UI
      // discards the texture now. If it has expired already, the uploaded copy and the map entry
      // go together.
      std::shared_ptr<HostTexture> texture = it->second.lock();
      if (!texture) {
        store.EraseTexture(it->first);
        it = host_->immediate_textures.erase(it);
        continue;
      }
      if (!store.FindTexture(texture->id)) {
        LinearTexture linear;
        linear.width = texture->width;
        linear.height = texture->height;
        linear.format = 3;  // R8G8B8A8
        // The rows are tightly packed at four bytes per pixel, so a texture 256 wide has 1024
        // bytes per row.
        linear.subresources.push_back({texture->width, texture->height, texture->width * 4, texture->height, 0});
        linear.data = texture->pixels;
        // A failure ends the preparation but leaves the map as it is, so textures still lacking an
        // upload are found again at the next frame.
        if (!store.UploadTexture(texture->id, linear, 1, error)) return false;
      }
      ++it;
    }
    return true;
  }

  // Called by the worker for a finished frame. The lambda fills the RefreshContext that
  // RefreshGuestOutputImpl created, which is why the downcast holds.
  void Publish(std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
    const uint32_t width = texture->width, height = texture->height;
    const bool refreshed = RefreshGuestOutput(width, height, 1280, 720, [&](ziv::ui::GuestOutputRefreshContext& c) {
      auto& context = static_cast<RefreshContext&>(c);
      context.frame.texture = texture;
      if (swap.apply_gamma_ramp) context.frame.ramp = swap.gamma_ramp;
      context.frame.serial = swap.frame;
      context.is_8bpc_out() = texture->format == VK_FORMAT_R8G8B8A8_UNORM;
      return true;
    });
    if (!refreshed) ZIV_WARN(ziv::log::core(), "native Vulkan: presenter rejected a submitted frontbuffer");
  }

  // The first call only records the starting time. Later calls log at most every two seconds,
  // dividing the change in each counter by the time elapsed: 118 new and 2 repeated presents in
  // 2.0 seconds give 59.00 and 1.00, and 60.00 presented in total.
  void LogRates() {
    const uint64_t now = uint64_t(native::GetSteadyNs());
    if (!ratesStarted_) {
      ratesStarted_ = true;
      ratesAt_ = now;
      return;
    }
    if (now - ratesAt_ < 2000000000ull) return;
    const double seconds = double(now - ratesAt_) / 1e9;
    const double real = double(realPresents_ - ratesReal_) / seconds;
    const double generated = double(generatedPresents_ - ratesGenerated_) / seconds;
    const double repeat = double(repeatPresents_ - ratesRepeat_) / seconds;
    ZIV_INFO(ziv::log::core(),
             "native Vulkan presentation: real_fps={:.2f} generated_fps={:.2f} repeat_fps={:.2f} presented_fps={:.2f} "
             "fg_gpu_ms={:.3f}",
             real, generated, repeat, real + generated + repeat, 0.0);
    ratesAt_ = now;
    ratesReal_ = realPresents_;
    ratesGenerated_ = generatedPresents_;
    ratesRepeat_ = repeatPresents_;
  }

  // Under the queue mutex: a swapchain at the window's size and a ring for it.
  bool Reconnect(Error& error) {
    Context& context = host_->context;
    Error ignored;
    // The ring was set up for the old swapchain, so it is retired before that swapchain is
    // replaced.
    if (ring_.ready()) ring_.Retire(context, ignored);
    // The size is stored before the attempt, so a failure is not repeated at every paint; a
    // changed size, a changed vsync setting or a new window connection tries again.
    connectedWidth_ = window_->GetActualPhysicalWidth();
    connectedHeight_ = window_->GetActualPhysicalHeight();
    if (!swapchain_.Create(context, {connectedWidth_, connectedHeight_}, host_->config.vsync, error) ||
        (swapchain_.handle && !ring_.Initialize(context, swapchain_, error))) {
      Report(error);
      swapchain_.Destroy();
      return false;
    }
    // Forgets the last frame, so the current one counts as new, and sets the interval back to a
    // sixtieth of a second in nanoseconds.
    lastRealSerial_ = lastRealNs_ = 0;
    generatedIntervalNs_ = 16666667;
    return true;
  }

  // Takes the queue mutex itself, so it must not be called with that mutex held. Without a device
  // no swapchain can exist and there is nothing to undo.
  void Disconnect() {
    std::lock_guard lock(host_->queue_mutex);
    Context& context = host_->context;
    if (!context.device) return;
    Error ignored;
    if (ring_.ready()) ring_.Retire(context, ignored);
    lastRealSerial_ = lastRealNs_ = 0;
    generatedIntervalNs_ = 16666667;
    swapchain_.Destroy();
    connectedWidth_ = connectedHeight_ = 0;
  }

  std::shared_ptr<Host> host_;
  std::once_flag started_;
  // Guards guest_ alone and is held just long enough to copy, replace or clear it.
  std::mutex guestMutex_;
  GuestFrame guest_;
  // Serial and time of the last new frame presented; Reconnect and Disconnect reset them.
  uint64_t lastRealSerial_ = 0, lastRealNs_ = 0, generatedIntervalNs_ = 16666667;
  uint64_t realPresents_ = 0, generatedPresents_ = 0, repeatPresents_ = 0;
  FrameLimiter limiter_;
  LimiterClock clock_ = SteadyLimiterClock();
  PresentationCsv csv_;
  // Unlike lastRealSerial_, this serial is not reset by Reconnect, so a frame already shown is
  // still a repeat in the CSV after a resize.
  uint64_t lastReportedSerial_ = 0, reportSequence_ = 0;
  bool ratesStarted_ = false;
  uint64_t ratesAt_ = 0, ratesReal_ = 0, ratesGenerated_ = 0, ratesRepeat_ = 0;
  // Not owned; it is read for its current size in PaintFrame and Reconnect.
  ziv::ui::Window* window_ = nullptr;
  Swapchain swapchain_;
  FrameRing ring_;
  // The window size of the last connection attempt, which PaintFrame compares with the current
  // size.
  uint32_t connectedWidth_ = 0, connectedHeight_ = 0;
};

// Composes the frame into a private target of its own size as the window would show it and reads it back, under
// the queue mutex; every object it makes is its own and goes before the mutex is released.
bool Presenter::CaptureGuestOutput(ziv::ui::RawImage& image) {
  // The copy holds the texture, so a frame published during the capture cannot free it.
  GuestFrame frame;
  {
    std::lock_guard lock(guestMutex_);
    frame = guest_;
  }
  if (!frame.texture) return false;
  std::lock_guard queue(host_->queue_mutex);
  Context& context = host_->context;
  if (!context.device) return false;
  const auto& d = context.dispatch;
  const uint32_t width = frame.texture->width, height = frame.texture->height;
  constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  bool submitted = false;
  Error error;
  // Everything happens inside a lambda so that each early return still reaches the cleanup below
  // it, after the private stores have been destroyed.
  bool ok = [&] {
    ImageTracker tracker(d);
    ResourceStore store(context);
    FrontbufferCompositor compositor(context);
    // The private stores go first: the device must be idle before what they hold is released.
    struct Idle {
      const Context& context;
      const bool& submitted;
      ~Idle() {
        if (submitted) context.dispatch.vkDeviceWaitIdle(context.device);
      }
    } idle{context, submitted};
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = context.graphicsFamily;
    if (!CheckVk(d.vkCreateCommandPool(context.device, &poolInfo, nullptr, &pool), "Capture command pool", error)) {
      return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!CheckVk(d.vkAllocateCommandBuffers(context.device, &alloc, &cmd), "Capture command", error)) return false;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!CheckVk(d.vkCreateFence(context.device, &fenceInfo, nullptr, &fence), "Capture fence", error)) return false;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!CheckVk(d.vkBeginCommandBuffer(cmd, &begin), "Begin capture", error)) return false;
    // This store and compositor are private, so the capture can use serial 1; the Retire calls at
    // the end name the same serial.
    if (!store.BeginSubmission(cmd, 1, error) || !store.EnsureDummyResources(error) ||
        !compositor.Initialize(error)) {
      return false;
    }
    std::shared_ptr<TextureResource> target =
        store.AcquireResolveTexture(1, kFormat, {width, height, 1}, 1, 1, false, tracker, error,
                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (!target) return false;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The render pass starts and ends in the color attachment layout. The tracker's record
    // therefore stays true across the pass, and the later transition to a transfer source starts
    // from the right state.
    if (!tracker.Transition(cmd, target->image, range, ColorAttachmentState(), error) ||
        !CreatePresentRenderPass(context, kFormat, "Capture render pass", pass, error,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)) {
      return false;
    }
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = pass;
    fb.attachmentCount = 1;
    fb.pAttachments = &target->view;
    fb.width = width;
    fb.height = height;
    fb.layers = 1;
    if (!CheckVk(d.vkCreateFramebuffer(context.device, &fb, nullptr, &framebuffer), "Capture framebuffer", error)) {
      return false;
    }
    VkClearValue clear{};
    clear.color = {{0.015f, 0.025f, 0.07f, 1.0f}};
    VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    passBegin.renderPass = pass;
    passBegin.framebuffer = framebuffer;
    passBegin.renderArea = {{0, 0}, {width, height}};
    passBegin.clearValueCount = 1;
    passBegin.pClearValues = &clear;
    d.vkCmdBeginRenderPass(cmd, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    const bool composed =
        compositor.Draw(cmd, store, frame.texture, frame.ramp.get(), kFormat, {width, height}, 16, 9, error);
    d.vkCmdEndRenderPass(cmd);
    if (!composed) return false;
    // Four bytes per pixel for the RGBA format: a frame of 1280 by 720 needs 3,686,400 bytes. The
    // multiplication is done in 64 bits.
    std::shared_ptr<BufferResource> readback = store.CreateReadbackBuffer(uint64_t(width) * height * 4, error);
    if (!readback || !tracker.Transition(cmd, target->image, range, TransferSourceState(), error)) return false;
    // The zero row length left in the region means tightly packed rows in the buffer, which
    // matches the stride of width times four set below.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    d.vkCmdCopyImageToBuffer(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &region);
    // Waiting for the fence does not by itself make the copied bytes visible to the CPU; this
    // barrier makes the transfer writes available to host reads.
    VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr,
                           0, nullptr);
    if (!CheckVk(d.vkEndCommandBuffer(cmd), "End capture", error)) return false;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (!CheckVk(d.vkQueueSubmit(context.graphicsQueue, 1, &submit, fence), "Submit capture", error)) return false;
    // Set only once the queue has accepted the work, because from here on the cleanup has to wait
    // for the device.
    submitted = true;
    if (!CheckVk(d.vkWaitForFences(context.device, 1, &fence, VK_TRUE, UINT64_MAX), "Capture completion", error) ||
        !store.ReadBack(readback, image.data, error)) {
      return false;
    }
    // The dimensions are filled in only after a successful readback.
    image.width = width;
    image.height = height;
    image.stride = uint64_t(width) * 4;
    compositor.Retire(1);
    store.Retire(1);
    return true;
  }();
  // By now the guard above has waited for any submitted work, so the handles are no longer in use.
  // Destroying the pool also frees the command buffer. The queue mutex is still held.
  if (framebuffer) d.vkDestroyFramebuffer(context.device, framebuffer, nullptr);
  if (pass) d.vkDestroyRenderPass(context.device, pass, nullptr);
  if (fence) d.vkDestroyFence(context.device, fence, nullptr);
  if (pool) d.vkDestroyCommandPool(context.device, pool, nullptr);
  if (!ok) Report(error);
  return ok;
}

class Drawer final : public ziv::ui::ImmediateDrawer {
 public:
  explicit Drawer(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // Refuses missing pixels and sides outside 1 to 8192. The pixels are copied, so the caller may
  // free its buffer right away; the GPU upload happens in the presenter's next Prepare.
  std::unique_ptr<ziv::ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                           const uint8_t* rgba) override {
    if (width < 1 || width > 8192 || height < 1 || height > 8192 || !rgba) return nullptr;
    auto texture = std::make_shared<HostTexture>();
    texture->width = width;
    texture->height = height;
    texture->pixels.assign(rgba, rgba + size_t(width) * height * 4);
    {
      std::lock_guard lock(host_->texture_mutex);
      texture->id = ++host_->next_texture_id;
      host_->immediate_textures.emplace(texture->id, texture);
    }
    return std::make_unique<Texture>(width, height, std::move(texture));
  }

  // Drawing is possible only inside a paint of this host's presenter.
  void Begin(ziv::ui::UIDrawContext& context) override {
    // Points into the host's optional, which is valid only during the current paint; End clears
    // the pointer again.
    frame_ = host_->ui_frame && dynamic_cast<Presenter*>(context.presenter) ? &*host_->ui_frame : nullptr;
    width_ = context.width;
    height_ = context.height;
    // Dropping the old batch keeps a vertex array at a reused address from being mistaken for one
    // that is already uploaded.
    batch_ = {};
    batchVertices_ = nullptr;
  }

  void Draw(const ziv::ui::ImmediateDraw& draw) override {
    if (!frame_ || draw.vertex_count < 1 || !draw.vertices || draw.index_count < 0 ||
        (draw.index_count > 0 && !draw.indices)) {
      return;
    }
    ResourceStore& store = *host_->resources;
    Error error;
    const std::span<const UiVertex> vertices(draw.vertices, size_t(draw.vertex_count));
    const std::span<const uint16_t> indices(draw.indices, draw.indices ? size_t(draw.index_count) : 0);
    // Draws of one list share its vertices: they are uploaded once.
    const bool sameVertices = batchVertices_ == draw.vertices && batch_.vertexCount == uint32_t(draw.vertex_count);
    if (!(sameVertices ? host_->ui->ReplaceIndices(store, indices, batch_, error)
                       : host_->ui->UploadBatch(store, vertices, indices, batch_, error))) {
      // Forgetting the address after a failure makes the next draw upload its vertices in full.
      batchVertices_ = nullptr;
      Report(error);
      return;
    }
    batchVertices_ = draw.vertices;
    UiDraw record;
    record.indexed = draw.indices != nullptr;
    record.indexCount = uint32_t(record.indexed ? draw.index_count : draw.vertex_count);
    // The scissor in target pixels; none means the whole target, one outside it skips the draw.
    int32_t left = 0, top = 0, right = int32_t(frame_->extent.width), bottom = int32_t(frame_->extent.height);
    // On a target of 1920 by 1080, a clip from (-10, 20) to (300, 200) becomes a scissor at (0,
    // 20) of 300 by 180.
    if (draw.clip_right > draw.clip_left && draw.clip_bottom > draw.clip_top) {
      left = std::max(left, draw.clip_left);
      top = std::max(top, draw.clip_top);
      right = std::min(right, draw.clip_right);
      bottom = std::min(bottom, draw.clip_bottom);
    }
    // Comes after the upload, so a draw clipped away completely still leaves its vertices ready
    // for the next draw of the list.
    if (right <= left || bottom <= top) return;
    record.scissor = {{left, top}, {uint32_t(right - left), uint32_t(bottom - top)}};
    if (auto* texture = static_cast<Texture*>(draw.texture)) {
      const std::shared_ptr<TextureResource>* uploaded = store.FindTexture(texture->host()->id);
      // A texture made after this frame's preparation is drawn from the next frame on.
      if (!uploaded) return;
      record.texture = *uploaded;
      record.filter = texture->host()->filter_flag;
      record.repeat = texture->host()->repeat;
    }
    // The scissor is in target pixels, while width_ and height_ are the dimensions of the UI
    // context given to Begin.
    if (!host_->ui->Draw(frame_->cmd, frame_->format, store, batch_, record, width_, height_, error)) Report(error);
  }

  void End() override {
    frame_ = nullptr;
    batch_ = {};
    batchVertices_ = nullptr;
  }

 private:
  std::shared_ptr<Host> host_;
  const UiFrame* frame_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  UiBatch batch_;
  // Only compared with the next draw's address, never read through.
  const UiVertex* batchVertices_ = nullptr;
};

}  // namespace

Provider::Provider(const NativeProviderConfig& config) : host_(std::make_shared<Host>(config)) {}
Provider::~Provider() = default;

// Returns null when the sink cannot be installed, since a presenter without it would never receive
// a frame; the new presenter is destroyed on the way out.
std::unique_ptr<ziv::ui::Presenter> Provider::CreatePresenter(ziv::ui::HostGpuLossCallback loss) {
  auto presenter = std::make_unique<Presenter>(host_, std::move(loss));
  if (!presenter->InstallSink()) {
    ZIV_ERROR(ziv::log::core(), "native Vulkan: renderer worker already started or packet sink unavailable");
    return nullptr;
  }
  return presenter;
}

std::unique_ptr<ziv::ui::ImmediateDrawer> Provider::CreateImmediateDrawer() {
  return std::make_unique<Drawer>(host_);
}

// Checks the shader tools up front and returns null if one is missing. No Vulkan object is made
// here: the host only stores its configuration until a window is connected.
std::unique_ptr<Provider> CreateNativeVulkanProvider(const NativeProviderConfig& config) {
  const auto& tools = config.shader_tools;
  for (const std::filesystem::path* path :
       {&tools.python, &tools.shader_translator, &tools.shader_header, &tools.shader_compiler}) {
    // Links are followed: Debian's interpreter is one.
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::is_regular_file(*path, ec)) {
      ZIV_ERROR(ziv::log::core(), "native Vulkan: required shader tool missing: {}", path->string());
      return nullptr;
    }
  }
  return std::make_unique<Provider>(config);
}

}  // namespace aerolith::graphics::vulkan
