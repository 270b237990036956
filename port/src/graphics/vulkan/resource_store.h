// Captured buffers and textures as Vulkan resources under the captured work's resource ids, short-lived host
// memory for per-draw data, and the dummy resources of unbound slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

// Live Vulkan objects of the whole process, across all stores. The buffer figures leave out arena
// slices, and their bytes are allocation sizes, which can exceed the sizes asked for. Each counter
// is atomic by itself, but two read together may not match.
struct ResourceStatistics {
  std::atomic<uint64_t> liveBuffers{0};
  std::atomic<uint64_t> liveBufferBytes{0};
  std::atomic<uint64_t> liveTextures{0};
  std::atomic<uint64_t> liveTextureBytes{0};
};
ResourceStatistics& GetResourceStatistics();

// Either owns a buffer and its memory or, with `parent` set, describes a range of an arena chunk
// through borrowed handles. Copying is deleted because two owners would destroy the same handles
// twice.
struct BufferResource {
  const Context* context = nullptr;
  std::shared_ptr<BufferResource> parent;  // set for a slice of an arena chunk
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t size = 0;
  // What the driver required for the buffer, which may be more than `size`; in a slice the two are
  // equal.
  uint64_t allocationSize = 0;
  // Start of the data in `buffer`: zero for an owner, and needed when binding a slice.
  uint64_t offset = 0;
  uint64_t version = 0;
  // Serial for which HoldOnce last took a hold; 0 means none yet.
  uint64_t lastUsedSerial = 0;
  bool hostCoherent = false;
  uint32_t propertyFlags = 0;
  // Null unless host-visible memory was asked for. In a slice it already points at the slice's
  // first byte, so `offset` must not be added again.
  uint8_t* mapped = nullptr;

  BufferResource() = default;
  BufferResource(const BufferResource&) = delete;
  BufferResource& operator=(const BufferResource&) = delete;
  ~BufferResource();
};

// A range of an arena chunk: `offset` is where the slice starts in the chunk's buffer.
struct BufferSlice {
  // While a slice exists, this reference keeps the arena from rewinding the chunk.
  std::shared_ptr<BufferResource> chunk;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* pointer = nullptr;
};

struct TextureFormatInfo {
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t block = 0;
  uint32_t sourceBytes = 0;
  uint32_t destinationBytes = 0;
};
TextureFormatInfo GetTextureFormatInfo(uint32_t code);

struct TextureUploadPlan {
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageType imageType = VK_IMAGE_TYPE_2D;
  VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
  VkImageCreateFlags flags = 0;
  uint32_t width = 0, height = 0, depth = 1, layers = 1, mips = 1;
  std::array<VkComponentSwizzle, 4> swizzle{};
  std::vector<VkBufferImageCopy> regions;
  std::vector<uint8_t> staging;
};
bool BuildTextureUploadPlan(const LinearTexture& texture, uint64_t offsetAlignment, TextureUploadPlan& out, Error& error);

struct TextureUploadSnapshot {
  TextureUploadPlan plan;
  uint64_t byteSize = 0;
  ~TextureUploadSnapshot();
};
// Bytes held by all live snapshots of the process.
uint64_t TextureSnapshotBudget();

struct TextureResource {
  std::shared_ptr<TextureUploadSnapshot> snapshot;
  const Context* context = nullptr;
  ImageTracker* tracker = nullptr;
  std::shared_ptr<TextureResource> base;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0, height = 0, depth = 1, layers = 1, mips = 1;
  VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
  uint64_t version = 0;
  uint64_t memorySize = 0;
  VkImageUsageFlags usage = 0;
  uint64_t lastUsedSerial = 0;
  // The texture mods' key of the decoded image it was uploaded from, when the decode worked it out.
  uint64_t modsKey = 0;
  // False means modsKey was not worked out, which is different from a key of zero.
  bool modsKeyKnown = false;

  TextureResource() = default;
  TextureResource(const TextureResource&) = delete;
  TextureResource& operator=(const TextureResource&) = delete;
  ~TextureResource();
};

