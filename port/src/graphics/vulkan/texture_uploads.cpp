// Texture uploads, in-place updates, aliases and resolve textures of the resource store.
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "graphics/vulkan/device_selection.h"
#include "graphics/vulkan/resource_store.h"

namespace aerolith::graphics::vulkan {
namespace {

// A snapshot may take up to 8 MiB and all live snapshots together 64 MiB, so at most eight of the
// largest size exist at once.
constexpr uint64_t kSnapshotLimit = 0x800000;
constexpr uint64_t kSnapshotBudget = 0x4000000;
// Bytes reserved by live snapshots across all stores in the process. UploadTexture adds a
// snapshot's size before creating it and the snapshot's destructor subtracts it.
std::atomic<uint64_t> gSnapshotBytes{0};

// A zero operand gives 0, which AlignUp treats as no alignment instead of dividing by it.
uint64_t Lcm(uint64_t a, uint64_t b) { return (a == 0 || b == 0) ? 0 : std::lcm(a, b); }
// Uses division, not a bit mask, so the alignment need not be a power of two: AlignUp(13, 12)
// gives 24.
uint64_t AlignUp(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

// The environment is read once, on the first call, so later changes to the variable have no
// effect. Only the exact value "1" enables updates; unset or anything else leaves them off.
bool InPlaceUpdatesEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KX_NATIVE_TEXTURE_UPDATES");
    return value && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

// Tightly packed size of one region, with partial blocks rounded up: a 10x10 region of 8-byte 4x4
// blocks takes 3 * 3 * 8 = 72 bytes. The layer count is left out because the plan makes one region
// for each layer.
uint64_t RegionBytes(const VkBufferImageCopy& r, const TextureFormatInfo& info) {
  return uint64_t((r.imageExtent.width + info.block - 1) / info.block) * ((r.imageExtent.height + info.block - 1) / info.block) *
         r.imageExtent.depth * info.destinationBytes;
}

// A bytewise comparison is exact here because VkBufferImageCopy consists of integers with no
// padding between them.
bool SameRegion(const VkBufferImageCopy& a, const VkBufferImageCopy& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Compares everything except the staging contents. Since the regions include their buffer offsets,
// a match also means that the same region lies at the same place in both staging buffers, which
// the region-by-region comparison in UploadTexture relies on.
bool SameShape(const TextureUploadPlan& a, const TextureUploadPlan& b) {
  if (a.format != b.format || a.imageType != b.imageType || a.viewType != b.viewType || a.flags != b.flags ||
      a.width != b.width || a.height != b.height || a.depth != b.depth || a.layers != b.layers || a.mips != b.mips ||
      a.swizzle != b.swizzle || a.staging.size() != b.staging.size() || a.regions.size() != b.regions.size())
    return false;
  for (size_t i = 0; i < a.regions.size(); ++i) {
    if (!SameRegion(a.regions[i], b.regions[i])) return false;
  }
  return true;
}

}  // namespace

// Each entry holds the format, the block edge in texels, then the bytes of a block in the source
// and in the staging data. The two sizes must be equal except for code 7, because every other
// format is copied row by row without conversion.
TextureFormatInfo GetTextureFormatInfo(uint32_t code) {
  switch (code) {
    case 1: return {VK_FORMAT_R8_UNORM, 1, 1, 1};
    case 2: return {VK_FORMAT_R8G8_UNORM, 1, 2, 2};
    case 3: return {VK_FORMAT_R8G8B8A8_UNORM, 1, 4, 4};
    case 4: return {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 4, 4};
    case 5: return {VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 2, 2};
    case 6: return {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 2, 2};
    // Four-bit channels are widened to eight bits, so two source bytes become four;
    // BuildTextureUploadPlan does the conversion.
    case 7: return {VK_FORMAT_R8G8B8A8_UNORM, 1, 2, 4};
    case 8: return {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8, 8};
    case 9: return {VK_FORMAT_BC2_UNORM_BLOCK, 4, 16, 16};
    case 10: return {VK_FORMAT_BC3_UNORM_BLOCK, 4, 16, 16};
    case 11: return {VK_FORMAT_BC5_UNORM_BLOCK, 4, 16, 16};
    case 12: return {VK_FORMAT_R16_UNORM, 1, 2, 2};
    case 13: return {VK_FORMAT_R16G16_UNORM, 1, 4, 4};
    case 14: return {VK_FORMAT_R16G16B16A16_UNORM, 1, 8, 8};
    case 15: return {VK_FORMAT_R16_SFLOAT, 1, 2, 2};
    case 16: return {VK_FORMAT_R16G16_SFLOAT, 1, 4, 4};
    case 17: return {VK_FORMAT_R16G16B16A16_SFLOAT, 1, 8, 8};
    case 18: return {VK_FORMAT_R32_SFLOAT, 1, 4, 4};
    case 19: return {VK_FORMAT_R32G32_SFLOAT, 1, 8, 8};
    case 20: return {VK_FORMAT_R32G32B32A32_SFLOAT, 1, 16, 16};
    default: return {};
  }
}

// Turns a linear guest texture into image parameters, packed staging bytes and one copy region per
// mip and slice. No Vulkan call is made here. The output is reset only after the first checks, and
// a later failure can leave it partly filled, so callers must use it only when true is returned.
bool BuildTextureUploadPlan(const LinearTexture& t, uint64_t alignment, TextureUploadPlan& out, Error& error) {
  const char* op = "Texture upload plan";
  const TextureFormatInfo info = GetTextureFormatInfo(t.format);
  // The limit of 32 mips keeps the shifts by mip level below 32 bits, where they are defined. The
  // limit on alignment keeps the least common multiple below within 64 bits.
  if (info.format == VK_FORMAT_UNDEFINED || t.width == 0 || t.height == 0 || t.slices == 0 || t.mips < 1 || t.mips > 32 ||
      t.dimension < 1 || t.dimension > 3 || alignment >= (1ull << 32)) {
    SetError(error, op, "Invalid texture dimensions, format or alignment");
    return false;
  }
  const bool cube = t.dimension == 3, volume = t.dimension == 2;
  // A cube needs six square faces. A volume is held to one mip because the loops below visit the
  // same number of slices at each level, while the depth of a volume would shrink.
  if ((cube && (t.slices != 6 || t.width != t.height)) || (volume && t.mips != 1)) {
    SetError(error, op, "Invalid cube or unsupported volume mip layout");
    return false;
  }
  // Widened before multiplying, so a large slice count times mips cannot wrap round and match a
  // short list.
  if (t.subresources.size() != uint64_t(t.slices) * t.mips) {
    SetError(error, op, "Missing texture subresources");
    return false;
  }
  out = TextureUploadPlan{};
  out.format = info.format;
  out.imageType = volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  out.viewType = volume ? VK_IMAGE_VIEW_TYPE_3D : cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  out.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  out.width = t.width;
  out.height = t.height;
  // Slices become depth in a volume and array layers otherwise, never both.
  out.depth = volume ? t.slices : 1;
  out.layers = volume ? 1 : t.slices;
  out.mips = t.mips;
  for (int i = 0; i < 4; ++i) {
    // The selector indexes the six-entry table below, so it has to be checked first.
    if (t.swizzle[i] > 5) {
      SetError(error, op, "Invalid component swizzle");
      return false;
    }
    static const VkComponentSwizzle kMap[] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,    VK_COMPONENT_SWIZZLE_B,
                                              VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE};
    out.swizzle[i] = kMap[t.swizzle[i]];
  }
  // Vulkan wants buffer offsets that are multiples of the texel block size, and the device reports
  // a preferred alignment. The common multiple meets both: 16-byte blocks with a device alignment
  // of 1 give lcm(4, 16) = 16.
  const uint64_t regionAlignment = Lcm(std::max<uint64_t>(4, alignment), info.destinationBytes);
  uint64_t stagingSize = 0;
  // First pass: validate and size, so the staging bytes are allocated once.
  for (int pass = 0; pass < 2; ++pass) {
    // Both passes must compute identical offsets, since the second writes into the buffer sized by
    // the first.
    stagingSize = 0;
    for (uint32_t j = 0; j < t.mips; ++j) {
      for (uint32_t k = 0; k < t.slices; ++k) {
        // Subresources are ordered by mip first, then slice: with 6 slices, mip 1 of slice 2 is
        // entry 8.
        const LinearSubresource& s = t.subresources[size_t(j) * t.slices + k];
        const uint32_t w = std::max(1u, t.width >> j), h = std::max(1u, t.height >> j);
        // Small mips still occupy a whole block: a 2x2 level of a 4x4 block format has one row
        // holding one block.
        const uint32_t rows = (h + info.block - 1) / info.block;
        const uint64_t n = (w + info.block - 1) / info.block;
        const uint64_t sourceRow = n * info.sourceBytes;
        if (pass == 0) {
          // The offset is compared with the data size before the subtraction, which would
          // otherwise wrap. The last row needs only its own bytes, not the full pitch: four rows
          // of 40 bytes at a pitch of 64 need 40 + 64 * 3 = 232 bytes.
          if (s.width != w || s.height != h || s.rowCount != rows || s.rowPitch < sourceRow || s.offset > t.data.size() ||
              t.data.size() - s.offset < sourceRow + uint64_t(s.rowPitch) * (rows - 1)) {
            SetError(error, op, "Texture subresource is truncated or has invalid row pitch");
            return false;
          }
        }
        const uint64_t offset = AlignUp(stagingSize, regionAlignment);
        const uint64_t destinationRow = n * info.destinationBytes;
        stagingSize = offset + destinationRow * rows;
        // Checked after each subresource of the sizing pass, so a total above 512 MiB is refused
        // before any staging memory is allocated.
        if (stagingSize > 0x20000000) {
          SetError(error, op, "Texture staging exceeds guest memory bound");
          return false;
        }
        if (pass == 0) continue;
        uint8_t* to = out.staging.data() + offset;
        const uint8_t* from = t.data.data() + s.offset;
        for (uint32_t r = 0; r < rows; ++r, from += s.rowPitch, to += destinationRow) {
          if (t.format == 7) {
            for (uint64_t x = 0; x < n; ++x) {
              // Reads a little-endian 16-bit texel with alpha in the top four bits, then red,
              // green and blue. Multiplying by 17 spreads 0..15 evenly over 0..255: 0xF0A5 becomes
              // red 0, green 170, blue 85, alpha 255.
              const uint16_t v = uint16_t(from[2 * x] | (from[2 * x + 1] << 8));
              to[4 * x + 0] = uint8_t(((v >> 8) & 15) * 17);
              to[4 * x + 1] = uint8_t(((v >> 4) & 15) * 17);
              to[4 * x + 2] = uint8_t((v & 15) * 17);
              to[4 * x + 3] = uint8_t(((v >> 12) & 15) * 17);
            }
          } else {
            // Source and destination blocks have the same size here, so this length equals the
            // source row already checked. Stepping by the pitch drops any padding between guest
            // rows.
            std::memcpy(to, from, destinationRow);
          }
        }
        // Row length and image height stay zero, which tells Vulkan that the rows are tightly
        // packed, as they were written above.
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        // A volume slice is addressed by its z offset in layer 0; for other textures the slice is
        // the array layer.
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j, volume ? 0 : k, 1};
        region.imageOffset = {0, 0, volume ? int32_t(k) : 0};
        // The extent is in texels and not rounded up to blocks; Vulkan accepts a partial block
        // where the region reaches the edge of the mip level.
        region.imageExtent = {w, h, 1};
        out.regions.push_back(region);
      }
    }
    // Runs once, between the passes. The zero fill gives the alignment gaps between regions a
    // defined value.
    if (pass == 0) out.staging.assign(stagingSize, 0);
  }
  error.Reset();
  return true;
}

// Returns exactly what was reserved for this snapshot, so byteSize must not change after the
// reservation.
TextureUploadSnapshot::~TextureUploadSnapshot() { gSnapshotBytes -= byteSize; }
uint64_t TextureSnapshotBudget() { return gSnapshotBytes.load(); }

// Also cleans up after a creation that failed halfway, hence the test of each handle. Without a
// context nothing was created. The view goes before the image it refers to.
TextureResource::~TextureResource() {
  if (!context) return;
  const auto& d = context->dispatch;
  if (view && d.vkDestroyImageView) d.vkDestroyImageView(context->device, view, nullptr);
  // With a base, the image and its tracker entry belong to that resource, and only the view is
  // destroyed here.
  if (!base) {
    // CreateImage counts a texture only once its memory is allocated, so an image that never got
    // memory must not be subtracted.
    if (memory) {
      GetResourceStatistics().liveTextures--;
      GetResourceStatistics().liveTextureBytes -= memorySize;
    }
    // The image is unregistered while its handle is still valid; once destroyed, the driver may
    // give the same handle value to another image.
    if (tracker && image) tracker->Unregister(image);
    if (image && d.vkDestroyImage) d.vkDestroyImage(context->device, image, nullptr);
    if (memory && d.vkFreeMemory) d.vkFreeMemory(context->device, memory, nullptr);
  }
}

// Creates the image, allocates device-local memory and binds it. On failure nothing is undone
// here: the handles made so far stay in the texture, whose destructor releases them.
bool ResourceStore::CreateImage(TextureResource& texture, const VkImageCreateInfo& info, const char* createOp,
                                const char* memoryOp, const char* allocateOp, const char* bindOp, Error& error) {
  const auto& d = context_.dispatch;
  // Set before the first Vulkan call, because the destructor does nothing without a context.
  texture.context = &context_;
  if (!CheckVk(d.vkCreateImage(context_.device, &info, nullptr, &texture.image), createOp, error)) return false;
  VkMemoryRequirements req{};
  d.vkGetImageMemoryRequirements(context_.device, texture.image, &req);
  MemoryTypeChoice type = ChooseMemoryType(req.memoryTypeBits, memoryTypeFlags_, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type.found) {
    SetError(error, memoryOp, "Device-local memory unavailable");
    return false;
  }
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type.typeIndex;
  if (!CheckVk(d.vkAllocateMemory(context_.device, &alloc, nullptr, &texture.memory), allocateOp, error)) return false;
  // Size and statistics are updated together, right after the allocation, so the destructor
  // subtracts the same amount even if the bind below fails.
  texture.memorySize = req.size;
  GetResourceStatistics().liveTextures++;
  GetResourceStatistics().liveTextureBytes += req.size;
  return CheckVk(d.vkBindImageMemory(context_.device, texture.image, texture.memory, 0), bindOp, error);
}

// Builds a plan, then either writes the changed regions into the existing image or fills a new
// one, and finally publishes the result under the ID. The map entry is replaced only after all
// steps that can fail, so an error leaves the previous texture in place.
bool ResourceStore::UploadTexture(uint64_t id, const LinearTexture& linear, uint64_t version, Error& error) {
  if (!RequireRecording(error)) return false;
  if (id == 0) {
    SetError(error, "Upload texture", "Missing resource ID");
    return false;
  }
  std::shared_ptr<TextureResource> existing;
  if (auto it = textures_.find(id); it != textures_.end()) {
    existing = it->second;
    // An unchanged version needs no upload, but the texture must still be kept alive for this
    // submission.
    if (existing->version == version) {
      HoldOnce(existing);
      error.Reset();
      return true;
    }
    if (version < existing->version) {
      SetError(error, "Upload texture", "Stale texture version");
      return false;
    }
  }
  // False on the first upload of an ID, so no snapshot is kept then. With updates enabled, the
  // second upload makes a new image and stores a snapshot, and the third is the first that can be
  // done in place.
  const bool inPlacePossible = InPlaceUpdatesEnabled() && existing;
  TextureUploadPlan plan;
  if (!BuildTextureUploadPlan(linear, context_.properties.limits.optimalBufferCopyOffsetAlignment, plan, error)) return false;
  const auto& d = context_.dispatch;
  VkFormatProperties formatProps{};
  d.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, plan.format, &formatProps);
  if (!(formatProps.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
    SetError(error, "Texture format", "Sampled image format unavailable");
    return false;
  }
  constexpr VkImageUsageFlags kUsage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImageFormatProperties limits{};
  if (!CheckVk(d.vkGetPhysicalDeviceImageFormatProperties(context_.physicalDevice, plan.format, plan.imageType,
                                                          VK_IMAGE_TILING_OPTIMAL, kUsage, plan.flags, &limits),
               "Texture image support", error))
    return false;
  if (limits.maxExtent.width < plan.width || limits.maxExtent.height < plan.height || limits.maxExtent.depth < plan.depth ||
      limits.maxMipLevels < plan.mips || limits.maxArrayLayers < plan.layers) {
    SetError(error, "Texture image limits", "Texture exceeds format dimensions");
    return false;
  }
  // Writing in place requires that nobody else sees the image. A use count of 2 means that only
  // the map and the local pointer own it, and the serial test means that the GPU has finished with
  // it. The absence of a tracker means its layout is the one left by the last upload, and the
  // snapshot tells which bytes it holds.
  const bool inPlace = inPlacePossible && existing.use_count() == 2 && existing->lastUsedSerial <= completedSerial_ &&
                       !existing->tracker && !existing->base && existing->usage == kUsage && existing->snapshot &&
                       SameShape(existing->snapshot->plan, plan);
  const TextureFormatInfo info = GetTextureFormatInfo(linear.format);
  std::vector<VkBufferImageCopy> kept;
  std::vector<uint8_t> compact;
  uint64_t uploadedBytes = 0, skipped = 0;
  if (inPlace) {
    // The same alignment rule as in BuildTextureUploadPlan, applied again because dropping regions
    // moves the remaining ones.
    const uint64_t align = Lcm(std::max<uint64_t>(4, context_.properties.limits.optimalBufferCopyOffsetAlignment), info.destinationBytes);
    for (const auto& region : plan.regions) {
      const uint64_t bytes = RegionBytes(region, info);
      // One offset serves both buffers because SameShape has already matched the regions.
      if (std::memcmp(plan.staging.data() + region.bufferOffset, existing->snapshot->plan.staging.data() + region.bufferOffset,
                      bytes) == 0) {
        ++skipped;
        continue;
      }
      VkBufferImageCopy r = region;
      // Changed regions are packed together. With three 72-byte regions at 0, 72 and 144 and an
      // alignment of 8, if only the middle one is unchanged, the third moves to 72.
      r.bufferOffset = AlignUp(compact.size(), align);
      compact.resize(r.bufferOffset + bytes, 0);
      std::memcpy(compact.data() + r.bufferOffset, plan.staging.data() + region.bufferOffset, bytes);
      kept.push_back(r);
      uploadedBytes += bytes;
    }
  } else {
    kept = plan.regions;
    for (const auto& r : kept) uploadedBytes += RegionBytes(r, info);
  }
  BufferSlice staging;
  // Empty only for an in-place update in which no byte changed. Staging and copying are then
  // skipped, but the version and snapshot below still advance.
  if (!kept.empty()) {
    const std::vector<uint8_t>& bytes = inPlace ? compact : plan.staging;
    if (!Allocate(staging_, bytes.size(), textureAlignment(), staging, error) || !WriteSlice(staging, bytes, error)) return false;
    // Region offsets so far count from the start of the slice, while the copy command counts from
    // the start of the chunk's buffer.
    for (auto& r : kept) r.bufferOffset += staging.offset;
  }
  std::shared_ptr<TextureResource> texture = inPlace ? existing : std::shared_ptr<TextureResource>(new TextureResource);  // as in CreateBuffer
  if (!inPlace) {
    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image.flags = plan.flags;
    image.imageType = plan.imageType;
    image.format = plan.format;
    image.extent = {plan.width, plan.height, plan.depth};
    image.mipLevels = plan.mips;
    image.arrayLayers = plan.layers;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = kUsage;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!CreateImage(*texture, image, "Create texture image", "Texture memory", "Allocate texture", "Bind texture", error))
      return false;
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = texture->image;
    view.viewType = plan.viewType;
    view.format = plan.format;
    view.components = {plan.swizzle[0], plan.swizzle[1], plan.swizzle[2], plan.swizzle[3]};
    // Vulkan allows exactly one layer in a plain 2D or 3D view and requires six in a cube view.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, plan.mips, 0, plan.viewType == VK_IMAGE_VIEW_TYPE_CUBE ? 6u : 1u};
    if (!CheckVk(d.vkCreateImageView(context_.device, &view, nullptr, &texture->view), "Create texture view", error)) return false;
    texture->format = plan.format;
    texture->width = plan.width;
    texture->height = plan.height;
    texture->depth = plan.depth;
    texture->layers = plan.layers;
    texture->mips = plan.mips;
    texture->viewType = plan.viewType;
    texture->usage = kUsage;
  }
  if (!kept.empty()) {
    // Copies go to the separate upload command buffer when there is one, otherwise into the main
    // one.
    VkCommandBuffer cmd = uploadCmd_ ? uploadCmd_ : cmd_;
    VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toTransfer.srcAccessMask = inPlace ? VK_ACCESS_SHADER_READ_BIT : 0;
    toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // An in-place update must name the real old layout: starting from UNDEFINED would let the
    // driver discard the contents, including the regions skipped as unchanged. A new image has
    // nothing to preserve.
    toTransfer.oldLayout = inPlace ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toTransfer.srcQueueFamilyIndex = toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.image = texture->image;
    toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, plan.mips, 0, plan.layers};
    d.vkCmdPipelineBarrier(cmd, inPlace ? VK_PIPELINE_STAGE_ALL_COMMANDS_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &toTransfer);
    d.vkCmdCopyBufferToImage(cmd, staging.chunk->buffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             uint32_t(kept.size()), kept.data());
    VkImageMemoryBarrier toRead = toTransfer;
    toRead.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toRead.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    toRead.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toRead.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // With a separate upload buffer the return to the shader-read layout is only queued. Until the
    // queued barriers are recorded the image stays in the transfer layout, so they must come
    // before any draw that samples it.
    if (uploadCmd_) {
      queuedImageBarriers_.push_back(toRead);
    } else {
      d.vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &toRead);
    }
  }
  texture->version = version;
  if (inPlacePossible) {
    // The old snapshot is dropped first, so its bytes are back in the budget before the new one
    // asks for space.
    texture->snapshot.reset();
    // Capacity is counted, not size, because the vectors are moved into the snapshot with all the
    // memory they hold.
    const uint64_t size = plan.staging.capacity() + plan.regions.capacity() * sizeof(VkBufferImageCopy) + 112;
    if (size <= kSnapshotLimit) {
      uint64_t current = gSnapshotBytes.load();
      // A failed exchange reloads the current total, and the budget is tested again with it. The
      // loop therefore ends either with the bytes reserved, which leaves the condition below true,
      // or with no room. At 60 MiB in use a 6 MiB snapshot is refused, and the next upload of that
      // ID makes a new image.
      while (current + size <= kSnapshotBudget && !gSnapshotBytes.compare_exchange_weak(current, current + size)) {
      }
      if (current + size <= kSnapshotBudget) {
        auto snapshot = std::make_shared<TextureUploadSnapshot>();
        // The plan is empty after this move, so nothing below may read it; the statistics use the
        // separate copy of the regions.
        snapshot->plan = std::move(plan);
        snapshot->byteSize = size;
        texture->snapshot = std::move(snapshot);
      }
    }
  }
  textureStats_.uploads++;
  textureStats_.uploadedBytes += uploadedBytes;
  textureStats_.copyRegions += kept.size();
  textureStats_.unchangedRegions += skipped;
  if (inPlace) textureStats_.inPlaceUpdates++;
  // The recorded copy reads this chunk when the GPU runs it, so it must outlive the submission.
  if (staging.chunk) keepAlive_.Hold(currentSerial_, staging.chunk);
  HoldOnce(texture);
  textures_[id] = texture;
  error.Reset();
  return true;
}

