/*
 * Uploads vertex and index batches into a ResourceStore's transient memory and records draws of
 * ranges of them. Initialize comes first and builds four samplers and the pipelines. For each
 * submission, PrepareFrame puts the white texture into the store, UploadBatch fills a UiBatch, and
 * Draw checks a range against that batch before it records anything. Draw takes its descriptor set
 * under the store's recording serial, and Retire later passes the completed serial to the same
 * pipeline object.
 */
#include "graphics/vulkan/ui_renderer.h"

#include <algorithm>
#include <cstring>

#include "ui_frag.h"
#include "ui_vert.h"

namespace aerolith::graphics::vulkan {

// The samplers and pipelines belong to context_.device, so this object has to be destroyed before
// the Context it refers to. Null samplers, left by an Initialize that failed or never ran, are
// skipped.
UiRenderer::~UiRenderer() {
  pipelines_.Destroy();
  for (VkSampler sampler : samplers_) {
    if (sampler && context_.device) context_.dispatch.vkDestroySampler(context_.device, sampler, nullptr);
  }
}

// Can be called again: it returns at once when the pipelines exist, and after a failure it keeps
// the samplers already made and creates just the missing ones.
bool UiRenderer::Initialize(Error& error) {
  if (pipelines_.initialized()) return true;
  for (uint32_t i = 0; i < samplers_.size(); ++i) {
    if (samplers_[i]) continue;
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The array index doubles as the option set: i = 0 is nearest and clamp, 1 linear and clamp, 2
    // nearest and repeat, 3 linear and repeat. Draw computes the same index, so both must change
    // together.
    sampler.magFilter = sampler.minFilter = (i & 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW =
        (i & 2) ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!CheckVk(context_.dispatch.vkCreateSampler(context_.device, &sampler, nullptr, &samplers_[i]), "UI sampler",
                 error)) {
      samplers_[i] = VK_NULL_HANDLE;
      return false;
    }
  }
  // Static storage keeps these descriptions at a valid address after Initialize returns, since the
  // pipeline description only points at them.
  static const VkVertexInputBindingDescription kBinding{0, sizeof(UiVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  static const VkVertexInputAttributeDescription kAttributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(UiVertex, x))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(UiVertex, u))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, uint32_t(offsetof(UiVertex, color))}};
  FixedPipelineInfo description;
  description.vertexCode = kUi_vert;
  description.pixelCode = kUi_frag;
  description.bindings = {&kBinding, 1};
  description.attributes = kAttributes;
  description.alphaBlend = true;
  // The coordinate space's size goes to the vertex shader as two floats.
  return pipelines_.Initialize(context_, "UI", VK_NULL_HANDLE, 8, false, description, error);
}

bool UiRenderer::Prewarm(Error& error) { return pipelines_.Prewarm(error); }

bool UiRenderer::PrepareFrame(ResourceStore& store, Error& error) {
  LinearTexture white;
  white.width = white.height = 1;
  white.format = 3;  // R8G8B8A8
  white.subresources.push_back({1, 1, 4, 1, 0});
  white.data.assign(4, 0xFF);
  return store.UploadTexture(kWhiteTextureId, white, 1, error);
}

bool UiRenderer::UploadBatch(ResourceStore& store, std::span<const UiVertex> vertices,
                             std::span<const uint16_t> indices, UiBatch& batch, Error& error) {
  // Cleared first, so a failed upload cannot leave the caller with an earlier batch's counts and
  // slices.
  batch = {};
  if (vertices.size() < 1 || vertices.size() > kMaxVertices) {
    SetError(error, "UI batch", -3, "Invalid UI vertex/index count");
    return false;
  }
  if (!store.MapTransient(vertices.size_bytes(), batch.vertices, error)) return false;
  std::memcpy(batch.vertices.pointer, vertices.data(), vertices.size_bytes());
  if (!store.FlushTransient(batch.vertices, error)) return false;
  // Set only once the vertices are written and flushed, and before ReplaceIndices, which refuses a
  // batch with zero vertices.
  batch.vertexCount = uint32_t(vertices.size());
  if (!ReplaceIndices(store, indices, batch, error)) {
    batch = {};
    return false;
  }
  return true;
}

bool UiRenderer::ReplaceIndices(ResourceStore& store, std::span<const uint16_t> indices, UiBatch& batch,
                                Error& error) {
  // The old indices are dropped before any check. After a failure the batch has no indices, but
  // its vertices remain usable for non-indexed draws.
  batch.indices = {};
  batch.indexCount = 0;
  if (!batch.vertexCount || indices.size() > kMaxIndices) {
    SetError(error, "UI batch", -3, "Invalid UI vertex/index count");
    return false;
  }
  // An empty list is valid and leaves a batch for non-indexed draws.
  if (indices.empty()) return true;
  if (!store.MapTransient(indices.size_bytes(), batch.indices, error)) return false;
  std::memcpy(batch.indices.pointer, indices.data(), indices.size_bytes());
  if (!store.FlushTransient(batch.indices, error)) return false;
  batch.indexCount = uint32_t(indices.size());
  return true;
}

