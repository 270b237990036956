// The per-draw descriptor ABI (ABI 1): its four set layouts, guest samplers, cached texture/sampler/stream sets
// and the constant block's set with its dynamic offsets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/vulkan/game_abi.h"
#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/resource_store.h"

namespace aerolith::graphics::vulkan {

struct SamplerKey {
  uint32_t clampModes = 0;  // dword 0 & 0x0007FC00
  uint32_t filters = 0;     // dword 3 & 0x0FF80000
  auto operator<=>(const SamplerKey&) const = default;
};
inline SamplerKey MakeSamplerKey(const FetchConstant& f) { return {f[0] & 0x0007FC00u, f[3] & 0x0FF80000u}; }

struct SamplerResource {
  const Context* context = nullptr;
  VkSampler sampler = VK_NULL_HANDLE;
  ~SamplerResource();
};

struct DescriptorPage {
  const Context* context = nullptr;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  uint32_t count = 0;
  ~DescriptorPage();
};

struct DescriptorCacheEntry {
  const Context* context = nullptr;
  std::vector<uint64_t> identity;
  std::array<VkDescriptorSet, 3> sets{};
  std::shared_ptr<DescriptorPage> page;
  std::vector<std::weak_ptr<BufferResource>> buffers;
  std::vector<std::weak_ptr<TextureResource>> textures;
  std::vector<std::shared_ptr<SamplerResource>> samplers;
  uint64_t lastUsedSerial = 0;
  uint64_t lastHeldSerial = 0;
  ~DescriptorCacheEntry();
};

// The stream set of one draw whose streams include transient memory (inline vertices): made per draw, freed
// when its submission has retired.
struct StreamDescriptorSet {
  const Context* context = nullptr;
  std::shared_ptr<DescriptorPage> page;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ~StreamDescriptorSet();
};

struct DrawDescriptorSets {
  std::array<VkDescriptorSet, 4> sets{};
  std::array<uint32_t, 3> dynamicOffsets{};
};

struct DescriptorStoreStatistics {
  uint64_t entries = 0, lastPrune = 0, hits = 0, built = 0, evicted = 0, streamSets = 0;
};

// Creates a guest sampler through the cache shared by the descriptor store and the global bindings.
std::shared_ptr<SamplerResource> GetCachedSampler(const Context& context, std::map<SamplerKey, std::shared_ptr<SamplerResource>>& cache,
                                                  const FetchConstant& fetch, const char* createName, Error& error);

class DescriptorStore {
 public:
  explicit DescriptorStore(Context& context) : context_(context) {}
  DescriptorStore(const DescriptorStore&) = delete;
  DescriptorStore& operator=(const DescriptorStore&) = delete;
  ~DescriptorStore();

  bool Initialize(Error& error);
  std::shared_ptr<SamplerResource> GetSampler(const FetchConstant& fetch, Error& error);
  bool BindDrawDescriptors(const DescriptorRemap& remap, const std::array<FetchConstant, 32>& fetch, ResourceStore& resources,
                           uint64_t serial, const BufferSlice& constants, DrawDescriptorSets& out, Error& error);
  void Retire(uint64_t serial);
  // Takes every cached entry that points at the texture registered under `textureId` out of the cache (counted as
  // evictions): the next draw with it builds its sets anew. Submissions still holding an entry keep it until they
  // retire. Nothing happens for an id the store does not know.
  void DropTextureDescriptors(const ResourceStore& resources, uint64_t textureId);

  const std::array<VkDescriptorSetLayout, 4>& layouts() const { return layouts_; }
  const DescriptorStoreStatistics& statistics() const { return stats_; }
  size_t pageCount() const { return pages_.size(); }

 private:
  std::shared_ptr<DescriptorCacheEntry> AcquireTextureDescriptors(const DescriptorRemap& remap,
                                                                  const std::array<FetchConstant, 32>& fetch,
                                                                  ResourceStore& resources, uint64_t serial,
                                                                  bool& transientStreams, Error& error);
  VkDescriptorSet AcquireStreamSet(const DescriptorRemap& remap, ResourceStore& resources, uint64_t serial, Error& error);
  std::shared_ptr<DescriptorPage> PageWithRoom(Error& error);
  void PruneTextureDescriptors(uint64_t serial);
  VkDescriptorSet AcquireConstantSet(const BufferSlice& slice, Error& error);
  void FreeConstantSet(VkDescriptorSet set);

  Context& context_;
  std::array<VkDescriptorSetLayout, 4> layouts_{};
  std::map<SamplerKey, std::shared_ptr<SamplerResource>> samplers_;
  struct ConstantSet {
    std::weak_ptr<BufferResource> chunk;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  std::unordered_map<VkBuffer, ConstantSet> constantSets_;
  std::shared_ptr<DescriptorPage> constantPool_;
  std::map<VkFormat, VkFormatFeatureFlags> formatFeatures_;
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<DescriptorCacheEntry>>> cache_;
  std::vector<std::shared_ptr<DescriptorPage>> pages_;
  DescriptorStoreStatistics stats_;
  SubmissionKeepAlive keepAlive_;
  // Stream sets of submissions in flight, and the ones whose submissions retired, written again by later draws.
  std::map<uint64_t, std::vector<std::unique_ptr<StreamDescriptorSet>>> streamSetsInFlight_;
  std::vector<std::unique_ptr<StreamDescriptorSet>> freeStreamSets_;
  uint64_t completedSerial_ = 0;
  std::vector<uint64_t> identity_;  // reused per draw
};

}  // namespace aerolith::graphics::vulkan
