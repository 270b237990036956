/*
 * Puts buffer data into Vulkan memory and keeps it alive until the GPU has finished with it.
 * BeginSubmission opens a serial; uploads and binds fail before it and again once Retire reaches
 * that serial. Bytes go either to host-visible memory that the GPU reads directly or through a
 * staging slice and a recorded copy into device-local memory. Holds are taken per serial, so a
 * reference count of one tells the arenas and pools that memory can be reused. With a separate
 * upload command buffer, FlushUploadBarriers must follow the uploads.
 */
#include "graphics/vulkan/resource_store.h"

#include <cstring>
#include <numeric>

#include "graphics/vulkan/device_selection.h"

namespace aerolith::graphics::vulkan {
namespace {

// Normal size of an arena chunk, 8 MiB; a larger request gets a buffer of its own size instead.
constexpr uint64_t kChunkSize = 8ull << 20;
// Caps the summed allocation sizes of one arena's reusable chunks at 128 MiB, which is sixteen
// chunks if each allocation is exactly 8 MiB. Past it, requests are still served through the
// overflow chunk.
constexpr uint64_t kArenaLimit = 128ull << 20;
// 64 MiB, applied to the constant pools and to the device-local pools separately. A buffer that
// would pass it is still created but is not kept for reuse.
constexpr uint64_t kPoolLimit = 0x4000000;

// Smallest step that satisfies both alignments: 16 and 64 give 64. A zero would give zero, so the
// callers raise each device limit to at least 1 first.
uint64_t Lcm(uint64_t a, uint64_t b) { return (a == 0 || b == 0) ? 0 : std::lcm(a, b); }
// Works by division, so the alignment need not be a power of two: 100 with 64 gives 163 / 64 = 2,
// times 64 = 128.
uint64_t AlignUp(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

}  // namespace

ResourceStatistics& GetResourceStatistics() {
  static ResourceStatistics statistics;
  return statistics;
}

BufferResource::~BufferResource() {
  // A slice borrows its parent's handles, so destroying them here would pull the chunk from under
  // its other users; dropping `parent` is enough.
  if (parent || !context) return;
  const auto& d = context->dispatch;
  if (buffer && d.vkDestroyBuffer) d.vkDestroyBuffer(context->device, buffer, nullptr);
  if (memory && d.vkFreeMemory) d.vkFreeMemory(context->device, memory, nullptr);
  // CreateBuffer stores the handle where it raises the counters, so this test keeps the two in
  // step even when binding or mapping failed afterwards.
  if (buffer) {
    GetResourceStatistics().liveBuffers--;
    GetResourceStatistics().liveBufferBytes -= allocationSize;
  }
}

ResourceStore::ResourceStore(Context& context) : context_(context) {
  staging_.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  transient_.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  memoryTypeFlags_ = MemoryTypeFlags(context.memoryProperties);
}

ResourceStore::~ResourceStore() {
  // The GPU may still be reading held buffers, so the device goes idle before the keep-alive lets
  // go. The resource destructors also use the context, so it must outlive the store and any
  // resource still held outside it.
  if (context_.device && context_.dispatch.vkDeviceWaitIdle) context_.dispatch.vkDeviceWaitIdle(context_.device);
  keepAlive_.Retire(UINT64_MAX);
  textures_.clear();
  buffers_.clear();
  constantPools_.clear();
  bufferPools_.clear();
}

// Retiring the current serial ends recording even though cmd_ stays set.
bool ResourceStore::recording() const { return cmd_ && completedSerial_ < currentSerial_; }

bool ResourceStore::RequireRecording(Error& error) const {
  if (recording()) return true;
  SetError(error, "Resource upload", "No recording submission");
  return false;
}

// Slices start on a multiple of nonCoherentAtomSize, so that flushing one does not touch an atom
// belonging to the next.
uint64_t ResourceStore::bufferAlignment() const {
  return Lcm(16, std::max<uint64_t>(1, context_.properties.limits.nonCoherentAtomSize));
}
// Adds the device's preferred offset for buffer-to-image copies to the atom rule: limits of 256
// and 64 give 256.
uint64_t ResourceStore::textureAlignment() const {
  const auto& l = context_.properties.limits;
  return Lcm(std::max<uint64_t>(16, l.optimalBufferCopyOffsetAlignment), std::max<uint64_t>(1, l.nonCoherentAtomSize));
}
// Transient slices can be bound as storage buffers at their offset, and Vulkan requires that
// offset to be a multiple of minStorageBufferOffsetAlignment.
uint64_t ResourceStore::transientAlignment() const {
  const auto& l = context_.properties.limits;
  return Lcm(std::max<uint64_t>(16, l.minStorageBufferOffsetAlignment), std::max<uint64_t>(1, l.nonCoherentAtomSize));
}

// Serial 0 is refused because completedSerial_ starts at 0, which leaves 0 free as the "not held"
// stamp. The current serial may be opened again, with another command buffer if need be, as long
// as it has not been retired.
bool ResourceStore::BeginSubmission(VkCommandBuffer cmd, uint64_t serial, Error& error, VkCommandBuffer uploadCmd) {
  if (!cmd || serial <= completedSerial_ || serial < currentSerial_) {
    SetError(error, "Resource submission", "Missing command buffer or invalid submission serial");
    return false;
  }
  // Reopening the same serial carries on where it was, so constant buffers already passed are not
  // searched again.
  if (serial != currentSerial_) {
    for (auto& [size, pool] : constantPools_) pool.next = 0;
    stagingBytes_ = 0;
  }
  cmd_ = cmd;
  uploadCmd_ = uploadCmd;
  // Barriers still waiting for the previous upload command buffer are dropped here, so
  // FlushUploadBarriers has to be called before the next BeginSubmission.
  buffersUploaded_ = false;
  queuedImageBarriers_.clear();
  currentSerial_ = serial;
  error.Reset();
  return true;
}

void ResourceStore::Retire(uint64_t completedSerial) {
  // The completed serial only moves forward; an older number leaves it as it was.
  completedSerial_ = std::max(completedSerial_, completedSerial);
  keepAlive_.Retire(completedSerial_);
}

// Creates a buffer with an allocation of its own and returns null on failure. It takes no hold for
// the submission, so each caller has to do that.
std::shared_ptr<BufferResource> ResourceStore::CreateBuffer(uint64_t size, VkBufferUsageFlags usage, uint32_t required,
                                                            Error& error) {
  const auto& d = context_.dispatch;
  // Not make_shared: the weak references of descriptor caches and heap slots must not keep a dead resource's
  // memory, so that a new resource at the same address is told apart from the dead one by those references.
  std::shared_ptr<BufferResource> resource(new BufferResource);
  resource->context = &context_;
  resource->size = size;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (!CheckVk(d.vkCreateBuffer(context_.device, &info, nullptr, &buffer), "Create resource buffer", error)) return nullptr;
  VkMemoryRequirements req{};
  d.vkGetBufferMemoryRequirements(context_.device, buffer, &req);
  const bool host = required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  // Coherent memory spares the flushes but is only a preference: hostCoherent records what was
  // obtained, and the write paths flush when it is false.
  const uint32_t preferred = host ? VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  MemoryTypeChoice type = ChooseMemoryType(req.memoryTypeBits, memoryTypeFlags_, required, preferred | required);
  // Until the handles are stored in `resource`, each failure has to destroy the buffer by hand.
  if (!type.found) {
    d.vkDestroyBuffer(context_.device, buffer, nullptr);
    SetError(error, "Buffer memory", "Required memory type unavailable");
    return nullptr;
  }
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type.typeIndex;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (!CheckVk(d.vkAllocateMemory(context_.device, &alloc, nullptr, &memory), "Allocate resource buffer", error)) {
    d.vkDestroyBuffer(context_.device, buffer, nullptr);
    return nullptr;
  }
  // From here the resource owns both handles, so the early returns below clean up through its
  // destructor. The counters go up at the same point because that destructor takes them down.
  resource->buffer = buffer;
  resource->memory = memory;
  resource->allocationSize = req.size;
  resource->propertyFlags = memoryTypeFlags_[type.typeIndex];
  resource->hostCoherent = resource->propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  GetResourceStatistics().liveBuffers++;
  GetResourceStatistics().liveBufferBytes += req.size;
  if (!CheckVk(d.vkBindBufferMemory(context_.device, buffer, memory, 0), "Bind resource buffer", error)) return nullptr;
  // The mapping lasts as long as the memory. Freeing the memory unmaps it, so there is no matching
  // unmap call.
  if (host) {
    void* pointer = nullptr;
    if (!CheckVk(d.vkMapMemory(context_.device, memory, 0, VK_WHOLE_SIZE, 0, &pointer), "Map resource buffer", error))
      return nullptr;
    resource->mapped = static_cast<uint8_t*>(pointer);
  }
  return resource;
}

// Tries the current chunk, then the overflow chunk, then a chunk nobody else references, and last
// a new buffer. Chunks fill forwards and are rewound only when free, so a slice is not overwritten
// while its submission or a holder still uses the chunk.
bool ResourceStore::Allocate(Arena& arena, uint64_t size, uint64_t alignment, BufferSlice& out, Error& error) {
  if (&arena == &staging_) stagingBytes_ += size;
  Arena::Chunk* chunk = nullptr;
  uint64_t offset = 0;
  auto fits = [&](Arena::Chunk& c) {
    // A chunk from an earlier serial is not continued: its hold belongs to that serial and would
    // end too early for this one.
    if (!c.buffer || c.serial != currentSerial_) return false;
    // With used = 100, alignment 64 and size 50, `at` is 128 and used becomes 178. The start is
    // tested first so that the subtraction below cannot wrap.
    const uint64_t at = AlignUp(c.used, alignment);
    if (at > c.buffer->size || size > c.buffer->size - at) return false;
    offset = at;
    return true;
  };
  if (arena.current != SIZE_MAX && fits(arena.chunks[arena.current])) {
    chunk = &arena.chunks[arena.current];
  } else if (fits(arena.overflow)) {
    chunk = &arena.overflow;
  } else {
    for (size_t i = 0; i < arena.chunks.size(); ++i) {
      auto& c = arena.chunks[i];
      // A count of one means only the arena refers to the chunk: its last submission has been
      // retired and no slice or transient resource points at it.
      if (c.buffer.use_count() == 1 && c.buffer->size >= size) {
        c.used = 0;
        c.serial = currentSerial_;
        keepAlive_.Hold(currentSerial_, c.buffer);
        arena.current = i;
        chunk = &c;
        offset = 0;
        break;
      }
    }
    if (!chunk) {
      auto buffer = CreateBuffer(std::max(kChunkSize, size), arena.usage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, error);
      if (!buffer) return false;
      keepAlive_.Hold(currentSerial_, buffer);
      // The overflow chunk replaced here lives on through its hold and its slices, so earlier
      // ranges in it stay valid.
      if (buffer->size != kChunkSize || arena.totalAllocation + buffer->allocationSize > kArenaLimit) {
        arena.overflow = {buffer, 0, currentSerial_};
        chunk = &arena.overflow;
      } else {
        arena.totalAllocation += buffer->allocationSize;
        arena.chunks.push_back({buffer, 0, currentSerial_});
        arena.current = arena.chunks.size() - 1;
        chunk = &arena.chunks.back();
      }
      offset = 0;
    }
  }
  chunk->used = offset + size;
  out = {chunk->buffer, offset, size, chunk->buffer->mapped + offset};
  return true;
}

// A slice resource has no allocation of its own, so its range is shifted into the root chunk's
// memory. Vulkan wants flush offsets and sizes in multiples of nonCoherentAtomSize unless the
// range ends the allocation, hence AlignFlushRange.
bool ResourceStore::FlushRange(const BufferResource& chunk, uint64_t offset, uint64_t size, const char* operation, Error& error) {
  const BufferResource& root = chunk.parent ? *chunk.parent : chunk;
  const uint64_t base = chunk.parent ? chunk.offset : 0;
  auto range = AlignFlushRange(base + offset, size, root.allocationSize,
                               std::max<uint64_t>(1, context_.properties.limits.nonCoherentAtomSize));
  if (!range.valid) {
    SetError(error, operation, "Invalid flush range");
    return false;
  }
  VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  r.memory = root.memory;
  r.offset = range.offset;
  r.size = range.size;
  return CheckVk(context_.dispatch.vkFlushMappedMemoryRanges(context_.device, 1, &r), operation, error);
}

// Empty input succeeds without a copy or flush; UploadTransient relies on this when only its
// minimum size asks for space.
bool ResourceStore::WriteSlice(const BufferSlice& slice, std::span<const uint8_t> bytes, Error& error) {
  if (!slice.chunk || !slice.pointer || slice.offset > slice.chunk->allocationSize ||
      bytes.size() > slice.chunk->allocationSize - slice.offset) {
    SetError(error, "Write staging", "Buffer is not host mapped or range exceeds allocation");
    return false;
  }
  if (!bytes.empty()) std::memcpy(slice.pointer, bytes.data(), bytes.size());
  if (!slice.chunk->hostCoherent && !bytes.empty() && !FlushRange(*slice.chunk, slice.offset, bytes.size(), "Flush staging", error))
    return false;
  error.Reset();
  return true;
}

// For data the caller builds in place: write through out.pointer, then call FlushTransient before
// submitting, or the GPU may miss the bytes on non-coherent memory. The arena's hold keeps the
// chunk alive for this submission.
bool ResourceStore::MapTransient(uint64_t size, BufferSlice& out, Error& error) {
  if (!RequireRecording(error)) return false;
  if (size == 0 || size > context_.properties.limits.maxStorageBufferRange) {
    SetError(error, "Map transient", "Invalid storage buffer range");
    return false;
  }
  if (!Allocate(transient_, size, transientAlignment(), out, error)) return false;
  error.Reset();
  return true;
}

bool ResourceStore::FlushTransient(const BufferSlice& slice, Error& error) {
  if (!slice.chunk || !slice.pointer) {
    SetError(error, "Flush transient", "Slice was not mapped");
    return false;
  }
  if (slice.chunk->hostCoherent) {
    error.Reset();
    return true;
  }
  // The store cannot tell which bytes the caller wrote, so the full slice is flushed.
  if (!FlushRange(*slice.chunk, slice.offset, slice.size, "Flush transient", error)) return false;
  error.Reset();
  return true;
}

// The minimum size reserves room beyond the data: 20 bytes with a minimum of 256 give a 256-byte
// resource whose last 236 bytes are left unwritten.
std::shared_ptr<BufferResource> ResourceStore::UploadTransient(uint64_t resourceId, std::span<const uint8_t> bytes,
                                                               uint64_t minimumSize, Error& error) {
  if (!RequireRecording(error)) return nullptr;
  const uint64_t size = std::max<uint64_t>(minimumSize, bytes.size());
  if (size == 0 || size > context_.properties.limits.maxStorageBufferRange) {
    SetError(error, "Upload transient", "Invalid storage buffer range");
    return nullptr;
  }
  BufferSlice slice;
  if (!Allocate(transient_, size, transientAlignment(), slice, error) || !WriteSlice(slice, bytes, error)) return nullptr;
  // A resource of its own that points into the arena chunk.
  auto resource = std::make_shared<BufferResource>();
  resource->context = &context_;
  // This reference keeps the arena from rewinding the chunk while the resource lives, including
  // the time it stays registered in buffers_.
  resource->parent = slice.chunk;
  resource->buffer = slice.chunk->buffer;
  resource->memory = slice.chunk->memory;
  resource->size = resource->allocationSize = size;
  resource->offset = slice.offset;
  resource->hostCoherent = slice.chunk->hostCoherent;
  resource->propertyFlags = slice.chunk->propertyFlags;
  resource->mapped = slice.pointer;
  // Id 0 gives an unregistered resource. Otherwise the serial serves as the version, and an
  // earlier buffer under the id is replaced without a version check.
  if (resourceId != 0) {
    resource->version = currentSerial_;
    buffers_[resourceId] = resource;
  }
  error.Reset();
  return resource;
}

bool ResourceStore::UploadBuffer(uint64_t id, std::span<const uint8_t> bytes, uint64_t version, Error& error) {
  return UploadBufferImpl(id, bytes, version, false, error);
}
bool ResourceStore::UploadPooledBuffer(uint64_t id, std::span<const uint8_t> bytes, uint64_t version, Error& error) {
  return UploadBufferImpl(id, bytes, version, true, error);
}

// The same version only renews the hold and ignores the bytes, a lower one is an error, and a
// higher one goes to a different buffer, so work already recorded keeps reading the old contents.
bool ResourceStore::UploadBufferImpl(uint64_t id, std::span<const uint8_t> bytes, uint64_t version, bool pooled, Error& error) {
  if (!RequireRecording(error)) return false;
  if (id == 0 || bytes.empty() || bytes.size() > context_.properties.limits.maxStorageBufferRange) {
    SetError(error, "Upload buffer", "Invalid buffer ID or storage range");
    return false;
  }
  if (auto it = buffers_.find(id); it != buffers_.end()) {
    if (it->second->version == version) {
      HoldOnce(it->second);
      error.Reset();
      return true;
    }
    if (version < it->second->version) {
      SetError(error, "Upload buffer", "Stale buffer version");
      return false;
    }
  }
  BufferSlice staging;
  if (!Allocate(staging_, bytes.size(), bufferAlignment(), staging, error) || !WriteSlice(staging, bytes, error)) return false;
  std::shared_ptr<BufferResource> destination;
  std::vector<std::shared_ptr<BufferResource>>* pool = nullptr;
  if (pooled) {
    // Pools match on exact byte size. A buffer still registered under an id or held for a
    // submission has more than one reference and is passed over.
    pool = &bufferPools_[bytes.size()];
    for (auto& b : *pool) {
      if (b.use_count() == 1) {
        destination = b;
        break;
      }
    }
  }
  if (!destination) {
    destination = CreateBuffer(bytes.size(),
                               VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, error);
    if (!destination) return false;
    if (pooled && bufferPoolBytes_ + destination->allocationSize <= kPoolLimit) {
      pool->push_back(destination);
      bufferPoolBytes_ += destination->allocationSize;
    }
  }
  destination->version = version;
  VkBufferCopy copy{staging.offset, 0, bytes.size()};
  const auto& d = context_.dispatch;
  // vkCmdCopyBuffer is not allowed inside a render pass, so without an upload command buffer this
  // must be called outside one.
  d.vkCmdCopyBuffer(uploadCmd_ ? uploadCmd_ : cmd_, staging.chunk->buffer, destination->buffer, 1, &copy);
  // Copies in the upload command buffer share one later barrier; a copy in the main one needs its
  // own before the draws that read it.
  if (uploadCmd_) {
    buffersUploaded_ = true;
  } else {
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = destination->buffer;
    barrier.size = VK_WHOLE_SIZE;
    d.vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                           0, 0, nullptr, 1, &barrier, 0, nullptr);
    keepAlive_.Hold(currentSerial_, staging.chunk);
  }
  // A recycled buffer may carry an old stamp. Zero matches no valid serial, so HoldOnce is sure to
  // take a hold.
  destination->lastUsedSerial = 0;
  HoldOnce(destination);
  // Registered last, so a failed upload leaves the old buffer under the id.
  buffers_[id] = destination;
  error.Reset();
  return true;
}

// Needs no copy command or barrier, because host writes made before vkQueueSubmit are visible to
// the submitted work. Versions are recorded but not compared, so each call takes a free buffer and
// points the id at it.
bool ResourceStore::UploadConstants(uint64_t id, std::span<const uint8_t> bytes, uint64_t version, Error& error) {
  if (!RequireRecording(error)) return false;
  if (id == 0 || bytes.empty() || bytes.size() > context_.properties.limits.maxStorageBufferRange) {
    SetError(error, "Upload constants", "Invalid storage buffer range");
    return false;
  }
  ConstantPool& pool = constantPools_[bytes.size()];
  std::shared_ptr<BufferResource> buffer;
  // The cursor only moves forward within a serial, so a busy buffer is examined once per
  // submission and not on each upload. With next = 2, buffer 2 busy and buffer 3 free, buffer 3 is
  // taken and next becomes 4.
  while (pool.next < pool.buffers.size()) {
    auto& candidate = pool.buffers[pool.next++];
    if (candidate.use_count() == 1) {
      buffer = candidate;
      break;
    }
  }
  if (!buffer) {
    buffer = CreateBuffer(bytes.size(),
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, error);
    if (!buffer) return false;
    // Past the limit the buffer serves this upload alone and goes when its registration and holds
    // do. A pooled one is placed behind the cursor, as it is already taken.
    if (constantPoolBytes_ + buffer->allocationSize <= kPoolLimit) {
      pool.buffers.push_back(buffer);
      pool.next = pool.buffers.size();
      constantPoolBytes_ += buffer->allocationSize;
    }
  }
  BufferSlice whole{buffer, 0, buffer->size, buffer->mapped};
  if (!WriteSlice(whole, bytes, error)) return false;
  buffer->version = version;
  buffer->lastUsedSerial = 0;
  HoldOnce(buffer);
  buffers_[id] = buffer;
  error.Reset();
  return true;
}

// Makes a new buffer on each call and registers no id, so it is reachable only through the
// returned pointer. The hold keeps it until the submission retires, even if the caller drops it
// sooner.
std::shared_ptr<BufferResource> ResourceStore::GetResolveScratch(uint64_t size, Error& error) {
  if (!RequireRecording(error)) return nullptr;
  if (size == 0 || size > context_.properties.limits.maxStorageBufferRange) {
    SetError(error, "Resolve scratch", "Invalid storage buffer size");
    return nullptr;
  }
  auto buffer = CreateBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, error);
  if (!buffer) return nullptr;
  HoldOnce(buffer);
  error.Reset();
  return buffer;
}

