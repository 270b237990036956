#include "graphics/vulkan/platform/native_provider.h"

#include <SDL.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/logging.h"
#include "compose_frag.h"
#include "compose_vert.h"
#include "graphics/vulkan/frame_ring.h"
#include "graphics/vulkan/game_frame_worker.h"
#include "graphics/vulkan/shader_store.h"
#include "graphics/vulkan/swapchain.h"
#include "graphics/vulkan/window_surface.h"
#include "native_renderer/d3d12/hang_watchdog.h"
#include "native_renderer/native_renderer.h"
#include "ui/immediate_drawer.h"
#include "ui/window.h"

namespace aerolith::graphics::vulkan {
namespace {

void Report(const Error& error) {
  ZIV_ERROR(ziv::log::core(), "native Vulkan: {}: {} (VkResult {})", error.operation, error.message, error.code);
}

// Draws the newest game frame over the swapchain image, fitted into it at the display's 16:9 aspect.
class FrameCompositor {
 public:
  ~FrameCompositor() { Destroy(); }

  bool Initialize(Context& context, VkRenderPass pass, Error& error) {
    if (pass == pass_ && pipeline_) return true;
    Destroy();
    context_ = &context;
    const auto& d = context.dispatch;
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!CheckVk(d.vkCreateSampler(context.device, &sampler, nullptr, &sampler_), "Composition sampler", error)) {
      return false;
    }
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                         VK_SHADER_STAGE_FRAGMENT_BIT, &sampler_};
    VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout.bindingCount = 1;
    layout.pBindings = &binding;
    if (!CheckVk(d.vkCreateDescriptorSetLayout(context.device, &layout, nullptr, &setLayout_),
                 "Composition descriptor layout", error)) {
      return false;
    }
    VkPipelineLayoutCreateInfo pipelineLayout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipelineLayout.setLayoutCount = 1;
    pipelineLayout.pSetLayouts = &setLayout_;
    if (!CheckVk(d.vkCreatePipelineLayout(context.device, &pipelineLayout, nullptr, &pipelineLayout_),
                 "Composition pipeline layout", error)) {
      return false;
    }
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 2;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    if (!CheckVk(d.vkCreateDescriptorPool(context.device, &pool, nullptr, &pool_), "Composition descriptor pool",
                 error)) {
      return false;
    }
    VkDescriptorSetLayout layouts[2] = {setLayout_, setLayout_};
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 2;
    alloc.pSetLayouts = layouts;
    if (!CheckVk(d.vkAllocateDescriptorSets(context.device, &alloc, sets_), "Composition descriptors", error)) {
      return false;
    }
    VkShaderModule modules[2] = {};
    const std::pair<const uint32_t*, size_t> code[2] = {{kCompose_vert, sizeof(kCompose_vert)},
                                                        {kCompose_frag, sizeof(kCompose_frag)}};
    for (int i = 0; i < 2; ++i) {
      VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
      module.codeSize = code[i].second;
      module.pCode = code[i].first;
      if (!CheckVk(d.vkCreateShaderModule(context.device, &module, nullptr, &modules[i]), "Composition shader",
                   error)) {
        if (modules[0]) d.vkDestroyShaderModule(context.device, modules[0], nullptr);
        return false;
      }
    }
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = modules[0];
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = modules[1];
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamicState.dynamicStateCount = 2;
    dynamicState.pDynamicStates = dynamic;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamicState;
    info.layout = pipelineLayout_;
    info.renderPass = pass;
    const bool made = CheckVk(
        d.vkCreateGraphicsPipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_),
        "Composition pipeline", error);
    for (VkShaderModule module : modules) d.vkDestroyShaderModule(context.device, module, nullptr);
    if (!made) return false;
    pass_ = pass;
    return true;
  }

  // Points the serial's descriptor set at the frame; the set of the other parity may still be read by the frame
  // before, which the ring's other slot holds.
  void Prepare(uint64_t serial, const TextureResource& frame) {
    VkDescriptorImageInfo image{VK_NULL_HANDLE, frame.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = sets_[serial & 1];
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    context_->dispatch.vkUpdateDescriptorSets(context_->device, 1, &write, 0, nullptr);
  }

  void Draw(VkCommandBuffer cmd, uint64_t serial, VkExtent2D extent) {
    const auto& d = context_->dispatch;
    // The largest 16:9 rectangle in the middle of the image.
    float width = float(extent.width), height = width * 9.0f / 16.0f;
    if (height > float(extent.height)) {
      height = float(extent.height);
      width = height * 16.0f / 9.0f;
    }
    const VkViewport viewport{(float(extent.width) - width) / 2, (float(extent.height) - height) / 2, width, height,
                              0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &sets_[serial & 1], 0,
                              nullptr);
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &scissor);
    d.vkCmdDraw(cmd, 3, 1, 0, 0);
  }

 private:
  void Destroy() {
    if (!context_ || !context_->device) return;
    const auto& d = context_->dispatch;
    if (pipeline_) d.vkDestroyPipeline(context_->device, pipeline_, nullptr);
    if (pool_) d.vkDestroyDescriptorPool(context_->device, pool_, nullptr);
    if (pipelineLayout_) d.vkDestroyPipelineLayout(context_->device, pipelineLayout_, nullptr);
    if (setLayout_) d.vkDestroyDescriptorSetLayout(context_->device, setLayout_, nullptr);
    if (sampler_) d.vkDestroySampler(context_->device, sampler_, nullptr);
    pipeline_ = VK_NULL_HANDLE;
    pool_ = VK_NULL_HANDLE;
    pipelineLayout_ = VK_NULL_HANDLE;
    setLayout_ = VK_NULL_HANDLE;
    sampler_ = VK_NULL_HANDLE;
    pass_ = VK_NULL_HANDLE;
  }

  Context* context_ = nullptr;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet sets_[2] = {};
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// A UI texture: its pixels, kept for the UI overlay renderer, and its registry id.
struct HostTexture {
  uint64_t id = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

class Texture final : public ziv::ui::ImmediateTexture {
 public:
  Texture(uint32_t width, uint32_t height, std::shared_ptr<HostTexture> host)
      : ImmediateTexture(width, height), host_(std::move(host)) {}

