/*
 * Gives tests a Vulkan device on Mesa's software rasteriser, with a hidden window on a virtual X
 * server. The fixture's SetUp builds a TestDevice, whose constructor prepares the process
 * environment, looks up the software device, then creates instance, surface, device, command pool
 * and fence in that order. A test records between Begin and SubmitAndWait, which reuse one command
 * buffer and one fence, so recordings cannot overlap. Log lines gather in a shared list that
 * outlives the device, and TearDown turns the validation lines among them into failures.
 */
#include "vulkan_test_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "graphics/vulkan/window_surface.h"

namespace aerolith::graphics::vulkan::testing {
namespace {

// Stays 0 until a server has reported its display number, so StopServer never signals a process
// that did not come up.
pid_t gServer = 0;

void StopServer() {
  if (gServer > 0) {
    kill(gServer, SIGTERM);
    waitpid(gServer, nullptr, 0);
    gServer = 0;
  }
}

// Xvfb picks a free display and writes its number to the pipe: "99" and a newline give DISPLAY
// ":99". The read blocks until that newline or the end of the pipe. If the program cannot be run,
// the number stays empty and DISPLAY keeps its former value.
void StartServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    // No reset when the last client leaves: a test connecting while the server resets would find no display.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
          "320x240x24", nullptr);
    // Unlike exit, this runs none of the exit handlers the child inherited from the test process
    // and flushes none of its copied stdio buffers.
    _exit(127);
  }
  // The parent has to drop its own write end before reading, or a child that dies without writing
  // would leave the read below waiting forever.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (pid > 0 && !number.empty()) {
    gServer = pid;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    std::atexit(StopServer);
  }
}

// The real entry point behind the low-limit wrapper; the same for every instance of the process.
PFN_vkGetPhysicalDeviceProperties2 gRealProperties2 = nullptr;

// Takes the driver's answer first and then lowers two limits. Because of std::min, a device that
// already reports less keeps its own value.
void VKAPI_CALL LowLimitProperties2(VkPhysicalDevice physical, VkPhysicalDeviceProperties2* properties) {
  gRealProperties2(physical, properties);
  auto& limits = properties->properties.limits;
  limits.maxPerStageDescriptorStorageBuffers = std::min(limits.maxPerStageDescriptorStorageBuffers, kLowStorageBuffers);
  limits.maxPerStageResources = std::min(limits.maxPerStageResources, kLowResources);
}

struct SoftwareDevice {
  std::string uuid, missing;
};

// The search runs once per process, and only its strings outlive the temporary context. An empty
// `missing` means the device was found; otherwise it holds the reason shown to the user.
const SoftwareDevice& FindSoftwareDevice() {
  static const SoftwareDevice found = [] {
    SoftwareDevice result;
    Context context;
    context.logSink = [](const std::string&) {};
    Error error;
    std::vector<GpuCandidate> gpus;
    const char* surface[] = {"VK_KHR_surface"};
    if (!context.InitializeInstance(surface, false, error) || !context.EnumerateGpus(VK_NULL_HANDLE, gpus, error)) {
      result.missing = "Vulkan is unavailable (" + error.operation + ": " + error.message + "); the device tests need Mesa's lavapipe";
      return result;
    }
    for (const auto& gpu : gpus) {
      // A prefix test, since the driver appends details to the name: "llvmpipe (LLVM ...)"
      // matches.
      if (gpu.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && gpu.name.rfind("llvmpipe", 0) == 0) {
        result.uuid = gpu.uuidText;
        return result;
      }
    }
    result.missing = "the Vulkan loader finds no lavapipe device (mesa-vulkan-drivers, see scripts/install-deps)";
    return result;
  }();
  return found;
}

}  // namespace

const std::string& LavapipeMissing() { return FindSoftwareDevice().missing; }
const std::string& LavapipeUuid() { return FindSoftwareDevice().uuid; }

// Has to run before the first instance and before SDL's video start, because the validation layer
// and SDL read these variables then.
void PrepareVulkanEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    StartServer();
  });
}

