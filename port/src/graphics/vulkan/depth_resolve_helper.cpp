/*
 * Moves pixels between images by way of a compute shader: a dispatch reads the source and writes a
 * scratch buffer, which is then copied into the destination. ResolveDepth does so for a depth
 * target, giving a depth texture and optionally a stencil one. ApplyAlias does so for a colour
 * target whose pixels are wanted in another target's format, or else clears or keeps that target.
 * Initialize comes first, since both paths share its layouts. Work is only recorded here, so the
 * objects of a dispatch are held in keepAlive_ under the store's recording serial.
 */
#include "graphics/vulkan/depth_resolve_helper.h"

#include "depth_resolve_comp.h"
#include "edram_alias_comp.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOperation = "Depth resolve";

// Sets the error and returns false, so a check can report and leave in one statement. It serves
// the checks made here, while failed Vulkan calls go through CheckVk.
bool Fail(Error& error, const char* message) {
  SetError(error, kOperation, -3, message);
  return false;
}

// The objects of one dispatch, kept until the submission that used them completes.
struct DepthJob {
  Context* context = nullptr;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkImageView stencilView = VK_NULL_HANDLE;
  // Shared ownership keeps the images and the scratch alive for as long as the job lives, even if
  // their stores drop them sooner. The pool and the stencil view belong to the job alone.
  std::shared_ptr<TargetResource> source, aliasDestination;
  std::shared_ptr<BufferResource> scratch;
  std::shared_ptr<TextureResource> depth, stencil;
  ~DepthJob() {
    // A job may be dropped half built when a later step fails, so each handle is tested before it
    // is destroyed. The descriptor set needs no call of its own, as it goes with its pool. This
    // body runs before the members are released, so the view is gone before the job lets go of the
    // source image.
    if (!context || !context->device) return;
    if (pool) context->dispatch.vkDestroyDescriptorPool(context->device, pool, nullptr);
    if (stencilView) context->dispatch.vkDestroyImageView(context->device, stencilView, nullptr);
  }
};

bool GroupsFit(const Context& context, uint32_t width, uint32_t height) {
  // The product is formed in 64 bits so that it cannot wrap, and an empty size gives 0 and is
  // refused. The pixel bound is tested first, which also keeps width + 7 and height + 7 from
  // overflowing. For example, 1280 x 720 is 921600 pixels in 160 x 90 groups.
  const uint64_t pixels = uint64_t(width) * height;
  return pixels >= 1 && pixels <= 0x1FFFFFFF && (width + 7) / 8 <= context.properties.limits.maxComputeWorkGroupCount[0] &&
         (height + 7) / 8 <= context.properties.limits.maxComputeWorkGroupCount[1];
}

// A pool for one set of 2 sampled images and a storage buffer, and the set.
bool MakeSet(Context& context, VkDescriptorSetLayout layout, DepthJob& job, const char* poolOp, const char* setOp,
             VkDescriptorSet& set, Error& error) {
  const auto& d = context.dispatch;
  // Sized for the depth pass, which fills both images. The alias pass writes just one, but its set
  // has the same layout and so takes the same room.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool.maxSets = 1;
  pool.poolSizeCount = 2;
  pool.pPoolSizes = sizes;
  // The pool is stored in the job at once, so if the allocation below fails it is still destroyed
  // with the job.
  if (!CheckVk(d.vkCreateDescriptorPool(context.device, &pool, nullptr, &job.pool), poolOp, error)) return false;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = job.pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  return CheckVk(d.vkAllocateDescriptorSets(context.device, &alloc, &set), setOp, error);
}

// Makes the shader's writes to the scratch visible to the copy that follows; without this barrier
// the copy could read stale bytes. It covers only this scratch's range, which may start at an
// offset within a larger buffer.
void ScratchToTransfer(const Context& context, VkCommandBuffer cmd, const BufferResource& scratch) {
  VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = scratch.buffer;
  barrier.offset = scratch.offset;
  barrier.size = scratch.size;
  context.dispatch.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                        0, nullptr, 1, &barrier, 0, nullptr);
}

