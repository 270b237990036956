// The backend's own small pipelines (front-buffer composition, UI overlay, the device smoke test): a pipeline from
// two SPIR-V modules with dynamic viewport and scissor, the presentation render pass they draw into, and
// descriptor sets that live until the submission that used them has completed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

struct FixedPipelineInfo {
  std::span<const uint32_t> vertexCode, pixelCode;
  const char* vertexEntry = "main";
  const char* pixelEntry = "main";
  std::span<const VkVertexInputBindingDescription> bindings;
  std::span<const VkVertexInputAttributeDescription> attributes;
  // Source-over blending with straight alpha; else the pixel shader's output replaces the target.
  bool alphaBlend = false;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
};

// Failures name `operation` and the Vulkan result.
bool CreateFixedPipeline(const Context& context, const FixedPipelineInfo& info, const char* operation,
                         VkPipeline& pipeline, Error& error);

// One colour attachment of `format`, cleared on load and left for presentation: the swapchain's pass, and the
// pass every pipeline drawn into it is made for. Passes of other layouts stay compatible with it (an off-screen
// image composed as the window would show it).
bool CreatePresentRenderPass(const Context& context, VkFormat format, const char* operation, VkRenderPass& pass,
                             Error& error, VkImageLayout initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                             VkImageLayout finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);

// The surface formats the presentation pipelines are made for ahead of the first frame.
inline constexpr VkFormat kPresentFormats[4] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                                                VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB};

// Descriptor sets of one layout handed out per submission serial and freed once that serial has retired, so a
// set is never rewritten while a submitted command buffer may still read it.
class SerialDescriptorSets {
 public:
  SerialDescriptorSets() = default;
  SerialDescriptorSets(const SerialDescriptorSets&) = delete;
  SerialDescriptorSets& operator=(const SerialDescriptorSets&) = delete;
  ~SerialDescriptorSets() { Destroy(); }

  bool Initialize(const Context& context, VkDescriptorSetLayout layout, std::span<const VkDescriptorPoolSize> perSet,
                  const char* operation, Error& error);
  VkDescriptorSet Acquire(uint64_t serial, Error& error);
  void Retire(uint64_t completedSerial);
  void Destroy();
  size_t inUse() const { return used_.size(); }

 private:
  bool AddPool(Error& error);

  const Context* context_ = nullptr;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPoolSize> sizes_;
  std::string operation_;
  struct Pool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    uint32_t free = 0;
  };
  std::vector<Pool> pools_;
  struct Used {
    uint64_t serial;
    size_t pool;
    VkDescriptorSet set;
  };
  std::vector<Used> used_;
};

// The layout every presentation drawer uses: one combined image sampler at binding 0 of set 0 for the pixel
// shader (and optionally a storage buffer after it), optional push constants for the vertex shader, the per-serial sets of that layout, and one pipeline per
// target format from one description. Operation names start with `name` ("Composition", "UI").
class SampledPipelines {
 public:
  SampledPipelines() = default;
  SampledPipelines(const SampledPipelines&) = delete;
  SampledPipelines& operator=(const SampledPipelines&) = delete;
  ~SampledPipelines() { Destroy(); }

  // `immutableSampler` may be null (the sampler is written with each set); `storageBuffer` adds a storage buffer
  // for the pixel shader at binding 1.
  bool Initialize(const Context& context, const char* name, VkSampler immutableSampler, uint32_t pushConstantBytes,
                  bool storageBuffer, const FixedPipelineInfo& description, Error& error);
  bool initialized() const { return layout_ != VK_NULL_HANDLE; }
  VkPipeline Get(VkFormat format, Error& error);
  // The pipelines of every surface format.
  bool Prewarm(Error& error);
  VkDescriptorSet Acquire(uint64_t serial, Error& error) { return sets_.Acquire(serial, error); }
  void Retire(uint64_t completedSerial) { sets_.Retire(completedSerial); }
  VkPipelineLayout layout() const { return layout_; }
  size_t pipelineCount() const { return pipelines_.size(); }
  void Destroy();

 private:
  const Context* context_ = nullptr;
  std::string name_;
  FixedPipelineInfo description_;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  SerialDescriptorSets sets_;
  std::map<VkFormat, VkPipeline> pipelines_;
};

}  // namespace aerolith::graphics::vulkan
