// Draws the runtime's immediate-mode UI (debug overlay, dialogs) into the presentation render pass over the
// composed game frame: batches of 20-byte vertices and 16-bit indices in the submission's transient memory, and
// indexed draws of ranges of them with one texture each.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "graphics/vulkan/fixed_pipeline.h"
#include "graphics/vulkan/resource_store.h"
#include "ui/immediate_drawer.h"

namespace aerolith::graphics::vulkan {

using UiVertex = ziv::ui::ImmediateVertex;

struct UiBatch {
  BufferSlice vertices, indices;
  uint32_t vertexCount = 0, indexCount = 0;
};

struct UiDraw {
  uint32_t indexCount = 0;
  uint32_t firstIndex = 0;
  int32_t baseVertex = 0;
  // False: the batch's vertices in order, firstIndex and indexCount counting vertices.
  bool indexed = true;
  std::shared_ptr<TextureResource> texture;  // null: untextured (white)
  bool filter = true;
  bool repeat = false;
  VkRect2D scissor{};  // in target pixels
};

class UiRenderer {
 public:
  static constexpr uint32_t kMaxVertices = 0x100000, kMaxIndices = 0x400000;
  // The store's id of the white texture untextured draws sample; UI textures count up from the id after it.
  static constexpr uint64_t kWhiteTextureId = 1000000;

  explicit UiRenderer(Context& context) : context_(context) {}
  UiRenderer(const UiRenderer&) = delete;
  UiRenderer& operator=(const UiRenderer&) = delete;
  ~UiRenderer();

  bool Initialize(Error& error);
  bool Prewarm(Error& error);
  // Before the render pass of a submission: the white texture is in the store.
  bool PrepareFrame(ResourceStore& store, Error& error);
  bool UploadBatch(ResourceStore& store, std::span<const UiVertex> vertices, std::span<const uint16_t> indices,
                   UiBatch& batch, Error& error);
  // New indices for the batch's vertices.
  bool ReplaceIndices(ResourceStore& store, std::span<const uint16_t> indices, UiBatch& batch, Error& error);
  // Inside the render pass, recording for the store's submission.
  bool Draw(VkCommandBuffer cmd, VkFormat targetFormat, ResourceStore& store, const UiBatch& batch, const UiDraw& draw,
            uint32_t width, uint32_t height, Error& error);
  void Retire(uint64_t completedSerial);

 private:
  Context& context_;
  std::array<VkSampler, 4> samplers_{};  // bit 0 linear, bit 1 repeat
  SampledPipelines pipelines_;
};

}  // namespace aerolith::graphics::vulkan
