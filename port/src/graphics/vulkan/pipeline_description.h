// A game draw's fixed-function state as Vulkan pipeline state and as one canonical word sequence: the key of the
// pipeline map and the entry of the description seed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "graphics/vulkan/shader_result.h"
#include "graphics/vulkan/target_store.h"

namespace aerolith::graphics::vulkan {

struct GamePipelineDescription {
  std::vector<uint64_t> words;
  uint32_t topology = 0;
  uint32_t primitiveRestart = 0;
  VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  std::array<VkPipelineColorBlendAttachmentState, 4> blend{};
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
};

inline constexpr uint64_t kDescriptionSeparator = ~0ull;

bool NormalizeDrawState(const DrawPacket& packet, const TargetPass& pass, const ShaderResult& vertexShader,
                        GamePipelineDescription& out, Error& error);
bool DecodeDescription(const std::vector<uint64_t>& words, GamePipelineDescription& out, TargetPass& passOut, Error& error);
bool CheckPipelineLimits(const GamePipelineDescription& description, uint32_t colorSlotCount, const VkPhysicalDeviceLimits& limits,
                         const VkPhysicalDeviceFeatures& enabled, Error& error);
// The Vulkan format of a guest vertex declaration type code (VK_FORMAT_UNDEFINED when unknown).
VkFormat VertexDeclarationFormat(uint32_t typeCode);

}  // namespace aerolith::graphics::vulkan
