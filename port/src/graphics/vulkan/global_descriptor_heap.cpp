/*
 * Hands out indices in five bindless descriptor arrays and writes the matching descriptors into
 * one Vulkan set. The heap's public write methods validate a resource, ask the table of its
 * binding for a slot, and update the set only when the table reports a new one. Recording serials
 * tie this together: Acquire stamps the slot with the serial, and Retire raises the completed
 * serial, which drops kept owners and makes slots reusable. Initialize has to succeed first, as
 * the tables exist only after it.
 */
#include "graphics/vulkan/global_descriptor_heap.h"

#include <algorithm>

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Global descriptors";

}  // namespace

// Returns the slot of one (owner, offset, range) triple, reusing it while the owner lives.
// needsWrite tells the caller that the descriptor at index is not valid yet. On failure neither
// output is set.
bool GlobalDescriptorTable::Acquire(const std::shared_ptr<void>& owner, uint64_t offset, uint64_t range, uint64_t serial,
                                    uint32_t& index, bool& needsWrite, Error& error) {
  // Serials may repeat or grow but not go back. With completedSerial_ 4 and latestSerial_ 6,
  // serials 6 and 7 pass and 5 fails. An older serial would lower lastSerial and let a slot be
  // recycled while a later submission still reads it.
  if (!owner || range == 0 || serial <= completedSerial_ || serial < latestSerial_) {
    SetError(error, kOp, "Invalid owner, range or recording serial");
    return false;
  }
  const auto key = std::tuple{static_cast<const void*>(owner.get()), offset, range};
  if (auto it = owners_.find(key); it != owners_.end()) {
    GlobalDescriptorSlot& slot = slots_[it->second];
    // The map is keyed by raw address, which can be reused once an object dies. Only a successful
    // lock proves that the entry describes a living resource; an expired one is released below and
    // written anew.
    if (auto alive = slot.ownerRef.lock()) {
      if (alive != owner) {
        SetError(error, kOp, "Resource address has conflicting owners");
        return false;
      }
      // One reference per slot and serial is enough. The test has to come before lastSerial is
      // updated, or the owner would not be kept for this serial.
      if (slot.lastSerial != serial) keepAlive_[serial].push_back(owner);
      slot.lastSerial = serial;
      latestSerial_ = serial;
      index = it->second;
      needsWrite = false;
      error.Reset();
      return true;
    }
    // Puts the index on top of free_, so the code below skips the sweep and takes the same index
    // back.
    ReleaseSlot(it->second);
  }
  // Runs only with no free slot and no room to grow. It visits each slot at most once and takes
  // the first whose last serial has completed, even if the owner still lives; that owner gets a
  // new slot on its next request. With capacity 4 and cursor_ 3 the order is 3, 0, 1, 2.
  if (free_.empty() && slots_.size() >= capacity_) {
    for (uint32_t examined = 0; examined < capacity_; ++examined) {
      const uint32_t at = cursor_;
      cursor_ = (cursor_ + 1) % capacity_;
      ++swept_;
      if (slots_[at].inUse && slots_[at].lastSerial <= completedSerial_) {
        ReleaseSlot(at);
        break;
      }
    }
  }
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else if (slots_.size() < capacity_) {
    // Slots grow in index order, so the first resource a table sees gets index 0.
    // GlobalDrawBindings depends on this for its dummy images and sampler.
    index = uint32_t(slots_.size());
    slots_.emplace_back();
  } else {
    SetError(error, kOp, VK_ERROR_OUT_OF_POOL_MEMORY, "Global descriptor capacity exhausted by pending resources");
    return false;
  }
  // Values follow the field order of the slot, range before offset, while the key has offset
  // first. Both are 64-bit, so a swap would compile, and ReleaseSlot would miss the map entry.
  slots_[index] = {range, offset, owner.get(), owner, serial, true};
  owners_[key] = index;
  keepAlive_[serial].push_back(owner);
  latestSerial_ = serial;
  needsWrite = true;
  error.Reset();
  return true;
}