// Scratch bytes from `offset` into one mip and layer of an image in transfer-destination state, then back to
// `after`.
bool CopyScratch(const Context& context, VkCommandBuffer cmd, ImageTracker& tracker, const BufferResource& scratch,
                 uint64_t offset, VkImage image, uint32_t aspect, uint32_t trackedAspect, uint32_t mip,
                 uint32_t layer, uint32_t width, uint32_t height, const ImageState& after, Error& error,
                 uint32_t z = 0) {
  // The tracker's range and the copy have separate aspect arguments because a buffer copy may name
  // only one aspect, while a layout change can cover depth and stencil together. The calls here
  // pass colour for both.
  VkImageSubresourceRange range{trackedAspect, mip, 1, layer, 1};
  if (!tracker.Transition(cmd, image, range, TransferDestinationState(), error)) return false;
  // Row length and image height stay 0, which Vulkan reads as tightly packed. The scratch must
  // therefore hold exactly `width` texels per row, without padding.
  VkBufferImageCopy region{};
  region.bufferOffset = scratch.offset + offset;
  region.imageSubresource = {aspect, mip, layer, 1};
  region.imageOffset = {0, 0, int32_t(z)};
  region.imageExtent = {width, height, 1};
  context.dispatch.vkCmdCopyBufferToImage(cmd, scratch.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
  return tracker.Transition(cmd, image, range, after, error);
}

}  // namespace

// One set of counters serves the whole process: it is built on the first call and shared by every
// helper.
PipelineCreationCounters& GetPipelineCreationCounters() {
  static PipelineCreationCounters counters;
  return counters;
}

// ApplyAlias converts only when both codes give a kind of 0 or more; a negative kind leaves it the
// choice between clearing and keeping.
int AliasPackingKind(uint32_t code) { return EdramPackingKind(code); }

// Sizes the alias scratch by the destination's code: 640 x 480 takes 2457600 bytes for code 12 and
// 1228800 for a 4-byte code.
uint32_t AliasBytesPerPixel(uint32_t code) { return code == 3 || code == 12 ? 8 : 4; }

DepthResolveHelper::~DepthResolveHelper() {
  if (!context_->device) return;
  const auto& d = context_->dispatch;
  // Submitted work may still use the pipelines and the held jobs, so the device has to be idle
  // before they go. Retire then gets the highest possible serial, so that no held job lies beyond
  // it. The handles below are tested one by one because Initialize may have stopped partway.
  d.vkDeviceWaitIdle(context_->device);
  keepAlive_.Retire(UINT64_MAX);
  if (depthPipeline_) d.vkDestroyPipeline(context_->device, depthPipeline_, nullptr);
  if (aliasPipeline_) d.vkDestroyPipeline(context_->device, aliasPipeline_, nullptr);
  if (pipelineLayout_) d.vkDestroyPipelineLayout(context_->device, pipelineLayout_, nullptr);
  if (setLayout_) d.vkDestroyDescriptorSetLayout(context_->device, setLayout_, nullptr);
}

bool DepthResolveHelper::CreatePipeline(const uint32_t* code, size_t bytes, const char* shaderOp,
                                        const char* pipelineOp, bool startup, VkPipeline& out, Error& error) {
  const auto& d = context_->dispatch;
  VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module.codeSize = bytes;
  module.pCode = code;
  VkShaderModule shader = VK_NULL_HANDLE;
  if (!CheckVk(d.vkCreateShaderModule(context_->device, &module, nullptr, &shader), shaderOp, error)) return false;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = shader;
  info.stage.pName = "main";
  info.layout = pipelineLayout_;
  // Attempts are counted only once the pipeline call is reached, so a shader module that could not
  // be made adds to neither the attempts nor the failures.
  PipelineCreationCounters& counters = GetPipelineCreationCounters();
  (startup ? counters.startupAttempts : counters.runtimeAttempts).fetch_add(1);
  const bool made = CheckVk(d.vkCreateComputePipelines(context_->device, VK_NULL_HANDLE, 1, &info, nullptr, &out),
                            pipelineOp, error);
  if (!made) (startup ? counters.startupFailures : counters.runtimeFailures).fetch_add(1);
  // Vulkan needs the module only while the pipeline is being created, so it is destroyed whether
  // or not that succeeded.
  d.vkDestroyShaderModule(context_->device, shader, nullptr);
  return made;
}