 private:
  std::shared_ptr<HostTexture> host_;
};

}  // namespace

class Host {
 public:
  explicit Host(const NativeProviderConfig& config) : config(config) {
    context.logSink = [](const std::string& line) { ZIV_INFO(ziv::log::core(), "native Vulkan: {}", line); };
  }
  ~Host() {
    published_worker.store(nullptr);
    compositor.reset();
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
      features.independentBlend = VK_TRUE;
      if (!context.InitializeDevice(surface, config.gpu_uuid, error, &features, true, false,
                                    config.global_resources)) {
        return false;
      }
    }
    if (!(context.chosenGpu.queueFamilies.size() > context.graphicsFamily &&
          (context.chosenGpu.queueFamilies[context.graphicsFamily].queueFlags & VK_QUEUE_COMPUTE_BIT))) {
      SetError(error, "Game queue", -8, "Graphics queue must also support compute resolves");
      return false;
    }
    if (!shader_store) shader_store = CreateShaderStore(config.shader_tools);
    if (!worker) {
      worker = std::make_unique<GameFrameWorker>(context, queue_mutex, StoreShaderProvider(*shader_store), nullptr);
      worker->heartbeat = [] { native::NoteSwapHeartbeat(); };
      if (!worker->Initialize({}, error, config.global_resources)) {
        worker.reset();
        return false;
      }
    }
    DepthResolveHelper& depth = worker->renderer().depthHelper();
    if (!depth.initialized() && !depth.Initialize(error, true)) return false;
    if (!compositor) compositor = std::make_unique<FrameCompositor>();
    last_error.Reset();
    published_worker.store(worker.get());
    return true;
  }

  Context context;
  std::mutex queue_mutex;
  Error last_error;
  std::atomic<GameFrameWorker*> published_worker{nullptr};
  NativeProviderConfig config;
  std::unique_ptr<RuntimeShaderStore> shader_store;
  std::unique_ptr<GameFrameWorker> worker;
  std::unique_ptr<FrameCompositor> compositor;
  std::mutex texture_mutex;
  std::map<uint64_t, std::weak_ptr<HostTexture>> immediate_textures;
  uint64_t next_texture_id = 1000000;
};

namespace {

class RefreshContext final : public ziv::ui::GuestOutputRefreshContext {
 public:
  using GuestOutputRefreshContext::GuestOutputRefreshContext;
  std::shared_ptr<TextureResource> texture;
  uint64_t serial = 0;
};

class Presenter final : public ziv::ui::Presenter {
 public:
  Presenter(std::shared_ptr<Host> host, ziv::ui::HostGpuLossCallback loss)
      : ziv::ui::Presenter(std::move(loss)), host_(std::move(host)) {}

  ~Presenter() override {
    if (host_->worker) host_->worker->StopWorker();
    Disconnect();
    std::lock_guard lock(guestMutex_);
    guestTexture_.reset();
  }

