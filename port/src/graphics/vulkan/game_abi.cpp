/*
 * Checks the shaders' binding table against device limits and turns a draw's guest state into the
 * tables and constant bytes for its shaders. PlanDrawBindings is the per-draw path: it hashes the
 * texture fetch constants into keys, lets BuildDescriptorRemap pack those keys into per-dimension
 * tables, numbers the vertex streams and writes the constant block. The validators gather their
 * findings as a list of texts, while the per-draw builders stop at the first problem and fill the
 * error.
 */
#include "graphics/vulkan/game_abi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace aerolith::graphics::vulkan {
namespace {

constexpr uint32_t kVS = VK_SHADER_STAGE_VERTEX_BIT;
constexpr uint32_t kPS = VK_SHADER_STAGE_FRAGMENT_BIT;

struct Totals {
  uint64_t storage = 0, uniform = 0, sampled = 0, samplers = 0, sets = 0;
  bool any = false;
};

void Exceeds(std::vector<std::string>& errors, const std::string& prefix, const char* name, uint64_t total, uint32_t limit) {
  if (total > limit) errors.push_back(prefix + name + " requires " + std::to_string(total) + ", available " + std::to_string(limit));
}

}  // namespace

// Counted per stage, the vertex side needs 34 storage buffers (1 + 1 + 32) and the pixel side 2,
// and both need 96 sampled images and 32 samplers. The image and sampler counts match the 32-entry
// arrays of DescriptorRemap, so the two have to change together.
std::vector<GameAbiBinding> GameAbiBindings() {
  return {
      {0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, kVS},
      {0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, kPS},
      {0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, kVS | kPS},
      {1, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 32, kVS | kPS},
      {1, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 32, kVS | kPS},
      {1, 2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 32, kVS | kPS},
      {2, 0, VK_DESCRIPTOR_TYPE_SAMPLER, 32, kVS | kPS},
      {3, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32, kVS},
  };
}

std::vector<std::string> ValidateStageRequirements(const StageRequirements& s, const DeviceDescriptorLimits& l) {
  std::vector<std::string> errors;
  Exceeds(errors, "", "storage_buffers", s.storageBuffers, l.perStageStorageBuffers);
  Exceeds(errors, "", "uniform_buffers", s.uniformBuffers, l.perStageUniformBuffers);
  Exceeds(errors, "", "sampled_images", s.sampledImages, l.perStageSampledImages);
  Exceeds(errors, "", "samplers", s.samplers, l.perStageSamplers);
  Exceeds(errors, "", "descriptor_sets", s.descriptorSets, l.boundDescriptorSets);
  Exceeds(errors, "", "vertex_attributes", s.vertexAttributes, l.vertexInputAttributes);
  Exceeds(errors, "", "vertex_output_components", s.vertexOutputComponents, l.vertexOutputComponents);
  Exceeds(errors, "", "fragment_input_components", s.fragmentInputComponents, l.fragmentInputComponents);
  if (s.sampledImageDynamicIndexing == 1 && !l.sampledImageArrayDynamicIndexing)
    errors.push_back("sampled_image_dynamic_indexing feature unavailable");
  if (s.storageBufferDynamicIndexing == 1 && !l.storageBufferArrayDynamicIndexing)
    errors.push_back("storage_buffer_dynamic_indexing feature unavailable");
  if (s.clipDistance == 1 && !l.clipDistance) errors.push_back("clip_distance feature unavailable");
  if (s.cullDistance == 1 && !l.cullDistance) errors.push_back("cull_distance feature unavailable");
  return errors;
}

