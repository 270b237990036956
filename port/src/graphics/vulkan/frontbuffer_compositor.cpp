/*
 * Scales a finished frame image into an aspect-correct rectangle of the render target with a
 * single three-vertex draw. Initialize has to succeed first, because Draw refuses to run without
 * pipelines. Draw tags the descriptor set and the frame reference with the store's recording
 * serial, and Retire releases them once that submission has completed.
 */
#include "graphics/vulkan/frontbuffer_compositor.h"

#include <cstring>

#include "compose_frag.h"
#include "compose_vert.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Frontbuffer composition";
// One word per ramp entry plus the flag word at index 256, 1028 bytes in all.
constexpr uint64_t kRampBytes = 257 * 4;

}  // namespace

// Cross-multiplying in 64 bits compares the two aspects without overflow or rounding. A 4:3
// picture on 1920 x 1080 gives 4320 < 5760, so the height stays 1080, the width becomes 1440 and x
// is 240. At 16:9 on 1280 x 1024 the width stays and the height becomes 720, with y 152.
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

FrontbufferCompositor::~FrontbufferCompositor() {
  // UINT64_MAX releases the held draws whatever their serial. Nothing here waits for the device,
  // so its work has to be finished before destruction.
  keepAlive_.Retire(UINT64_MAX);
  pipelines_.Destroy();
  if (sampler_ && context_.device) context_.dispatch.vkDestroySampler(context_.device, sampler_, nullptr);
}

bool FrontbufferCompositor::Initialize(Error& error) {
  if (pipelines_.initialized()) return true;
  // A sampler left from a call whose pipeline setup failed is reused, so a retry does not leak
  // one.
  if (!sampler_) {
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!CheckVk(context_.dispatch.vkCreateSampler(context_.device, &sampler, nullptr, &sampler_),
                 "Composition sampler", error)) {
      sampler_ = VK_NULL_HANDLE;
      return false;
    }
  }
  FixedPipelineInfo description;
  description.vertexCode = kCompose_vert;
  description.pixelCode = kCompose_frag;
  return pipelines_.Initialize(context_, "Composition", sampler_, 0, true, description, error);
}

bool FrontbufferCompositor::Prewarm(Error& error) { return pipelines_.Prewarm(error); }

// The checks and allocations all come before the first vkCmd call, so a false return leaves the
// command buffer untouched.
bool FrontbufferCompositor::Draw(VkCommandBuffer cmd, ResourceStore& store,
                                 const std::shared_ptr<TextureResource>& frame, const GammaRamp* ramp,
                                 VkFormat targetFormat, VkExtent2D target, uint32_t aspectNumerator,
                                 uint32_t aspectDenominator, Error& error) {
  const uint64_t serial = store.recordingSerial();
  if (!frame || !frame->image || !frame->view || !cmd || serial == 0 || !pipelines_.initialized() || !target.width ||
      !target.height) {
    SetError(error, kOp, -3, "Invalid image, submission or target");
    return false;
  }
  auto draw = std::make_shared<CompositionDraw>();
  if (!FitDisplayRect(target.width, target.height, aspectNumerator, aspectDenominator, draw->rect, error)) return false;
  const VkPipeline pipeline = pipelines_.Get(targetFormat, error);
  if (!pipeline) return false;
  draw->set = pipelines_.Acquire(serial, error);
  if (!draw->set) return false;
  draw->frame = frame;
  // The ramp and its flag in the submission's transient memory; a frame without one reads the flag 0.
  BufferSlice rampSlice;
  if (!store.MapTransient(kRampBytes, rampSlice, error)) return false;
  uint32_t* words = reinterpret_cast<uint32_t*>(rampSlice.pointer);
  if (ramp) std::memcpy(words, ramp->data(), sizeof(*ramp));
  // Without a ramp the 256 words before the flag are not written, so their contents mean nothing
  // while the flag is 0.
  words[256] = ramp ? 1 : 0;
  if (!store.FlushTransient(rampSlice, error)) return false;
  const auto& d = context_.dispatch;
  // The sampler stays null here: sampler_ went to pipelines_ in Initialize, and Vulkan ignores
  // this field for a binding whose layout has an immutable sampler.
  VkDescriptorImageInfo image{VK_NULL_HANDLE, frame->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkDescriptorBufferInfo buffer{rampSlice.chunk->buffer, rampSlice.offset, kRampBytes};
  VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
  writes[0].dstSet = draw->set;
  writes[0].descriptorCount = 1;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  writes[0].pImageInfo = &image;
  writes[1].dstSet = draw->set;
  writes[1].dstBinding = 1;
  writes[1].descriptorCount = 1;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[1].pBufferInfo = &buffer;
  d.vkUpdateDescriptorSets(context_.device, 2, writes, 0, nullptr);
  const DisplayRect& r = draw->rect;
  const VkViewport viewport{float(r.x), float(r.y), float(r.width), float(r.height), 0.0f, 1.0f};
  const VkRect2D scissor{{int32_t(r.x), int32_t(r.y)}, {r.width, r.height}};
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_.layout(), 0, 1, &draw->set, 0,
                            nullptr);
  d.vkCmdSetViewport(cmd, 0, 1, &viewport);
  d.vkCmdSetScissor(cmd, 0, 1, &scissor);
  d.vkCmdDraw(cmd, 3, 1, 0, 0);
  // Holding the draw keeps the frame alive until Retire reaches this serial, even if the caller
  // drops its own reference after recording.
  keepAlive_.Hold(serial, std::move(draw));
  return true;
}

void FrontbufferCompositor::Retire(uint64_t completedSerial) {
  pipelines_.Retire(completedSerial);
  keepAlive_.Retire(completedSerial);
}

}  // namespace aerolith::graphics::vulkan
