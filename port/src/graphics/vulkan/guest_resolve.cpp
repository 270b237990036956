/*
 * Turns a guest resolve packet into a checked, clipped copy region and records it as Vulkan
 * commands. FindResolveSource looks up the rendered target and hands its description to
 * PlanResolve, which decodes the destination from the fetch constant and leaves the plan marked
 * empty unless something remains to copy. ExecuteResolve takes that plan, checks the region again
 * against the source target, obtains the destination texture and brackets the copy with tracker
 * transitions. Clear flags ride along even in an empty plan and are not acted on here.
 * ComponentMapping stands apart and needs just the fetch constant, the format and the swap flag.
 */
#include "graphics/vulkan/guest_resolve.h"

#include "graphics/vulkan/game_abi.h"

#include <algorithm>
#include <bit>

namespace aerolith::graphics::vulkan {
namespace {

// ResolvePlan starts with empty = true, so a plan from here copies nothing but still carries the
// two clear requests of the packet.
ResolvePlan EmptyPlan(const ResolvePacket& packet) {
  ResolvePlan plan;
  plan.clearColour = (packet.flags & 0x100) != 0;
  plan.clearDepth = (packet.flags & 0x200) != 0;
  return plan;
}

// A refused copy keeps its clear flags. The caller must look at the error to tell a refusal from a
// resolve that had nothing to copy, since both plans are empty.
ResolvePlan Refuse(const ResolvePacket& packet, Error& error, const char* message) {
  SetError(error, "Guest resolve plan", message);
  return EmptyPlan(packet);
}

// The level is capped at 31 because shifting a 32-bit value by 32 or more is undefined. A width of
// 5 gives 2 at level 1 and stays at 1 from level 2 on.
uint32_t MipSize(uint32_t size, uint32_t level) { return std::max(1u, size >> std::min(level, 31u)); }

}  // namespace

// Checks run from the source through the destination's fetch fields to the rectangle, and the plan
// is filled in after the last of them. A failure at any step thus yields no half-written plan.
ResolvePlan PlanResolve(const ResolvePacket& packet, const SurfaceDesc& source, VkFormat format, uint32_t samples,
                        Error& error) {
  if (!source.identity || source.width < 1 || source.width > 8192 || source.height < 1 || source.height > 8192 ||
      format == VK_FORMAT_UNDEFINED) {
    return Refuse(packet, error, "Invalid resolve source description");
  }
  if (packet.destination_texture == 0) {
    error.Reset();
    return EmptyPlan(packet);  // clears only
  }
  const FetchConstant& fetch = packet.destination_fetch;
  if ((fetch[0] & 3) != 2) return Refuse(packet, error, "Destination is not a texture fetch");
  const uint32_t dimension = (fetch[5] >> 9) & 3;
  if (dimension != 1 && dimension != 3) return Refuse(packet, error, "Resolve destination dimension unsupported");
  const uint32_t page = GuestPhysicalPage(fetch[1]);
  if (page == 0) return Refuse(packet, error, "Resolve destination has no physical storage");
  const uint32_t depthField = (fetch[2] >> 26) & 0x3F;
  if (dimension == 3 && depthField != 5) return Refuse(packet, error, "Cube resolve must contain six faces");
  // A cube has six layers. A two-dimensional texture has 1 + depthField layers when bit 10 of
  // dword 1 is set, so a field of 3 means 4 layers, and otherwise one.
  const uint32_t layers = dimension == 3 ? 6 : ((fetch[1] >> 10) & 1) ? 1 + depthField : 1;
  // The 13-bit fields hold size minus one: a stored 1279 means a width of 1280.
  const uint32_t width = (fetch[2] & 0x1FFF) + 1, height = ((fetch[2] >> 13) & 0x1FFF) + 1;
  const uint32_t highestMip = (fetch[4] >> 6) & 0xF;
  // The longer side bounds the mip chain. For 1280x720, bit_width(1280) is 11, so the highest
  // level allowed is 10, where the width has shrunk to 1.
  if (highestMip > uint32_t(std::bit_width(std::max(width, height)) - 1) || packet.level > highestMip ||
      packet.slice >= layers) {
    return Refuse(packet, error, "Resolve mip/layer exceeds destination");
  }
  // Depth is tested first, so a multisampled depth source is still kind 2.
  const uint32_t kind = source.depth ? 2 : samples != 1 ? 1 : 0;
  const uint32_t mipWidth = MipSize(width, packet.level), mipHeight = MipSize(height, packet.level);

  // Without a rectangle the copy covers the overlap of the source and the chosen mip. The 64-bit
  // type keeps the subtractions below from overflowing or wrapping.
  int64_t x0 = 0, y0 = 0, x1 = std::min(source.width, mipWidth), y1 = std::min(source.height, mipHeight);
  if (packet.has_source_rect) {
    // The coordinates are read as signed, so a value with its top bit set shows up as negative and
    // is rejected below.
    x0 = int32_t(packet.source_rect.x1);
    y0 = int32_t(packet.source_rect.y1);
    x1 = int32_t(packet.source_rect.x2);
    y1 = int32_t(packet.source_rect.y2);
  }
  if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0) return Refuse(packet, error, "Invalid resolve rectangle");
  // Without a destination point the tile lands at the same coordinates it was read from.
  int64_t dx = x0, dy = y0;
  if (packet.has_dest_point) {
    dx = int32_t(packet.dest_point[0]);
    dy = int32_t(packet.dest_point[1]);
  }
  if (dx < 0 || dy < 0) return Refuse(packet, error, "Negative resolve destination point");
  // A tile resolved to the origin keeps its place when the destination holds the whole source.
  if (dx == 0 && dy == 0 && packet.source_origin_as_destination && (x0 != 0 || y0 != 0) &&
      mipWidth >= source.width && mipHeight >= source.height) {
    dx = x0, dy = y0;
  }