std::vector<std::string> ValidateGameDescriptorLayout(const StageRequirements& vertex, const StageRequirements& pixel,
                                                      std::span<const GameAbiBinding> bindings, const DeviceDescriptorLimits& l) {
  std::vector<std::string> errors;
  for (auto& e : ValidateStageRequirements(vertex, l)) errors.push_back("VS: " + e);
  for (auto& e : ValidateStageRequirements(pixel, l)) errors.push_back("PS: " + e);
  std::map<std::pair<uint32_t, uint32_t>, GameAbiBinding> merged;
  for (const auto& b : bindings) {
    if (b.count == 0 || b.stages == 0 || (b.stages & ~(kVS | kPS))) {
      errors.push_back("Invalid game descriptor count or visibility");
      continue;
    }
    // Entries for the same set and binding are folded into one with the union of their stages, so
    // a binding listed once for VS and once for PS counts once in the layout total and once in
    // each stage. After a conflict the first entry stands.
    auto [it, inserted] = merged.emplace(std::pair{b.set, b.binding}, b);
    if (inserted) continue;
    if (it->second.type == b.type && it->second.count == b.count) {
      it->second.stages |= b.stages;
    } else {
      errors.push_back("Conflicting descriptor binding");
    }
  }
  Totals layout, vs, ps;
  auto count = [&](Totals& t, const GameAbiBinding& b) {
    switch (b.type) {
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: t.storage += b.count; break;
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: t.uniform += b.count; break;
      case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE: t.sampled += b.count; break;
      case VK_DESCRIPTOR_TYPE_SAMPLER: t.samplers += b.count; break;
      default: errors.push_back("Descriptor type outside game ABI"); break;
    }
    // A pipeline layout has to cover the lower set numbers too, so using set 3 alone counts as 4
    // sets. The 64-bit sum keeps the largest set index from wrapping to 0.
    t.sets = std::max<uint64_t>(t.sets, uint64_t(b.set) + 1);
  };
  for (const auto& [key, b] : merged) {
    count(layout, b);
    if (b.stages & kVS) count(vs, b);
    if (b.stages & kPS) count(ps, b);
  }
  Exceeds(errors, "layout ", "storage_buffers", layout.storage, l.perSetStorageBuffers);
  Exceeds(errors, "layout ", "uniform_buffers", layout.uniform, l.perSetUniformBuffers);
  Exceeds(errors, "layout ", "sampled_images", layout.sampled, l.perSetSampledImages);
  Exceeds(errors, "layout ", "samplers", layout.samplers, l.perSetSamplers);
  Exceeds(errors, "layout ", "descriptor_sets", layout.sets, l.boundDescriptorSets);
  for (auto [scope, t] : {std::pair{"VS layout ", &vs}, std::pair{"PS layout ", &ps}}) {
    Exceeds(errors, scope, "storage_buffers", t->storage, l.perStageStorageBuffers);
    Exceeds(errors, scope, "uniform_buffers", t->uniform, l.perStageUniformBuffers);
    Exceeds(errors, scope, "sampled_images", t->sampled, l.perStageSampledImages);
    Exceeds(errors, scope, "samplers", t->samplers, l.perStageSamplers);
    Exceeds(errors, scope, "descriptor_sets", t->sets, l.boundDescriptorSets);
    // Samplers are left out of this sum because Vulkan's per-stage resource limit does not count
    // them.
    Exceeds(errors, scope, "resources", t->storage + t->uniform + t->sampled, l.perStageResources);
  }
  return errors;
}

// Tests only the five-word header: magic number in host byte order, version 1.0 to 1.3, a non-zero
// id bound and a zero reserved word. The instructions after it are not examined.
bool IsSpirvHeaderValid(std::span<const uint32_t> w) {
  return w.size() > 4 && w[0] == 0x07230203u && w[1] >= 0x00010000u && w[1] <= 0x00010300u && w[3] != 0 && w[4] == 0;
}

// 64-bit FNV-1a over the words' bytes, lowest byte first, so the key does not depend on the host's
// byte order. Clearing bit 63 keeps a key apart from the filler ids -1 to -4, which have that bit
// set.
uint64_t HashFetchConstant(const FetchConstant& fetch) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t word : fetch) {
    for (int i = 0; i < 4; ++i) {
      hash ^= (word >> (8 * i)) & 0xFF;
      hash *= 0x100000001B3ull;
    }
  }
  return hash & ~(1ull << 63);
}