bool UiRenderer::Draw(VkCommandBuffer cmd, VkFormat targetFormat, ResourceStore& store, const UiBatch& batch,
                      const UiDraw& draw, uint32_t width, uint32_t height, Error& error) {
  if (!width || !height || !batch.vertices.chunk || !batch.vertexCount) {
    SetError(error, "UI draw", -3, "UI batch/coordinate space is invalid");
    return false;
  }
  // Added in 64 bits so that a huge firstIndex cannot wrap: 0xFFFFFFFF + 2 stays above the batch
  // size instead of becoming 1.
  const uint64_t end = uint64_t(draw.firstIndex) + draw.indexCount;
  if (end > (draw.indexed ? batch.indexCount : batch.vertexCount)) {
    SetError(error, "UI draw", -3, "UI draw exceeds owned batch");
    return false;
  }
  // Highest vertex the draw reaches before baseVertex is added. Non-indexed with firstIndex 4 and
  // indexCount 6: end is 10 and highest is 9, so with baseVertex 2 the batch needs at least 12
  // vertices.
  uint32_t highest = draw.indexed ? 0 : uint32_t(end ? end - 1 : 0);
  if (draw.indexed) {
    // Reads the indices back through the slice's mapped pointer, so the mapping must still be
    // valid when Draw is called.
    const auto* indices = reinterpret_cast<const uint16_t*>(batch.indices.pointer);
    for (uint64_t i = draw.firstIndex; i < end; ++i) highest = std::max<uint32_t>(highest, indices[i]);
  }
  if (draw.baseVertex < 0 || int64_t(draw.baseVertex) + highest >= int64_t(batch.vertexCount)) {
    SetError(error, "UI draw", -3, "UI index/base vertex exceeds owned vertices");
    return false;
  }
  // Tested after the range checks, so an empty draw with an invalid range still reports an error.
  if (draw.indexCount == 0) return true;
  std::shared_ptr<TextureResource> texture = draw.texture;
  if (!texture) {
    const std::shared_ptr<TextureResource>* white = store.FindTexture(kWhiteTextureId);
    if (!white) {
      SetError(error, "UI draw", -3, "UI frame was not prepared");
      return false;
    }
    texture = *white;
  }
  const VkPipeline pipeline = pipelines_.Get(targetFormat, error);
  if (!pipeline) return false;
  const VkDescriptorSet set = pipelines_.Acquire(store.recordingSerial(), error);
  if (!set) return false;
  // The GPU samples the view after this function returns and the local reference is gone, so the
  // store is given the texture.
  store.HoldOnce(texture);
  const auto& d = context_.dispatch;
  VkDescriptorImageInfo image{samplers_[(draw.filter ? 1 : 0) | (draw.repeat ? 2 : 0)], texture->view,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  d.vkUpdateDescriptorSets(context_.device, 1, &write, 0, nullptr);
  const float space[2] = {float(width), float(height)};
  const VkViewport viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_.layout(), 0, 1, &set, 0, nullptr);
  d.vkCmdPushConstants(cmd, pipelines_.layout(), VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(space), space);
  d.vkCmdSetViewport(cmd, 0, 1, &viewport);
  d.vkCmdSetScissor(cmd, 0, 1, &draw.scissor);
  const VkDeviceSize offset = batch.vertices.offset;
  d.vkCmdBindVertexBuffers(cmd, 0, 1, &batch.vertices.chunk->buffer, &offset);
  if (draw.indexed) {
    // 16-bit indices reach vertex 65535 at most; baseVertex lets a draw address later parts of a
    // larger batch.
    d.vkCmdBindIndexBuffer(cmd, batch.indices.chunk->buffer, batch.indices.offset, VK_INDEX_TYPE_UINT16);
    d.vkCmdDrawIndexed(cmd, draw.indexCount, 1, draw.firstIndex, draw.baseVertex, 0);
  } else {
    // vkCmdDraw has no base vertex parameter, so it is folded into the first vertex. The checks
    // above keep the sum below vertexCount.
    d.vkCmdDraw(cmd, draw.indexCount, 1, draw.firstIndex + uint32_t(draw.baseVertex), 0);
  }
  return true;
}

void UiRenderer::Retire(uint64_t completedSerial) { pipelines_.Retire(completedSerial); }

}  // namespace aerolith::graphics::vulkan
