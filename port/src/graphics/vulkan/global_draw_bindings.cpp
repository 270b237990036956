/*
 * Turns a draw packet into records in transient memory and returns a 64-bit reference to them.
 * BeginSubmission starts a serial, drops the previous submission's state and binds the dummy
 * resources; PrepareDraw then runs once per draw with that same serial. It finds or builds the
 * vertex layout, binds the streams, takes a place in a draw block, fills in constants, textures
 * and samplers, and writes the draw record last. Index maps, layouts, blocks and the fetch cache
 * hold for one submission only. Retire passes completion on to the descriptor heap.
 */
#include "graphics/vulkan/global_draw_bindings.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Global draw bindings";

// Private constants win over shared ones. The result is null when both are missing, and
// PrepareDraw then fills the block with zeros.
const ShaderConstants* Constants(const std::shared_ptr<const ShaderConstants>& priv, const std::shared_ptr<const ShaderConstants>& shared) {
  return priv ? priv.get() : shared.get();
}

uint64_t NowNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

}  // namespace

// Charges the time since the previous call to this stage and restarts the clock, so the calls in
// PrepareDraw have to follow the order of its steps.
void GlobalDrawBindings::ProfileStage(int stage) {
  if (!profiling_) return;
  const uint64_t now = NowNanoseconds();
  stageTimers_[stage] += now - stageStart_;
  stageStart_ = now;
}

bool GlobalDrawBindings::Initialize(Error& error) {
  const char* value = std::getenv("KX_VULKAN_TEXTURE_BINDING_CACHE");
  // The cache is on unless the variable starts with '0'.
  fetchCacheOn_ = !(value && value[0] == '0');
  return heap_.Initialize(context_.descriptorIndexingFeatures, kGlobalDrawHeapCapacities, error);
}

bool GlobalDrawBindings::BindBuffer(const std::shared_ptr<BufferResource>& buffer, uint64_t serial, uint32_t& index, Error& error) {
  // A hit skips the heap, which is enough because the first request already pinned the buffer for
  // this serial. The pin also keeps the address from being reused, so a raw pointer can serve as
  // key until the serial is retired.
  if (auto it = bufferIndices_.find(buffer.get()); it != bufferIndices_.end()) {
    index = it->second;
    return true;
  }
  stats_.bindingRequests++;
  if (!heap_.WriteWholeBuffer(buffer, serial, index, error)) return false;
  bufferIndices_[buffer.get()] = index;
  return true;
}

bool GlobalDrawBindings::BindImage(const std::shared_ptr<TextureResource>& texture, uint64_t serial, uint32_t& index, Error& error) {
  if (auto it = imageIndices_.find(texture.get()); it != imageIndices_.end()) {
    index = it->second;
    return true;
  }
  stats_.bindingRequests++;
  if (!heap_.WriteImage(texture, serial, index, error)) return false;
  imageIndices_[texture.get()] = index;
  return true;
}

bool GlobalDrawBindings::BindSampler(const std::shared_ptr<SamplerResource>& sampler, uint64_t serial, uint32_t& index,
                                     Error& error) {
  if (auto it = samplerIndices_.find(sampler.get()); it != samplerIndices_.end()) {
    index = it->second;
    return true;
  }
  stats_.bindingRequests++;
  if (!heap_.WriteSampler(sampler, serial, index, error)) return false;
  samplerIndices_[sampler.get()] = index;
  return true;
}

std::shared_ptr<SamplerResource> GlobalDrawBindings::GetSampler(const FetchConstant& fetch, Error& error) {
  return GetCachedSampler(context_, samplers_, fetch, "Create global game sampler", error);
}