std::shared_ptr<BufferResource> ResourceStore::CreateReadbackBuffer(uint64_t size, Error& error) {
  if (!RequireRecording(error)) return nullptr;
  // One readback is capped at 256 MiB.
  if (size == 0 || size > 0x10000000) {
    SetError(error, "Readback buffer", "Image readback size exceeds limit");
    return nullptr;
  }
  auto buffer = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, error);
  if (!buffer) return nullptr;
  HoldOnce(buffer);
  error.Reset();
  return buffer;
}

// Does not wait for the GPU: the submission that fills the buffer must have finished first.
// Recording is not required, so this also works after that serial has been retired.
bool ResourceStore::ReadBack(const std::shared_ptr<BufferResource>& buffer, std::vector<uint8_t>& out, Error& error) {
  if (!buffer || buffer->context != &context_) {
    SetError(error, "Readback buffer", "Buffer is absent or belongs to another device");
    return false;
  }
  if (!buffer->mapped) {
    SetError(error, "Readback buffer", "Buffer is not host mapped");
    return false;
  }
  if (!buffer->hostCoherent) {
    // Non-coherent memory must be invalidated before the CPU can see device writes. Taking the
    // whole mapping from offset 0 meets the atom-size rule without rounding.
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    r.memory = buffer->parent ? buffer->parent->memory : buffer->memory;
    r.size = VK_WHOLE_SIZE;
    if (!CheckVk(context_.dispatch.vkInvalidateMappedMemoryRanges(context_.device, 1, &r), "Invalidate readback", error))
      return false;
  }
  out.assign(buffer->mapped, buffer->mapped + buffer->size);
  error.Reset();
  return true;
}

