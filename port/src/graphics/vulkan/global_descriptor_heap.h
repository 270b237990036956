// The bindless descriptor set of the global shader ABI (ABI 2): five descriptor arrays whose slots are handed
// out per resource, kept while pending submissions may read them and recycled once those have completed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/resource_store.h"

namespace aerolith::graphics::vulkan {

struct GlobalHeapCapacities {
  uint32_t images2D = 0, storageBuffers = 0, samplers = 0, images3D = 0, imagesCube = 0;
};
// The values are positional: 4096 2D images, 4096 buffers, 512 samplers, 256 3D images and 1024
// cube images.
inline constexpr GlobalHeapCapacities kGlobalDrawHeapCapacities{4096, 4096, 512, 256, 1024};

// State of one array element. ownerRef is weak, so a slot alone doesn't keep its resource alive;
// owner keeps the raw address because ReleaseSlot needs it to rebuild the map key after the
// resource is gone.
struct GlobalDescriptorSlot {
  uint64_t range = 0;
  uint64_t offset = 0;
  const void* owner = nullptr;
  std::weak_ptr<void> ownerRef;
  uint64_t lastSerial = 0;
  bool inUse = false;
};

// Bookkeeping for one descriptor array. It makes no Vulkan calls, so the caller has to write the
// descriptor when Acquire asks for it.
class GlobalDescriptorTable {
 public:
  explicit GlobalDescriptorTable(uint32_t capacity) : capacity_(capacity) {}
  bool Acquire(const std::shared_ptr<void>& owner, uint64_t offset, uint64_t range, uint64_t serial, uint32_t& index,
               bool& needsWrite, Error& error);
  void ReleaseSlot(uint32_t index);
  void Retire(uint64_t serial);

  uint32_t capacity() const { return capacity_; }
  uint64_t sweptSlots() const { return swept_; }
  size_t slotCount() const { return slots_.size(); }
  // Counts references, not distinct resources: a buffer with two ranges acquired under one serial
  // counts twice.
  size_t heldCount(uint64_t serial) const {
    auto it = keepAlive_.find(serial);
    return it == keepAlive_.end() ? 0 : it->second.size();
  }

 private:
  uint32_t capacity_;
  uint32_t cursor_ = 0;
  uint64_t completedSerial_ = 0;
  // Highest serial accepted by Acquire so far, and the lower bound for the next one.
  uint64_t latestSerial_ = 0;
  uint64_t swept_ = 0;
  std::vector<GlobalDescriptorSlot> slots_;
  std::vector<uint32_t> free_;
  std::map<std::tuple<const void*, uint64_t, uint64_t>, uint32_t> owners_;
  // Owners that submissions may still read, by serial. The map is ordered, so Retire can drop
  // entries from the front and stop at the first pending serial.
  std::map<uint64_t, std::vector<std::shared_ptr<void>>> keepAlive_;
};

class GlobalDescriptorHeap {
 public:
  explicit GlobalDescriptorHeap(Context& context) : context_(context) {}
  GlobalDescriptorHeap(const GlobalDescriptorHeap&) = delete;
  GlobalDescriptorHeap& operator=(const GlobalDescriptorHeap&) = delete;
  ~GlobalDescriptorHeap();

  bool Initialize(const VkPhysicalDeviceDescriptorIndexingFeatures& enabled, const GlobalHeapCapacities& capacities, Error& error);
  bool WriteBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t offset, uint64_t range, uint64_t serial, uint32_t& index,
                   Error& error);
  bool WriteWholeBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t serial, uint32_t& index, Error& error);
  bool WriteImage(const std::shared_ptr<TextureResource>& texture, uint64_t serial, uint32_t& index, Error& error);
  bool WriteSampler(const std::shared_ptr<SamplerResource>& sampler, uint64_t serial, uint32_t& index, Error& error);
  void Retire(uint64_t serial);

  VkDescriptorSetLayout layout() const { return layout_; }
  VkDescriptorSet set() const { return set_; }
  uint64_t writes() const { return writes_; }
  // Null until Initialize has succeeded. i has to be below 5, as the array access is unchecked.
  GlobalDescriptorTable* table(size_t i) { return tables_[i].get(); }

 private:
  void Write(uint32_t binding, uint32_t index, VkDescriptorType type, const VkDescriptorImageInfo* image,
             const VkDescriptorBufferInfo* buffer);

  // Held by reference and used in the destructor, so the context has to outlive the heap.
  Context& context_;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  std::array<std::unique_ptr<GlobalDescriptorTable>, 5> tables_;
  uint64_t writes_ = 0;
};

}  // namespace aerolith::graphics::vulkan