  bool InstallSink() {
    return native::Renderer::Get().SetPacketSink(
        [this](RenderPacket&& packet, std::string& error) { return Submit(std::move(packet), error); },
        [host = host_] {
          if (GameFrameWorker* worker = host->published_worker.load()) worker->Cancel();
        });
  }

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
    window_ = window->sdl_window();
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
      worker = host_->worker.get();
    }
    std::call_once(started_, [&] {
      worker->StartWorker([this](std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
        Publish(std::move(texture), swap);
      });
    });
    std::shared_ptr<TextureResource> front;
    Error error;
    if (!worker->Submit(std::move(packet), front, error)) {
      text = error.operation + ": " + error.message;
      return false;
    }
    return true;
  }

 protected:
  bool RefreshGuestOutputImpl(uint32_t, uint32_t, uint32_t, uint32_t,
                              const std::function<bool(ziv::ui::GuestOutputRefreshContext&)>& refresher) override {
    bool is8bpc = false;
    RefreshContext context(is8bpc);
    if (!refresher(context) || !context.texture) return false;
    std::lock_guard lock(guestMutex_);
    guestTexture_ = std::move(context.texture);
    return true;
  }

  void PaintFrame() override {
    std::shared_ptr<TextureResource> frame;
    {
      std::lock_guard lock(guestMutex_);
      frame = guestTexture_;
    }
    if (!swapchain_.handle) return;
    Context& context = host_->context;
    FrameCallbacks callbacks;
    callbacks.queue_mutex = &host_->queue_mutex;
    callbacks.prepare = [&](VkCommandBuffer, uint64_t serial, Error& error) {
      if (!frame) return true;
      if (!host_->compositor->Initialize(context, swapchain_.renderPass, error)) return false;
      host_->compositor->Prepare(serial, *frame);
      preparedSerial_ = serial;
      // The frame stays alive until the submission that reads it has completed.
      shown_[serial & 1] = frame;
      return true;
    };
    callbacks.paint = [&](VkCommandBuffer cmd, uint32_t) {
      if (frame) host_->compositor->Draw(cmd, preparedSerial_, swapchain_.extent);
      ziv::ui::UIDrawContext ui{this, nullptr, swapchain_.extent.width, swapchain_.extent.height};
      DrawUIDrawers(ui);
    };
    callbacks.retire = [this](uint64_t serial) { shown_[serial & 1].reset(); };
    Error error;
    const int code = PresentAndRecover(ring_, context, swapchain_, callbacks, error);
    if (code == FrameRing::kRecreate) {
      std::lock_guard lock(host_->queue_mutex);
      Reconnect(error);
    } else if (code == FrameRing::kFailed) {
      Report(error);
      if (error.code == VK_ERROR_DEVICE_LOST) ReportHostGpuLoss(true, true);
    }
  }

 private:
  void Publish(std::shared_ptr<TextureResource> texture, const SwapPacket& swap) {
    const uint32_t width = texture->width, height = texture->height;
    const bool refreshed = RefreshGuestOutput(width, height, 1280, 720, [&](ziv::ui::GuestOutputRefreshContext& c) {
      auto& context = static_cast<RefreshContext&>(c);
      context.texture = texture;
      context.serial = swap.frame;
      context.is_8bpc_out() = texture->format == VK_FORMAT_R8G8B8A8_UNORM;
      return true;
    });
    if (!refreshed) ZIV_WARN(ziv::log::core(), "native Vulkan: presenter rejected a submitted frontbuffer");
  }

  // Under the queue mutex: a swapchain at the window's size and a ring for it.
  bool Reconnect(Error& error) {
    Context& context = host_->context;
    Error ignored;
    if (ring_.ready()) ring_.Retire(context, ignored);
    shown_[0].reset();
    shown_[1].reset();
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    if (!CreateSwapchain(context, uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)), host_->config.vsync,
                         swapchain_, error) ||
        (swapchain_.handle && !ring_.Initialize(context, swapchain_, error))) {
      Report(error);
      DestroySwapchain(context, swapchain_);
      return false;
    }
    return true;
  }

  void Disconnect() {
    std::lock_guard lock(host_->queue_mutex);
    Context& context = host_->context;
    if (!context.device) return;
    Error ignored;
    if (ring_.ready()) ring_.Retire(context, ignored);
    shown_[0].reset();
    shown_[1].reset();
    DestroySwapchain(context, swapchain_);
  }

  std::shared_ptr<Host> host_;
  std::once_flag started_;
  std::mutex guestMutex_;
  std::shared_ptr<TextureResource> guestTexture_;
  std::shared_ptr<TextureResource> shown_[2];
  SDL_Window* window_ = nullptr;
  Swapchain swapchain_;
  FrameRing ring_;
  uint64_t preparedSerial_ = 0;
};

class Drawer final : public ziv::ui::ImmediateDrawer {
 public:
  explicit Drawer(std::shared_ptr<Host> host) : host_(std::move(host)) {}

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
  // The UI overlay renderer draws the batches; until it exists they are dropped here.
  void Begin(ziv::ui::UIDrawContext&) override {}
  void Draw(const ziv::ui::ImmediateDraw&) override {}
  void End() override {}

 private:
  std::shared_ptr<Host> host_;
};

}  // namespace

Provider::Provider(const NativeProviderConfig& config) : host_(std::make_shared<Host>(config)) {}
Provider::~Provider() = default;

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

std::unique_ptr<Provider> CreateNativeVulkanProvider(const NativeProviderConfig& config) {
  const auto& tools = config.shader_tools;
  for (const std::filesystem::path* path :
       {&tools.python, &tools.shader_translator, &tools.shader_header, &tools.shader_compiler}) {
    // Links are followed: Debian's interpreter is one.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) {
      ZIV_ERROR(ziv::log::core(), "native Vulkan: required shader tool missing: {}", path->string());
      return nullptr;
    }
  }
  return std::make_unique<Provider>(config);
}

}  // namespace aerolith::graphics::vulkan