bool BuildDescriptorRemap(std::span<const TextureSlotBinding> bindings, DescriptorRemap& out, Error& error) {
  if (bindings.size() > 32) {
    SetError(error, "Descriptor remap", VK_ERROR_FEATURE_NOT_PRESENT, "More than 32 texture slots");
    return false;
  }
  uint32_t used = 0;
  for (const auto& b : bindings) {
    // Key 0 is refused, and so are the top four values, because -1 to -4 mark empty table entries
    // and absent streams.
    if (b.slot > 31 || (used & (1u << b.slot)) || b.array > 2 || b.key == 0 || b.key >= uint64_t(-4)) {
      SetError(error, "Descriptor remap", "Invalid or duplicate texture slot/resource/dimension");
      return false;
    }
    used |= 1u << b.slot;
  }
  for (int a = 0; a < 3; ++a) out.textureIds[a].fill(uint64_t(-1 - a));
  // Index 31 stands for no texture. A table fills its entry 31 only when all 32 slots hold
  // textures of that one dimension, and then no slot is left with the default.
  out.slotWords.fill(31);
  std::array<uint32_t, 3> next{};
  for (const auto& b : bindings) {
    // Each table is packed from 0 in binding order. With 2D textures in slots 0 and 5 and a cube
    // in slot 3, slot 5 gets 2D index 1 and slot 3 gets cube index 0. The low 15 bits are kept for
    // the index, so a gamma texture in slot 5 has the word 0x80000001.
    const uint32_t index = next[b.array]++;
    out.textureIds[b.array][index] = b.key;
    out.slotWords[b.slot] = index | (b.flags & ~0x7FFFu);
  }
  error.Reset();
  return true;
}

// Block layout in bytes: vertex constants at 0, pixel constants at 4096, slot words at 8192,
// sampler map at 8320, draw state at 8448 and 224 vertex elements of 16 bytes from 8704 to the end
// at 12288. A failure can leave block and remap partly written, so use them only after true.
bool PlanDrawBindings(const DrawPacket& p, DrawConstantBlock& block, DescriptorRemap& remap, Error& error, uint8_t flags) {
  remap = DescriptorRemap{};
  remap.streamIds.fill(uint64_t(-4));
  TextureSlotBinding bindings[32];
  size_t count = 0;
  for (uint32_t j = 0; j < 32; ++j) {
    const FetchConstant& f = p.fetchConstants[j];
    if (!IsTextureFetch(f)) continue;
    bindings[count++] = {j, HashFetchConstant(f), FetchTextureArray(f), ((f[0] >> 2) & 0x3F) == 0x3F ? 1u << 31 : 0u};
  }
  if (!BuildDescriptorRemap(std::span(bindings, count), remap, error)) return false;
  std::array<int8_t, 32> streamOfSlot;
  streamOfSlot.fill(-1);
  if (p.inlineVertices) {
    // Inline vertices form the only stream, index 0, and p.streams is not read. Bit 63 marks the
    // id as inline.
    remap.streamIds[0] = p.inlineVertexBufferId | (1ull << 63);
  } else {
    for (size_t j = 0; j < p.streams.size(); ++j) {
      const auto& s = p.streams[j];
      if (j >= 32 || s.slot > 31 || streamOfSlot[s.slot] >= 0 || s.bufferId == 0) {
        SetError(error, "Vertex remap", "Invalid or duplicate vertex stream");
        return false;
      }
      // Streams are numbered by their place in the list: if the first entry has slot 5, elements
      // that name slot 5 get stream 0.
      remap.streamIds[j] = s.bufferId;
      streamOfSlot[s.slot] = int8_t(j);
    }
  }
  auto constants = [&](size_t offset, const std::shared_ptr<const ShaderConstants>& priv,
                       const std::shared_ptr<const ShaderConstants>& shared) {
    // The private constants win over the shared ones; with neither, the range is zeroed so that no
    // earlier contents remain.
    const ShaderConstants* source = priv ? priv.get() : shared.get();
    if (source) {
      std::memcpy(block.bytes.data() + offset, source->data(), 4096);
    } else {
      std::memset(block.bytes.data() + offset, 0, 4096);
    }
  };
  // A clear bit leaves that range of the block as the caller passed it, so constants needed there
  // must already be in place.
  if (flags & 1) constants(0, p.vertexConstantsPrivate, p.vertexConstantsShared);
  if (flags & 2) constants(4096, p.pixelConstantsPrivate, p.pixelConstantsShared);
  std::memcpy(block.bytes.data() + 8448, p.drawState.data(), 256);
  uint8_t* elements = block.bytes.data() + 8704;
  static constexpr uint32_t kAbsent[4] = {31, 0, 0, 0};
  for (size_t e = 0; e < 224; ++e) {
    const VertexMetadata& m = p.vertexMetadata[e];
    uint8_t* to = elements + 16 * e;
    if (m.format == 0) {
      // Straight from a constant: building the element on the stack stalls store forwarding 224 times a draw.
      std::memcpy(to, kAbsent, 16);
      continue;
    }
    uint32_t stream = 0;
    if (!p.inlineVertices) {
      if (m.streamSlot > 31 || streamOfSlot[m.streamSlot] < 0) {
        SetError(error, "Vertex remap", "Vertex metadata references missing stream");
        return false;
      }
      stream = uint32_t(streamOfSlot[m.streamSlot]);
    }
    std::memcpy(to, &stream, 4);
    std::memcpy(to + 4, &m.offset, 4);
    std::memcpy(to + 8, &m.third, 4);
    std::memcpy(to + 12, &m.format, 4);
  }
  for (uint32_t i = 0; i < 32; ++i) remap.samplerMap[i] = i;
  // Both maps must be complete before they are copied: slotWords comes from BuildDescriptorRemap
  // and samplerMap from the loop above.
  std::memcpy(block.bytes.data() + 8192, remap.slotWords.data(), 128);
  std::memcpy(block.bytes.data() + 8320, remap.samplerMap.data(), 128);
  error.Reset();
  return true;
}