// The last two push values must be the width and height in pixels, since the group count comes
// from them. The first two depend on the shader: the origin for the depth pass, the two packing
// kinds for the alias pass. A width of 100 gives 13 groups, which span 104 pixels, so the last
// group reaches past the edge.
void DepthResolveHelper::Dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkDescriptorSet set,
                                  const std::array<uint32_t, 4>& push) {
  const auto& d = context_->dispatch;
  // The source's tracked shader-read state names the graphics stages; the compute shader's reads wait for them.
  VkMemoryBarrier compute{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  compute.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
  compute.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &compute, 0, nullptr, 0, nullptr);
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout_, 0, 1, &set, 0, nullptr);
  d.vkCmdPushConstants(cmd, pipelineLayout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, push.data());
  // Groups of 8 x 8 over the width (push[2]) and height (push[3]).
  d.vkCmdDispatch(cmd, (push[2] + 7) / 8, (push[3] + 7) / 8, 1);
}

bool DepthResolveHelper::Initialize(Error& error, bool startup) {
  // A second call is refused even when the first one failed partway, because the layouts already
  // made stay in the members. Running again would overwrite those handles and leak the objects.
  if (setLayout_ || pipelineLayout_) return Fail(error, "Helper already initialized");
  const auto& d = context_->dispatch;
  // One layout serves both shaders: the depth pass fills bindings 0, 1 and 2, the alias pass only
  // 0 and 2.
  VkDescriptorSetLayoutBinding bindings[3] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = 3;
  layout.pBindings = bindings;
  if (!CheckVk(d.vkCreateDescriptorSetLayout(context_->device, &layout, nullptr, &setLayout_),
               "Depth resolve descriptor layout", error)) {
    return false;
  }
  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pipelineLayout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayout.setLayoutCount = 1;
  pipelineLayout.pSetLayouts = &setLayout_;
  pipelineLayout.pushConstantRangeCount = 1;
  pipelineLayout.pPushConstantRanges = &push;
  if (!CheckVk(d.vkCreatePipelineLayout(context_->device, &pipelineLayout, nullptr, &pipelineLayout_),
               "Depth resolve pipeline layout", error)) {
    return false;
  }
  // The alias pipeline is tried only if the depth pipeline was made, so one can exist without the
  // other. That is why each user tests its own pipeline. Whatever was made before a failure stays
  // in the members until the destructor.
  return CreatePipeline(k_depth_resolve, sizeof(k_depth_resolve), "Depth resolve shader", "Depth resolve pipeline",
                        startup, depthPipeline_, error) &&
         CreatePipeline(k_edram_alias, sizeof(k_edram_alias), "EDRAM alias shader", "EDRAM alias pipeline", startup,
                        aliasPipeline_, error);
}