// Forgets the slot's key and offers its index again. The slot has to be in use and unread by
// pending submissions: nothing here checks that, and a second release would list the index twice.
void GlobalDescriptorTable::ReleaseSlot(uint32_t index) {
  GlobalDescriptorSlot& slot = slots_[index];
  auto it = owners_.find(std::tuple{slot.owner, slot.offset, slot.range});
  if (it != owners_.end() && it->second == index) owners_.erase(it);
  slot = GlobalDescriptorSlot{};
  free_.push_back(index);
}

void GlobalDescriptorTable::Retire(uint64_t serial) {
  completedSerial_ = std::max(completedSerial_, serial);
  while (!keepAlive_.empty() && keepAlive_.begin()->first <= completedSerial_) keepAlive_.erase(keepAlive_.begin());
  // Runs after the references above are dropped, so owners held only by keepAlive_ count as
  // expired here. Slots of living owners stay mapped, which spares a descriptor write if they are
  // requested again.
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].inUse && slots_[i].lastSerial <= completedSerial_ && slots_[i].ownerRef.expired()) ReleaseSlot(i);
  }
}

GlobalDescriptorHeap::~GlobalDescriptorHeap() {
  const auto& d = context_.dispatch;
  // The pool and its set must not be destroyed while submitted work may still use them.
  if (context_.device && d.vkDeviceWaitIdle) d.vkDeviceWaitIdle(context_.device);
  for (auto& t : tables_) {
    if (t) t->Retire(UINT64_MAX);
  }
  if (pool_) d.vkDestroyDescriptorPool(context_.device, pool_, nullptr);
  if (layout_) d.vkDestroyDescriptorSetLayout(context_.device, layout_, nullptr);
  for (size_t i = tables_.size(); i-- > 0;) tables_[i].reset();
}