bool GlobalDrawBindings::BeginSubmission(ResourceStore& store, uint64_t serial, Error& error) {
  // The serial has to be new, not yet completed, and the one that the store is recording.
  if (serial_ >= serial || completedSerial_ >= serial || serial != store.recordingSerial()) {
    SetError(error, kOp, "Invalid global draw submission");
    return false;
  }
  layouts_.clear();
  blocks_.clear();
  serial_ = serial;
  for (auto& slot : fetchCache_) slot = {};
  bufferIndices_.clear();
  imageIndices_.clear();
  samplerIndices_.clear();
  // Dummies are bound before other resources, so on first use they get index 0 of their tables.
  // Binding them again in each submission renews their serial, which keeps the sweep from giving
  // slot 0 away. PrepareDraw relies on it: fetch slots without a texture keep the index 0.
  for (int i = 1; i <= 3; ++i) {
    auto texture = store.BindTexture(uint64_t(-i), error);
    uint32_t index = 0;
    if (!texture || !BindImage(texture, serial, index, error)) return false;
    if (index != 0) {
      SetError(error, kOp, "Global dummy image must occupy slot zero in every dimension");
      return false;
    }
  }
  // The dummy buffer may sit at any index, since PrepareDraw writes dummyBufferIndex_ explicitly
  // into unused streams.
  auto buffer = store.BindBuffer(uint64_t(-4), error);
  if (!buffer || !BindBuffer(buffer, serial, dummyBufferIndex_, error)) return false;
  auto sampler = GetSampler(FetchConstant{}, error);
  uint32_t index = 0;
  if (!sampler || !BindSampler(sampler, serial, index, error)) return false;
  if (index != 0) {
    SetError(error, kOp, "Global dummy sampler must occupy slot zero");
    return false;
  }
  error.Reset();
  return true;
}

bool GlobalDrawBindings::BuildGlobalVertexElements(const DrawPacket& p, GlobalVertexElementTable& out, Error& error) const {
  // Stream 32 marks an absent element. Real streams end at 31, and PrepareDraw fills entry 32 of
  // its 33 streams with the dummy buffer.
  for (auto& e : out.elements) e = {32, 0, 0, 0};
  out.streamMask = 0;
  if (!p.vertexElements) {
    for (size_t e = 0; e < 224; ++e) {
      const VertexMetadata& m = p.vertexMetadata[e];
      if (m.format == 0) continue;
      uint32_t stream = 0, offset = m.offset;
      if (!p.inlineVertices) {
        const StreamRecord* record = nullptr;
        for (const auto& s : p.streams) {
          if (s.slot == m.streamSlot) {
            record = &s;
            break;
          }
        }
        if (!record || m.offset < record->baseOffset) {
          SetError(error, kOp, "Vertex metadata references an invalid stream offset");
          return false;
        }
        if (m.streamSlot > 31) {
          SetError(error, kOp, "Vertex attribute stream exceeds 31");
          return false;
        }
        stream = m.streamSlot;
        // The stream entry carries baseOffset itself, so the element keeps only the rest: offset
        // 140 with base 128 becomes 12. The check above keeps this subtraction from wrapping.
        offset = m.offset - record->baseOffset;
      }
      out.elements[e] = {stream, offset, 0, m.format};
      out.streamMask |= 1u << stream;
    }
  } else {
    for (const auto& v : *p.vertexElements) {
      if (v.usage > 13 || v.usageIndex > 15 || v.format == 0) continue;
      const uint32_t stream = p.inlineVertices ? 0 : v.stream;
      if (stream > 31) {
        SetError(error, kOp, "Vertex attribute stream exceeds 31");
        return false;
      }
      // The table has 16 places per usage: usage 2 with index 3 lands in element 35, and the
      // highest pair, 13 and 15, in element 223. If two entries share a pair, the later one wins.
      out.elements[v.usage * 16 + v.usageIndex] = {stream, v.offset, 0, v.format};
      out.streamMask |= 1u << stream;
    }
  }
  return true;
}