// Puts an existing upload under a second ID without copying. Both IDs then share one resource, and
// the extra owner raises its use count, so a later upload to either ID makes a new image instead
// of changing what the other sees.
bool ResourceStore::AliasUploadedTexture(uint64_t id, std::shared_ptr<TextureResource> texture, Error& error) {
  if (!RequireRecording(error)) return false;
  // A tracker or a base marks resolve textures and views of them, whose contents can change
  // outside UploadTexture.
  if (id == 0 || !texture || texture->context != &context_ || !texture->image || !texture->view || texture->tracker ||
      texture->base) {
    SetError(error, "Alias uploaded texture", "Expected an immutable upload in this context");
    return false;
  }
  // Only a strictly newer texture blocks the alias; an equal version is replaced.
  if (auto it = textures_.find(id); it != textures_.end() && it->second->version > texture->version) {
    SetError(error, "Alias uploaded texture", "Stale texture version");
    return false;
  }
  HoldOnce(texture);
  textures_[id] = std::move(texture);
  error.Reset();
  return true;
}

// Returns the texture already under this ID if it matches the request in full, otherwise creates,
// clears and registers a new one. A reused texture keeps its contents and is not cleared again.
std::shared_ptr<TextureResource> ResourceStore::AcquireResolveTexture(uint64_t id, VkFormat format, VkExtent3D extent,
                                                                      uint32_t mips, uint32_t layers, bool cube,
                                                                      ImageTracker& tracker, Error& error,
                                                                      VkImageUsageFlags extraUsage, bool volume) {
  if (!RequireRecording(error)) return nullptr;
  // A volume has one layer and one level; anything else one slice.
  if (format == VK_FORMAT_UNDEFINED || id == 0 || extent.width == 0 || extent.height == 0 || mips == 0 || layers == 0 ||
      extent.depth == 0 || (volume ? layers != 1 || mips != 1 || cube : extent.depth != 1) ||
      (cube && (layers != 6 || extent.width != extent.height))) {
    SetError(error, "Resolve texture", -3,
             "Invalid dimensions/view: " + std::to_string(extent.width) + "x" + std::to_string(extent.height) + "x" +
                 std::to_string(extent.depth) + ", mips=" + std::to_string(mips) + ", layers=" + std::to_string(layers) +
                 ", cube=" + (cube ? "1" : "0") + ", format=" + std::to_string(int(format)) + ", id=" + std::to_string(id));
    return nullptr;
  }
  const VkImageViewType viewType =
      volume ? VK_IMAGE_VIEW_TYPE_3D : cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  const VkImageType imageType = volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  const VkImageCreateFlags flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  const VkImageUsageFlags usage =
      extraUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  if (auto it = textures_.find(id); it != textures_.end()) {
    auto& t = it->second;
    // Usage must be equal, not merely sufficient, so asking for the same ID with different extra
    // usage replaces the image and loses its contents.
    if (t->tracker == &tracker && t->format == format && t->width == extent.width && t->height == extent.height &&
        t->depth == extent.depth && t->mips == mips && t->layers == layers && t->viewType == viewType && t->usage == usage) {
      HoldOnce(t);
      error.Reset();
      return t;
    }
  }
  const auto& d = context_.dispatch;
  VkImageFormatProperties limits{};
  if (!CheckVk(d.vkGetPhysicalDeviceImageFormatProperties(context_.physicalDevice, format, imageType,
                                                          VK_IMAGE_TILING_OPTIMAL, usage, flags, &limits),
               "Resolve image support", error))
    return nullptr;
  if (limits.maxExtent.width < extent.width || limits.maxExtent.height < extent.height ||
      limits.maxExtent.depth < extent.depth || limits.maxMipLevels < mips || limits.maxArrayLayers < layers) {
    SetError(error, "Resolve texture", "Image exceeds device limits");
    return nullptr;
  }
  std::shared_ptr<TextureResource> texture(new TextureResource);  // as in CreateBuffer
  VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image.flags = flags;
  image.imageType = imageType;
  image.format = format;
  image.extent = extent;
  image.mipLevels = mips;
  image.arrayLayers = layers;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  image.usage = usage;
  image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!CreateImage(*texture, image, "Create resolve texture", "Resolve memory", "Allocate resolve texture",
                   "Bind resolve texture", error))
    return nullptr;
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = texture->image;
  view.viewType = viewType;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, cube ? layers : 1u};
  if (!CheckVk(d.vkCreateImageView(context_.device, &view, nullptr, &texture->view), "Create resolve view", error)) return nullptr;
  texture->format = format;
  texture->width = extent.width;
  texture->height = extent.height;
  texture->depth = extent.depth;
  texture->mips = mips;
  texture->layers = layers;
  texture->viewType = viewType;
  texture->usage = usage;
  // The tracker pointer is set only after registration succeeds, so the destructor does not
  // unregister an image that was never registered.
  if (!tracker.Register(texture->image, mips, layers, VK_IMAGE_ASPECT_COLOR_BIT, error)) return nullptr;
  texture->tracker = &tracker;
  // A new image has undefined contents. Clearing every mip and layer to zero means that sampling
  // it before a resolve has written it gives defined values. The clear needs the transfer layout,
  // hence a transition on each side of it.
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  if (!tracker.Transition(cmd_, texture->image, range, TransferDestinationState(), error)) return nullptr;
  VkClearColorValue zero{};
  d.vkCmdClearColorImage(cmd_, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  if (!tracker.Transition(cmd_, texture->image, range, ShaderReadState(false), error)) return nullptr;
  HoldOnce(texture);
  textures_[id] = texture;
  error.Reset();
  return texture;
}

