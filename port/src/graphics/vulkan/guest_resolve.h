// Guest resolves on the Vulkan path: the plan of copying a rendered target into the guest texture a resolve names
// (its fetch constant gives the texture's size, mips, layers and physical page), the colour copy itself, and the
// component mapping a draw samples a resolved texture with.
#pragma once

#include <array>
#include <cstdint>

#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/target_store.h"
#include "native_renderer/replay/render_packet.h"

namespace aerolith::graphics::vulkan {

struct ResolvePlan {
  uint32_t kind = 0;  // 0 colour copy, 1 multisample colour resolve, 2 depth
  uint64_t source = 0;
  uint64_t destination = 0;  // the guest address; the destination texture's resource id once executed
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent3D textureExtent{0, 0, 0};
  VkExtent3D copyExtent{0, 0, 0};
  VkOffset3D sourceOffset{0, 0, 0};
  VkOffset3D destinationOffset{0, 0, 0};
  uint32_t dimension = 1;  // 1 two-dimensional, 3 cube
  uint32_t mips = 1;
  uint32_t layers = 1;
  bool volume = false;  // a stacked texture held as a volume: the slice is a depth slice of the one image
  uint32_t level = 0;
  uint32_t slice = 0;
  bool clearColour = false;
  bool clearDepth = false;
  bool empty = true;
  uint32_t physicalPage = 0;
};

// The guest physical page of an address: the top window (0xE0000000 on) lies one page further.
inline uint32_t GuestPhysicalPage(uint32_t address) {
  return (address & 0x1FFFF000u) + (address >= 0xE0000000u ? 0x1000u : 0u);
}

ResolvePlan PlanResolve(const ResolvePacket& packet, const SurfaceDesc& source, VkFormat format, uint32_t samples,
                        Error& error);
// Plans against the rendered target holding the packet's source surface.
ResolvePlan FindResolveSource(const ResolvePacket& packet, const TargetStore& targets, Error& error);
bool ExecuteResolve(const Context& context, VkCommandBuffer cmd, const ResolvePlan& plan, TargetStore& targets,
                    ResourceStore& resources, ImageTracker& tracker, Error& error);
// The swizzle of each destination component from fetch dword 3; `swap` exchanges red and blue.
std::array<VkComponentSwizzle, 4> ComponentMapping(const FetchConstant& fetch, VkFormat format, bool swap);

}  // namespace aerolith::graphics::vulkan
