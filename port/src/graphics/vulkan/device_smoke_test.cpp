#include "graphics/vulkan/device_smoke_test.h"

#include <cstring>
#include <vector>

#include "graphics/vulkan/device_selection.h"

namespace aerolith::graphics::vulkan {

UploadBuffer::~UploadBuffer() {
  if (!context_) return;
  const auto& d = context_->dispatch;
  if (buffer_) d.vkDestroyBuffer(context_->device, buffer_, nullptr);
  if (memory_) d.vkFreeMemory(context_->device, memory_, nullptr);
}

bool UploadBuffer::Initialize(const Context& context, uint64_t size, VkBufferUsageFlags usage, Error& error) {
  if (buffer_ || size == 0) {
    SetError(error, "Upload buffer", "Buffer already initialized or empty");
    return false;
  }
  context_ = &context;
  const auto& d = context.dispatch;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  if (!CheckVk(d.vkCreateBuffer(context.device, &info, nullptr, &buffer_), "CreateBuffer", error)) return false;
  VkMemoryRequirements req{};
  d.vkGetBufferMemoryRequirements(context.device, buffer_, &req);
  const auto flags = MemoryTypeFlags(context.memoryProperties);
  const auto type =
      ChooseMemoryType(req.memoryTypeBits, flags, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (!type.found) {
    SetError(error, "Upload buffer", "No host-visible memory type");
    return false;
  }
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type.typeIndex;
  if (!CheckVk(d.vkAllocateMemory(context.device, &alloc, nullptr, &memory_), "AllocateMemory", error) ||
      !CheckVk(d.vkBindBufferMemory(context.device, buffer_, memory_, 0), "BindBufferMemory", error))
    return false;
  void* pointer = nullptr;
  if (!CheckVk(d.vkMapMemory(context.device, memory_, 0, VK_WHOLE_SIZE, 0, &pointer), "MapMemory", error)) return false;
  mapped_ = static_cast<uint8_t*>(pointer);
  size_ = size;
  allocationSize_ = req.size;
  coherent_ = flags[type.typeIndex] & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  error.Reset();
  return true;
}

bool UploadBuffer::Upload(std::span<const uint8_t> bytes, uint64_t offset, Error& error) {
  if (!mapped_ || offset > size_ || bytes.size() > size_ - offset) {
    SetError(error, "Upload flush", "Invalid memory flush range");
    return false;
  }
  std::memcpy(mapped_ + offset, bytes.data(), bytes.size());
  if (!coherent_) {
    const FlushRange range = AlignFlushRange(offset, bytes.size(), allocationSize_,
                                             std::max<uint64_t>(1, context_->properties.limits.nonCoherentAtomSize));
    if (!range.valid) {
      SetError(error, "Upload flush", "Invalid memory flush range");
      return false;
    }
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    r.memory = memory_;
    r.offset = range.offset;
    r.size = range.size;
    if (!CheckVk(context_->dispatch.vkFlushMappedMemoryRanges(context_->device, 1, &r), "FlushMappedMemoryRanges", error))
      return false;
  }
  error.Reset();
  return true;
}

TestTriangle::~TestTriangle() {
  if (!context_) return;
  if (pipeline_) context_->dispatch.vkDestroyPipeline(context_->device, pipeline_, nullptr);
  if (layout_) context_->dispatch.vkDestroyPipelineLayout(context_->device, layout_, nullptr);
}

bool TestTriangle::Initialize(const Context& context, VkRenderPass renderPass, const std::filesystem::path& vertexShader,
                              const std::filesystem::path& pixelShader, Error& error) {
  if (pipeline_) {
    SetError(error, "Triangle", "Triangle already initialized");
    return false;
  }
  std::vector<uint32_t> code[2];
  if (!ReadSpirv(vertexShader, code[0], error) || !ReadSpirv(pixelShader, code[1], error)) {
    SetError(error, "Triangle shaders", error.message.c_str());
    return false;
  }
  context_ = &context;
  const auto& d = context.dispatch;
  VkShaderModule modules[2] = {};
  auto destroy = [&] {
    for (VkShaderModule m : modules) {
      if (m) d.vkDestroyShaderModule(context.device, m, nullptr);
    }
  };
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = code[i].size() * 4;
    info.pCode = code[i].data();
    if (!CheckVk(d.vkCreateShaderModule(context.device, &info, nullptr, &modules[i]), "CreateShaderModule", error)) {
      destroy();
      return false;
    }
  }
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  if (!CheckVk(d.vkCreatePipelineLayout(context.device, &layout, nullptr, &layout_), "CreatePipelineLayout", error)) {
    destroy();
    return false;
  }
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules[0];
  stages[0].pName = "VSMain";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules[1];
  stages[1].pName = "PSMain";
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = 2;
  dynamicState.pDynamicStates = dynamic;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamicState;
  info.layout = layout_;
  info.renderPass = renderPass;
  const VkResult result = d.vkCreateGraphicsPipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
  destroy();
  if (!CheckVk(result, "CreateGraphicsPipelines", error)) return false;
  error.Reset();
  return true;
}

void TestTriangle::Record(VkCommandBuffer cmd, uint32_t width, uint32_t height) const {
  const auto& d = context_->dispatch;
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  VkViewport viewport{0, 0, float(width), float(height), 0, 1};
  VkRect2D scissor{{0, 0}, {width, height}};
  d.vkCmdSetViewport(cmd, 0, 1, &viewport);
  d.vkCmdSetScissor(cmd, 0, 1, &scissor);
  d.vkCmdDraw(cmd, 3, 1, 0, 0);
}

}  // namespace aerolith::graphics::vulkan