bool BuildGuestSamplerInfo(const FetchConstant& f, const VkPhysicalDeviceFeatures& enabled, const VkPhysicalDeviceLimits& limits,
                           bool mirrorClampEnabled, VkSamplerCreateInfo& out, Error& error) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkSamplerAddressMode modes[3];
  for (int axis = 0; axis < 3; ++axis) {
    // Three bits per axis, at bits 10, 13 and 16. Values 3, 5 and 7 reach the default case.
    switch ((f[0] >> (10 + 3 * axis)) & 7) {
      case 0: modes[axis] = VK_SAMPLER_ADDRESS_MODE_REPEAT; break;
      case 1: modes[axis] = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT; break;
      case 2:
      case 4: modes[axis] = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE; break;
      case 6: modes[axis] = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER; break;
      default:
        if (!mirrorClampEnabled) {
          SetError(error, "Sampler", VK_ERROR_FEATURE_NOT_PRESENT, "Mirror-clamp sampler extension was not enabled");
          return false;
        }
        modes[axis] = VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    }
  }
  info.addressModeU = modes[0];
  info.addressModeV = modes[1];
  info.addressModeW = modes[2];
  const uint32_t mag = (f[3] >> 19) & 3, min = (f[3] >> 21) & 3, mip = (f[3] >> 23) & 3, aniso = (f[3] >> 25) & 7;
  // Below 2 the three filter fields decide, and values other than 1 give nearest; from 2 up they
  // are ignored. FetchFiltersLinearly uses the same threshold.
  if (aniso < 2) {
    info.magFilter = mag == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = min == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = mip == 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  } else {
    if (!enabled.samplerAnisotropy || !(limits.maxSamplerAnisotropy >= 1.0f)) {
      SetError(error, "Sampler", VK_ERROR_FEATURE_NOT_PRESENT, "Guest sampler needs enabled anisotropy");
      return false;
    }
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.anisotropyEnable = VK_TRUE;
    // The field holds the exponent plus one: 3 gives 4x and 5 gives 16x. 7 would give 64x and is
    // capped at 16, then at the device's limit.
    info.maxAnisotropy = std::min(limits.maxSamplerAnisotropy, std::min(float(1u << (aniso - 1)), 16.0f));
  }
  info.minLod = 0.0f;
  info.maxLod = 1000.0f;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  out = info;
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
