#include "graphics/vulkan/frontbuffer_compositor.h"

#include "compose_frag.h"
#include "compose_vert.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Frontbuffer composition";

}  // namespace

bool FitDisplayRect(uint32_t width, uint32_t height, uint32_t numerator, uint32_t denominator, DisplayRect& rect,
                    Error& error) {
  rect = {};
  if (!width || !height || !numerator || !denominator) {
    SetError(error, kOp, -3, "Invalid display aspect");
    return false;
  }
  if (uint64_t(numerator) * height < uint64_t(denominator) * width) {
    rect.width = uint32_t(uint64_t(numerator) * height / denominator);
    rect.height = height;
  } else {
    rect.width = width;
    rect.height = uint32_t(uint64_t(denominator) * width / numerator);
  }
  rect.x = (width - rect.width) / 2;
  rect.y = (height - rect.height) / 2;
  return true;
}

FrontbufferCompositor::~FrontbufferCompositor() { Destroy(); }

void FrontbufferCompositor::Destroy() {
  keepAlive_.Retire(UINT64_MAX);
  sets_.Destroy();
  if (!context_.device) return;
  const auto& d = context_.dispatch;
  for (auto& [format, pipeline] : pipelines_) d.vkDestroyPipeline(context_.device, pipeline, nullptr);
  pipelines_.clear();
  if (pipelineLayout_) d.vkDestroyPipelineLayout(context_.device, pipelineLayout_, nullptr);
  if (setLayout_) d.vkDestroyDescriptorSetLayout(context_.device, setLayout_, nullptr);
  if (sampler_) d.vkDestroySampler(context_.device, sampler_, nullptr);
  pipelineLayout_ = VK_NULL_HANDLE;
  setLayout_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
}

bool FrontbufferCompositor::Initialize(Error& error) {
  if (pipelineLayout_) return true;
  const auto& d = context_.dispatch;
  VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
  sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  if (!CheckVk(d.vkCreateSampler(context_.device, &sampler, nullptr, &sampler_), "Composition sampler", error)) {
    return false;
  }
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       &sampler_};
  VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = 1;
  layout.pBindings = &binding;
  if (!CheckVk(d.vkCreateDescriptorSetLayout(context_.device, &layout, nullptr, &setLayout_),
               "Composition descriptor layout", error)) {
    return false;
  }
  VkPipelineLayoutCreateInfo pipelineLayout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayout.setLayoutCount = 1;
  pipelineLayout.pSetLayouts = &setLayout_;
  if (!CheckVk(d.vkCreatePipelineLayout(context_.device, &pipelineLayout, nullptr, &pipelineLayout_),
               "Composition pipeline layout", error)) {
    pipelineLayout_ = VK_NULL_HANDLE;
    return false;
  }
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  return sets_.Initialize(context_, setLayout_, {&size, 1}, "Composition descriptors", error);
}

bool FrontbufferCompositor::Prewarm(Error& error) {
  for (VkFormat format : kPresentFormats) {
    if (!GetPipeline(format, error)) return false;
  }
  return true;
}

VkPipeline FrontbufferCompositor::GetPipeline(VkFormat format, Error& error) {
  if (auto it = pipelines_.find(format); it != pipelines_.end()) return it->second;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (!CreatePresentRenderPass(context_, format, "Composition render pass", pass, error)) return VK_NULL_HANDLE;
  FixedPipelineInfo info;
  info.vertexCode = kCompose_vert;
  info.pixelCode = kCompose_frag;
  info.layout = pipelineLayout_;
  info.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const bool made = CreateFixedPipeline(context_, info, "Composition pipeline", pipeline, error);
  context_.dispatch.vkDestroyRenderPass(context_.device, pass, nullptr);
  if (!made) return VK_NULL_HANDLE;
  pipelines_.emplace(format, pipeline);
  return pipeline;
}

bool FrontbufferCompositor::Draw(VkCommandBuffer cmd, uint64_t serial, const std::shared_ptr<TextureResource>& frame,
                                 VkFormat targetFormat, VkExtent2D target, uint32_t aspectNumerator,
                                 uint32_t aspectDenominator, Error& error) {
  if (!frame || !frame->image || !frame->view || !cmd || serial == 0 || !pipelineLayout_ || !target.width ||
      !target.height) {
    SetError(error, kOp, -3, "Invalid image, submission or target");
    return false;
  }
  auto draw = std::make_shared<CompositionDraw>();
  if (!FitDisplayRect(target.width, target.height, aspectNumerator, aspectDenominator, draw->rect, error)) return false;
  const VkPipeline pipeline = GetPipeline(targetFormat, error);
  if (!pipeline) return false;
  draw->set = sets_.Acquire(serial, error);
  if (!draw->set) return false;
  draw->frame = frame;
  const auto& d = context_.dispatch;
  VkDescriptorImageInfo image{VK_NULL_HANDLE, frame->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = draw->set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  d.vkUpdateDescriptorSets(context_.device, 1, &write, 0, nullptr);
  const DisplayRect& r = draw->rect;
  const VkViewport viewport{float(r.x), float(r.y), float(r.width), float(r.height), 0.0f, 1.0f};
  const VkRect2D scissor{{int32_t(r.x), int32_t(r.y)}, {r.width, r.height}};
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &draw->set, 0, nullptr);
  d.vkCmdSetViewport(cmd, 0, 1, &viewport);
  d.vkCmdSetScissor(cmd, 0, 1, &scissor);
  d.vkCmdDraw(cmd, 3, 1, 0, 0);
  keepAlive_.Hold(serial, std::move(draw));
  return true;
}

void FrontbufferCompositor::Retire(uint64_t completedSerial) {
  sets_.Retire(completedSerial);
  keepAlive_.Retire(completedSerial);
}

}  // namespace aerolith::graphics::vulkan
