#include "recording_device.h"

#include <cstring>

namespace aerolith::graphics::vulkan::testing {
namespace {

template <typename T>
T NewHandle() {
  return reinterpret_cast<T>(RecordingDevice::current->nextHandle++);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitIdle(VkDevice) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL CreateLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo* info, const VkAllocationCallbacks*,
                                            VkDescriptorSetLayout* out) {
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
VKAPI_ATTR VkResult VKAPI_CALL AllocateSets(VkDevice, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out) {
  for (uint32_t i = 0; i < info->descriptorSetCount; ++i) out[i] = NewHandle<VkDescriptorSet>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL UpdateSets(VkDevice, uint32_t n, const VkWriteDescriptorSet* writes, uint32_t, const VkCopyDescriptorSet*) {
  for (uint32_t i = 0; i < n; ++i) {
    RecordedWrite w;
    w.binding = writes[i].dstBinding;
    w.element = writes[i].dstArrayElement;
    w.type = writes[i].descriptorType;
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
  for (auto* next = static_cast<VkBaseOutStructure*>(props->pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES) {
      auto* indexing = reinterpret_cast<VkPhysicalDeviceDescriptorIndexingProperties*>(next);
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
  if (std::strcmp(name, "vkGetDescriptorSetLayoutSupport") == 0 && RecordingDevice::current->supportQueryAvailable)
    return reinterpret_cast<PFN_vkVoidFunction>(&LayoutSupport);
  return nullptr;
}
VKAPI_ATTR void VKAPI_CALL DestroyView(VkDevice, VkImageView, const VkAllocationCallbacks*) {}
VKAPI_ATTR void VKAPI_CALL DestroySampler(VkDevice, VkSampler, const VkAllocationCallbacks*) {}

}  // namespace

RecordingDevice* RecordingDevice::current = nullptr;

RecordingDevice::RecordingDevice() : context(std::make_unique<Context>()) {
  current = this;
  Context& c = *context;
  c.device = reinterpret_cast<VkDevice>(0x1);
  c.physicalDevice = reinterpret_cast<VkPhysicalDevice>(0x2);
  auto& d = c.dispatch;
  d.vkDeviceWaitIdle = &WaitIdle;
  d.vkDestroyDevice = &DestroyDevice;
  d.vkCreateDescriptorSetLayout = &CreateLayout;
  d.vkDestroyDescriptorSetLayout = &DestroyLayout;
  d.vkCreateDescriptorPool = &CreatePool;
  d.vkDestroyDescriptorPool = &DestroyPool;
  d.vkAllocateDescriptorSets = &AllocateSets;
  d.vkUpdateDescriptorSets = &UpdateSets;
  d.vkGetPhysicalDeviceProperties2 = &Properties2;
  d.vkGetDeviceProcAddr = &DeviceProcAddr;
  d.vkDestroyImageView = &DestroyView;
  d.vkDestroySampler = &DestroySampler;
  c.properties.limits.maxStorageBufferRange = 1u << 27;
  c.properties.limits.minStorageBufferOffsetAlignment = 64;
  c.properties.limits.maxSamplerAllocationCount = 4000;
  c.descriptorIndexingFeatures = AllFeatures();
  c.enabledFeatures.shaderStorageBufferArrayDynamicIndexing = VK_TRUE;
  indexing.maxDescriptorSetUpdateAfterBindSampledImages = indexing.maxPerStageDescriptorUpdateAfterBindSampledImages = 1 << 20;
  indexing.maxDescriptorSetUpdateAfterBindStorageBuffers = indexing.maxPerStageDescriptorUpdateAfterBindStorageBuffers = 1 << 20;
  indexing.maxDescriptorSetUpdateAfterBindSamplers = indexing.maxPerStageDescriptorUpdateAfterBindSamplers = 1 << 20;
  indexing.maxPerStageUpdateAfterBindResources = indexing.maxUpdateAfterBindDescriptorsInAllPools = 1 << 20;
}

RecordingDevice::~RecordingDevice() {
  context.reset();
  current = nullptr;
}

VkPhysicalDeviceDescriptorIndexingFeatures RecordingDevice::AllFeatures() const {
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
  b->context = context.get();
  b->parent = chunk;
  b->buffer = NewHandle<VkBuffer>();
  b->size = b->allocationSize = size;
  b->offset = baseOffset;
  return b;
}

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
  s->sampler = NewHandle<VkSampler>();
  return s;
}

}  // namespace aerolith::graphics::vulkan::testing
