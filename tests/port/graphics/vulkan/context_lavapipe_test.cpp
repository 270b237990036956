// The context and the image tracker on Mesa's software device, under the validation layer.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/window_surface.h"
#include "scoped_environment.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// True when some line starts with the prefix: rfind from position 0 can match only there, so text
// further along a line does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST_F(VulkanDeviceTest, ContextCreationUnderXvfbLogsTheChosenGpu) {
  EXPECT_TRUE(ctx().validationEnabled);
  EXPECT_NE(ctx().device, VK_NULL_HANDLE);
  // One queue serves both uses, which agrees with the graphics=0 present=0 expected in the log
  // below.
  EXPECT_EQ(ctx().graphicsQueue, ctx().presentQueue);
  EXPECT_TRUE(ctx().mirrorClampEnabled);
  EXPECT_TRUE(ctx().enabledFeatures.samplerAnisotropy);
  // 16 UUID bytes written as two hex digits each.
  EXPECT_EQ(ctx().chosenGpu.uuidText.size(), 32u);
  // The expected text stops after "API=1." so that the test does not depend on the driver's minor
  // version.
  EXPECT_TRUE(Contains(device->messages(), "GPU: " + ctx().chosenGpu.name + " UUID=" + ctx().chosenGpu.uuidText + " API=1."));
  EXPECT_TRUE(Contains(device->messages(),
                       "Features: Vulkan 1.1, swapchain, graphics=0 present=0; explicit optional device features requested"));
  Error error;
  // The surface is null as well, but the repeated call is what gets reported: that check comes
  // before the one for a surface.
  EXPECT_FALSE(ctx().InitializeDevice(VK_NULL_HANDLE, "", error, nullptr, false, false, false));
  EXPECT_EQ(error.message, "Device already initialized");
  EXPECT_FALSE(ctx().InitializeInstance(WindowSurfaceExtensions(), true, error));
  EXPECT_EQ(error.message, "Context already initialized");
}

// Two refusals that need no window. Each has a context of its own, so the first failure leaves
// nothing behind for the second.
TEST(VulkanContext, RefusalsOnTheRealDriver) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  {
    Context context;
    std::vector<std::string> log;
    context.logSink = [&](const std::string& l) { log.push_back(l); };
    Error error;
    // The first name is available and the second belongs to Windows, so the error has to name the
    // one that is missing and not simply the first in the list.
    const char* missing[] = {"VK_KHR_surface", "VK_KHR_win32_surface"};
    EXPECT_FALSE(context.InitializeInstance(missing, false, error));
    EXPECT_EQ(error.code, -7);
    EXPECT_EQ(error.message, "Required extension unavailable: VK_KHR_win32_surface");
  }
  {
    Context context;
    Error error;
    ASSERT_TRUE(context.InitializeInstance(WindowSurfaceExtensions(), false, error)) << error.message;
    // Here the instance is valid and the device was never made, so the call gets as far as the
    // check for a surface.
    EXPECT_FALSE(context.InitializeDevice(VK_NULL_HANDLE, "", error, nullptr, false, false, false));
    EXPECT_EQ(error.code, VK_ERROR_SURFACE_LOST_KHR);
    EXPECT_EQ(error.message, "Presentation surface required");
  }
}