// Validates, acquires the textures and the scratch, builds the descriptors and only then records
// the dispatch and the copies. One dispatch yields both planes; a stencilDestination of 0 merely
// leaves out the second copy.
bool DepthResolveHelper::ResolveDepth(VkCommandBuffer cmd, const DepthResolveDescription& job,
                                      uint64_t stencilDestination, TargetStore& targets, ResourceStore& resources,
                                      ImageTracker& tracker, Error& error) {
  // A skipped job succeeds before its fields are checked, and leaves `error` as it was.
  if (job.skip) return true;
  // A serial of 0 is refused because the job is later held under that serial. The two destinations
  // are acquired in different formats, so one id cannot serve for both.
  if (!cmd || !depthPipeline_ || resources.recordingSerial() == 0 || job.kind != 2 ||
      job.depthFormat != VK_FORMAT_R32_SFLOAT || stencilDestination == job.depthDestination) {
    return Fail(error, "Invalid depth resolve operation or destinations");
  }
  if (!GroupsFit(*context_, job.width, job.height)) return Fail(error, "Depth resolve dispatch exceeds device limits");
  // The copies below write width x height texels at the destination mip: a larger resolve would write out of it.
  const uint32_t mipWidth = std::max(1u, job.extent.width >> std::min(job.mip, 31u));
  const uint32_t mipHeight = std::max(1u, job.extent.height >> std::min(job.mip, 31u));
  if (job.mip >= job.mips || job.layer >= job.layers || job.width > mipWidth || job.height > mipHeight) {
    return Fail(error, "Invalid depth resolve operation or destinations");
  }
  auto state = std::make_shared<DepthJob>();
  state->context = context_;
  state->source = targets.FindTarget(job.sourceTarget, error);
  if (!state->source) return false;
  // The second view made below needs a format with a stencil aspect, so a depth-only source will
  // not do.
  if (!state->source->description.depth || state->source->format != VK_FORMAT_D24_UNORM_S8_UINT) {
    return Fail(error, "Depth source must be D24S8");
  }
  const bool cube = job.dimension == 3;
  // A volume holds the layers as depth slices of its one layer, as the colour resolves of a stacked texture do.
  const VkExtent3D extent{job.extent.width, job.extent.height, job.volume ? job.layers : 1u};
  // With 4 layers and layer 2, a volume becomes one layer of depth 4 written at z 2, while an
  // array keeps its 4 layers and is written at layer 2, z 0.
  const uint32_t layers = job.volume ? 1 : job.layers, layer = job.volume ? 0 : job.layer;
  const uint32_t z = job.volume ? job.layer : 0;
  state->depth = resources.AcquireResolveTexture(job.depthDestination, VK_FORMAT_R32_SFLOAT, extent, job.mips,
                                                 layers, cube, tracker, error, 0, job.volume);
  if (!state->depth) return false;
  if (stencilDestination != 0) {
    state->stencil = resources.AcquireResolveTexture(stencilDestination, VK_FORMAT_R8G8B8A8_UNORM, extent,
                                                     job.mips, layers, cube, tracker, error, 0, job.volume);
    if (!state->stencil) return false;
  }
  // Depth comes first and stencil starts at `plane`, both at 4 bytes per pixel: 1280 x 720 gives
  // 3686400 bytes each and 7372800 together. The second plane is reserved even without a stencil
  // destination, because nothing in the push values tells the shader that it is unwanted.
  const uint64_t plane = uint64_t(job.width) * job.height * 4;
  state->scratch = resources.GetResolveScratch(plane * 2, error);
  if (!state->scratch) return false;
  const auto& d = context_->dispatch;
  // A descriptor may read only one aspect of a depth-stencil image, so stencil needs a view of its
  // own beside the target's sampleView. The view is made anew for each job and destroyed with it.
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = state->source->image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = state->source->format;
  view.subresourceRange = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
  if (!CheckVk(d.vkCreateImageView(context_->device, &view, nullptr, &state->stencilView), "Stencil resolve view",
               error)) {
    return false;
  }
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!MakeSet(*context_, setLayout_, *state, "Depth resolve descriptor pool", "Depth resolve descriptors", set,
               error)) {
    return false;
  }
  // The layout named here must be the one the source is in when the dispatch runs, which the
  // transition further down has to bring about. The samplers are null because plain sampled images
  // use none.
  const VkDescriptorImageInfo images[2] = {
      {VK_NULL_HANDLE, state->source->sampleView, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
      {VK_NULL_HANDLE, state->stencilView, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL}};
  const VkDescriptorBufferInfo buffer{state->scratch->buffer, state->scratch->offset, state->scratch->size};
  VkWriteDescriptorSet writes[3] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                    {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                    {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
  for (uint32_t i = 0; i < 3; ++i) {
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (i < 2) writes[i].pImageInfo = &images[i];
  }
  writes[2].pBufferInfo = &buffer;
  d.vkUpdateDescriptorSets(context_->device, 3, writes, 0, nullptr);
  // Covers the target's whole aspect mask, as the shader reads depth and stencil in the same
  // dispatch.
  VkImageSubresourceRange sourceRange{state->source->aspectMask, 0, 1, 0, 1};
  if (!tracker.Transition(cmd, state->source->image, sourceRange, ShaderReadState(true), error)) return false;
  Dispatch(cmd, depthPipeline_, set, {job.originX, job.originY, job.width, job.height});
  // From here on the recorded commands refer to the pool, the view and the scratch. They are held
  // before the copies so that they outlive a failure there too; on the earlier returns the job is
  // simply dropped.
  keepAlive_.Hold(resources.recordingSerial(), state);
  ScratchToTransfer(*context_, cmd, *state->scratch);
  if (!CopyScratch(*context_, cmd, tracker, *state->scratch, 0, state->depth->image, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, job.mip, layer, job.width, job.height, ShaderReadState(false),
                   error, z)) {
    return false;
  }
  // The stencil plane is copied to the same mip, layer and slice as the depth, but starts `plane`
  // bytes into the scratch. Its 4 bytes per pixel fill one R8G8B8A8 texel each.
  if (state->stencil &&
      !CopyScratch(*context_, cmd, tracker, *state->scratch, plane, state->stencil->image, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, job.mip, layer, job.width, job.height, ShaderReadState(false),
                   error, z)) {
    return false;
  }
  error.Reset();
  return true;
}

// Clears the target's first mip and layer and returns it to its attachment state, ready to be
// drawn to. A depth target gets depth 1.0 and stencil 0 and ignores `alpha`; a colour target gets
// zero in red, green and blue, with `alpha` as its fourth component.
bool DepthResolveHelper::Clear(VkCommandBuffer cmd, TargetResource& target, TargetStore& targets, ImageTracker& tracker,
                               float alpha, Error& error) {
  const auto& d = context_->dispatch;
  VkImageSubresourceRange range{target.aspectMask, 0, 1, 0, 1};
  if (!tracker.Transition(cmd, target.image, range, TransferDestinationState(), error)) return false;
  if (target.description.depth) {
    const VkClearDepthStencilValue value{1.0f, 0};
    d.vkCmdClearDepthStencilImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  } else {
    VkClearColorValue value{};
    value.float32[3] = alpha;
    d.vkCmdClearColorImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  }
  if (!tracker.Transition(cmd, target.image, range,
                          target.description.depth ? DepthAttachmentState() : ColorAttachmentState(), error)) {
    return false;
  }
  // Marked only after both transitions and the clear went through, so a failed clear does not
  // count as a write.
  targets.MarkTargetWritten(target.id);
  error.Reset();
  return true;
}

// Kind 0 does nothing and kind 1 clears. Other kinds convert the source's pixels when both targets
// are distinct colour targets of equal size with known packings; failing that, clearOnMismatch
// decides between clearing and leaving the destination alone. `options` carries a switch in bit 0
// and the clear's alpha, as float bits, in its upper half.
bool DepthResolveHelper::ApplyAlias(VkCommandBuffer cmd, uint64_t destinationTarget, const AliasOperation& operation,
                                    TargetStore& targets, ResourceStore& resources, ImageTracker& tracker,
                                    Error& error, uint64_t options) {
  if (operation.kind == 0) return true;
  if (!cmd || !aliasPipeline_) return Fail(error, "Alias helper is not initialized");
  std::shared_ptr<TargetResource> destination = targets.FindTarget(destinationTarget, error);
  if (!destination) return false;
  // For example, options of 0x3F80000000000001 give an alpha of 1.0 with bit 0 set.
  const float alpha = std::bit_cast<float>(uint32_t(options >> 32));
  if (operation.kind == 1) return Clear(cmd, *destination, targets, tracker, alpha, error);
  std::shared_ptr<TargetResource> source = targets.FindTarget(operation.sourceTarget, error);
  if (!source) return false;
  const bool colours = !source->description.depth && !destination->description.depth;
  const uint32_t sourceCode = source->description.format, destinationCode = destination->description.format;
  // Tested before the conversion, so with bit 0 set this pair of formats is cleared even where it
  // could be converted. The alpha is then fixed at 1.0 and the one from `options` is ignored.
  if ((options & 1) && colours && sourceCode == 0 && destinationCode == 12) {
    return Clear(cmd, *destination, targets, tracker, 1.0f, error);
  }
  const int sourceKind = AliasPackingKind(sourceCode), destinationKind = AliasPackingKind(destinationCode);
  const uint32_t width = destination->description.width, height = destination->description.height;
  // The shader gets a single width and height for both images, so targets of different sizes
  // cannot be converted. A target aliased to itself also ends up at the clearOnMismatch choice
  // below.
  if (source != destination && colours && sourceKind >= 0 && destinationKind >= 0 &&
      source->description.width == width && source->description.height == height) {
    auto state = std::make_shared<DepthJob>();
    state->context = context_;
    state->source = source;
    // The destination is held as well, because the copy recorded at the end writes to it.
    state->aliasDestination = destination;
    // The scratch receives pixels already in the destination's packing, so its size follows the
    // destination's code and not the source's.
    state->scratch = resources.GetResolveScratch(uint64_t(width) * height * AliasBytesPerPixel(destinationCode), error);
    if (!state->scratch) return false;
    if (!GroupsFit(*context_, width, height)) return Fail(error, "Alias dispatch exceeds device limits");
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!MakeSet(*context_, setLayout_, *state, "Alias descriptor pool", "Alias descriptor set", set, error)) {
      return false;
    }
    const auto& d = context_->dispatch;
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, source->sampleView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorBufferInfo buffer{state->scratch->buffer, state->scratch->offset, state->scratch->size};
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    // Binding 1 stays unwritten, which Vulkan allows only as long as the shader does not
    // statically use it. A change that makes the alias shader read a second image must add a write
    // here.
    writes[0].dstSet = writes[1].dstSet = set;
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &image;
    writes[1].dstBinding = 2;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer;
    d.vkUpdateDescriptorSets(context_->device, 2, writes, 0, nullptr);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!tracker.Transition(cmd, source->image, range, ShaderReadState(false), error)) return false;
    Dispatch(cmd, aliasPipeline_, set, {uint32_t(sourceKind), uint32_t(destinationKind), width, height});
    keepAlive_.Hold(resources.recordingSerial(), state);
    ScratchToTransfer(*context_, cmd, *state->scratch);
    // A buffer copy moves raw bytes without converting formats, so the packing has to be finished
    // in the shader. The image ends in the colour attachment state, since it is a render target
    // and not a texture like the depth resolve's destinations.
    if (!CopyScratch(*context_, cmd, tracker, *state->scratch, 0, destination->image, VK_IMAGE_ASPECT_COLOR_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, width, height, ColorAttachmentState(), error)) {
      return false;
    }
    targets.MarkTargetWritten(destination->id);
    error.Reset();
    return true;
  }
  // Reached when the pair cannot be converted. Without clearOnMismatch the destination keeps its
  // old contents, and the call still reports success.
  if (operation.clearOnMismatch) return Clear(cmd, *destination, targets, tracker, alpha, error);
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