// Builds the key under which PrepareDraw shares one uploaded table between draws. The two leading
// words keep inline from streamed vertices and explicit elements from metadata apart. Whatever
// changes the table has to enter the key, or a draw would get another layout's table.
bool GlobalDrawBindings::BuildVertexLayoutKey(const DrawPacket& p, std::vector<uint32_t>& key, Error& error) const {
  key.clear();
  key.push_back(p.inlineVertices ? 1 : 0);
  key.push_back(p.vertexElements ? 1 : 0);
  if (!p.vertexElements) {
    GlobalVertexElementTable table;
    if (!BuildGlobalVertexElements(p, table, error)) return false;
    for (const auto& e : table.elements) key.insert(key.end(), e.begin(), e.end());
    return true;
  }
  for (const auto& v : *p.vertexElements) {
    if (v.usage > 13 || v.usageIndex > 15) continue;
    const uint32_t stream = p.inlineVertices ? 0 : v.stream;
    if (stream > 31) {
      SetError(error, kOp, "Vertex attribute stream exceeds 31");
      return false;
    }
    key.insert(key.end(), {stream, v.offset, v.format, v.usage, v.usageIndex});
  }
  return true;
}

// The offset counts from the start of the slice, and offset and pointer have to move together.
bool GlobalDrawBindings::FlushRange(ResourceStore& store, const BufferSlice& slice, uint64_t offset, uint64_t size, Error& error) {
  return store.FlushTransient(BufferSlice{slice.chunk, slice.offset + offset, size, slice.pointer + offset}, error);
}

