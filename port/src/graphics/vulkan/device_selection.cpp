/*
 * Decides device and swapchain settings from what Vulkan reports, and loads SPIR-V files. The
 * functions share no state and can be called in any order. MemoryTypeFlags produces the list that
 * ChooseMemoryType takes. The choosers and AlignFlushRange report failure through a flag in their
 * result, ReadSpirv through its return value and `error`.
 */
#include "graphics/vulkan/device_selection.h"

#include <algorithm>
#include <fstream>

namespace aerolith::graphics::vulkan {

// The requested size is packed with the width in the low 32 bits and the height in the high ones.
// A zero size or an empty list gives a result whose `valid` is not set.
SurfaceConfiguration ChooseSurfaceConfiguration(const VkSurfaceCapabilitiesKHR& caps, std::span<const VkSurfaceFormatKHR> formats,
                                                std::span<const VkPresentModeKHR> modes, uint64_t requestedExtent, bool vsync) {
  SurfaceConfiguration out;
  const uint32_t requestedWidth = uint32_t(requestedExtent), requestedHeight = uint32_t(requestedExtent >> 32);
  if (requestedWidth == 0 || requestedHeight == 0 || formats.empty() || modes.empty()) return out;
  // A first entry of VK_FORMAT_UNDEFINED means that the surface has no preferred format, so the
  // usual one can be chosen freely.
  if (formats[0].format == VK_FORMAT_UNDEFINED) {
    out.format = VK_FORMAT_B8G8R8A8_UNORM;
    out.colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  } else {
    VkSurfaceFormatKHR chosen = formats[0];
    bool haveRgba = false, haveBgra = false;
    for (const auto& f : formats) {
      if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
      haveRgba |= f.format == VK_FORMAT_R8G8B8A8_UNORM;
      haveBgra |= f.format == VK_FORMAT_B8G8R8A8_UNORM;
    }
    // The second test overrides the first, so BGRA wins when both exist. With neither, the first
    // listed format stays, whatever its colour space.
    if (haveRgba) chosen = {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    if (haveBgra) chosen = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    out.format = chosen.format;
    out.colorSpace = chosen.colorSpace;
  }
  // This special width means that the swapchain decides the surface size. The inner std::max keeps
  // the upper bound from falling below the lower one, which std::clamp does not allow.
  if (caps.currentExtent.width == 0xFFFFFFFFu) {
    out.width = std::clamp(requestedWidth, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
    out.height =
        std::clamp(requestedHeight, caps.minImageExtent.height, std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
  } else {
    out.width = caps.currentExtent.width;
    out.height = caps.currentExtent.height;
  }
  if (out.width == 0 || out.height == 0) return SurfaceConfiguration{};
  auto has = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  // FIFO needs no lookup, because Vulkan requires every surface to support it.
  out.presentMode = vsync                                ? VK_PRESENT_MODE_FIFO_KHR
                    : has(VK_PRESENT_MODE_MAILBOX_KHR)   ? VK_PRESENT_MODE_MAILBOX_KHR
                    : has(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
                                                         : VK_PRESENT_MODE_FIFO_KHR;
  // A maximum of 0 means no limit: a minimum of 2 gives 3 images, but only 2 if the maximum is
  // also 2.
  out.imageCount = caps.minImageCount + 1;
  if (caps.maxImageCount != 0 && caps.maxImageCount < out.imageCount) out.imageCount = caps.maxImageCount;
  out.valid = true;
  return out;
}

// Returns the first allowed type with all required and preferred flags, or else the first with the
// required ones. `found` stays unset if there is neither.
MemoryTypeChoice ChooseMemoryType(uint32_t allowed, std::span<const uint32_t> flags, uint32_t required, uint32_t preferred) {
  MemoryTypeChoice fallback;
  // `allowed` has 32 bits, and shifting by 32 or more would be undefined.
  const size_t count = std::min<size_t>(flags.size(), 32);
  for (uint32_t i = 0; i < count; ++i) {
    if (!(allowed & (1u << i)) || (flags[i] & required) != required) continue;
    if ((flags[i] & preferred) == preferred) return {i, true};
    if (!fallback.found) fallback = {i, true};
  }
  return fallback;
}

std::vector<uint32_t> MemoryTypeFlags(const VkPhysicalDeviceMemoryProperties& properties) {
  std::vector<uint32_t> flags;
  for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) flags.push_back(properties.memoryTypes[i].propertyFlags);
  return flags;
}

// Widens a range to multiples of `atom`, but not past the allocation's end. With atom 64, offset
// 100 and size 50 become 64 and 128; in an allocation of 160 bytes the size is 96. The bounds test
// subtracts instead of adding, so it cannot overflow.
FlushRange AlignFlushRange(uint64_t offset, uint64_t size, uint64_t allocationSize, uint64_t atom) {
  if (size == 0 || atom == 0 || offset > allocationSize || size > allocationSize - offset) return {};
  FlushRange r;
  r.offset = offset - offset % atom;
  const uint64_t end = offset + size;
  r.size = size + offset % atom + std::min(allocationSize - end, (atom - end % atom) % atom);
  r.valid = true;
  return r;
}

DeviceDescriptorLimits ReadDeviceDescriptorLimits(const VkPhysicalDeviceLimits& l, const VkPhysicalDeviceFeatures& f) {
  DeviceDescriptorLimits d;
  d.perStageStorageBuffers = l.maxPerStageDescriptorStorageBuffers;
  d.perStageUniformBuffers = l.maxPerStageDescriptorUniformBuffers;
  d.perStageSampledImages = l.maxPerStageDescriptorSampledImages;
  d.perStageSamplers = l.maxPerStageDescriptorSamplers;
  d.boundDescriptorSets = l.maxBoundDescriptorSets;
  d.vertexInputAttributes = l.maxVertexInputAttributes;
  d.vertexOutputComponents = l.maxVertexOutputComponents;
  d.fragmentInputComponents = l.maxFragmentInputComponents;
  d.sampledImageArrayDynamicIndexing = f.shaderSampledImageArrayDynamicIndexing ? 1 : 0;
  d.storageBufferArrayDynamicIndexing = f.shaderStorageBufferArrayDynamicIndexing ? 1 : 0;
  d.clipDistance = f.shaderClipDistance ? 1 : 0;
  d.cullDistance = f.shaderCullDistance ? 1 : 0;
  d.perSetStorageBuffers = l.maxDescriptorSetStorageBuffers;
  d.perSetUniformBuffers = l.maxDescriptorSetUniformBuffers;
  d.perSetSampledImages = l.maxDescriptorSetSampledImages;
  d.perSetSamplers = l.maxDescriptorSetSamplers;
  d.boundDescriptorSets2 = l.maxBoundDescriptorSets;
  d.perStageResources = l.maxPerStageResources;
  return d;
}

bool ReadSpirv(const std::filesystem::path& path, std::vector<uint32_t>& words, Error& error) {
  const std::string text = path.string();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
  // The SPIR-V header alone is five words, 20 bytes. The file was opened at its end, so tellg
  // gives its size.
  if (!in || size < 20 || size > (16 << 20) || size % 4 != 0) {
    SetError(error, "ReadSpirv", ("Shader missing or invalid: " + text).c_str());
    return false;
  }
  words.assign(size_t(size) / 4, 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(words.data()), size);
  // The magic number is compared in host byte order, so a byte-swapped module is refused. Versions
  // 1.0 to 1.3 are accepted.
  if (!in || words[0] != 0x07230203u || words[1] < 0x00010000u || words[1] > 0x00010300u) {
    words.clear();
    SetError(error, "ReadSpirv", ("Invalid SPIR-V header: " + text).c_str());
    return false;
  }
  return true;
}

}  // namespace aerolith::graphics::vulkan
