// The GPU choice and the enumeration retry rule, as tables over candidate records and scripted enumerations.
#include <gtest/gtest.h>

#include <deque>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {
namespace {

// Runs SelectGpu and EnumerateWithRetry on plain data, with no Vulkan loader or device. The first
// test feeds lists of candidates and compares the chosen index, queue families and error text; the
// second scripts the results of a two-step enumeration and counts how often it starts over. Each
// table row is an independent case, named in the failure output by SCOPED_TRACE.
constexpr uint32_t G = VK_QUEUE_GRAPHICS_BIT;
constexpr uint32_t C = VK_QUEUE_COMPUTE_BIT;

// The defaults describe a device that qualifies, so a row spells out only what it varies. Each
// family is a pair of queue flags and whether it can present.
GpuCandidate Gpu(uint32_t type, std::vector<QueueFamilyCandidate> families, std::string uuid = "00ff",
                 uint32_t api = VK_API_VERSION_1_1, bool swapchain = true) {
  GpuCandidate c;
  c.name = "gpu";
  c.uuidText = uuid;
  c.apiVersion = api;
  c.deviceType = type;
  c.hasSwapchain = swapchain;
  c.queueFamilies = std::move(families);
  return c;
}

TEST(SelectGpu, ChoiceTable) {
  const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  struct Case {
    const char* name;
    std::vector<GpuCandidate> gpus;
    std::string uuid;
    bool found;
    uint64_t index;
    // Queue family indices, which differ when no single family can do both jobs.
    uint32_t graphics, present;
    std::string error;
  };
  // A later device wins only if its type ranks higher, so equal types keep the first. A family
  // with graphics and presentation beats a split pair: {C, yes}, {G, no}, {G, yes}, {G, yes} gives
  // 2 for both. Without such a family the last match of each kind counts: {G, no}, {C, yes}, {G,
  // no}, {C, yes} gives graphics 2 and present 3.
  const std::vector<Case> cases = {
      {"same type: first wins", {Gpu(discrete, {{G, true}}), Gpu(discrete, {{G, true}})}, "", true, 0, 0, 0, ""},
      {"integrated before discrete loses", {Gpu(integrated, {{G, true}}), Gpu(discrete, {{G, true}})}, "", true, 1, 0, 0, ""},
      {"cpu device is usable", {Gpu(cpu, {{G, true}})}, "", true, 0, 0, 0, ""},
      {"first graphics+present family", {Gpu(cpu, {{C, true}, {G, false}, {G, true}, {G, true}})}, "", true, 0, 2, 2, ""},
      {"split families: last graphics, last present-only",
       {Gpu(cpu, {{G, false}, {C, true}, {G, false}, {C, true}})}, "", true, 0, 2, 3, ""},
      {"no present at all", {Gpu(cpu, {{G, false}})}, "", false, 0, 0, 0, "No Vulkan 1.1 GPU supports graphics and presentation"},
      {"vulkan 1.0 refused", {Gpu(discrete, {{G, true}}, "00ff", VK_API_VERSION_1_0)}, "", false, 0, 0, 0,
       "No Vulkan 1.1 GPU supports graphics and presentation"},
      {"no swapchain refused", {Gpu(discrete, {{G, true}}, "00ff", VK_API_VERSION_1_1, false)}, "", false, 0, 0, 0,
       "No Vulkan 1.1 GPU supports graphics and presentation"},
      {"requested uuid picks a weaker gpu", {Gpu(discrete, {{G, true}}, "aa"), Gpu(cpu, {{G, true}}, "bb")}, "bb", true, 1, 0, 0,
       ""},
      {"upper-case uuid does not match", {Gpu(discrete, {{G, true}}, "aa")}, "AA", false, 0, 0, 0,
       "Requested GPU unavailable or unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuSelection s = SelectGpu(c.gpus, c.uuid);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.errorText, c.error);
    // The zeros in refused rows are fillers, so index and families are compared only when a device
    // is expected.
    if (c.found) {
      EXPECT_EQ(s.candidateIndex, c.index);
      EXPECT_EQ(s.graphicsFamily, c.graphics);
      EXPECT_EQ(s.presentFamily, c.present);
    }
  }
}

TEST(EnumerateWithRetry, IncompleteStartsOverAndTheFourthGivesUp) {
  struct Case {
    const char* name;
    std::deque<VkResult> dataResults;  // results of the data calls, in order
    bool ok;
    // The raw VkResult: 5 is VK_INCOMPLETE, reported once the attempts run out, and -1 is
    // VK_ERROR_OUT_OF_HOST_MEMORY.
    int32_t code;
    std::string message;
    int countCalls;
  };
  const std::vector<Case> cases = {
      {"success", {VK_SUCCESS}, true, 0, "", 1},
      {"three incomplete then success", {VK_INCOMPLETE, VK_INCOMPLETE, VK_INCOMPLETE, VK_SUCCESS}, true, 0, "", 4},
      {"four incomplete", {VK_INCOMPLETE, VK_INCOMPLETE, VK_INCOMPLETE, VK_INCOMPLETE}, false, 5,
       "Enumeration changed repeatedly", 4},
      {"an error", {VK_ERROR_OUT_OF_HOST_MEMORY}, false, -1, "Device extensions failed (VkResult -1)", 1},
  };
  // Taken by value because the call below pops results off the script.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    int countCalls = 0;
    // Follows Vulkan's two-call pattern: a null array asks for the count, a second call fills the
    // array.
    auto call = [&](uint32_t* n, int* data) {
      if (!data) {
        ++countCalls;
        *n = 3;
        return VK_SUCCESS;
      }
      // A script holds one result per expected data call. A further attempt would read the front
      // of an empty deque, which is undefined, so the attempt limit must hold.
      VkResult r = c.dataResults.front();
      c.dataResults.pop_front();
      *n = 2;  // the list shrank: the array is trimmed to what was returned
      data[0] = 7;
      return r;
    };
    std::vector<int> out;
    Error error;
    EXPECT_EQ(EnumerateWithRetry("Device extensions", call, out, error), c.ok);
    // Three incomplete results and a success need four counts: every retry asks for the size again
    // instead of reusing the old one.
    EXPECT_EQ(countCalls, c.countCalls);
    if (c.ok) {
      // Three entries were announced and two delivered; the surplus element must not remain.
      EXPECT_EQ(out.size(), 2u);
    } else {
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(error.operation, "Device extensions");
    }
  }
  // A count call that fails is reported under the enumeration's name.
  std::vector<int> out;
  Error error;
  // Ignores its arguments and fails on the very first call, so no data call is reached.
  EXPECT_FALSE(EnumerateWithRetry("Instance layers", [](uint32_t*, int*) { return VK_ERROR_INITIALIZATION_FAILED; }, out, error));
  EXPECT_EQ(error.message, "Instance layers failed (VkResult -3)");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