// Binding also holds the buffer, because a later upload may replace it under the id while recorded
// work still reads it.
std::shared_ptr<BufferResource> ResourceStore::BindBuffer(uint64_t id, Error& error) {
  if (!RequireRecording(error)) return nullptr;
  auto it = buffers_.find(id);
  if (it == buffers_.end()) {
    SetError(error, "Buffer binding", "Buffer has no captured upload");
    return nullptr;
  }
  HoldOnce(it->second);
  error.Reset();
  return it->second;
}

std::shared_ptr<TextureResource> ResourceStore::BindTexture(uint64_t id, Error& error) {
  if (!RequireRecording(error)) return nullptr;
  auto it = textures_.find(id);
  if (it == textures_.end()) {
    SetError(error, "Texture binding", "Texture has no upload or resolve");
    return nullptr;
  }
  HoldOnce(it->second);
  error.Reset();
  return it->second;
}

// Takes no hold and works outside recording. The pointer refers to the map's own entry: erasing
// the id invalidates it, and a later upload changes what it points to.
const std::shared_ptr<BufferResource>* ResourceStore::FindBuffer(uint64_t id) const {
  auto it = buffers_.find(id);
  return it == buffers_.end() ? nullptr : &it->second;
}

const std::shared_ptr<TextureResource>* ResourceStore::FindTexture(uint64_t id) const {
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : &it->second;
}

