// The game shaders' descriptor ABI: the per-draw binding table (ABI 1), its validation against the device,
// the per-draw binding plan, the texture key of a fetch constant and guest samplers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "graphics/vulkan/device_selection.h"

namespace aerolith::graphics::vulkan {

struct GameAbiBinding {
  uint32_t set = 0;
  uint32_t binding = 0;
  uint32_t type = 0;  // VkDescriptorType
  uint32_t count = 0;
  uint32_t stages = 0;
};

std::vector<GameAbiBinding> GameAbiBindings();

struct StageRequirements {
  uint32_t storageBuffers = 0;
  uint32_t uniformBuffers = 0;
  uint32_t sampledImages = 0;
  uint32_t samplers = 0;
  uint32_t descriptorSets = 0;
  uint32_t vertexAttributes = 0;
  uint32_t vertexOutputComponents = 0;
  uint32_t fragmentInputComponents = 0;
  uint8_t sampledImageDynamicIndexing = 0;
  uint8_t storageBufferDynamicIndexing = 0;
  uint8_t clipDistance = 0;
  uint8_t cullDistance = 0;
};

std::vector<std::string> ValidateGameDescriptorLayout(const StageRequirements& vertex, const StageRequirements& pixel,
                                                      std::span<const GameAbiBinding> bindings,
                                                      const DeviceDescriptorLimits& limits);
std::vector<std::string> ValidateStageRequirements(const StageRequirements& stage, const DeviceDescriptorLimits& limits);
bool IsSpirvHeaderValid(std::span<const uint32_t> words);
uint64_t HashFetchConstant(const FetchConstant& fetch);

struct TextureSlotBinding {
  uint32_t slot = 0;
  uint64_t key = 0;
  uint32_t array = 0;  // 0 2D, 1 3D, 2 cube
  uint32_t flags = 0;  // bit 31: gamma
};

struct DescriptorRemap {
  std::array<std::array<uint64_t, 32>, 3> textureIds{};
  std::array<uint64_t, 32> streamIds{};
  std::array<uint32_t, 32> slotWords{};
  std::array<uint32_t, 32> samplerMap{};
};
static_assert(sizeof(DescriptorRemap) == 1280);

struct DrawConstantBlock {
  std::array<uint8_t, 12288> bytes{};
};
inline constexpr size_t kDrawConstantBlockSize = 12288;

bool BuildDescriptorRemap(std::span<const TextureSlotBinding> bindings, DescriptorRemap& out, Error& error);
bool PlanDrawBindings(const DrawPacket& packet, DrawConstantBlock& block, DescriptorRemap& remap, Error& error, uint8_t flags);
bool BuildGuestSamplerInfo(const FetchConstant& fetch, const VkPhysicalDeviceFeatures& enabled, const VkPhysicalDeviceLimits& limits,
                           bool mirrorClampEnabled, VkSamplerCreateInfo& out, Error& error);

// Shared by the descriptor store and the global bindings: fields of a texture fetch constant.
inline bool IsTextureFetch(const FetchConstant& f) { return (f[0] & 3) == 2; }
inline uint32_t FetchDimension(const FetchConstant& f) { return (f[5] >> 9) & 3; }
// A stacked 2D texture without mips of at most 2048 x 2048 texels: its layers are held as one volume (decoded or
// resolved), which the shaders sample from the 3D table.
inline bool IsStackedVolumeFetch(const FetchConstant& f) {
  return IsTextureFetch(f) && ((f[1] >> 10) & 1) && FetchDimension(f) == 1 && ((f[4] >> 2) & 0xFF) == 0 &&
         (f[2] & 0x1FFF) < 2048 && ((f[2] >> 13) & 0x1FFF) < 2048;
}
// The texture table a fetch binds in: 0 2D, 1 3D (and stacked volumes), 2 cube.
inline uint32_t FetchTextureArray(const FetchConstant& f) {
  const uint32_t dim = FetchDimension(f);
  return dim == 3 ? 2 : dim == 2 || IsStackedVolumeFetch(f) ? 1 : 0;
}
inline bool FetchFiltersLinearly(const FetchConstant& f) {
  return ((f[3] >> 25) & 7) >= 2 || ((f[3] >> 19) & 3) == 1 || ((f[3] >> 21) & 3) == 1;
}

}  // namespace aerolith::graphics::vulkan
