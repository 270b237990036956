/*
 * Turns one draw's textures, samplers, streams and constant block into four descriptor sets and
 * three dynamic offsets. BindDrawDescriptors checks its input, then takes the texture and sampler
 * sets from a cache keyed by what the 32 slots refer to, the stream set from the same entry or
 * from a per-draw set, and the constant set from a map keyed by buffer. Submission serials tie the
 * parts together: whatever a submission uses is held under its serial, and Retire releases it or
 * makes it reusable once that serial has completed. Initialize has to succeed before the first
 * draw is bound.
 */
#include "graphics/vulkan/descriptor_store.h"

#include <algorithm>

namespace aerolith::graphics::vulkan {
namespace {

// The 64-bit FNV basis and prime. The hash that uses them folds in a whole 64-bit word per step,
// not a byte, so its values differ from byte-wise FNV-1a.
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr size_t kMaxCachedEntries = 4096;

// Orders by address so that equal pointers become neighbours, which std::unique needs. Slots of a
// draw often share a resource, and the loops that later check and hold an entry's resources then
// visit it once.
template <typename T>
void SortUnique(std::vector<std::shared_ptr<T>>& list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.get() < b.get(); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// `context` is set only after creation succeeded, so an object abandoned on a failed create
// destroys nothing.
SamplerResource::~SamplerResource() {
  if (context && sampler) context->dispatch.vkDestroySampler(context->device, sampler, nullptr);
}

DescriptorPage::~DescriptorPage() {
  if (context && pool) context->dispatch.vkDestroyDescriptorPool(context->device, pool, nullptr);
}

// Gives the set back to its page and lowers the page's count, which is what lets PageWithRoom
// offer the page again. The `page` member outlives this body, so the pool still exists during the
// free.
StreamDescriptorSet::~StreamDescriptorSet() {
  if (page && set && context) {
    context->dispatch.vkFreeDescriptorSets(context->device, page->pool, 1, &set);
    page->count--;
  }
}

// The three sets were allocated together and count as one unit, hence one decrement. `page` is
// assigned only after allocation, so an entry dropped by an earlier error return frees nothing.
DescriptorCacheEntry::~DescriptorCacheEntry() {
  if (page && sets[0] && context) {
    context->dispatch.vkFreeDescriptorSets(context->device, page->pool, 3, sets.data());
    page->count--;
  }
}

// The key holds only the masked clamp and filter bits, so fetch constants that differ elsewhere
// share a sampler, built from whichever came first. Returns null with `error` set on failure; a
// hit leaves `error` untouched.
std::shared_ptr<SamplerResource> GetCachedSampler(const Context& context, std::map<SamplerKey, std::shared_ptr<SamplerResource>>& cache,
                                                  const FetchConstant& fetch, const char* createName, Error& error) {
  const SamplerKey key = MakeSamplerKey(fetch);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  VkSamplerCreateInfo info;
  if (!BuildGuestSamplerInfo(fetch, context.enabledFeatures, context.properties.limits, context.mirrorClampEnabled, info, error))
    return nullptr;
  // Samplers are not evicted, so the map only grows. At the device limit new keys fail, while keys
  // already cached are still served by the lookup above.
  if (cache.size() >= context.properties.limits.maxSamplerAllocationCount) {
    SetError(error, "Sampler cache", VK_ERROR_TOO_MANY_OBJECTS, "Sampler allocation limit exhausted");
    return nullptr;
  }
  auto sampler = std::make_shared<SamplerResource>();
  if (!CheckVk(context.dispatch.vkCreateSampler(context.device, &info, nullptr, &sampler->sampler), createName, error))
    return nullptr;
  sampler->context = &context;
  cache.emplace(key, sampler);
  return sampler;
}


DescriptorStore::~DescriptorStore() {
  // The sets freed below may still be read by running command buffers, so the device has to be
  // idle first. The largest serial then marks every submission as complete.
  if (context_.device) context_.dispatch.vkDeviceWaitIdle(context_.device);
  keepAlive_.Retire(UINT64_MAX);
  streamSetsInFlight_.clear();
  freeStreamSets_.clear();
  // Constant sets are raw handles with no destructor of their own, and FreeConstantSet does
  // nothing without the pool, so this loop comes before the pool is reset.
  for (auto& [buffer, entry] : constantSets_) FreeConstantSet(entry.set);
  constantSets_.clear();
  constantPool_.reset();
  cache_.clear();
  pages_.clear();
  samplers_.clear();
  for (VkDescriptorSetLayout layout : layouts_) {
    if (layout) context_.dispatch.vkDestroyDescriptorSetLayout(context_.device, layout, nullptr);
  }
}

// Runs once per store, with layouts_[0] doubling as the initialized flag. The layouts are built in
// a local array and stored only when all four exist, so after a failure the store is still
// uninitialized and the call can be repeated.
bool DescriptorStore::Initialize(Error& error) {
  if (layouts_[0]) {
    SetError(error, "Descriptor layouts", "Descriptor store already initialized");
    return false;
  }
  const auto bindings = GameAbiBindings();
  const auto problems = ValidateGameDescriptorLayout({}, {}, bindings,
                                                     ReadDeviceDescriptorLimits(context_.properties.limits, context_.enabledFeatures));
  if (!problems.empty()) {
    SetError(error, "Descriptor layout limits", VK_ERROR_FEATURE_NOT_PRESENT, problems.front());
    return false;
  }
  std::array<std::vector<VkDescriptorSetLayoutBinding>, 4> sets;
  // Bindings are sorted into one list per set number, which must be 0 to 3.
  for (const auto& b : bindings) sets[b.set].push_back({b.binding, VkDescriptorType(b.type), b.count, b.stages, nullptr});
  std::array<VkDescriptorSetLayout, 4> created{};
  for (int s = 0; s < 4; ++s) {
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = uint32_t(sets[s].size());
    info.pBindings = sets[s].data();
    if (!CheckVk(context_.dispatch.vkCreateDescriptorSetLayout(context_.device, &info, nullptr, &created[s]),
                 "Create game descriptor layout", error)) {
      // `created` started out null, so the sets not reached yet are skipped.
      for (auto layout : created) {
        if (layout) context_.dispatch.vkDestroyDescriptorSetLayout(context_.device, layout, nullptr);
      }
      return false;
    }
  }
  layouts_ = created;
  error.Reset();
  return true;
}

std::shared_ptr<SamplerResource> DescriptorStore::GetSampler(const FetchConstant& fetch, Error& error) {
  return GetCachedSampler(context_, samplers_, fetch, "Create game sampler", error);
}

// A serial lower than an earlier one changes nothing, because the maximum is kept. The map is
// ordered by serial, so the loop stops at the first one still in flight: with 6, 7 and 9 pending,
// Retire(7) moves the sets of 6 and 7 to the free list and leaves 9. They are kept allocated,
// since all stream sets share one layout and can be rewritten.
void DescriptorStore::Retire(uint64_t serial) {
  completedSerial_ = std::max(completedSerial_, serial);
  keepAlive_.Retire(completedSerial_);
  while (!streamSetsInFlight_.empty() && streamSetsInFlight_.begin()->first <= completedSerial_) {
    for (auto& set : streamSetsInFlight_.begin()->second) freeStreamSets_.push_back(std::move(set));
    streamSetsInFlight_.erase(streamSetsInFlight_.begin());
  }
}

// A use count of 1 means that only the cache holds the entry, so no submission still needs its
// sets. It must also have been idle for 8 serials: one last used at 10 can go from 18 on. Emptied
// lists stay in the map under their key.
void DescriptorStore::PruneTextureDescriptors(uint64_t serial) {
  for (auto& [key, list] : cache_) {
    auto end = std::remove_if(list.begin(), list.end(), [&](const std::shared_ptr<DescriptorCacheEntry>& e) {
      const bool evict = e.use_count() == 1 && e->lastUsedSerial + 8 <= serial;
      if (evict) {
        stats_.entries--;
        stats_.evicted++;
      }
      return evict;
    });
    list.erase(end, list.end());
  }
}

void DescriptorStore::DropTextureDescriptors(const ResourceStore& resources, uint64_t textureId) {
  const auto* texture = resources.FindTexture(textureId);
  if (!texture || !*texture) return;
  const TextureResource* target = texture->get();
  for (auto& [key, list] : cache_) {
    auto end = std::remove_if(list.begin(), list.end(), [&](const std::shared_ptr<DescriptorCacheEntry>& e) {
      // `target` is not null here, so a weak pointer whose texture is gone, which locks to null,
      // never matches. Such entries are left for the stale check on their next lookup or for
      // pruning.
      const bool drop = std::any_of(e->textures.begin(), e->textures.end(),
                                    [&](const std::weak_ptr<TextureResource>& t) { return t.lock().get() == target; });
      if (drop) {
        stats_.entries--;
        stats_.evicted++;
      }
      return drop;
    });
    list.erase(end, list.end());
  }
}

// Describes the 32 slots as a list of words, looks that list up in the cache, and builds and
// writes three new sets if no usable entry matches. The returned entry is held for `serial`. On
// failure it returns null with `error` set.
std::shared_ptr<DescriptorCacheEntry> DescriptorStore::AcquireTextureDescriptors(const DescriptorRemap& remap,
                                                                                 const std::array<FetchConstant, 32>& fetch,
                                                                                 ResourceStore& resources, uint64_t serial,
                                                                                 bool& transientStreams, Error& error) {
  identity_.clear();
  bool cacheable = true;
  // Transient streams (a slice per draw) would make every draw's sets new: they get a stream set of their own
  // per draw, and the cached entry holds the texture and sampler sets with the dummy stream in their place.
  transientStreams = false;
  // The last id and its result are remembered for the streams and for each texture array, so a run
  // of slots with the same id costs one lookup. The `have` flags force the first lookup even when
  // the first id is 0.
  const void* lastStream = nullptr;
  uint64_t lastStreamId = 0;
  bool haveStream = false;
  std::array<const void*, 3> lastTexture{};
  std::array<uint64_t, 3> lastTextureId{};
  std::array<bool, 3> haveTexture{};
  for (uint32_t j = 0; j < 32; ++j) {
    if (!haveStream || remap.streamIds[j] != lastStreamId) {
      const auto* found = resources.FindBuffer(remap.streamIds[j]);
      lastStream = found ? found->get() : nullptr;
      lastStreamId = remap.streamIds[j];
      haveStream = true;
      if (found && (*found)->parent) {
        static const char kTransient = 0;  // one identity for any transient slice
        transientStreams = true;
        lastStream = &kTransient;
      }
    }
    // An unknown id leaves a zero in the identity, which could not tell two such ids apart, so the
    // draw bypasses the cache. The build below then binds the id itself and fails if that yields
    // nothing.
    if (!lastStream) cacheable = false;
    identity_.push_back(reinterpret_cast<uintptr_t>(lastStream));
    for (int k = 0; k < 3; ++k) {
      if (!haveTexture[k] || remap.textureIds[k][j] != lastTextureId[k]) {
        const auto* found = resources.FindTexture(remap.textureIds[k][j]);
        lastTexture[k] = found ? found->get() : nullptr;
        lastTextureId[k] = remap.textureIds[k][j];
        haveTexture[k] = true;
      }
      if (!lastTexture[k]) cacheable = false;
      identity_.push_back(reinterpret_cast<uintptr_t>(lastTexture[k]));
    }
    const FetchConstant& f = fetch[j];
    if (IsTextureFetch(f)) {
      // The same bits as in SamplerKey, filters in the low half and clamp modes in the high half,
      // so draws that need different samplers get different entries.
      identity_.push_back(uint64_t(f[3] & 0x0FF80000u) | (uint64_t(f[0] & 0x0007FC00u) << 32));
      // Slot word 5 with texture array 2 gives 0x8000000200000005. A slot without a texture adds
      // only its slot word, so its upper half stays zero.
      identity_.push_back(uint64_t(remap.slotWords[j]) | (uint64_t(FetchTextureArray(f)) << 32) | (1ull << 63));
    } else {
      identity_.push_back(remap.slotWords[j]);
    }
  }
  // The hash only picks a list of candidates. Each one's full identity is compared below, so a
  // collision costs a comparison and cannot return the wrong sets.
  uint64_t key = kFnvBasis;
  for (uint64_t w : identity_) key = (key ^ w) * kFnvPrime;

  if (cacheable) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto& list = it->second;
      for (size_t i = 0; i < list.size(); ++i) {
        auto& entry = list[i];
        if (entry->identity != identity_) continue;
        // The first use in a submission checks the resources and holds them for it; further draws
        // of the same serial skip both steps.
        if (entry->lastHeldSerial != serial) {
          // The identity contains bare addresses, which do not prove that the objects behind them
          // are still the ones the sets were written for. An expired weak pointer shows that one
          // is gone, and the entry is then rebuilt.
          bool stale = false;
          for (const auto& w : entry->buffers) stale |= w.expired();
          for (const auto& w : entry->textures) stale |= w.expired();
          if (stale) {
            // The erase invalidates `entry`, so the loop must end here. Control falls through to
            // the build, which adds the replacement under the same key.
            list.erase(list.begin() + ptrdiff_t(i));
            stats_.entries--;
            break;
          }
          for (const auto& w : entry->buffers) resources.HoldOnce(w.lock());
          for (const auto& w : entry->textures) resources.HoldOnce(w.lock());
          entry->lastHeldSerial = serial;
          keepAlive_.Hold(serial, entry);
        }
        entry->lastUsedSerial = serial;
        stats_.hits++;
        error.Reset();
        return entry;
      }
    }
  }