  // Origins are clamped before the sizes are taken, so an origin past the edge yields a size of
  // zero or less. With a source 1280 wide, a rectangle from 1000 to 1400, a mip 640 wide and dx =
  // 500, the width is min(280, 140) = 140.
  x0 = std::min<int64_t>(x0, source.width);
  y0 = std::min<int64_t>(y0, source.height);
  dx = std::min<int64_t>(dx, mipWidth);
  dy = std::min<int64_t>(dy, mipHeight);
  const int64_t copyWidth = std::min(std::min<int64_t>(source.width, x1) - x0, int64_t(mipWidth) - dx);
  const int64_t copyHeight = std::min(std::min<int64_t>(source.height, y1) - y0, int64_t(mipHeight) - dy);
  ResolvePlan plan = EmptyPlan(packet);
  error.Reset();
  // A region clipped away entirely counts as success: the error is already reset, and the empty
  // plan still holds the clear flags.
  if (copyWidth <= 0 || copyHeight <= 0) return plan;
  plan.kind = kind;
  plan.destination = packet.destination_texture;
  // Depth goes to a single-channel float texture whatever the source's format.
  plan.format = kind == 2 ? VK_FORMAT_R32_SFLOAT : format;
  plan.textureExtent = {width, height, 1};
  plan.copyExtent = {uint32_t(copyWidth), uint32_t(copyHeight), 1};
  plan.sourceOffset = {int32_t(x0), int32_t(y0), 0};
  plan.destinationOffset = {int32_t(dx), int32_t(dy), 0};
  plan.dimension = dimension;
  plan.mips = highestMip + 1;
  plan.layers = layers;
  plan.volume = IsStackedVolumeFetch(fetch);
  plan.level = packet.level;
  plan.slice = packet.slice;
  plan.empty = false;
  plan.physicalPage = page;
  return plan;
}

// The sample count passed on is 1, so a plan from here is kind 0 or 2, not 1. The source id is
// stored even when planning refused, so `empty` has to be read first.
ResolvePlan FindResolveSource(const ResolvePacket& packet, const TargetStore& targets, Error& error) {
  const std::shared_ptr<TargetResource> target = targets.FindSurfaceTarget(packet.source);
  if (!target) {
    SetError(error, "Guest resolve source", "Captured source has no rendered target");
    return EmptyPlan(packet);
  }
  ResolvePlan plan = PlanResolve(packet, target->description, target->format, 1, error);
  plan.source = target->id;
  return plan;
}