// Stops at the first step that fails, leaving ready_ unset and the reason in failure_. A missing
// software device also sets absent_, which the fixture reports as a skip instead of a failure.
TestDevice::TestDevice(TestDeviceOptions options) : messages_(std::make_shared<std::vector<std::string>>()) {
  PrepareVulkanEnvironment();
  if (!LavapipeMissing().empty()) {
    absent_ = true;
    failure_ = LavapipeMissing();
    return;
  }
  context_ = std::make_unique<Context>();
  auto messages = messages_;
  // The sink holds its own reference to the list instead of `this`, so lines logged while the
  // context is being destroyed still have somewhere to go.
  context_->logSink = [messages](const std::string& line) { messages->push_back(line); };
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    failure_ = std::string("SDL video: ") + SDL_GetError();
    return;
  }
  video_ = true;
  window_ = SDL_CreateWindow("vulkan test", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  if (!window_) {
    failure_ = std::string("SDL window: ") + SDL_GetError();
    return;
  }
  Error error;
  if (!context_->InitializeInstance(WindowSurfaceExtensions(), options.validation, error)) {
    failure_ = error.message;
    return;
  }
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!CreateWindowSurface(*context_, window_, surface, error)) {
    failure_ = error.message;
    return;
  }
  VkPhysicalDeviceFeatures features{};
  features.samplerAnisotropy = VK_TRUE;
  features.independentBlend = VK_TRUE;
  // Swapped in before InitializeDevice, so that limits queried through the dispatch table from
  // there on are the lowered ones.
  if (options.lowLimits) {
    gRealProperties2 = context_->dispatch.vkGetPhysicalDeviceProperties2;
    context_->dispatch.vkGetPhysicalDeviceProperties2 = LowLimitProperties2;
  }
  // The software device by its UUID, so that a machine with another GPU still tests the driver these tests know.
  if (!context_->InitializeDevice(surface, LavapipeUuid(), error, &features, true, false, options.globalResources)) {
    failure_ = error.message;
    return;
  }
  const auto& d = context_->dispatch;
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets vkBeginCommandBuffer reset cmd_ implicitly; without this flag the buffer could not be
  // recorded a second time.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = context_->graphicsFamily;
  d.vkCreateCommandPool(context_->device, &pool, nullptr, &pool_);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  d.vkAllocateCommandBuffers(context_->device, &alloc, &cmd_);
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  d.vkCreateFence(context_->device, &fence, nullptr, &fence_);
  ready_ = true;
}

// Copes with a constructor that stopped halfway, hence the checks. The pool and fence go before
// the device they belong to, and the context before the window its surface was made from.
// Destroying the pool also frees cmd_.
TestDevice::~TestDevice() {
  if (context_ && context_->device) {
    const auto& d = context_->dispatch;
    d.vkDeviceWaitIdle(context_->device);
    if (fence_) d.vkDestroyFence(context_->device, fence_, nullptr);
    if (pool_) d.vkDestroyCommandPool(context_->device, pool_, nullptr);
  }
  context_.reset();
  if (window_) SDL_DestroyWindow(window_);
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::vector<std::string> TestDevice::validationMessages() const {
  std::vector<std::string> out;
  for (const auto& line : *messages_) {
    if (line.rfind("validation ", 0) == 0) out.push_back(line);
  }
  return out;
}

VkCommandBuffer TestDevice::Begin() {
  const auto& d = context_->dispatch;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  d.vkBeginCommandBuffer(cmd_, &begin);
  return cmd_;
}

// Returns only once the GPU has finished, so results can be read and cmd_ recorded again. The
// fence is reset last because the next submit needs it unsignalled.
void TestDevice::SubmitAndWait() {
  const auto& d = context_->dispatch;
  d.vkEndCommandBuffer(cmd_);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd_;
  d.vkQueueSubmit(context_->graphicsQueue, 1, &submit, fence_);
  d.vkWaitForFences(context_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
  d.vkResetFences(context_->device, 1, &fence_);
}

// The callback only records; ending and submitting the buffer are done here.
void TestDevice::Run(const std::function<void(VkCommandBuffer)>& record) {
  record(Begin());
  SubmitAndWait();
}

// options_ is read here, so a fixture that wants other options must set them before this runs.
void VulkanDeviceTest::SetUp() {
  device = std::make_unique<TestDevice>(options_);
  if (device->absent()) GTEST_SKIP() << device->failure();
  ASSERT_TRUE(device->ok()) << device->failure();
}

void VulkanDeviceTest::TearDown() {
  if (!device) return;
  auto messages = device->sharedMessages();
  device.reset();  // destruction is watched by the layer too
  for (const auto& m : *messages) {
    if (m.rfind("validation ", 0) == 0) ADD_FAILURE() << m;
  }
}

}  // namespace aerolith::graphics::vulkan::testing
