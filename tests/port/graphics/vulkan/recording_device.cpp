/*
 * Provides a Vulkan device that needs no driver: free functions with Vulkan's signatures fill a
 * Context's dispatch table, invent handles, note some of what they are asked and answer at once.
 * Since Vulkan passes them no user pointer, they find their state through the static
 * RecordingDevice::current, so a RecordingDevice must be alive whenever a function that uses it
 * runs. The constructor installs the table together with the limits and features that code reads
 * from the context. Buffer, Texture and Sampler make resources with distinct handles, which can
 * then be matched against the recorded descriptor writes.
 */
#include "recording_device.h"

#include <cstring>

namespace aerolith::graphics::vulkan::testing {
namespace {

// All handle types draw on one counter, so a view and a sampler never share a value. The results
// are plain numbers and must not be dereferenced; VkDeviceMemory is made differently, in
// AllocateMemory.
template <typename T>
T NewHandle() {
  return reinterpret_cast<T>(RecordingDevice::current->nextHandle++);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitIdle(VkDevice) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL CreateLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo* info, const VkAllocationCallbacks*,
                                            VkDescriptorSetLayout* out) {
  // One slot only: the next layout created replaces this one.
  RecordingDevice::current->lastLayout = *info;
  *out = NewHandle<VkDescriptorSetLayout>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyLayout(VkDevice, VkDescriptorSetLayout, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL CreatePool(VkDevice, const VkDescriptorPoolCreateInfo*, const VkAllocationCallbacks*,
                                          VkDescriptorPool* out) {
  *out = NewHandle<VkDescriptorPool>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyPool(VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL FreeSets(VkDevice, VkDescriptorPool, uint32_t n, const VkDescriptorSet*) {
  // Counts sets, not calls: freeing three sets in one call adds 3. Which sets they were is not
  // kept.
  RecordingDevice::current->freedSets += n;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL AllocateSets(VkDevice, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out) {
  // The pool and its capacity are not consulted, so allocation never runs out.
  for (uint32_t i = 0; i < info->descriptorSetCount; ++i) out[i] = NewHandle<VkDescriptorSet>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL UpdateSets(VkDevice, uint32_t n, const VkWriteDescriptorSet* writes, uint32_t, const VkCopyDescriptorSet*) {
  for (uint32_t i = 0; i < n; ++i) {
    // One record per write structure, appended in order across calls. Only the first buffer or
    // image info is taken and descriptorCount is not read, so a write of four descriptors leaves
    // one record, for its first element.
    RecordedWrite w;
    w.binding = writes[i].dstBinding;
    w.element = writes[i].dstArrayElement;
    w.type = writes[i].descriptorType;
    // The pointers decide what is read, not the descriptor type, so a caller must leave the info
    // it does not use null.
    if (writes[i].pBufferInfo) {
      w.buffer = writes[i].pBufferInfo->buffer;
      w.offset = writes[i].pBufferInfo->offset;
      w.range = writes[i].pBufferInfo->range;
    }
    if (writes[i].pImageInfo) {
      w.view = writes[i].pImageInfo->imageView;
      w.sampler = writes[i].pImageInfo->sampler;
    }
    RecordingDevice::current->writes.push_back(w);
  }
}
VKAPI_ATTR void VKAPI_CALL Properties2(VkPhysicalDevice, VkPhysicalDeviceProperties2* props) {
  // Every structure in a pNext chain starts with sType and pNext, so the chain can be walked
  // without knowing the types. Structures other than the indexing properties, and
  // props->properties itself, are left untouched.
  for (auto* next = static_cast<VkBaseOutStructure*>(props->pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES) {
      auto* indexing = reinterpret_cast<VkPhysicalDeviceDescriptorIndexingProperties*>(next);
      // The assignment below overwrites the whole structure, pNext included. Without restoring the
      // caller's link, the loop would follow the stored one and miss the rest of the chain.
      void* keep = indexing->pNext;
      *indexing = RecordingDevice::current->indexing;
      indexing->pNext = keep;
    }
  }
}
VKAPI_ATTR void VKAPI_CALL LayoutSupport(VkDevice, const VkDescriptorSetLayoutCreateInfo*, VkDescriptorSetLayoutSupport* out) {
  out->supported = RecordingDevice::current->layoutSupported ? VK_TRUE : VK_FALSE;
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DeviceProcAddr(VkDevice, const char* name) {
  // Clearing supportQueryAvailable makes the device look as if it lacked the query, while
  // layoutSupported sets the answer when it is there. Any other name gets null.
  if (std::strcmp(name, "vkGetDescriptorSetLayoutSupport") == 0 && RecordingDevice::current->supportQueryAvailable)
    return reinterpret_cast<PFN_vkVoidFunction>(&LayoutSupport);
  return nullptr;
}
VKAPI_ATTR void VKAPI_CALL DestroyView(VkDevice, VkImageView, const VkAllocationCallbacks*) {}
// Buffers, images and host memory for the resource store.
VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*, VkBuffer* out) {
  *out = NewHandle<VkBuffer>();
  // Kept for BufferRequirements, which receives only the handle.
  RecordingDevice::current->bufferSizes[*out] = info->size;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {}
// The size comes back unrounded: a 100-byte buffer needs 100 bytes at alignment 256. The final 1
// is a bit mask that allows memory type 0 only, the one type the constructor declares.
VKAPI_ATTR void VKAPI_CALL BufferRequirements(VkDevice, VkBuffer buffer, VkMemoryRequirements* out) {
  *out = {RecordingDevice::current->bufferSizes[buffer], 256, 1};
}
// The same 4096 bytes whatever the image's extent or format.
VKAPI_ATTR void VKAPI_CALL ImageRequirements(VkDevice, VkImage, VkMemoryRequirements* out) { *out = {4096, 256, 1}; }
VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                              VkDeviceMemory* out) {
  auto& memory = RecordingDevice::current->memory;
  // The bytes start at zero, and their address becomes the handle, which lets MapMemory work
  // without a lookup. Growing the list moves only the owning pointers, so earlier handles stay
  // valid.
  memory.push_back(std::make_unique<std::vector<uint8_t>>(info->allocationSize));
  *out = reinterpret_cast<VkDeviceMemory>(memory.back()->data());
  return VK_SUCCESS;
}
// The bytes stay in the memory list, so a mapped pointer remains readable after the free.
VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) { return VK_SUCCESS; }
VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) { return VK_SUCCESS; }
// Adds the offset to the address the handle holds: offset 256 maps byte 256 of the allocation. The
// range is not checked against the allocation's size.
VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize, VkMemoryMapFlags,
                                         void** out) {
  *out = reinterpret_cast<uint8_t*>(memory) + offset;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage* out) {
  *out = NewHandle<VkImage>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice, VkImage, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL CreateView(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*, VkImageView* out) {
  *out = NewHandle<VkImageView>();
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL CreateSampler(VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*, VkSampler* out) {
  *out = NewHandle<VkSampler>();
  return VK_SUCCESS;
}
// Every feature bit is set for linear, optimal and buffer use, so no format is refused for a
// missing feature.
VKAPI_ATTR void VKAPI_CALL FormatProperties(VkPhysicalDevice, VkFormat, VkFormatProperties* out) {
  *out = {~0u, ~0u, ~0u};
}
// The limits agree with each other: a 16384-texel side halves down to 1 in 15 mip levels. Only
// single-sampled images are offered.
VKAPI_ATTR VkResult VKAPI_CALL ImageFormatProperties(VkPhysicalDevice, VkFormat, VkImageType, VkImageTiling, VkImageUsageFlags,
                                                     VkImageCreateFlags, VkImageFormatProperties* out) {
  *out = {{16384, 16384, 2048}, 15, 2048, VK_SAMPLE_COUNT_1_BIT, 1ull << 31};
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL CmdBarrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags, uint32_t,
                                      const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t,
                                      const VkImageMemoryBarrier*) {}
// Copies move no bytes, so destination memory keeps what it held.
VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*) {}
VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage(VkCommandBuffer, VkBuffer, VkImage, VkImageLayout, uint32_t,
                                                const VkBufferImageCopy*) {}
VKAPI_ATTR void VKAPI_CALL DestroySampler(VkDevice, VkSampler, const VkAllocationCallbacks*) {}

}  // namespace

// There is room for one device at a time: constructing another redirects every function to it, and
// destroying either one leaves this null.
RecordingDevice* RecordingDevice::current = nullptr;

RecordingDevice::RecordingDevice() : context(std::make_unique<Context>()) {
  current = this;
  Context& c = *context;
  // Non-null numbers, not objects. The functions above ignore them, but a real Vulkan loader would
  // dereference them, so calls must go through the dispatch table.
  c.device = reinterpret_cast<VkDevice>(0x1);
  c.physicalDevice = reinterpret_cast<VkPhysicalDevice>(0x2);
  auto& d = c.dispatch;
  // Code under test that starts using another Vulkan call needs an entry here too.
  d.vkDeviceWaitIdle = &WaitIdle;
  d.vkDestroyDevice = &DestroyDevice;
  d.vkCreateDescriptorSetLayout = &CreateLayout;
  d.vkDestroyDescriptorSetLayout = &DestroyLayout;
  d.vkCreateDescriptorPool = &CreatePool;
  d.vkDestroyDescriptorPool = &DestroyPool;
  d.vkFreeDescriptorSets = &FreeSets;
  d.vkAllocateDescriptorSets = &AllocateSets;
  d.vkUpdateDescriptorSets = &UpdateSets;
  d.vkGetPhysicalDeviceProperties2 = &Properties2;
  d.vkGetDeviceProcAddr = &DeviceProcAddr;
  d.vkDestroyImageView = &DestroyView;
  d.vkDestroySampler = &DestroySampler;
  d.vkCreateBuffer = &CreateBuffer;
  d.vkDestroyBuffer = &DestroyBuffer;
  d.vkGetBufferMemoryRequirements = &BufferRequirements;
  d.vkGetImageMemoryRequirements = &ImageRequirements;
  d.vkAllocateMemory = &AllocateMemory;
  d.vkFreeMemory = &FreeMemory;
  d.vkBindBufferMemory = &BindBufferMemory;
  d.vkBindImageMemory = &BindImageMemory;
  d.vkMapMemory = &MapMemory;
  d.vkCreateImage = &CreateImage;
  d.vkDestroyImage = &DestroyImage;
  d.vkCreateImageView = &CreateView;
  d.vkCreateSampler = &CreateSampler;
  d.vkGetPhysicalDeviceFormatProperties = &FormatProperties;
  d.vkGetPhysicalDeviceImageFormatProperties = &ImageFormatProperties;
  d.vkCmdPipelineBarrier = &CmdBarrier;
  d.vkCmdCopyBuffer = &CmdCopyBuffer;
  d.vkCmdCopyBufferToImage = &CmdCopyBufferToImage;
  // The single type has all three properties, so a search for any mix of them ends at index 0,
  // matching the type mask the requirement functions return.
  c.memoryProperties.memoryTypeCount = 1;
  c.memoryProperties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  c.properties.limits.nonCoherentAtomSize = 64;
  c.properties.limits.optimalBufferCopyOffsetAlignment = 1;
  c.properties.limits.maxSamplerAnisotropy = 16;
  // Enough for the game's per-draw table, so the descriptor store initialises.
  c.properties.limits.maxPerStageDescriptorStorageBuffers = c.properties.limits.maxDescriptorSetStorageBuffers = 64;
  c.properties.limits.maxPerStageDescriptorSampledImages = c.properties.limits.maxDescriptorSetSampledImages = 256;
  c.properties.limits.maxPerStageDescriptorSamplers = c.properties.limits.maxDescriptorSetSamplers = 64;
  c.properties.limits.maxPerStageResources = 512;
  c.properties.limits.maxBoundDescriptorSets = 8;
  // 128 MiB; with the alignment below, storage buffer offsets must be multiples of 64.
  c.properties.limits.maxStorageBufferRange = 1u << 27;
  c.properties.limits.minStorageBufferOffsetAlignment = 64;
  c.properties.limits.maxSamplerAllocationCount = 4000;
  c.descriptorIndexingFeatures = AllFeatures();
  c.enabledFeatures.shaderStorageBufferArrayDynamicIndexing = VK_TRUE;
  // About a million descriptors each, far above the ordinary limits of 64 and 256. These values
  // sit in the device, not the context, and are handed out by Properties2, so a change made before
  // the query takes effect.
  indexing.maxDescriptorSetUpdateAfterBindSampledImages = indexing.maxPerStageDescriptorUpdateAfterBindSampledImages = 1 << 20;
  indexing.maxDescriptorSetUpdateAfterBindStorageBuffers = indexing.maxPerStageDescriptorUpdateAfterBindStorageBuffers = 1 << 20;
  indexing.maxDescriptorSetUpdateAfterBindSamplers = indexing.maxPerStageDescriptorUpdateAfterBindSamplers = 1 << 20;
  indexing.maxPerStageUpdateAfterBindResources = indexing.maxUpdateAfterBindDescriptorsInAllPools = 1 << 20;
}

RecordingDevice::~RecordingDevice() {
  // The context goes first, while current and the recorded state still exist for any dispatch
  // function its teardown calls.
  context.reset();
  current = nullptr;
}

// Returns a fresh copy, so a caller can clear one feature and store the result in the context.
VkPhysicalDeviceDescriptorIndexingFeatures RecordingDevice::AllFeatures() const {
  // The braces zero every other member, so features not named below, such as variable descriptor
  // counts, stay off despite the method's name.
  VkPhysicalDeviceDescriptorIndexingFeatures f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
  f.runtimeDescriptorArray = f.shaderSampledImageArrayNonUniformIndexing = f.shaderStorageBufferArrayNonUniformIndexing =
      f.descriptorBindingPartiallyBound = f.descriptorBindingSampledImageUpdateAfterBind =
          f.descriptorBindingStorageBufferUpdateAfterBind = VK_TRUE;
  return f;
}

std::shared_ptr<BufferResource> RecordingDevice::Buffer(uint64_t size, uint64_t baseOffset) {
  // A slice of a chunk that owns nothing, so that destroying it calls no Vulkan.
  auto chunk = std::make_shared<BufferResource>();
  auto b = std::make_shared<BufferResource>();
  // A bare pointer to the context this device owns, so the resource must not be used after the
  // device is gone.
  b->context = context.get();
  b->parent = chunk;
  // Taken straight from the counter, so unlike CreateBuffer nothing is entered in bufferSizes.
  b->buffer = NewHandle<VkBuffer>();
  b->size = b->allocationSize = size;
  b->offset = baseOffset;
  return b;
}

// Sets a view but no image or memory, which is enough for a descriptor write to name it.
std::shared_ptr<TextureResource> RecordingDevice::Texture(VkImageViewType type) {
  auto t = std::make_shared<TextureResource>();
  t->context = context.get();
  t->view = NewHandle<VkImageView>();
  t->viewType = type;
  return t;
}

std::shared_ptr<SamplerResource> RecordingDevice::Sampler() {
  auto s = std::make_shared<SamplerResource>();
  s->context = context.get();
  // Each call gives a new handle, so two samplers can be told apart in the recorded writes.
  s->sampler = NewHandle<VkSampler>();
  return s;
}

}  // namespace aerolith::graphics::vulkan::testing
