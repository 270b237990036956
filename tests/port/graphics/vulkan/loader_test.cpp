// Result checks and entry-point loading, on fake loaders whose entry points can be withheld.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "graphics/vulkan/vulkan_loader.h"

namespace aerolith::graphics::vulkan {
namespace {

TEST(CheckVk, OnlySuccessPassesAndEveryOtherResultIsReported) {
  struct Case {
    VkResult result;
    const char* message;
  };
  // The first two are positive codes, which Vulkan itself counts as successes; CheckVk refuses
  // them too, so a caller that can accept one must look at the result before calling it.
  for (const Case& c : {Case{VK_INCOMPLETE, "CreateDevice failed (VkResult 5)"},
                        Case{VK_SUBOPTIMAL_KHR, "CreateDevice failed (VkResult 1000001003)"},
                        Case{VK_ERROR_DEVICE_LOST, "CreateDevice failed (VkResult -4)"}}) {
    Error error;
    EXPECT_FALSE(CheckVk(c.result, "CreateDevice", error));
    EXPECT_EQ(error.operation, "CreateDevice");
    EXPECT_EQ(error.code, int32_t(c.result));
    EXPECT_EQ(error.message, c.message);
  }
  // Success leaves the Error as it was, so an earlier message survives.
  Error untouched{"earlier", 7, "kept"};
  EXPECT_TRUE(CheckVk(VK_SUCCESS, "x", untouched));
  EXPECT_EQ(untouched.message, "kept");
}

// A fake loader: answers every name with a dummy function except those withheld.
std::set<std::string> gWithheld;
void Dummy() {}
// The tests compare the returned pointers with null and do not call through them, so one dummy can
// stand for every signature.
PFN_vkVoidFunction VKAPI_CALL FakeGetInstanceProcAddr(VkInstance, const char* name) {
  if (gWithheld.count(name)) return nullptr;
  return reinterpret_cast<PFN_vkVoidFunction>(&Dummy);
}

TEST(VulkanLibrary, OptionalEntriesMayBeMissingAndTheFirstMissingRequiredOneStopsTheLoad) {
  VulkanLibrary library;
  library.getInstanceProcAddr = &FakeGetInstanceProcAddr;
  DispatchTable table;
  Error error;
  // One optional entry from the global group and two from the instance group; their absence must
  // not fail either load.
  gWithheld = {"vkEnumerateInstanceVersion", "vkCreateDebugUtilsMessengerEXT", "vkDestroyDebugUtilsMessengerEXT"};
  ASSERT_TRUE(library.LoadGlobalFunctions(table, error));
  EXPECT_EQ(table.vkEnumerateInstanceVersion, nullptr);
  EXPECT_NE(table.vkCreateInstance, nullptr);
  ASSERT_TRUE(library.LoadInstanceFunctions(table, reinterpret_cast<VkInstance>(1), error));
  EXPECT_NE(table.vkGetDeviceProcAddr, nullptr);  // the whole instance group, the last entry included

  // A new table starts with null entries, so what is set afterwards was written by this failing
  // load.
  DispatchTable partial;
  gWithheld = {"vkGetPhysicalDeviceFeatures2"};
  EXPECT_FALSE(library.LoadInstanceFunctions(partial, reinterpret_cast<VkInstance>(1), error));
  EXPECT_EQ(error.operation, "vkGetPhysicalDeviceFeatures2");
  // The value of VK_ERROR_INITIALIZATION_FAILED, although no Vulkan call returned it.
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.message, "Required Vulkan function unavailable");
  EXPECT_NE(partial.vkGetPhysicalDeviceFeatures, nullptr);  // entries before it stay written
  // Loading stops at the first missing required entry, so the ones after it stay null even though
  // the fake loader would have answered for them.
  EXPECT_EQ(partial.vkGetPhysicalDeviceFormatProperties, nullptr);
  // The set is global and would otherwise withhold the name from later tests.
  gWithheld.clear();
}

TEST(VulkanLibrary, LoadsTheSystemLoaderOnceAndNamesAMissingOne) {
  VulkanLibrary library;
  Error error;
  // This needs a real Vulkan loader installed on the machine.
  ASSERT_TRUE(library.Load(error)) << error.message;
  void* module = library.module;
  // The path does not exist, so success proves that a second Load does not try to open it. The
  // handle must also stay the same.
  EXPECT_TRUE(library.Load(error, "/nonexistent/libvulkan.so.1"));  // already loaded: nothing happens
  EXPECT_EQ(library.module, module);
  library.Unload();
  EXPECT_EQ(library.module, nullptr);

  VulkanLibrary missing;
  EXPECT_FALSE(missing.Load(error, "/nonexistent/libvulkan.so.1"));
  EXPECT_EQ(error.operation, "Vulkan loader");
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.message, "Vulkan loader unavailable: /nonexistent/libvulkan.so.1");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