// A hidden window of the private X server for the duration of a test, and SDL video with it.
class ScopedWindow {
 public:
  // A constructor cannot return a failure, so one shows up as a null get(), which callers must
  // check. The environment is prepared first, because SDL reads it when its video part starts.
  ScopedWindow() {
    testing::PrepareVulkanEnvironment();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return;
    video_ = true;
    window_ = SDL_CreateWindow("t", 0, 0, 16, 16, SDL_WINDOW_HIDDEN);
  }
  // Reverse order of creation: the window needs SDL's video part to be destroyed. SDL counts
  // starts and stops, so the stop is made only if the start succeeded.
  ~ScopedWindow() {
    if (window_) SDL_DestroyWindow(window_);
    if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  SDL_Window* get() const { return window_; }

 private:
  bool video_ = false;
  SDL_Window* window_ = nullptr;
};

// The global resource ABI asks for descriptor indexing at device creation, which the software device has.
TEST(VulkanContext, GlobalResourcesEnableDescriptorIndexingOnTheDevice) {
  SKIP_WITHOUT_LAVAPIPE();
  // Declared outside the inner blocks, so the window outlives both contexts that make a surface
  // from it.
  ScopedWindow window;
  ASSERT_NE(window.get(), nullptr) << SDL_GetError();
  {
    Context context;
    std::vector<std::string> log;
    context.logSink = [&](const std::string& l) { log.push_back(l); };
    Error error;
    ASSERT_TRUE(context.InitializeInstance(WindowSurfaceExtensions(), true, error)) << error.message;
    VkSurfaceKHR surface;
    ASSERT_TRUE(CreateWindowSurface(context, window.get(), surface, error)) << error.message;
    ASSERT_TRUE(context.InitializeDevice(surface, testing::LavapipeUuid(), error, nullptr, true, true, true)) << error.message;
    const auto& f = context.descriptorIndexingFeatures;
    EXPECT_TRUE(f.runtimeDescriptorArray && f.shaderSampledImageArrayNonUniformIndexing && f.shaderStorageBufferArrayNonUniformIndexing &&
                f.descriptorBindingPartiallyBound && f.descriptorBindingSampledImageUpdateAfterBind &&
                f.descriptorBindingStorageBufferUpdateAfterBind);
    EXPECT_FALSE(f.descriptorBindingUniformBufferUpdateAfterBind);  // exactly the six the heap needs
    // The stored copy must not point into the structure chain used at device creation, whose other
    // members need not live as long as the context.
    EXPECT_EQ(f.pNext, nullptr);
    EXPECT_TRUE(context.enabledFeatures.shaderStorageBufferArrayDynamicIndexing);
    EXPECT_TRUE(context.timelineSemaphoresEnabled);
    // Messages from the validation layer begin with "validation ". A line starting that way would
    // give 0 here, so this demands that none was logged.
    for (const auto& l : log) EXPECT_NE(l.rfind("validation ", 0), 0u) << l;
  }
  {
    // A UUID nobody has.
    Context context;
    Error error;
    ASSERT_TRUE(context.InitializeInstance(WindowSurfaceExtensions(), false, error));
    VkSurfaceKHR surface;
    ASSERT_TRUE(CreateWindowSurface(context, window.get(), surface, error));
    // The surface is valid and the GPU is usable, as the block above shows, so the UUID alone
    // causes the refusal. An unknown UUID must not fall back to another GPU.
    EXPECT_FALSE(context.InitializeDevice(surface, "00000000000000000000000000000000", error, nullptr, true, false, false));
    EXPECT_EQ(error.operation, "GPU selection");
    EXPECT_EQ(error.code, -8);
    EXPECT_EQ(error.message, "Requested GPU unavailable or unsupported");
  }
}

// The tracker chooses the barriers and the layer judges them. The sequence covers a repeated
// write, a range whose parts are in different states, and changes between reading and drawing.
TEST_F(VulkanDeviceTest, TrackerBarrierSequencesAreValidOnTheDevice) {
  const auto& d = ctx().dispatch;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {4, 4, 1};
  // Two levels and two layers make four subresources, the least that lets one differ from its
  // neighbours in both directions.
  info.mipLevels = 2;
  info.arrayLayers = 2;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  // Each layout used below needs its matching usage flag on the image, or the layer would report
  // the transition itself.
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  VkImage image;
  ASSERT_EQ(d.vkCreateImage(ctx().device, &info, nullptr, &image), VK_SUCCESS);
  VkMemoryRequirements req;
  d.vkGetImageMemoryRequirements(ctx().device, image, &req);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  VkDeviceMemory memory;
  ASSERT_EQ(d.vkAllocateMemory(ctx().device, &alloc, nullptr, &memory), VK_SUCCESS);
  d.vkBindImageMemory(ctx().device, image, memory, 0);
  {
    // The tracker lives in its own block, so it is gone before the image it refers to is
    // destroyed.
    ImageTracker tracker(ctx().dispatch);
    Error error;
    ASSERT_TRUE(tracker.Register(image, 2, 2, VK_IMAGE_ASPECT_COLOR_BIT, error));
    // A failed ASSERT inside the lambda leaves only the lambda; the cleanup at the end of the test
    // still runs.
    device->Run([&](VkCommandBuffer cmd) {
      VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      ASSERT_TRUE(tracker.Transition(cmd, image, all, TransferDestinationState(), error));
      VkClearColorValue red{{1, 0, 0, 1}};
      d.vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &all);
      ASSERT_TRUE(tracker.Transition(cmd, image, all, TransferDestinationState(), error));  // write after write
      d.vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &all);
      // Level 1 of layer 1 alone becomes a transfer source, while the other three parts stay
      // transfer destinations.
      VkImageSubresourceRange one{VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, 1, 1};
      ASSERT_TRUE(tracker.Transition(cmd, image, one, TransferSourceState(), error));
      // The range now holds two different old layouts, so a single barrier with one old layout
      // would be wrong for part of the image. The tracker has to treat the odd subresource apart
      // from the rest.
      ASSERT_TRUE(tracker.Transition(cmd, image, all, ShaderReadState(false), error));
      ASSERT_TRUE(tracker.Transition(cmd, image, all, ColorAttachmentState(), error));
      ASSERT_TRUE(tracker.Transition(cmd, image, all, ShaderReadState(false), error));
    });
    // This asks about the subresource that took the detour, since it is the one most likely to be
    // left with a stale state.
    EXPECT_EQ(tracker.Find(image, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1).layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  d.vkDestroyImage(ctx().device, image, nullptr);
  d.vkFreeMemory(ctx().device, memory, nullptr);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan

namespace aerolith::graphics::vulkan {
namespace {

// The referee itself: a write-after-write without a barrier must be reported, or the other tests prove nothing.
TEST(ValidationReferee, ReportsASynchronisationHazard) {
  // The test uses a device of its own instead of the shared fixture, because it causes a
  // validation message on purpose.
  testing::TestDevice device;
  // A missing software device skips the test, but one that is present and fails to start is an
  // error.
  if (device.absent()) GTEST_SKIP() << device.failure();
  ASSERT_TRUE(device.ok()) << device.failure();
  Context& ctx = device.context();
  const auto& d = ctx.dispatch;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = 256;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer;
  ASSERT_EQ(d.vkCreateBuffer(ctx.device, &info, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements req;
  d.vkGetBufferMemoryRequirements(ctx.device, buffer, &req);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  VkDeviceMemory memory;
  ASSERT_EQ(d.vkAllocateMemory(ctx.device, &alloc, nullptr, &memory), VK_SUCCESS);
  d.vkBindBufferMemory(ctx.device, buffer, memory, 0);
  // The command is looked up by name on the device, since this test is what needs it.
  auto fill = reinterpret_cast<PFN_vkCmdFillBuffer>(d.vkGetDeviceProcAddr(ctx.device, "vkCmdFillBuffer"));
  device.Run([&](VkCommandBuffer cmd) {
    // Both fills write the same 256 bytes with nothing between them, so their order on the device
    // is undefined. A barrier here would remove the very hazard the test waits for.
    fill(cmd, buffer, 0, 256, 1);
    fill(cmd, buffer, 0, 256, 2);
  });
  d.vkDestroyBuffer(ctx.device, buffer, nullptr);
  d.vkFreeMemory(ctx.device, memory, nullptr);
  auto messages = device.validationMessages();
  // This has to be an ASSERT: the next line reads the first element, which an empty list does not
  // have.
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << messages[0];
}

}  // namespace
}  // namespace aerolith::graphics::vulkan

namespace aerolith::graphics::vulkan {
namespace {

// Without the layer on the search path validation is off, with one log line and no error.
TEST(VulkanContext, ValidationWithoutTheLayerOnlyLogs) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  // The process id keeps test runs that go on at the same time from sharing, or removing, each
  // other's folder.
  const auto empty = std::filesystem::temp_directory_path() / ("no_layers_" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  {
    // Declared before the context in the same block, so the changed search path stays in force
    // until the context has been destroyed. The folder itself is removed after both.
    test_support::ScopedEnvironment noLayers("VK_LAYER_PATH", empty.c_str());
    Context context;
    std::vector<std::string> log;
    context.logSink = [&](const std::string& l) { log.push_back(l); };
    Error error;
    // Validation was asked for and is not there, yet the call succeeds: a missing layer is not a
    // reason to refuse an instance.
    ASSERT_TRUE(context.InitializeInstance(WindowSurfaceExtensions(), true, error)) << error.message;
    EXPECT_FALSE(context.validationEnabled);
    EXPECT_EQ(context.messenger, VK_NULL_HANDLE);
    // The whole log is compared, so any second line would fail the test too.
    EXPECT_EQ(log, std::vector<std::string>{"Validation layers/debug-utils unavailable; GPU validation not executed"});
  }
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan

namespace aerolith::graphics::vulkan {
namespace {

// The system loader behind a double that withholds or changes single entry points, for the answers the real
// loader and driver cannot be made to give on demand (an older Vulkan, a layer without its callback entry points).
std::map<std::string, PFN_vkVoidFunction> gLoaderChanges;  // a null value withholds the entry point
// These are plain globals because Vulkan fixes the signature of the lookup function, which leaves
// no room for a pointer to test data.
PFN_vkGetInstanceProcAddr gSystemGetInstanceProcAddr = nullptr;
PFN_vkVoidFunction VKAPI_CALL DoubleGetInstanceProcAddr(VkInstance instance, const char* name) {
  // A listed name is answered from the map even when its value is null, and null is how a loader
  // says that it lacks an entry point. Names not listed go to the system loader, so everything
  // else works as usual.
  if (auto it = gLoaderChanges.find(name); it != gLoaderChanges.end()) return it->second;
  return gSystemGetInstanceProcAddr(instance, name);
}
// Puts the double in as the context's loader: Load then finds it loaded, and Unload closes the module opened here.
void InstallLoaderDouble(Context& context, std::map<std::string, PFN_vkVoidFunction> changes) {
  // The whole map is replaced, so changes from an earlier call do not add up.
  gLoaderChanges = std::move(changes);
  context.loader.module = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  // A failed ASSERT here returns from this helper alone, and the calling test goes on.
  ASSERT_NE(context.loader.module, nullptr);
  // The real lookup is saved before the double is put in place, since the double forwards to it.
  gSystemGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(context.loader.module, "vkGetInstanceProcAddr"));
  context.loader.getInstanceProcAddr = &DoubleGetInstanceProcAddr;
}

// The call succeeds and reports an old version, unlike a loader that lacks the function
// altogether.
VkResult VKAPI_CALL Version10(uint32_t* version) {
  *version = VK_MAKE_API_VERSION(0, 1, 0, 290);
  return VK_SUCCESS;
}

TEST(VulkanContext, AnInstanceBelowVulkan11IsRefused) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  // A Vulkan 1.0 loader may have no vkEnumerateInstanceVersion, since the function came with 1.1,
  // or a loader may have it and answer 1.0. Both must lead to the same refusal.
  for (PFN_vkVoidFunction version : {PFN_vkVoidFunction(nullptr), reinterpret_cast<PFN_vkVoidFunction>(&Version10)}) {
    SCOPED_TRACE(version ? "reports 1.0.290" : "no vkEnumerateInstanceVersion");
    Context context;
    InstallLoaderDouble(context, {{"vkEnumerateInstanceVersion", version}});
    Error error;
    EXPECT_FALSE(context.InitializeInstance(WindowSurfaceExtensions(), true, error));
    EXPECT_EQ(error.operation, "Instance version");
    EXPECT_EQ(error.code, VK_ERROR_INCOMPATIBLE_DRIVER);
    EXPECT_EQ(error.message, "Vulkan 1.1 required");
    // The version is checked before an instance is made, so there is none to clean up.
    EXPECT_EQ(context.instance, VK_NULL_HANDLE);
  }
  // The map outlives the test, so it is emptied to keep these answers from any later use of the
  // double.
  gLoaderChanges.clear();
}

// The layer is there but the loader has no messenger entry points: validation was asked for and cannot report.
TEST(VulkanContext, ValidationWithoutItsCallbackEntryPointsFails) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  Context context;
  InstallLoaderDouble(context, {{"vkCreateDebugUtilsMessengerEXT", nullptr}});
  Error error;
  // Unlike a missing layer, which is only logged, this is an error: the layer would run, but its
  // findings could reach nobody.
  EXPECT_FALSE(context.InitializeInstance(WindowSurfaceExtensions(), true, error));
  EXPECT_EQ(error.operation, "DebugUtils");
  EXPECT_EQ(error.code, VK_ERROR_EXTENSION_NOT_PRESENT);
  EXPECT_EQ(error.message, "Validation callback unavailable");
  EXPECT_EQ(context.messenger, VK_NULL_HANDLE);
  gLoaderChanges.clear();
}

// The driver's own answers, each with one thing taken away, as InitializeDevice reads them.
struct DeviceAnswers {
  // Null hides nothing. With every member at its default the driver's answers pass through
  // unchanged, so a case names just what it takes away.
  const char* hiddenExtension = nullptr;
  bool noRuntimeArrays = false;
  bool noDynamicStorageIndexing = false;
  bool noRobustUpdateAfterBind = false;
  bool noTimelineFeature = false;
};
DeviceAnswers gAnswers;
// The real functions, which the doubles below call. They must be set before a double is called.
PFN_vkGetPhysicalDeviceFeatures2 gRealFeatures2 = nullptr;
PFN_vkGetPhysicalDeviceProperties2 gRealProperties2 = nullptr;
PFN_vkEnumerateDeviceExtensionProperties gRealDeviceExtensions = nullptr;

// Walks a Vulkan pNext chain and returns the first structure with the wanted sType, or null if
// there is none. This works for unknown structures because each one starts with the same sType and
// pNext fields, which is all VkBaseOutStructure reads. The caller must pair T with its matching
// type value.
template <typename T>
T* FindInChain(void* next, VkStructureType type) {
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s; s = s->pNext) {
    if (s->sType == type) return reinterpret_cast<T*>(s);
  }
  return nullptr;
}
// The driver fills in its answers first and the changes come after, because the driver would
// otherwise overwrite them. A structure the caller did not chain is left out, and support can only
// be taken away, never added.
void VKAPI_CALL AnswerFeatures2(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
  gRealFeatures2(physical, features);
  if (gAnswers.noDynamicStorageIndexing) features->features.shaderStorageBufferArrayDynamicIndexing = VK_FALSE;
  if (auto* indexing = FindInChain<VkPhysicalDeviceDescriptorIndexingFeatures>(
          features->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES);
      indexing && gAnswers.noRuntimeArrays)
    indexing->runtimeDescriptorArray = VK_FALSE;
  if (auto* timeline = FindInChain<VkPhysicalDeviceTimelineSemaphoreFeatures>(
          features->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
      timeline && gAnswers.noTimelineFeature)
    timeline->timelineSemaphore = VK_FALSE;
}
void VKAPI_CALL AnswerProperties2(VkPhysicalDevice physical, VkPhysicalDeviceProperties2* properties) {
  gRealProperties2(physical, properties);
  // Same order as for the features: the real answer first, then the one property is withdrawn if
  // the case asks for it.
  if (auto* indexing = FindInChain<VkPhysicalDeviceDescriptorIndexingProperties>(
          properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES);
      indexing && gAnswers.noRobustUpdateAfterBind)
    indexing->robustBufferAccessUpdateAfterBind = VK_FALSE;
}
// Follows Vulkan's two-call pattern for lists, once as a caller towards the driver and once as the
// answering side. The full list is fetched first because the hidden name has to be gone from the
// count as well as from the entries.
VkResult VKAPI_CALL AnswerDeviceExtensions(VkPhysicalDevice physical, const char* layer, uint32_t* count,
                                           VkExtensionProperties* out) {
  uint32_t all = 0;
  gRealDeviceExtensions(physical, layer, &all, nullptr);
  std::vector<VkExtensionProperties> list(all);
  gRealDeviceExtensions(physical, layer, &all, list.data());
  // The second call may return fewer entries than the first one announced, so the list is cut to
  // what was written.
  list.resize(all);
  if (gAnswers.hiddenExtension)
    std::erase_if(list, [](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, gAnswers.hiddenExtension) == 0; });
  if (!out) {
    *count = uint32_t(list.size());
    return VK_SUCCESS;
  }
  // On entry count holds the caller's room, and on return the number written. With 5 entries and
  // room for 3, three are copied and the answer is VK_INCOMPLETE.
  const uint32_t n = std::min<uint32_t>(*count, uint32_t(list.size()));
  std::copy_n(list.begin(), n, out);
  *count = n;
  return n < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// InitializeDevice's global resource and frame-generation steps on the software device, as the game renderer asks
// for them (robust buffer access where the case says so), with the driver's answers changed only where a case
// takes something away.
TEST(VulkanContext, GlobalFeatureRobustnessAndTimelineStepsOnTheDevice) {
  SKIP_WITHOUT_LAVAPIPE();
  ScopedWindow window;
  ASSERT_NE(window.get(), nullptr) << SDL_GetError();
  // Losing timeline semaphores is no error: the device is still made and this one line is logged.
  const std::string unavailable = "Frame generation unavailable: timeline semaphores not supported; using original Vulkan frames";
  struct Case {
    const char* name;
    DeviceAnswers answers;
    bool robust;
    const char* operation;  // null: the device is made
    int32_t code;
    const char* message;
  };
  // The cases fall into two groups. Missing descriptor indexing, or robustness that was asked for
  // and cannot be kept, refuses the device. Missing timeline semaphores, or a robustness limit
  // nobody asked about, does not. The two robustness cases take away the same property and differ
  // only in the request.
  const Case cases[] = {
      {"as the driver answers", {}, true, nullptr, 0, nullptr},
      {"no descriptor indexing extension", {.hiddenExtension = "VK_EXT_descriptor_indexing"}, false,
       "Global descriptor extension", -7, "VK_EXT_descriptor_indexing required"},
      {"no runtime arrays", {.noRuntimeArrays = true}, false, "Global descriptor features", -8,
       "GPU does not support the requested global resource ABI"},
      {"no dynamic storage indexing", {.noDynamicStorageIndexing = true}, false, "Global descriptor features", -8,
       "GPU does not support the requested global resource ABI"},
      {"robustness lost after bind", {.noRobustUpdateAfterBind = true}, true, "Global descriptor robustness", -8,
       "GPU cannot preserve robustBufferAccess with storage update-after-bind"},
      {"robustness not asked for", {.noRobustUpdateAfterBind = true}, false, nullptr, 0, nullptr},
      {"no timeline extension", {.hiddenExtension = "VK_KHR_timeline_semaphore"}, false, nullptr, 0, nullptr},
      {"no timeline feature", {.noTimelineFeature = true}, false, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;  // outlives the context, whose destruction the layer reports on too
    Context context;
    context.logSink = [&](const std::string& l) { log.push_back(l); };
    Error error;
    ASSERT_TRUE(context.InitializeInstance(WindowSurfaceExtensions(), true, error)) << error.message;
    gAnswers = c.answers;
    // The real pointers are read after InitializeInstance has filled the table and before the
    // doubles replace them. Each case has a new context, so this never picks up a double, which
    // would then call itself without end.
    gRealFeatures2 = context.dispatch.vkGetPhysicalDeviceFeatures2;
    gRealProperties2 = context.dispatch.vkGetPhysicalDeviceProperties2;
    gRealDeviceExtensions = context.dispatch.vkEnumerateDeviceExtensionProperties;
    context.dispatch.vkGetPhysicalDeviceFeatures2 = &AnswerFeatures2;
    context.dispatch.vkGetPhysicalDeviceProperties2 = &AnswerProperties2;
    context.dispatch.vkEnumerateDeviceExtensionProperties = &AnswerDeviceExtensions;
    VkSurfaceKHR surface;
    ASSERT_TRUE(CreateWindowSurface(context, window.get(), surface, error)) << error.message;
    VkPhysicalDeviceFeatures features{};
    // This is the only feature requested here, so the last case group can show that it is passed
    // on exactly as asked.
    features.robustBufferAccess = c.robust;
    const bool made = context.InitializeDevice(surface, testing::LavapipeUuid(), error, &features, true, true, true);
    if (c.operation) {
      EXPECT_FALSE(made);
      EXPECT_EQ(context.device, VK_NULL_HANDLE);
      EXPECT_EQ(error.operation, c.operation);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      // A refused case ends here, as there is no device to try out.
      continue;
    }
    ASSERT_TRUE(made) << error.message;
    EXPECT_EQ(bool(context.enabledFeatures.robustBufferAccess), c.robust);
    // Any hidden extension counts as no timeline support. That holds because the case hiding
    // descriptor indexing has already left the loop above, so only the timeline extension can be
    // hidden here.
    const bool timeline = !c.answers.noTimelineFeature && !c.answers.hiddenExtension;
    EXPECT_EQ(context.timelineSemaphoresEnabled, timeline);
    // Counted and not merely searched for, so a repeated line fails, as does one logged when
    // timelines work.
    EXPECT_EQ(std::count(log.begin(), log.end(), unavailable), timeline ? 0 : 1);
    if (timeline) {
      // The extension and its feature were given to the device: a timeline semaphore signals through the queue.
      const auto& d = context.dispatch;
      // A device function of an extension is found only if that extension was enabled on the
      // device, so a null pointer would show that it was not.
      auto waitSemaphores = reinterpret_cast<PFN_vkWaitSemaphoresKHR>(d.vkGetDeviceProcAddr(context.device, "vkWaitSemaphoresKHR"));
      ASSERT_NE(waitSemaphores, nullptr);
      VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
      // The initial value is left at zero, so the wait for 3 below can succeed only through the
      // submit.
      type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
      VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
      VkSemaphore semaphore;
      ASSERT_EQ(d.vkCreateSemaphore(context.device, &info, nullptr, &semaphore), VK_SUCCESS);
      const uint64_t value = 3;
      VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
      values.signalSemaphoreValueCount = 1;
      values.pSignalSemaphoreValues = &value;
      // No command buffers are needed: the submit does nothing but raise the semaphore to 3.
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values};
      submit.signalSemaphoreCount = 1;
      submit.pSignalSemaphores = &semaphore;
      ASSERT_EQ(d.vkQueueSubmit(context.graphicsQueue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
      VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wait.semaphoreCount = 1;
      wait.pSemaphores = &semaphore;
      wait.pValues = &value;
      // The limit is in nanoseconds, so this waits one second at most and a lost signal fails the
      // test instead of hanging it.
      EXPECT_EQ(waitSemaphores(context.device, &wait, 1000000000ull), VK_SUCCESS);
      // The wait ends as soon as the value is reached, while the submit may not be fully finished.
      // The queue must be done with the semaphore before it is destroyed.
      d.vkDeviceWaitIdle(context.device);
      d.vkDestroySemaphore(context.device, semaphore, nullptr);
    }
    for (const auto& l : log) EXPECT_NE(l.rfind("validation ", 0), 0u) << l;
  }
  // The answers are global, so they go back to their defaults for whatever runs next.
  gAnswers = {};
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