bool GlobalDrawBindings::PrepareDraw(const DrawPacket& p, ResourceStore& store, uint64_t serial, uint64_t& drawReference,
                                     Error& error) {
  if (serial != serial_ || completedSerial_ >= serial || serial != store.recordingSerial()) {
    SetError(error, kOp, "Draw differs from global recording submission");
    return false;
  }
  if (profiling_) stageStart_ = NowNanoseconds();
  if (!BuildVertexLayoutKey(p, key_, error)) return false;
  auto layout = layouts_.find(key_);
  if (layout == layouts_.end()) {
    VertexLayoutRecord record;
    // 3584 bytes are 224 elements of four 32-bit words. The table is uploaded once per key and
    // submission, and cached only after the flush has succeeded.
    if (!BuildGlobalVertexElements(p, record.table, error) || !store.MapTransient(3584, record.slice, error)) return false;
    stats_.slicesMapped++;
    std::memcpy(record.slice.pointer, record.table.elements.data(), 3584);
    if (!store.FlushTransient(record.slice, error)) return false;
    layout = layouts_.emplace(key_, std::move(record)).first;
  }
  const VertexLayoutRecord& record = layout->second;
  ProfileStage(0);

  std::array<std::array<uint32_t, 4>, 33> streams;
  streams.fill({dummyBufferIndex_, 0, 0, 0});
  uint32_t present = 0;
  if (p.inlineVertices) {
    auto buffer = store.BindBuffer(p.inlineVertexBufferId | (1ull << 63), error);
    uint32_t index = 0;
    if (!buffer || !BindBuffer(buffer, serial, index, error)) return false;
    streams[0] = {index, 0, p.inlineVertexStride, 0};
    present = 1;
  } else {
    for (const auto& s : p.streams) {
      // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
      if (s.slot > 31 || (present & (1u << s.slot))) {
        SetError(error, kOp, "Invalid or duplicate global vertex stream");
        return false;
      }
      auto buffer = store.BindBuffer(s.bufferId, error);
      if (!buffer) return false;
      if (s.baseOffset > buffer->size) {
        SetError(error, kOp, "Global vertex stream offset exceeds buffer");
        return false;
      }
      uint32_t index = 0;
      if (!BindBuffer(buffer, serial, index, error)) return false;
      streams[s.slot] = {index, s.baseOffset, s.stride, 0};
      present |= 1u << s.slot;
    }
  }
  // Checks that the streams used by the layout are bound. With streamMask 0b101 and present 0b001,
  // stream 2 is missing and the draw fails.
  if (record.table.streamMask & ~present) {
    SetError(error, kOp, "Global vertex layout references a missing stream");
    return false;
  }
  ProfileStage(1);

  // Blocks are grouped by the chunk that holds the layout table, because the block header names a
  // single layout buffer for all of its draws.
  auto& list = blocks_[record.slice.chunk.get()];
  if (list.empty() || list.back().used == kDrawsPerBlock) {
    const uint64_t alignment = std::max<uint64_t>(16, context_.properties.limits.minStorageBufferOffsetAlignment);
    // Rounds up to a multiple of the alignment, as WriteBuffer refuses a misaligned records range.
    // 0x120800 is already a multiple of 256, so that alignment leaves it unchanged.
    const uint64_t recordsOffset = (0x120800 + alignment - 1) / alignment * alignment;
    BufferSlice whole;
    if (!store.MapTransient(recordsOffset + kRecordsBytes, whole, error)) return false;
    stats_.slicesMapped++;
    DrawBlock block;
    block.constants = {whole.chunk, whole.offset, kDrawsPerBlock * kConstantBlockBytes, whole.pointer};
    block.streams = {whole.chunk, whole.offset + kDrawsPerBlock * kConstantBlockBytes, kDrawsPerBlock * kStreamBlockBytes,
                     whole.pointer + kDrawsPerBlock * kConstantBlockBytes};
    block.records = {whole.chunk, whole.offset + recordsOffset, kRecordsBytes, whole.pointer + recordsOffset};
    uint32_t arena = 0, layoutArena = 0;
    if (!BindBuffer(whole.chunk, serial, arena, error) || !BindBuffer(record.slice.chunk, serial, layoutArena, error)) return false;
    const uint32_t header[4] = {arena, layoutArena, arena, 0};
    std::memcpy(block.records.pointer, header, 16);
    stats_.bindingRequests++;
    if (!FlushRange(store, block.records, 0, 16, error)) return false;
    // The records get a descriptor of their own besides the one for the whole chunk, as offset and
    // range are part of the slot key.
    if (!heap_.WriteBuffer(whole.chunk, block.records.offset, kRecordsBytes, serial, block.recordsIndex, error)) return false;
    stats_.blocks++;
    list.push_back(block);
  }
  DrawBlock& block = list.back();
  ProfileStage(2);
  const uint32_t n = block.used;
  uint8_t* constants = block.constants.pointer + kConstantBlockBytes * n;
  const uint64_t constantsOffset = block.constants.offset + kConstantBlockBytes * n;
  const uint64_t streamsOffset = block.streams.offset + kStreamBlockBytes * n;
  const ShaderConstants* vs = Constants(p.vertexConstantsPrivate, p.vertexConstantsShared);
  const ShaderConstants* ps = Constants(p.pixelConstantsPrivate, p.pixelConstantsShared);
  vs ? void(std::memcpy(constants, vs->data(), 4096)) : void(std::memset(constants, 0, 4096));
  ps ? void(std::memcpy(constants + 4096, ps->data(), 4096)) : void(std::memset(constants + 4096, 0, 4096));
  std::memcpy(constants + 8448, p.drawState.data(), 256);
  ProfileStage(3);

  std::array<uint32_t, 32> imageWords{}, samplerIndices{};
  for (uint32_t i = 0; i < 32; ++i) {
    const FetchConstant& f = p.fetchConstants[i];
    if (!IsTextureFetch(f)) continue;
    auto& cache = fetchCache_[i];
    int candidate = -1;
    uint64_t key = 0;
    if (fetchCacheOn_) {
      // Each fetch slot remembers its last two fetch constants, so a draw sequence that alternates
      // between two textures still hits. A match supplies the key without hashing the constant
      // again.
      for (int c = 0; c < 2 && candidate < 0; ++c) {
        if (cache[c].texture && cache[c].fetch == f) candidate = c;
      }
    }
    key = candidate >= 0 ? cache[candidate].key : HashFetchConstant(f);
    const auto* found = store.FindTexture(key);
    if (!found) {
      SetError(error, kOp, "Texture has no upload or resolve");
      return false;
    }
    // An equal fetch constant isn't enough, because the store may by now hold another texture
    // under the same key. The pointer comparison catches that and sends the slot through a full
    // bind.
    if (candidate >= 0 && cache[candidate].texture == found->get()) {
      imageWords[i] = cache[candidate].imageWord;
      samplerIndices[i] = cache[candidate].samplerIndex;
      if (candidate == 1) std::swap(cache[0], cache[1]);
      stats_.fetchHits++;
      continue;
    }
    stats_.fetchMisses++;
    uint32_t image = 0, sampler = 0;
    if (!BindImage(*found, serial, image, error)) return false;
    static constexpr VkImageViewType kByArray[3] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D,
                                                    VK_IMAGE_VIEW_TYPE_CUBE};
    const VkImageViewType expected = kByArray[FetchTextureArray(f)];
    if ((*found)->viewType != expected) {
      SetError(error, kOp, "Captured texture dimension differs from its view");
      return false;
    }
    auto samplerResource = GetSampler(f, error);
    if (!samplerResource || !BindSampler(samplerResource, serial, sampler, error)) return false;
    if (FetchFiltersLinearly(f)) {
      // Format features don't change for a physical device, so each format is queried once.
      auto it = formatFeatures_.find((*found)->format);
      if (it == formatFeatures_.end()) {
        VkFormatProperties props{};
        context_.dispatch.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, (*found)->format, &props);
        it = formatFeatures_.emplace((*found)->format, props.optimalTilingFeatures).first;
      }
      if (!(it->second & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
        SetError(error, kOp, "Global texture format cannot be filtered linearly");
        return false;
      }
    }
    // Bit 31 is set when bits 2 to 7 of the first fetch word are all ones. With f[0] = 0xFC and
    // image index 5 the word becomes 0x80000005.
    imageWords[i] = image | (((f[0] >> 2) & 0x3F) == 0x3F ? 1u << 31 : 0u);
    samplerIndices[i] = sampler;
    cache[1] = cache[0];
    cache[0] = {f, key, found->get(), imageWords[i], sampler};
  }
  ProfileStage(4);
  // Layout of a draw's constants: vertex constants at 0, pixel constants at 4096, image words at
  // 8192, sampler indices at 8320 and draw state at 8448.
  std::memcpy(constants + 8192, imageWords.data(), 128);
  std::memcpy(constants + 8320, samplerIndices.data(), 128);
  std::memcpy(block.streams.pointer + kStreamBlockBytes * n, streams.data(), kStreamBlockBytes);
  if (!FlushRange(store, block.constants, kConstantBlockBytes * n, kConstantBlockBytes, error) ||
      !FlushRange(store, block.streams, kStreamBlockBytes * n, kStreamBlockBytes, error))
    return false;
  const uint32_t drawRecord[4] = {uint32_t(record.slice.offset), uint32_t(streamsOffset), uint32_t(constantsOffset), 0};
  // The first 16 bytes hold the block header, so draw n starts at 16 + 16 * n; draw 3 is at byte
  // 64.
  std::memcpy(block.records.pointer + 16 + 16 * n, drawRecord, 16);
  if (!FlushRange(store, block.records, 16 + 16 * n, 16, error)) return false;
  // The high half is the heap index of the records, the low half the draw's place in the block.
  // Index 7 and draw 3 give 0x0000000700000003.
  drawReference = (uint64_t(block.recordsIndex) << 32) | n;
  // Advanced only after everything was written, so a draw that failed earlier leaves its place to
  // the next one.
  block.used = n + 1;
  stats_.draws++;
  ProfileStage(5);
  error.Reset();
  return true;
}

void GlobalDrawBindings::Retire(uint64_t serial) {
  heap_.Retire(serial);
  completedSerial_ = std::max(completedSerial_, serial);
  // Once the current serial has completed, the heap no longer pins these resources and may recycle
  // their slots, so the cached pointers and indices must go. Layouts, blocks and the fetch cache
  // stay until BeginSubmission, but PrepareDraw refuses a completed serial and doesn't reach them.
  if (completedSerial_ >= serial_) {
    bufferIndices_.clear();
    imageIndices_.clear();
    samplerIndices_.clear();
  }
}

}  // namespace aerolith::graphics::vulkan