  stats_.built++;
  auto entry = std::make_shared<DescriptorCacheEntry>();
  entry->context = &context_;
  entry->identity = identity_;
  entry->lastUsedSerial = serial;
  // Strong references for the duration of the build. The entry itself stores only weak ones, so
  // the cache does not prolong the life of a buffer or texture.
  std::vector<std::shared_ptr<BufferResource>> keptBuffers;
  std::vector<std::shared_ptr<TextureResource>> keptTextures;
  std::vector<VkDescriptorBufferInfo> bufferInfos(32);
  std::vector<VkDescriptorImageInfo> imageInfos(96);
  std::vector<VkDescriptorImageInfo> samplerInfos(32);
  static const VkImageViewType kViewTypes[3] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_VIEW_TYPE_CUBE};
  for (uint32_t j = 0; j < 32; ++j) {
    auto buffer = resources.BindBuffer(remap.streamIds[j], error);
    if (!buffer) return nullptr;
    // A slice must not end up in a cached set, so the dummy stream takes its place. The caller
    // sees `transientStreams` and uses a set from AcquireStreamSet instead of this entry's third
    // one.
    if (buffer->parent) {
      buffer = resources.BindBuffer(uint64_t(-4), error);
      if (!buffer) return nullptr;
    }
    bufferInfos[j] = {buffer->buffer, buffer->offset, buffer->size};
    keptBuffers.push_back(buffer);
    for (int k = 0; k < 3; ++k) {
      auto texture = resources.BindTexture(remap.textureIds[k][j], error);
      if (!texture) return nullptr;
      // Array 0 takes 2D views, 1 takes 3D and 2 takes cubes. A view of another type cannot be put
      // in that array, so the draw fails instead.
      if (texture->viewType != kViewTypes[k]) {
        SetError(error, "Texture descriptors", "Texture view dimension mismatches shader array");
        return nullptr;
      }
      // The three arrays lie one after the other, 32 entries each: slot 5 of the cube array is
      // entry 69.
      imageInfos[k * 32 + j] = {VK_NULL_HANDLE, texture->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      keptTextures.push_back(texture);
    }
    const FetchConstant& f = fetch[j];
    const bool texture = IsTextureFetch(f);
    // Slots without a texture get the sampler of a default fetch constant, because all 32 sampler
    // descriptors are written below.
    auto sampler = GetSampler(texture ? f : FetchConstant{}, error);
    if (!sampler) return nullptr;
    samplerInfos[j] = {sampler->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    // Drops only consecutive repeats; a sampler that returns after a different one is held twice.
    if (entry->samplers.empty() || entry->samplers.back() != sampler) entry->samplers.push_back(sampler);
    if (texture && FetchFiltersLinearly(f)) {
      const uint32_t array = FetchTextureArray(f);
      // The low 15 bits of the slot word index the array's ids. BindDrawDescriptors has already
      // rejected words with any of bits 5 to 14 set, so the index is at most 31.
      auto filtered = resources.BindTexture(remap.textureIds[array][remap.slotWords[j] & 0x7FFF], error);
      if (!filtered) return nullptr;
      // The driver is asked once per format, and the answer is kept for the life of the store.
      auto it = formatFeatures_.find(filtered->format);
      if (it == formatFeatures_.end()) {
        VkFormatProperties props{};
        context_.dispatch.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, filtered->format, &props);
        it = formatFeatures_.emplace(filtered->format, props.optimalTilingFeatures).first;
      }
      if (!(it->second & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
        SetError(error, "Texture filtering", VK_ERROR_FORMAT_NOT_SUPPORTED,
                 "Guest sampler requests linear filtering of an unsupported format");
        return nullptr;
      }
    }
  }
  SortUnique(keptBuffers);
  SortUnique(keptTextures);
  for (auto& b : keptBuffers) entry->buffers.push_back(b);
  for (auto& t : keptTextures) entry->textures.push_back(t);
  // Pruning runs only when an entry is built and at least 4 serials after the last time. It comes
  // before PageWithRoom so that the units it frees can serve this very allocation.
  if (serial >= stats_.lastPrune + 4) {
    PruneTextureDescriptors(serial);
    stats_.lastPrune = serial;
  }
  std::shared_ptr<DescriptorPage> page = PageWithRoom(error);
  if (!page) return nullptr;
  const auto& d = context_.dispatch;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = page->pool;
  alloc.descriptorSetCount = 3;
  // Layouts 1 to 3 are adjacent in the array, so the entry's sets are textures, samplers and
  // streams in that order.
  alloc.pSetLayouts = &layouts_[1];
  if (!CheckVk(d.vkAllocateDescriptorSets(context_.device, &alloc, entry->sets.data()), "Allocate shared descriptor sets", error))
    return nullptr;
  // From here on the entry's destructor returns the sets, so the page and its count have to be
  // updated together.
  entry->page = page;
  page->count++;
  VkWriteDescriptorSet writes[5];
  for (int k = 0; k < 3; ++k) {
    writes[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[k].dstSet = entry->sets[0];
    writes[k].dstBinding = uint32_t(k);
    writes[k].descriptorCount = 32;
    writes[k].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[k].pImageInfo = &imageInfos[32 * k];
  }
  // The image set has three bindings, one per array. The sampler and stream sets have one each, so
  // their dstBinding stays 0.
  writes[3] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  writes[3].dstSet = entry->sets[1];
  writes[3].descriptorCount = 32;
  writes[3].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  writes[3].pImageInfo = samplerInfos.data();
  writes[4] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  writes[4].dstSet = entry->sets[2];
  writes[4].descriptorCount = 32;
  writes[4].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[4].pBufferInfo = bufferInfos.data();
  d.vkUpdateDescriptorSets(context_.device, 5, writes, 0, nullptr);
  keepAlive_.Hold(serial, entry);
  entry->lastHeldSerial = serial;
  // An entry that is not cacheable, or that comes when the cache is full, is still returned and
  // used. Only the hold above then keeps it, until its submission retires.
  if (cacheable && stats_.entries < kMaxCachedEntries) {
    cache_[key].push_back(entry);
    stats_.entries++;
  }
  error.Reset();
  return entry;
}

// A page holds 64 units of three sets with 32 buffers, 96 images and 32 samplers; a stream set takes one unit.
std::shared_ptr<DescriptorPage> DescriptorStore::PageWithRoom(Error& error) {
  // The first page with a free unit is taken, and the caller raises its count after allocating.
  // Pages stay in the list until the store is destroyed.
  for (auto& p : pages_) {
    if (p->count <= 63) return p;
  }
  // 64 units need 64 x 32 = 2048 buffers, 64 x 96 = 6144 images, 2048 samplers and 64 x 3 = 192
  // sets.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 6144},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 2048}};
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // The destructors free sets one by one, which Vulkan permits only for pools created with this
  // flag.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = 192;
  info.poolSizeCount = 3;
  info.pPoolSizes = sizes;
  auto created = std::make_shared<DescriptorPage>();
  if (!CheckVk(context_.dispatch.vkCreateDescriptorPool(context_.device, &info, nullptr, &created->pool),
               "Create shared descriptor pool", error))
    return nullptr;
  created->context = &context_;
  pages_.push_back(created);
  return created;
}

// Writes the draw's real streams, slices included, into a set that no other draw of the submission
// uses. The returned handle stays owned by streamSetsInFlight_ until Retire reaches `serial`. All
// streams are bound before a set is taken, so a bad id leaves the free list unchanged.
VkDescriptorSet DescriptorStore::AcquireStreamSet(const DescriptorRemap& remap, ResourceStore& resources,
                                                  uint64_t serial, Error& error) {
  std::array<VkDescriptorBufferInfo, 32> infos;
  for (uint32_t j = 0; j < 32; ++j) {
    // BindBuffer holds each stream for the submission.
    auto buffer = resources.BindBuffer(remap.streamIds[j], error);
    if (!buffer) return VK_NULL_HANDLE;
    infos[j] = {buffer->buffer, buffer->offset, buffer->size};
  }
  std::unique_ptr<StreamDescriptorSet> streams;
  // Sets get onto this list only through Retire, so the GPU has finished with them and they may be
  // overwritten.
  if (!freeStreamSets_.empty()) {
    streams = std::move(freeStreamSets_.back());
    freeStreamSets_.pop_back();
  } else {
    std::shared_ptr<DescriptorPage> page = PageWithRoom(error);
    if (!page) return VK_NULL_HANDLE;
    streams = std::make_unique<StreamDescriptorSet>();
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = page->pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layouts_[3];
    if (!CheckVk(context_.dispatch.vkAllocateDescriptorSets(context_.device, &alloc, &streams->set),
                 "Allocate stream descriptor set", error))
      return VK_NULL_HANDLE;
    streams->context = &context_;
    streams->page = page;
    page->count++;
  }
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = streams->set;
  write.descriptorCount = 32;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = infos.data();
  context_.dispatch.vkUpdateDescriptorSets(context_.device, 1, &write, 0, nullptr);
  const VkDescriptorSet set = streams->set;
  streamSetsInFlight_[serial].push_back(std::move(streams));
  stats_.streamSets++;
  return set;
}

void DescriptorStore::FreeConstantSet(VkDescriptorSet set) {
  if (set && constantPool_) context_.dispatch.vkFreeDescriptorSets(context_.device, constantPool_->pool, 1, &set);
}

// Makes one set per underlying buffer, not per draw. The slice's position is left out of the set
// and supplied as a dynamic offset, so all draws whose constants lie in the same buffer share it.
VkDescriptorSet DescriptorStore::AcquireConstantSet(const BufferSlice& slice, Error& error) {
  if (!slice.chunk) {
    SetError(error, "Constant descriptors", "Constants were not suballocated from an arena");
    return VK_NULL_HANDLE;
  }
  const std::shared_ptr<BufferResource>& chunk = slice.chunk->parent ? slice.chunk->parent : slice.chunk;
  if (auto it = constantSets_.find(chunk->buffer); it != constantSets_.end()) {
    // Vulkan may reuse the handle value of a destroyed buffer, so a matching key is not enough.
    // The weak pointer tells whether the set was written for this same chunk; if not, the set is
    // freed and made anew.
    auto alive = it->second.chunk.lock();
    if (alive == chunk) return it->second.set;
    FreeConstantSet(it->second.set);
    constantSets_.erase(it);
  }
  // The sweep runs only when a new set is needed and returns the sets of vanished chunks to the
  // pool, which has room for 256.
  for (auto it = constantSets_.begin(); it != constantSets_.end();) {
    if (it->second.chunk.expired()) {
      FreeConstantSet(it->second.set);
      it = constantSets_.erase(it);
    } else {
      ++it;
    }
  }
  const auto& d = context_.dispatch;
  if (!constantPool_) {
    // 256 sets with three dynamic buffers each make 768 descriptors.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 768};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = 256;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    auto pool = std::make_shared<DescriptorPage>();
    if (!CheckVk(d.vkCreateDescriptorPool(context_.device, &info, nullptr, &pool->pool), "Create constant descriptor pool", error))
      return VK_NULL_HANDLE;
    pool->context = &context_;
    constantPool_ = pool;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = constantPool_->pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layouts_[0];
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!CheckVk(d.vkAllocateDescriptorSets(context_.device, &alloc, &set), "Allocate constant descriptor set", error))
    return VK_NULL_HANDLE;
  // Three windows of 4096 bytes, each moved by the same dynamic offset: for a slice at 24576 they
  // start at 24576, 28672 and 32768.
  VkDescriptorBufferInfo infos[3] = {{chunk->buffer, 0, 4096}, {chunk->buffer, 4096, 4096}, {chunk->buffer, 8192, 4096}};
  VkWriteDescriptorSet writes[3];
  for (int i = 0; i < 3; ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = uint32_t(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    writes[i].pBufferInfo = &infos[i];
  }
  d.vkUpdateDescriptorSets(context_.device, 3, writes, 0, nullptr);
  constantSets_[chunk->buffer] = {chunk, set};
  return set;
}

// `out` is written only when every set was obtained; on failure it keeps its old contents and
// `error` says why.
bool DescriptorStore::BindDrawDescriptors(const DescriptorRemap& remap, const std::array<FetchConstant, 32>& fetch,
                                          ResourceStore& resources, uint64_t serial, const BufferSlice& constants,
                                          DrawDescriptorSets& out, Error& error) {
  // The serial must be the one being recorded and not yet completed. Resources held under a
  // completed serial could be released by the next Retire while this draw still needs them.
  if (!layouts_[0] || completedSerial_ >= serial || serial != resources.recordingSerial()) {
    SetError(error, "Draw descriptors", "Missing layouts or recording submission");
    return false;
  }
  for (uint32_t i = 0; i < 32; ++i) {
    // Bits 5 to 14 must be clear so that the index stays below 32; a word of 0x20, index 32, is
    // rejected. The sampler map must be the identity because sampler j is always built from fetch
    // constant j.
    if ((remap.slotWords[i] & 0x7FE0u) || remap.samplerMap[i] != i) {
      SetError(error, "Draw descriptors", "Descriptor index was not remapped into the draw arrays");
      return false;
    }
  }
  if (!constants.chunk || constants.size != kDrawConstantBlockSize) {
    SetError(error, "Draw descriptors", "Constant block is missing or has the wrong size");
    return false;
  }
  // Vulkan takes dynamic offsets as 32-bit values, so a larger offset would be cut off by the cast
  // below.
  if (constants.offset > UINT32_MAX) {
    SetError(error, "Draw descriptors", VK_ERROR_OUT_OF_DEVICE_MEMORY, "Constant block offset exceeds the dynamic offset range");
    return false;
  }
  bool transientStreams = false;
  auto entry = AcquireTextureDescriptors(remap, fetch, resources, serial, transientStreams, error);
  if (!entry || !resources.FlushTransient(constants, error)) return false;
  VkDescriptorSet streamSet = transientStreams ? AcquireStreamSet(remap, resources, serial, error) : entry->sets[2];
  if (!streamSet) return false;
  VkDescriptorSet constantSet = AcquireConstantSet(constants, error);
  if (!constantSet) return false;
  // The position in this array is the set number: constants, textures, samplers, streams.
  out.sets = {constantSet, entry->sets[0], entry->sets[1], streamSet};
  out.dynamicOffsets.fill(uint32_t(constants.offset));
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
