/*
 * Provides a mapped buffer the CPU can fill and a pipeline that draws one triangle, each owning
 * its Vulkan objects until its destructor runs. Both need a successful Initialize before use and
 * keep a pointer to the context, which must therefore outlive them. The buffer stays mapped for
 * its whole life, so Upload is a copy plus, on memory that is not host-coherent, a flush. The
 * triangle is built through CreateFixedPipeline, and Record adds its draw to a command buffer.
 */
#include "graphics/vulkan/device_smoke_test.h"

#include <cstring>
#include <vector>

#include "graphics/vulkan/device_selection.h"
#include "graphics/vulkan/fixed_pipeline.h"

namespace aerolith::graphics::vulkan {

// Each handle is tested on its own, so a half-finished Initialize is released too. Freeing the
// memory also ends its mapping.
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
  // Host visibility is required because the memory gets mapped; coherence is only preferred, and
  // Upload flushes when it is absent.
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
  // Subtracting from size_ avoids a sum that could wrap. With a size of 256 and an offset of 200,
  // 56 bytes remain, so 60 bytes are refused before anything is copied.
  if (!mapped_ || offset > size_ || bytes.size() > size_ - offset) {
    SetError(error, "Upload flush", "Invalid memory flush range");
    return false;
  }
  std::memcpy(mapped_ + offset, bytes.data(), bytes.size());
  if (!coherent_) {
    // Vulkan wants a flush to start on a multiple of the atom size and to end on one or at the end
    // of the allocation. With an atom of 64, bytes 100 to 109 need the range from 64 to 128.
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
  // The layout has no descriptor sets or push constants, and no vertex buffers are described
  // below, so the shaders have to produce the triangle from built-in inputs such as the vertex
  // index.
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  if (!CheckVk(context.dispatch.vkCreatePipelineLayout(context.device, &layout, nullptr, &layout_),
               "CreatePipelineLayout", error)) {
    return false;
  }
  FixedPipelineInfo info;
  info.vertexCode = code[0];
  info.pixelCode = code[1];
  info.vertexEntry = "VSMain";
  info.pixelEntry = "PSMain";
  info.layout = layout_;
  info.renderPass = renderPass;
  if (!CreateFixedPipeline(context, info, "CreateGraphicsPipelines", pipeline_, error)) return false;
  error.Reset();
  return true;
}

// Needs a triangle whose Initialize succeeded. Viewport and scissor are dynamic state, so both
// must be set before the draw, and one pipeline serves targets of different sizes.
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