// Records into cmd and does not submit. The checks come before the destination is acquired, so a
// rejected plan neither creates a texture nor records a barrier.
bool ExecuteResolve(const Context& context, VkCommandBuffer cmd, const ResolvePlan& plan, TargetStore& targets,
                    ResourceStore& resources, ImageTracker& tracker, Error& error) {
  // Tested ahead of the command buffer, so an empty plan succeeds even when cmd is null.
  if (plan.empty) {
    error.Reset();
    return true;
  }
  if (!cmd || plan.kind == 2) {
    SetError(error, "Resolve execution", -11, "Resolve requires a color copy or MSAA operation");
    return false;
  }
  std::shared_ptr<TargetResource> source = targets.FindTarget(plan.source, error);
  if (!source) return false;
  // vkCmdResolveImage needs matching formats on both sides, and the destination is acquired with
  // the plan's format. The source may differ from the one planned against, hence the comparison
  // with the target just found.
  if (source->description.depth || source->format != plan.format) {
    SetError(error, "Resolve execution", -11, "Color resolve format differs from source");
    return false;
  }
  // The region must lie inside the source and the destination's mip: a larger one would be copied out of bounds.
  const uint64_t mipWidth = MipSize(plan.textureExtent.width, plan.level);
  const uint64_t mipHeight = MipSize(plan.textureExtent.height, plan.level);
  // Negative offsets must be ruled out before the casts: an offset of -1 becomes the largest
  // 64-bit value, and adding a width of 1 would wrap to 0 and pass. The sums are 64-bit so that a
  // large extent cannot wrap either.
  if (plan.level >= plan.mips || plan.slice >= plan.layers || plan.sourceOffset.x < 0 || plan.sourceOffset.y < 0 ||
      plan.destinationOffset.x < 0 || plan.destinationOffset.y < 0 ||
      uint64_t(plan.sourceOffset.x) + plan.copyExtent.width > source->description.width ||
      uint64_t(plan.sourceOffset.y) + plan.copyExtent.height > source->description.height ||
      uint64_t(plan.destinationOffset.x) + plan.copyExtent.width > mipWidth ||
      uint64_t(plan.destinationOffset.y) + plan.copyExtent.height > mipHeight) {
    SetError(error, "Resolve execution", -3, "Resolve region exceeds source or destination extent");
    return false;
  }
  // A volume of 6 slices is requested as depth 6 with one array layer, a plain array as depth 1
  // with 6 layers.
  const VkExtent3D extent{plan.textureExtent.width, plan.textureExtent.height, plan.volume ? plan.layers : 1u};
  std::shared_ptr<TextureResource> texture =
      resources.AcquireResolveTexture(plan.destination, plan.format, extent, plan.mips, plan.volume ? 1 : plan.layers,
                                      plan.dimension == 3, tracker, error, 0, plan.volume);
  if (!texture) return false;
  // A volume's slice is a depth offset into its one layer.
  const uint32_t layer = plan.volume ? 0 : plan.slice;
  VkOffset3D destinationOffset = plan.destinationOffset;
  if (plan.volume) destinationOffset.z = int32_t(plan.slice);
  VkImageSubresourceRange sourceRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageSubresourceRange destinationRange{VK_IMAGE_ASPECT_COLOR_BIT, plan.level, 1, layer, 1};
  // Both images must be in the layouts the copy command names before it is recorded. The source is
  // left in the transfer-source state; the tracker remembers that, so its next use has to go
  // through a transition.
  if (!tracker.Transition(cmd, source->image, sourceRange, TransferSourceState(), error) ||
      !tracker.Transition(cmd, texture->image, destinationRange, TransferDestinationState(), error)) {
    return false;
  }
  const auto& d = context.dispatch;
  const VkImageSubresourceLayers from{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  const VkImageSubresourceLayers to{VK_IMAGE_ASPECT_COLOR_BIT, plan.level, layer, 1};
  // A multisampled source cannot be the source of a plain copy into a single-sampled image, so
  // kind 1 uses the resolve command with the same region.
  if (plan.kind == 1) {
    const VkImageResolve region{from, plan.sourceOffset, to, destinationOffset, plan.copyExtent};
    d.vkCmdResolveImage(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture->image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  } else {
    const VkImageCopy region{from, plan.sourceOffset, to, destinationOffset, plan.copyExtent};
    d.vkCmdCopyImage(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  // Makes the copied texels visible to shader reads and leaves the one mip and layer written here
  // ready for sampling.
  if (!tracker.Transition(cmd, texture->image, destinationRange, ShaderReadState(false), error)) return false;
  error.Reset();
  return true;
}

// Decodes four 3-bit selectors from dword 3, starting at bit 1; component 2, for example, sits in
// bits 7 to 9.
std::array<VkComponentSwizzle, 4> ComponentMapping(const FetchConstant& fetch, VkFormat format, bool swap) {
  std::array<VkComponentSwizzle, 4> out{};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t selector = (fetch[3] >> (1 + 3 * i)) & 7;
    // Flipping bit 1 turns 0 into 2 and 2 into 0, which exchanges red and blue. Green, alpha and
    // the constant selectors are untouched.
    if (swap && (selector == 0 || selector == 2)) selector ^= 2;
    // A single-channel texture has data in red alone, so selectors 0 to 3 collapse to R while the
    // constants zero and one are kept.
    if (format == VK_FORMAT_R32_SFLOAT && selector < 4) selector = 0;
    // The table has eight entries so that a 3-bit selector cannot index outside it; 6 and 7 act
    // like 5 and give one.
    static constexpr VkComponentSwizzle kBySelector[8] = {
        VK_COMPONENT_SWIZZLE_R,    VK_COMPONENT_SWIZZLE_G,   VK_COMPONENT_SWIZZLE_B,   VK_COMPONENT_SWIZZLE_A,
        VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE};
    out[i] = kBySelector[selector];
  }
  return out;
}

}  // namespace aerolith::graphics::vulkan