bool GlobalDescriptorHeap::Initialize(const VkPhysicalDeviceDescriptorIndexingFeatures& f, const GlobalHeapCapacities& c,
                                      Error& error) {
  if (layout_ || !context_.device) {
    SetError(error, kOp, "Missing device or heap already initialized");
    return false;
  }
  // The extension was enabled exactly when these features were (the context enables both together).
  if (!f.runtimeDescriptorArray || !f.shaderSampledImageArrayNonUniformIndexing || !f.shaderStorageBufferArrayNonUniformIndexing ||
      !f.descriptorBindingPartiallyBound || !f.descriptorBindingSampledImageUpdateAfterBind ||
      !f.descriptorBindingStorageBufferUpdateAfterBind) {
    SetError(error, kOp, VK_ERROR_FEATURE_NOT_PRESENT, "Required global descriptor features were not enabled");
    return false;
  }
  auto capacitiesValid = [&] {
    // Image arrays stop at 0x8000 entries, so an image index is at most 0x7FFF. This leaves bit 31
    // free for the flag that PrepareDraw packs into the same word.
    return c.images2D && c.storageBuffers && c.samplers && c.images3D && c.imagesCube && c.images2D <= 0x8000 &&
           c.images3D <= 0x8000 && c.imagesCube <= 0x8000;
  };
  if (!capacitiesValid()) {
    SetError(error, kOp, "Invalid global heap capacities or packed texture index overflow");
    return false;
  }
  const auto& d = context_.dispatch;
  VkPhysicalDeviceDescriptorIndexingProperties props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &props};
  d.vkGetPhysicalDeviceProperties2(context_.physicalDevice, &props2);
  // The three image arrays share a descriptor type, so the limits apply to their sum. The default
  // capacities give 4096 + 256 + 1024 = 5376 images, and 9984 descriptors with buffers and
  // samplers.
  const uint64_t images = uint64_t(c.images2D) + c.images3D + c.imagesCube, buffers = c.storageBuffers, samplers = c.samplers;
  if (props.maxDescriptorSetUpdateAfterBindSampledImages < images || props.maxPerStageDescriptorUpdateAfterBindSampledImages < images ||
      props.maxDescriptorSetUpdateAfterBindStorageBuffers < buffers ||
      props.maxPerStageDescriptorUpdateAfterBindStorageBuffers < buffers ||
      props.maxDescriptorSetUpdateAfterBindSamplers < samplers || props.maxPerStageDescriptorUpdateAfterBindSamplers < samplers ||
      props.maxPerStageUpdateAfterBindResources < buffers + images ||
      props.maxUpdateAfterBindDescriptorsInAllPools < buffers + images + samplers) {
    SetError(error, kOp, VK_ERROR_FEATURE_NOT_PRESENT, "Global descriptor heap exceeds device limits");
    return false;
  }
  if (!capacitiesValid()) {
    SetError(error, kOp, "Invalid global heap capacities or packed texture index overflow");
    return false;
  }
  const uint32_t stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The binding number is also the index in tables_ and the value passed to Write, so all three
  // have to change together.
  const VkDescriptorSetLayoutBinding bindings[5] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, c.images2D, stages, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, c.storageBuffers, stages, nullptr},
      {2, VK_DESCRIPTOR_TYPE_SAMPLER, c.samplers, stages, nullptr},
      {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, c.images3D, stages, nullptr},
      {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, c.imagesCube, stages, nullptr}};
  VkDescriptorBindingFlags flags[5];
  // Update-after-bind allows writes after the set was bound in a command buffer, as new resources
  // turn up during recording. Partially bound allows entries without a descriptor, provided that
  // shaders don't access them.
  std::fill(std::begin(flags), std::end(flags),
            VkDescriptorBindingFlags(VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT));
  VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  flagInfo.bindingCount = 5;
  flagInfo.pBindingFlags = flags;
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &flagInfo};
  info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
  info.bindingCount = 5;
  info.pBindings = bindings;
  auto support = reinterpret_cast<PFN_vkGetDescriptorSetLayoutSupport>(
      d.vkGetDeviceProcAddr ? d.vkGetDeviceProcAddr(context_.device, "vkGetDescriptorSetLayoutSupport") : nullptr);
  if (!support) {
    SetError(error, kOp, "Descriptor layout support query unavailable");
    return false;
  }
  VkDescriptorSetLayoutSupport supported{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_SUPPORT};
  support(context_.device, &info, &supported);
  if (!supported.supported) {
    SetError(error, kOp, VK_ERROR_FEATURE_NOT_PRESENT, "Global descriptor layout unsupported");
    return false;
  }
  if (!CheckVk(d.vkCreateDescriptorSetLayout(context_.device, &info, nullptr, &layout_), "Create global descriptor layout", error))
    return false;
  const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, uint32_t(images)},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, uint32_t(buffers)},
                                         {VK_DESCRIPTOR_TYPE_SAMPLER, uint32_t(samplers)}};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pool.maxSets = 1;
  pool.poolSizeCount = 3;
  pool.pPoolSizes = sizes;
  if (!CheckVk(d.vkCreateDescriptorPool(context_.device, &pool, nullptr, &pool_), "Create global descriptor pool", error)) {
    d.vkDestroyDescriptorSetLayout(context_.device, layout_, nullptr);
    // A cleared handle keeps the destructor from destroying it again and lets Initialize be
    // retried.
    layout_ = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = pool_;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout_;
  if (!CheckVk(d.vkAllocateDescriptorSets(context_.device, &alloc, &set_), "Allocate global descriptor set", error)) {
    d.vkDestroyDescriptorPool(context_.device, pool_, nullptr);
    d.vkDestroyDescriptorSetLayout(context_.device, layout_, nullptr);
    pool_ = VK_NULL_HANDLE;
    layout_ = VK_NULL_HANDLE;
    return false;
  }
  const uint32_t capacities[5] = {c.images2D, c.storageBuffers, c.samplers, c.images3D, c.imagesCube};
  for (int i = 0; i < 5; ++i) tables_[i] = std::make_unique<GlobalDescriptorTable>(capacities[i]);
  error.Reset();
  return true;
}

