/*
 * Builds graphics pipelines from SPIR-V and fixed state, and hands out descriptor sets tied to
 * submission serials. SampledPipelines joins the two: its Initialize creates the layouts and the
 * first descriptor pool, Get makes a pipeline per target format on first request and caches it,
 * and Acquire and Retire pass through to SerialDescriptorSets. A set is acquired under the serial
 * of the submission that will read it and goes back to its pool when Retire is told that serial
 * has completed. Nothing here locks, so calls on one object must not overlap.
 */
#include "graphics/vulkan/fixed_pipeline.h"

#include <algorithm>

namespace aerolith::graphics::vulkan {
namespace {

// Sets each pool can hold. A 65th set held at once makes Acquire add a second pool.
constexpr uint32_t kSetsPerPool = 64;

}  // namespace

bool CreateFixedPipeline(const Context& context, const FixedPipelineInfo& info, const char* operation,
                         VkPipeline& pipeline, Error& error) {
  const auto& d = context.dispatch;
  VkShaderModule modules[2] = {};
  const std::span<const uint32_t> code[2] = {info.vertexCode, info.pixelCode};
  auto destroyModules = [&] {
    for (VkShaderModule module : modules) {
      if (module) d.vkDestroyShaderModule(context.device, module, nullptr);
    }
  };
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module.codeSize = code[i].size_bytes();
    module.pCode = code[i].data();
    if (!CheckVk(d.vkCreateShaderModule(context.device, &module, nullptr, &modules[i]), operation, error)) {
      destroyModules();
      return false;
    }
  }
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules[0];
  stages[0].pName = info.vertexEntry;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules[1];
  stages[1].pName = info.pixelEntry;
  VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = uint32_t(info.bindings.size());
  input.pVertexBindingDescriptions = info.bindings.data();
  input.vertexAttributeDescriptionCount = uint32_t(info.attributes.size());
  input.pVertexAttributeDescriptions = info.attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = 0xF;
  if (info.alphaBlend) {
    attachment.blendEnable = VK_TRUE;
    // For example, colour 0.8 with alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 = 0.5. Alpha
    // uses a source factor of one, so an opaque target stays opaque: 0.25 + 1 * 0.75 = 1.
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = 2;
  dynamicState.pDynamicStates = dynamic;
  VkGraphicsPipelineCreateInfo create{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  create.stageCount = 2;
  create.pStages = stages;
  create.pVertexInputState = &input;
  create.pInputAssemblyState = &assembly;
  create.pViewportState = &viewport;
  create.pRasterizationState = &raster;
  create.pMultisampleState = &multisample;
  create.pColorBlendState = &blend;
  create.pDynamicState = &dynamicState;
  create.layout = info.layout;
  create.renderPass = info.renderPass;
  const VkResult result = d.vkCreateGraphicsPipelines(context.device, VK_NULL_HANDLE, 1, &create, nullptr, &pipeline);
  // Modules are needed only while the pipeline is being created, so they go on success and failure
  // alike, before the result is checked.
  destroyModules();
  return CheckVk(result, operation, error);
}

bool CreatePresentRenderPass(const Context& context, VkFormat format, const char* operation, VkRenderPass& pass,
                             Error& error, VkImageLayout initialLayout, VkImageLayout finalLayout) {
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The undefined default lets the driver discard the old contents, which costs nothing because
  // the attachment is cleared on load.
  attachment.initialLayout = initialLayout;
  attachment.finalLayout = finalLayout;
  VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour;
  // The acquire semaphore is waited at colour output: the image's layout change waits for it too.
  VkSubpassDependency dependency{};
  // Without an explicit dependency Vulkan adds one that starts at the top of the pipe, and the
  // layout change could then run before the semaphore has released the image.
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dependency;
  return CheckVk(context.dispatch.vkCreateRenderPass(context.device, &info, nullptr, &pass), operation, error);
}

// Drops whatever an earlier Initialize made, so the device must be done with the old sets. The
// layout is borrowed and has to stay alive while sets are acquired, whereas the operation name is
// copied because SampledPipelines passes a temporary string.
bool SerialDescriptorSets::Initialize(const Context& context, VkDescriptorSetLayout layout,
                                      std::span<const VkDescriptorPoolSize> perSet, const char* operation,
                                      Error& error) {
  Destroy();
  context_ = &context;
  layout_ = layout;
  operation_ = operation;
  sizes_.assign(perSet.begin(), perSet.end());
  // perSet counts descriptors for one set, and the pool needs them for all of its sets: 1 sampler
  // and 1 storage buffer become 64 of each, so sets and descriptors run out together.
  for (auto& size : sizes_) size.descriptorCount *= kSetsPerPool;
  return AddPool(error);
}

bool SerialDescriptorSets::AddPool(Error& error) {
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Retire frees sets one at a time, which Vulkan allows only for pools made with this flag.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kSetsPerPool;
  info.poolSizeCount = uint32_t(sizes_.size());
  info.pPoolSizes = sizes_.data();
  Pool pool;
  if (!CheckVk(context_->dispatch.vkCreateDescriptorPool(context_->device, &info, nullptr, &pool.pool),
               operation_.c_str(), error)) {
    return false;
  }
  pool.free = kSetsPerPool;
  pools_.push_back(pool);
  return true;
}

// Takes a set from the first pool with room and records it under `serial`. Its contents are
// undefined until the caller writes them. A null return means failure, with the reason in `error`.
VkDescriptorSet SerialDescriptorSets::Acquire(uint64_t serial, Error& error) {
  if (!context_) {
    SetError(error, operation_.c_str(), -3, "Descriptor sets are not initialized");
    return VK_NULL_HANDLE;
  }
  auto it = std::find_if(pools_.begin(), pools_.end(), [](const Pool& p) { return p.free > 0; });
  if (it == pools_.end()) {
    if (!AddPool(error)) return VK_NULL_HANDLE;
    it = pools_.end() - 1;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = it->pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!CheckVk(context_->dispatch.vkAllocateDescriptorSets(context_->device, &alloc, &set), operation_.c_str(),
               error)) {
    return VK_NULL_HANDLE;
  }
  --it->free;
  // The pool is stored by index because a later AddPool may move the vector's elements.
  used_.push_back({serial, size_t(it - pools_.begin()), set});
  return set;
}

// Frees the sets whose serial is at most `completedSerial`: after Retire(5), sets of serial 6
// stay. The device must have finished those submissions, as Vulkan forbids freeing a set that
// pending commands use. The predicate does the freeing itself, which works because erase_if tests
// each element exactly once.
void SerialDescriptorSets::Retire(uint64_t completedSerial) {
  if (!context_) return;
  std::erase_if(used_, [&](const Used& used) {
    if (used.serial > completedSerial) return false;
    context_->dispatch.vkFreeDescriptorSets(context_->device, pools_[used.pool].pool, 1, &used.set);
    ++pools_[used.pool].free;
    return true;
  });
}

// Destroying a pool frees its sets with it, so used_ is simply cleared. Clearing context_ makes a
// second call harmless and Acquire fail until the next Initialize.
void SerialDescriptorSets::Destroy() {
  if (context_ && context_->device) {
    for (const Pool& pool : pools_) context_->dispatch.vkDestroyDescriptorPool(context_->device, pool.pool, nullptr);
  }
  pools_.clear();
  used_.clear();
  context_ = nullptr;
}

bool SampledPipelines::Initialize(const Context& context, const char* name, VkSampler immutableSampler,
                                  uint32_t pushConstantBytes, bool storageBuffer,
                                  const FixedPipelineInfo& description, Error& error) {
  // layout_ marks a finished Initialize, so a repeated call succeeds and ignores its new
  // arguments.
  if (layout_) return true;
  Destroy();
  context_ = &context;
  name_ = name;
  // This copies spans and pointers, not the shader words, vertex descriptions or entry names
  // behind them. They must stay alive as long as Get may still create a pipeline.
  description_ = description;
  const auto& d = context.dispatch;
  const VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
       immutableSampler ? &immutableSampler : nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setLayout.bindingCount = storageBuffer ? 2 : 1;
  setLayout.pBindings = bindings;
  if (!CheckVk(d.vkCreateDescriptorSetLayout(context.device, &setLayout, nullptr, &setLayout_),
               (name_ + " descriptor layout").c_str(), error)) {
    setLayout_ = VK_NULL_HANDLE;
    return false;
  }
  const VkPushConstantRange constants{VK_SHADER_STAGE_VERTEX_BIT, 0, pushConstantBytes};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.setLayoutCount = 1;
  layout.pSetLayouts = &setLayout_;
  // Vulkan does not accept a push constant range of size zero, so none is passed in that case.
  layout.pushConstantRangeCount = pushConstantBytes ? 1 : 0;
  layout.pPushConstantRanges = &constants;
  if (!CheckVk(d.vkCreatePipelineLayout(context.device, &layout, nullptr, &layout_),
               (name_ + " pipeline layout").c_str(), error)) {
    layout_ = VK_NULL_HANDLE;
    return false;
  }
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  if (!sets_.Initialize(context, setLayout_, {sizes, storageBuffer ? 2u : 1u}, (name_ + " descriptors").c_str(),
                        error)) {
    // layout_ is already set here; without the cleanup initialized() would report true with no
    // descriptor pool behind it.
    Destroy();
    return false;
  }
  return true;
}

VkPipeline SampledPipelines::Get(VkFormat format, Error& error) {
  if (auto it = pipelines_.find(format); it != pipelines_.end()) return it->second;
  if (!layout_) {
    SetError(error, (name_ + " pipeline").c_str(), -3, "Pipelines are not initialized");
    return VK_NULL_HANDLE;
  }
  FixedPipelineInfo info = description_;
  info.layout = layout_;
  // The pass exists only to create the pipeline. A pipeline works with any compatible render pass,
  // and compatibility depends on format and sample count rather than on image layouts, so this one
  // can be destroyed right after.
  if (!CreatePresentRenderPass(*context_, format, (name_ + " render pass").c_str(), info.renderPass, error)) {
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline = VK_NULL_HANDLE;
  const bool made = CreateFixedPipeline(*context_, info, (name_ + " pipeline").c_str(), pipeline, error);
  context_->dispatch.vkDestroyRenderPass(context_->device, info.renderPass, nullptr);
  if (!made) return VK_NULL_HANDLE;
  pipelines_.emplace(format, pipeline);
  return pipeline;
}

// Stops at the first failure; pipelines made before it stay cached, so calling again goes on from
// the failed format.
bool SampledPipelines::Prewarm(Error& error) {
  for (VkFormat format : kPresentFormats) {
    if (!Get(format, error)) return false;
  }
  return true;
}

// The context has to be alive and the device finished with these objects. Clearing layout_ lets
// Initialize build everything anew.
void SampledPipelines::Destroy() {
  sets_.Destroy();
  if (context_ && context_->device) {
    const auto& d = context_->dispatch;
    for (auto& [format, pipeline] : pipelines_) d.vkDestroyPipeline(context_->device, pipeline, nullptr);
    if (layout_) d.vkDestroyPipelineLayout(context_->device, layout_, nullptr);
    if (setLayout_) d.vkDestroyDescriptorSetLayout(context_->device, setLayout_, nullptr);
  }
  pipelines_.clear();
  layout_ = VK_NULL_HANDLE;
  setLayout_ = VK_NULL_HANDLE;
}

}  // namespace aerolith::graphics::vulkan