struct TextureUploadStatistics {
  uint64_t uploads = 0;
  uint64_t uploadedBytes = 0;
  uint64_t copyRegions = 0;
  uint64_t unchangedRegions = 0;
  uint64_t inPlaceUpdates = 0;
};

// Shares ownership of its resources with submissions, pools and callers, so erasing or replacing
// an id drops only the store's own reference. It has no locking, so calls from several threads
// must not overlap.
class ResourceStore {
 public:
  explicit ResourceStore(Context& context);
  ResourceStore(const ResourceStore&) = delete;
  ResourceStore& operator=(const ResourceStore&) = delete;
  ~ResourceStore();

  // Without `uploadCmd`, buffer copies and their barriers are recorded into `cmd` itself.
  bool BeginSubmission(VkCommandBuffer cmd, uint64_t serial, Error& error, VkCommandBuffer uploadCmd = VK_NULL_HANDLE);
  void FlushUploadBarriers();
  // Call this only when the GPU has finished the serial. Doing so earlier would let memory still
  // being read be reused or destroyed.
  void Retire(uint64_t completedSerial);

  bool MapTransient(uint64_t size, BufferSlice& out, Error& error);
  bool FlushTransient(const BufferSlice& slice, Error& error);
  std::shared_ptr<BufferResource> UploadTransient(uint64_t resourceId, std::span<const uint8_t> bytes, uint64_t minimumSize,
                                                  Error& error);
  bool UploadBuffer(uint64_t resourceId, std::span<const uint8_t> bytes, uint64_t version, Error& error);
  bool UploadPooledBuffer(uint64_t resourceId, std::span<const uint8_t> bytes, uint64_t version, Error& error);
  bool UploadConstants(uint64_t resourceId, std::span<const uint8_t> bytes, uint64_t version, Error& error);
  std::shared_ptr<BufferResource> GetResolveScratch(uint64_t size, Error& error);
  std::shared_ptr<BufferResource> CreateReadbackBuffer(uint64_t size, Error& error);
  bool ReadBack(const std::shared_ptr<BufferResource>& buffer, std::vector<uint8_t>& out, Error& error);
  std::shared_ptr<BufferResource> BindBuffer(uint64_t resourceId, Error& error);
  std::shared_ptr<TextureResource> BindTexture(uint64_t resourceId, Error& error);
  const std::shared_ptr<BufferResource>* FindBuffer(uint64_t resourceId) const;
  const std::shared_ptr<TextureResource>* FindTexture(uint64_t resourceId) const;
  bool EnsureDummyResources(Error& error);

  bool UploadTexture(uint64_t resourceId, const LinearTexture& texture, uint64_t version, Error& error);
  bool AliasUploadedTexture(uint64_t resourceId, std::shared_ptr<TextureResource> texture, Error& error);
  std::shared_ptr<TextureResource> AcquireResolveTexture(uint64_t resourceId, VkFormat format, VkExtent3D extent, uint32_t mips,
                                                         uint32_t layers, bool cube, ImageTracker& tracker, Error& error,
                                                         VkImageUsageFlags extraUsage = 0, bool volume = false);
  bool GetResolvedView(uint64_t resourceId, std::shared_ptr<TextureResource> source, VkComponentMapping swizzle, Error& error);
  // Drops the store's registration of a texture id; holders of the texture keep it.
  void EraseTexture(uint64_t resourceId) { textures_.erase(resourceId); }
  // Recorded work is unaffected, since its hold on the buffer remains until the serial retires.
  void EraseBuffer(uint64_t resourceId) { buffers_.erase(resourceId); }

  const TextureUploadStatistics& textureStatistics() const { return textureStats_; }
  uint64_t recordingSerial() const { return currentSerial_; }
  uint64_t completedSerial() const { return completedSerial_; }
  SubmissionKeepAlive& keepAlive() { return keepAlive_; }
  const Context& context() const { return context_; }
  // Bytes requested from the staging arena since the serial was opened, without alignment padding.
  uint64_t stagingBytes() const { return stagingBytes_; }
  // Holds a resource for the recording submission once per serial (its last-used stamp says whether it is held).
  template <typename T>
  void HoldOnce(const std::shared_ptr<T>& resource) {
    // A buffer bound 100 times in serial 7 gets one hold there, and one more if serial 8 binds it
    // again.
    if (resource && resource->lastUsedSerial != currentSerial_) {
      resource->lastUsedSerial = currentSerial_;
      keepAlive_.Hold(currentSerial_, resource);
    }
  }

