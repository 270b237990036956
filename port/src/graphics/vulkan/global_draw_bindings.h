// Draws of the global shader ABI (ABI 2): every resource a draw uses is written once into the global heap, and
// the draw gets a vertex layout table, constant and stream blocks and a record in transient memory, found by
// the shaders through one 64-bit draw reference.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/vulkan/global_descriptor_heap.h"

namespace aerolith::graphics::vulkan {

// The elements take 224 x 4 x 4 = 3584 bytes, and streamMask lies after them. The `{}` initialiser
// zeroes the array, so an element nobody fills in reads as four zero words and not as stale
// memory.
struct GlobalVertexElementTable {
  std::array<std::array<uint32_t, 4>, 224> elements{};
  uint32_t streamMask = 0;
};

struct GlobalDrawStatistics {
  uint64_t draws = 0, blocks = 0, bindingRequests = 0, slicesMapped = 0, fetchMisses = 0, fetchHits = 0;
};

class GlobalDrawBindings {
 public:
  // These are sizes in bytes for the blocks the draws use. For 128 draws, constants at this size
  // come to 128 x 8704 = 1,114,112 bytes and streams to 128 x 528 = 67,584 bytes, so a change here
  // is multiplied quickly.
  static constexpr uint64_t kConstantBlockBytes = 8704;
  static constexpr uint64_t kStreamBlockBytes = 528;
  static constexpr uint64_t kRecordsBytes = 2064;
  static constexpr uint32_t kDrawsPerBlock = 128;

  // Both the member reference and the heap are built from the same Context, which therefore has to
  // outlive this object. Failures are reported through the Error of Initialize, as a constructor
  // has no return value for them.
  explicit GlobalDrawBindings(Context& context) : context_(context), heap_(context) {}

  bool Initialize(Error& error);
  bool BeginSubmission(ResourceStore& store, uint64_t serial, Error& error);
  bool PrepareDraw(const DrawPacket& packet, ResourceStore& store, uint64_t serial, uint64_t& drawReference, Error& error);
  void Retire(uint64_t serial);

  bool BuildGlobalVertexElements(const DrawPacket& packet, GlobalVertexElementTable& out, Error& error) const;
  bool BuildVertexLayoutKey(const DrawPacket& packet, std::vector<uint32_t>& key, Error& error) const;

  GlobalDescriptorHeap& heap() { return heap_; }
  const GlobalDrawStatistics& statistics() const { return stats_; }
  bool fetchCacheEnabled() const { return fetchCacheOn_; }
  // Stage timers of PrepareDraw (layout, streams, block, constants, textures, records), in nanoseconds.
  void SetProfiling(bool on) { profiling_ = on; }
  // Returns a reference to the live array, so a caller that wants the difference between two
  // moments must copy the first reading.
  const std::array<uint64_t, 6>& stageTimers() const { return stageTimers_; }

 private:
  struct VertexLayoutRecord {
    GlobalVertexElementTable table;
    BufferSlice slice;
  };
  struct DrawBlock {
    BufferSlice constants, streams, records;
    uint32_t used = 0;
    uint32_t recordsIndex = 0;
  };
  // The texture is a raw pointer and does not keep the resource alive. A fresh entry has a null
  // texture and a zero key.
  struct FetchBindingCacheEntry {
    FetchConstant fetch{};
    uint64_t key = 0;
    const TextureResource* texture = nullptr;
    uint32_t imageWord = 0;
    uint32_t samplerIndex = 0;
  };
  bool BindBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t serial, uint32_t& index, Error& error);
  bool BindImage(const std::shared_ptr<TextureResource>& texture, uint64_t serial, uint32_t& index, Error& error);
  bool BindSampler(const std::shared_ptr<SamplerResource>& sampler, uint64_t serial, uint32_t& index, Error& error);
  std::shared_ptr<SamplerResource> GetSampler(const FetchConstant& fetch, Error& error);
  bool FlushRange(ResourceStore& store, const BufferSlice& slice, uint64_t offset, uint64_t size, Error& error);

  Context& context_;
  GlobalDescriptorHeap heap_;
  std::map<SamplerKey, std::shared_ptr<SamplerResource>> samplers_;
  std::map<VkFormat, VkFormatFeatureFlags> formatFeatures_;
  // The key is the whole word vector, compared word by word, so two layouts cannot be confused as
  // they could be under a bare hash. Map nodes do not move, so a reference to one record survives
  // the insertion of others.
  std::map<std::vector<uint32_t>, VertexLayoutRecord> layouts_;
  std::vector<uint32_t> key_;
  std::map<const BufferResource*, std::vector<DrawBlock>> blocks_;
  // The keys are plain addresses without ownership. A later object created at a freed address
  // compares equal to the old key, which matters to whoever changes when entries are dropped.
  std::unordered_map<const void*, uint32_t> bufferIndices_, imageIndices_, samplerIndices_;
  std::array<std::array<FetchBindingCacheEntry, 2>, 32> fetchCache_{};
  uint64_t serial_ = 0, completedSerial_ = 0;
  uint32_t dummyBufferIndex_ = 0;
  GlobalDrawStatistics stats_;
  bool fetchCacheOn_ = true;
  bool profiling_ = false;
  std::array<uint64_t, 6> stageTimers_{};
  uint64_t stageStart_ = 0;
  void ProfileStage(int stage);
};

}  // namespace aerolith::graphics::vulkan
