// A self-contained smoke test of a device: a host-visible upload buffer and a triangle pipeline from two
// stand-alone SPIR-V files. The game renderer does not use them; the layer's tools do.
#pragma once

#include <filesystem>
#include <span>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

class UploadBuffer {
 public:
  UploadBuffer() = default;
  UploadBuffer(const UploadBuffer&) = delete;
  UploadBuffer& operator=(const UploadBuffer&) = delete;
  ~UploadBuffer();

  bool Initialize(const Context& context, uint64_t size, VkBufferUsageFlags usage, Error& error);
  // Copies `bytes` to `offset` and makes them visible to the device.
  bool Upload(std::span<const uint8_t> bytes, uint64_t offset, Error& error);
  VkBuffer buffer() const { return buffer_; }

 private:
  const Context* context_ = nullptr;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  uint64_t size_ = 0, allocationSize_ = 0;
  bool coherent_ = false;
  uint8_t* mapped_ = nullptr;
};

class TestTriangle {
 public:
  TestTriangle() = default;
  TestTriangle(const TestTriangle&) = delete;
  TestTriangle& operator=(const TestTriangle&) = delete;
  ~TestTriangle();

  // Entry points "VSMain" and "PSMain"; one colour attachment of `renderPass`, subpass 0.
  bool Initialize(const Context& context, VkRenderPass renderPass, const std::filesystem::path& vertexShader,
                  const std::filesystem::path& pixelShader, Error& error);
  // Inside the render pass: binds the pipeline, sets the viewport and scissor, draws three vertices.
  void Record(VkCommandBuffer cmd, uint32_t width, uint32_t height) const;

 private:
  const Context* context_ = nullptr;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace aerolith::graphics::vulkan