 private:
  // Hands out ranges of mapped chunks from front to back. Single ranges are not given back; a
  // chunk becomes reusable as a whole.
  struct Arena {
    VkBufferUsageFlags usage = 0;
    struct Chunk {
      std::shared_ptr<BufferResource> buffer;
      // End of the last slice, before the next one is aligned.
      uint64_t used = 0;
      // Serial the chunk is being filled for; slices of another serial do not go into it until it
      // is rewound.
      uint64_t serial = 0;
    };
    std::vector<Chunk> chunks;
    // An index and not a pointer, because growing `chunks` may move its elements. SIZE_MAX until
    // the first reusable chunk exists.
    size_t current = SIZE_MAX;
    // Counts the reusable chunks only, not the overflow chunk.
    uint64_t totalAllocation = 0;
    // Latest buffer that was too large or past the arena limit. Later requests of the same serial
    // may fill what is left of it.
    Chunk overflow;
  };
  bool recording() const;
  bool RequireRecording(Error& error) const;
  std::shared_ptr<BufferResource> CreateBuffer(uint64_t size, VkBufferUsageFlags usage, uint32_t required, Error& error);
  bool Allocate(Arena& arena, uint64_t size, uint64_t alignment, BufferSlice& out, Error& error);
  bool WriteSlice(const BufferSlice& slice, std::span<const uint8_t> bytes, Error& error);
  bool FlushRange(const BufferResource& chunk, uint64_t offset, uint64_t size, const char* operation, Error& error);
  bool UploadBufferImpl(uint64_t resourceId, std::span<const uint8_t> bytes, uint64_t version, bool pooled, Error& error);
  bool CreateImage(TextureResource& texture, const VkImageCreateInfo& info, const char* createOp, const char* memoryOp,
                   const char* allocateOp, const char* bindOp, Error& error);
  uint64_t bufferAlignment() const;
  uint64_t textureAlignment() const;
  uint64_t transientAlignment() const;

  TextureUploadStatistics textureStats_;
  Context& context_;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkCommandBuffer uploadCmd_ = VK_NULL_HANDLE;
  // Set while a buffer copy in uploadCmd_ still waits for its barrier.
  bool buffersUploaded_ = false;
  std::vector<VkImageMemoryBarrier> queuedImageBarriers_;
  uint64_t stagingBytes_ = 0;
  Arena staging_, transient_;
  // Serial being recorded, or 0 before the first BeginSubmission.
  uint64_t currentSerial_ = 0;
  // Highest serial passed to Retire so far.
  uint64_t completedSerial_ = 0;
  SubmissionKeepAlive keepAlive_;
  std::unordered_map<uint64_t, std::shared_ptr<BufferResource>> buffers_;
  // Host-visible buffers of one byte size, which is the map key. Those before `next` have been
  // handed out or found busy in this serial.
  struct ConstantPool {
    std::vector<std::shared_ptr<BufferResource>> buffers;
    size_t next = 0;
  };
  std::map<uint64_t, ConstantPool> constantPools_;
  // Covers the pools of all sizes together. It only grows, since pooled buffers stay until the
  // store is destroyed.
  uint64_t constantPoolBytes_ = 0;
  // Device-local buffers by exact byte size. There is no cursor here, so each search starts at the
  // front.
  std::map<uint64_t, std::vector<std::shared_ptr<BufferResource>>> bufferPools_;
  uint64_t bufferPoolBytes_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<TextureResource>> textures_;
  // Property flags indexed by Vulkan memory type index, read once from the context at
  // construction.
  std::vector<uint32_t> memoryTypeFlags_;
};

}  // namespace aerolith::graphics::vulkan