// Publishes a new view of a resolve image with its own component swizzle. Image and memory are
// shared, so later writes to the source show through the view.
bool ResourceStore::GetResolvedView(uint64_t id, std::shared_ptr<TextureResource> source, VkComponentMapping swizzle,
                                    Error& error) {
  if (!RequireRecording(error)) return false;
  if (id == 0 || !source || !source->image || !source->tracker) {
    SetError(error, "Resolve texture view", "Missing tracked image");
    return false;
  }
  // Follows the chain to the resource that owns the image, so a view made from another view does
  // not keep that one alive.
  std::shared_ptr<TextureResource> owner = source;
  while (owner->base) owner = owner->base;
  std::shared_ptr<TextureResource> texture(new TextureResource);  // as in CreateBuffer
  texture->context = &context_;
  // Keeps the owner alive as long as this view exists, even if its ID is replaced in the map, and
  // tells the destructor to leave the image alone.
  texture->base = owner;
  // Sharing the tracker means that layout changes made through either resource are recorded for
  // the same image.
  texture->tracker = owner->tracker;
  texture->image = owner->image;
  texture->format = owner->format;
  texture->width = owner->width;
  texture->height = owner->height;
  texture->depth = owner->depth;
  texture->layers = owner->layers;
  texture->mips = owner->mips;
  texture->viewType = owner->viewType;
  texture->usage = owner->usage;
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = owner->image;
  view.viewType = owner->viewType;
  view.format = owner->format;
  view.components = swizzle;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, owner->mips, 0,
                           owner->viewType == VK_IMAGE_VIEW_TYPE_2D ? 1u : owner->layers};
  if (!CheckVk(context_.dispatch.vkCreateImageView(context_.device, &view, nullptr, &texture->view), "Resolved fetch view", error))
    return false;
  HoldOnce(texture);
  textures_[id] = texture;
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