void GlobalDescriptorHeap::Write(uint32_t binding, uint32_t index, VkDescriptorType type, const VkDescriptorImageInfo* image,
                                 const VkDescriptorBufferInfo* buffer) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set_;
  write.dstBinding = binding;
  write.dstArrayElement = index;
  write.descriptorCount = 1;
  write.descriptorType = type;
  write.pImageInfo = image;
  write.pBufferInfo = buffer;
  context_.dispatch.vkUpdateDescriptorSets(context_.device, 1, &write, 0, nullptr);
  ++writes_;
}

bool GlobalDescriptorHeap::WriteBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t offset, uint64_t range,
                                       uint64_t serial, uint32_t& index, Error& error) {
  const auto& limits = context_.properties.limits;
  const uint64_t alignment = std::max<uint64_t>(1, limits.minStorageBufferOffsetAlignment);
  // offset > size is tested before size - offset, which would otherwise wrap around. Alignment is
  // tested on the sum because that is the offset Vulkan gets: 128 within a buffer placed at 64
  // gives 192, which suits an alignment of 64 but not 256.
  if (!layout_ || !buffer || buffer->context != &context_ || range == 0 || !buffer->buffer || offset > buffer->size ||
      buffer->size - offset < range || range > limits.maxStorageBufferRange || offset + buffer->offset < offset ||
      (offset + buffer->offset) % alignment != 0) {
    SetError(error, kOp, "Invalid global buffer range or alignment");
    return false;
  }
  bool needsWrite = false;
  if (!tables_[1]->Acquire(buffer, offset, range, serial, index, needsWrite, error)) return false;
  if (needsWrite) {
    const VkDescriptorBufferInfo info{buffer->buffer, offset + buffer->offset, range};
    Write(1, index, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &info);
  }
  return true;
}

bool GlobalDescriptorHeap::WriteWholeBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t serial, uint32_t& index,
                                            Error& error) {
  // A null buffer becomes range 0 and is refused by WriteBuffer.
  return WriteBuffer(buffer, 0, buffer ? buffer->size : 0, serial, index, error);
}

bool GlobalDescriptorHeap::WriteImage(const std::shared_ptr<TextureResource>& texture, uint64_t serial, uint32_t& index,
                                      Error& error) {
  if (!layout_ || !texture || texture->context != &context_ || !texture->view) {
    SetError(error, kOp, "Missing global image view");
    return false;
  }
  // The result serves as table and binding number. 5 marks view types that have no array here,
  // such as 2D array views.
  const uint32_t table = texture->viewType == VK_IMAGE_VIEW_TYPE_2D     ? 0
                         : texture->viewType == VK_IMAGE_VIEW_TYPE_3D   ? 3
                         : texture->viewType == VK_IMAGE_VIEW_TYPE_CUBE ? 4
                                                                        : 5;
  if (table == 5) {
    SetError(error, kOp, "Unsupported global image dimension");
    return false;
  }
  bool needsWrite = false;
  if (!tables_[table]->Acquire(texture, 0, 1, serial, index, needsWrite, error)) return false;
  if (needsWrite) {
    const VkDescriptorImageInfo info{VK_NULL_HANDLE, texture->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    Write(table, index, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &info, nullptr);
  }
  return true;
}

bool GlobalDescriptorHeap::WriteSampler(const std::shared_ptr<SamplerResource>& sampler, uint64_t serial, uint32_t& index,
                                        Error& error) {
  if (!layout_ || !sampler || sampler->context != &context_ || !sampler->sampler) {
    SetError(error, kOp, "Missing global sampler");
    return false;
  }
  bool needsWrite = false;
  if (!tables_[2]->Acquire(sampler, 0, 1, serial, index, needsWrite, error)) return false;
  if (needsWrite) {
    const VkDescriptorImageInfo info{sampler->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    Write(2, index, VK_DESCRIPTOR_TYPE_SAMPLER, &info, nullptr);
  }
  return true;
}

void GlobalDescriptorHeap::Retire(uint64_t serial) {
  for (auto& t : tables_) {
    if (t) t->Retire(serial);
  }
}

}  // namespace aerolith::graphics::vulkan
