// The pure choosers, and the SPIR-V file reader against modules from glslang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "graphics/vulkan/device_selection.h"
#include "spirv_tools.h"

namespace aerolith::graphics::vulkan {
namespace {

// Feeds hand-built capability structs, memory type lists and flush ranges to free functions and
// compares the returned structs, so these tests need no Vulkan device. Caps supplies the surface
// limits and Extent the wanted size for each ChooseSurfaceConfiguration call. A currentWidth left
// at its default means the surface leaves the size to the swapchain; another value, zero included,
// is the window's own size. The last test works on disk: it compiles a shader per target
// environment into a folder named after the process id, reads each file back, compares words or
// error text, and removes the folder.
VkSurfaceCapabilitiesKHR Caps(uint32_t minImages, uint32_t maxImages, uint32_t currentWidth = 0xFFFFFFFFu) {
  VkSurfaceCapabilitiesKHR c{};
  c.minImageCount = minImages;
  c.maxImageCount = maxImages;
  c.currentExtent = {currentWidth, currentWidth};
  c.minImageExtent = {1, 1};
  c.maxImageExtent = {4096, 4096};
  return c;
}
// Width goes in the low 32 bits and height in the high 32, so Extent(9000, 3) is 0x300002328. The
// height is widened before the shift, since shifting a 32-bit value by 32 is undefined.
constexpr uint64_t Extent(uint32_t w, uint32_t h) { return uint64_t(w) | (uint64_t(h) << 32); }

TEST(ChooseSurfaceConfiguration, FormatPresentModeExtentAndImageCount) {
  const VkSurfaceFormatKHR rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR bgra{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR hdr{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  const VkPresentModeKHR fifoImmediate[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
  const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
  // Both orders are tried, so taking the first entry would fail one of them: BGRA must win
  // wherever it stands.
  for (auto formats : {std::vector{rgba, bgra}, std::vector{bgra, rgba}}) {
    EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), formats, all, Extent(8, 8), true).format, VK_FORMAT_B8G8R8A8_UNORM);
  }
  // With no 8-bit format on offer the listed entry is taken whole, because a format is only valid
  // with the colour space it was listed with.
  auto only = ChooseSurfaceConfiguration(Caps(2, 0), std::vector{hdr}, all, Extent(8, 8), true);
  EXPECT_EQ(only.format, hdr.format);
  EXPECT_EQ(only.colorSpace, hdr.colorSpace);
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{hdr, rgba}, all, Extent(8, 8), true).format, VK_FORMAT_R8G8B8A8_UNORM);
  // A lone zeroed entry is VK_FORMAT_UNDEFINED, by which a surface says it has no preference, so
  // the chooser supplies BGRA itself.
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{VkSurfaceFormatKHR{}}, all, Extent(8, 8), true).format,
            VK_FORMAT_B8G8R8A8_UNORM);
  // With the last argument false, immediate beats FIFO although FIFO is listed first, and mailbox
  // beats immediate in the next check. With it true, FIFO is chosen, the mode each Vulkan surface
  // must support.
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, fifoImmediate, Extent(8, 8), false).presentMode,
            VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, all, Extent(8, 8), false).presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, all, Extent(8, 8), true).presentMode, VK_PRESENT_MODE_FIFO_KHR);
  // One image more than the minimum is wanted, here 2 + 1 = 3, which the maximum of 2 cuts back.
  // In the next check a maximum of 0 means no limit, so 3 must stand.
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 2), std::vector{rgba}, all, Extent(8, 8), true).imageCount, 2u);
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, all, Extent(8, 8), true).imageCount, 3u);
  // Each axis is clamped by itself: 9000 drops to 4096 while 3 already lies within 1 to 4096.
  auto clamped = ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, all, Extent(9000, 3), true);
  EXPECT_EQ(clamped.width, 4096u);
  EXPECT_EQ(clamped.height, 3u);
  EXPECT_EQ(ChooseSurfaceConfiguration(Caps(2, 0, 640), std::vector{rgba}, all, Extent(8, 8), true).width, 640u);
  // A zero side makes the result invalid and is not raised to the minimum extent of 1, whether it
  // comes from the wanted size or from the surface.
  EXPECT_FALSE(ChooseSurfaceConfiguration(Caps(2, 0), std::vector{rgba}, all, Extent(0, 8), true).valid);
  EXPECT_FALSE(ChooseSurfaceConfiguration(Caps(2, 0, 0), std::vector{rgba}, all, Extent(8, 8), true).valid);
}