// Makes the copies in the upload command buffer visible to later reads, so that command buffer
// must execute before the one that draws. A second call with nothing new records nothing.
void ResourceStore::FlushUploadBarriers() {
  if (!uploadCmd_ || (!buffersUploaded_ && queuedImageBarriers_.empty())) return;
  VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  memory.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  memory.dstAccessMask =
      VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
  context_.dispatch.vkCmdPipelineBarrier(
      uploadCmd_, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
      0, buffersUploaded_ ? 1 : 0, &memory, 0, nullptr, uint32_t(queuedImageBarriers_.size()), queuedImageBarriers_.data());
  buffersUploaded_ = false;
  queuedImageBarriers_.clear();
}

// Must run while recording. The ids sit at the top of the 64-bit range: uint64_t(-4) for the
// buffer and -1 to -3 for the textures. The version stays 0, so repeating the buffer upload only
// renews its hold.
bool ResourceStore::EnsureDummyResources(Error& error) {
  static const uint8_t kZeros[16] = {};
  if (!UploadBuffer(uint64_t(-4), kZeros, 0, error)) return false;
  for (int i = 1; i <= 3; ++i) {
    LinearTexture t;
    t.width = t.height = 1;
    t.format = 3;
    t.dimension = i == 1 ? 1 : i == 2 ? 2 : 3;
    // Six slices of 4 bytes make 24 bytes of data, with the subresources starting at 0, 4, 8, 12,
    // 16 and 20.
    t.slices = i == 3 ? 6 : 1;
    t.data.assign(4 * t.slices, 0);
    for (uint32_t s = 0; s < t.slices; ++s) t.subresources.push_back({1, 1, 4, 1, 4ull * s});
    if (!UploadTexture(uint64_t(-i), t, 0, error)) return false;
  }
  return true;
}

}  // namespace aerolith::graphics::vulkan
