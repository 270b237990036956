// The swapchain's refusals and suspensions on a recording device whose surface answers what the software device
// never does (no formats or present modes, no colour-attachment use, no composite alpha, a zero current extent): each leaves the
// object without a swapchain, and none creates one.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "graphics/vulkan/swapchain.h"
#include "recording_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// What the replaced surface queries answer. Vulkan entry points carry no user pointer, so they
// find the running test's instance through `current`. The defaults offer one format and one
// present mode, leaving each case to take away just what it is about.
struct FakeSurface {
  VkSurfaceCapabilitiesKHR caps{};
  std::vector<VkSurfaceFormatKHR> formats{{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  std::vector<VkPresentModeKHR> modes{VK_PRESENT_MODE_FIFO_KHR};
  int swapchainsCreated = 0;
  static FakeSurface* current;
};
FakeSurface* FakeSurface::current = nullptr;

// Follows Vulkan's two-call enumeration. A null `out` asks for the count; otherwise at most
// `*count` items are copied and the number copied is written back. With 3 items and room for 2, it
// copies 2, sets the count to 2 and returns VK_INCOMPLETE.
template <typename T>
VkResult Enumerate(const std::vector<T>& from, uint32_t* count, T* out) {
  if (!out) {
    *count = uint32_t(from.size());
    return VK_SUCCESS;
  }
  const uint32_t n = std::min<uint32_t>(*count, uint32_t(from.size()));
  std::copy_n(from.begin(), n, out);
  *count = n;
  return n < from.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL Capabilities(VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* out) {
  *out = FakeSurface::current->caps;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL Formats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* out) {
  return Enumerate(FakeSurface::current->formats, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL Modes(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkPresentModeKHR* out) {
  return Enumerate(FakeSurface::current->modes, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchain(VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*,
                                               VkSwapchainKHR* out) {
  // Counted before the failure is returned, so even an attempt that fails shows up in the tests'
  // checks for zero.
  ++FakeSurface::current->swapchainsCreated;
  *out = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x5000));
  return VK_ERROR_INITIALIZATION_FAILED;  // never reached by the cases below
}

class SwapchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSurface::current = &surface;
    // The baseline is a surface with an extent of 64x32, colour-attachment use and opaque alpha,
    // so a refusal in a test comes from the one property it changes.
    surface.caps.minImageCount = 2;
    surface.caps.currentExtent = {64, 32};
    surface.caps.minImageExtent = {1, 1};
    surface.caps.maxImageExtent = {4096, 4096};
    surface.caps.maxImageArrayLayers = 1;
    surface.caps.supportedUsageFlags = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    surface.caps.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    surface.caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    Context& c = *device.context;
    // An arbitrary non-null value that stands for a surface. The four functions replaced below
    // ignore the handle they are given.
    c.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x4000));
    c.dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = &Capabilities;
    c.dispatch.vkGetPhysicalDeviceSurfaceFormatsKHR = &Formats;
    c.dispatch.vkGetPhysicalDeviceSurfacePresentModesKHR = &Modes;
    c.dispatch.vkCreateSwapchainKHR = &CreateSwapchain;
    c.logSink = [this](const std::string& line) { log.push_back(line); };
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the made-up handle is gone from the
    // context by the time the device is torn down.
    device.context->surface = VK_NULL_HANDLE;
    FakeSurface::current = nullptr;
  }

  testing::RecordingDevice device;
  FakeSurface surface;
  std::vector<std::string> log;
};

TEST_F(SwapchainTest, ASurfaceWithoutFormatUsageOrAlphaIsRefusedBeforeASwapchainIsMade) {
  // Each case removes one property from the baseline and names the exact error expected. The first
  // two share their text, because missing formats and missing modes end in the same policy
  // refusal.
  const struct {
    const char* name;
    std::function<void(FakeSurface&)> change;
    std::string operation;
    int32_t code;
    std::string message;
  } cases[] = {
      {"no formats", [](FakeSurface& s) { s.formats.clear(); }, "Swapchain policy", -3,
       "Surface has no usable format/mode/extent"},
      {"no present modes", [](FakeSurface& s) { s.modes.clear(); }, "Swapchain policy", -3,
       "Surface has no usable format/mode/extent"},
      {"no colour-attachment use", [](FakeSurface& s) { s.caps.supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_SRC_BIT; },
       "Surface usage", -11, "Surface lacks color attachment support"},
      {"no composite alpha", [](FakeSurface& s) { s.caps.supportedCompositeAlpha = 0; }, "Surface alpha", -3,
       "No composite alpha mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the change and put back at the end of the loop body, so the cases do not add
    // up. Restoring assigns into the same object, which keeps `FakeSurface::current` valid.
    FakeSurface saved = surface;
    c.change(surface);
    // A new swapchain and error for each case, so no binding or text from an earlier refusal can
    // satisfy the checks.
    Swapchain swapchain;
    Error error;
    EXPECT_FALSE(swapchain.Create(*device.context, {64, 32}, true, error));
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(swapchain.handle, VK_NULL_HANDLE);
    EXPECT_EQ(swapchain.generation(), 0u);
    EXPECT_EQ(surface.swapchainsCreated, 0);
    surface = saved;
  }
}

// A zero extent, asked for or reported by the surface, suspends without a swapchain and says so; the swapchain
// stays bound to the context it was first created on.
TEST_F(SwapchainTest, AZeroExtentSuspendsAndTheOwningContextCannotChange) {
  Swapchain swapchain;
  Error error;
  // Suspension counts as success, hence the true result. The surface still reports 64x32 here, so
  // the zero can only come from the requested width.
  EXPECT_TRUE(swapchain.Create(*device.context, {0, 32}, true, error)) << error.message;
  // Now the other way round: the request is 64x32 and the surface reports a height of 0.
  surface.caps.currentExtent = {64, 0};
  EXPECT_TRUE(swapchain.Create(*device.context, {64, 32}, true, error)) << error.message;
  // Comparing the whole vector checks the order as well, and that nothing else was logged.
  EXPECT_EQ(log, (std::vector<std::string>{"swapchain suspended (zero extent)",
                                           "swapchain suspended (surface zero extent)"}));
  EXPECT_EQ(swapchain.handle, VK_NULL_HANDLE);
  EXPECT_EQ(swapchain.generation(), 0u);
  EXPECT_EQ(surface.swapchainsCreated, 0);
  // Both earlier calls were suspended and made no swapchain, yet the first one already bound the
  // object to its context, so another context is refused.
  Context other;
  EXPECT_FALSE(swapchain.Create(other, {64, 32}, true, error));
  EXPECT_EQ(error.operation, "Swapchain");
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.message, "Cannot change owning context");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