TEST(ChooseMemoryType, PreferredFirstThenFirstWithRequired) {
  const uint32_t local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                 coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const std::vector<uint32_t> types = {local, host, host | coherent, local | host | coherent};
  // Bit i of the first argument allows types[i]. Types 2 and 3 both have the required and
  // preferred flags, and the lower index wins.
  EXPECT_EQ(ChooseMemoryType(0xF, types, host, coherent).typeIndex, 2u);
  EXPECT_EQ(ChooseMemoryType(0xB, types, host, coherent).typeIndex, 3u);  // type 2 not allowed
  auto fallback = ChooseMemoryType(0x6, types, host, local);  // no allowed type is device-local
  EXPECT_TRUE(fallback.found);
  EXPECT_EQ(fallback.typeIndex, 1u);
  // Only type 0 is allowed and it lacks the required host-visible flag, so nothing is found.
  EXPECT_FALSE(ChooseMemoryType(0x1, types, host, 0).found);
}

TEST(AlignFlushRange, WidensToAtomsWithinTheAllocation) {
  struct Case {
    uint64_t offset, size, allocation, atom;
    FlushRange expected;
  };
  // In the first case 70 rounds down to 64 and the end, 80, rounds up to 128 but is cut at the
  // allocation's 100, leaving 36 bytes. The last four are refused: no size, no atom, an end of 101
  // past 100, and an offset whose sum with the size wraps round to 1 and would look in range.
  for (const Case& c : {Case{70, 10, 100, 64, {64, 36, true}}, Case{0, 1, 256, 64, {0, 64, true}},
                        Case{64, 64, 256, 64, {64, 64, true}}, Case{130, 4, 256, 64, {128, 64, true}},
                        Case{0, 0, 100, 64, {}}, Case{0, 8, 100, 0, {}}, Case{90, 11, 100, 64, {}},
                        Case{~0ull, 2, 100, 64, {}}}) {
    FlushRange r = AlignFlushRange(c.offset, c.size, c.allocation, c.atom);
    EXPECT_EQ(r.valid, c.expected.valid) << c.offset << "+" << c.size;
    EXPECT_EQ(r.offset, c.expected.offset);
    EXPECT_EQ(r.size, c.expected.size);
  }
}

TEST(ReadSpirv, AcceptsGlslangModulesUpToVersion1_3) {
  const auto dir = std::filesystem::temp_directory_path() / ("read_spirv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string hlsl = "float4 VSMain(float4 p : POSITION) : SV_Position { return p; }\n";
  struct Case {
    const char* env;
    bool accepted;
  };
  // By default glslang writes SPIR-V 1.0, 1.3 and 1.5 for these three environments, so the last
  // one is refused for its version alone.
  for (Case c : {Case{"vulkan1.0", true}, Case{"vulkan1.1", true}, Case{"vulkan1.2", false}}) {
    SCOPED_TRACE(c.env);
    std::string log;
    const auto path = dir / (std::string(c.env) + ".spv");
    auto compiled = testing::CompileHlsl(hlsl, "vert", "VSMain", c.env, path, log);
    ASSERT_FALSE(compiled.empty()) << log;
    std::vector<uint32_t> words;
    Error error;
    EXPECT_EQ(ReadSpirv(path, words, error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(words, compiled);
    } else {
      EXPECT_EQ(error.message, "Invalid SPIR-V header: " + path.string());
    }
  }
  // 16 bytes are four words, one short of the five-word header; 21 bytes hold a header but are not
  // a whole number of words. Each temporary stream closes at the end of its statement, so the
  // files are complete when read.
  std::ofstream(dir / "short.spv") << std::string(16, 'x');
  std::ofstream(dir / "odd.spv") << std::string(21, 'x');
  for (const char* name : {"short.spv", "odd.spv", "absent.spv"}) {
    std::vector<uint32_t> words;
    Error error;
    EXPECT_FALSE(ReadSpirv(dir / name, words, error));
    EXPECT_EQ(error.operation, "ReadSpirv");
    EXPECT_EQ(error.message, "Shader missing or invalid: " + (dir / name).string());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
