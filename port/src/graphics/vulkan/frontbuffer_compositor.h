// Draws the game's resolved front buffer into the presentation render pass, scaled to the largest rectangle of the
// display's aspect that fits the target and centred in it; the bars keep the pass's clear colour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "graphics/vulkan/fixed_pipeline.h"
#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/resource_store.h"

namespace aerolith::graphics::vulkan {

// The guest's gamma ramp: 256 entries of 10-bit red (bits 20-29), green (10-19) and blue (0-9).
using GammaRamp = std::array<uint32_t, 256>;

struct DisplayRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The rectangle of aspect numerator:denominator in a width x height target; false with the error filled when any
// of the four is 0.
bool FitDisplayRect(uint32_t width, uint32_t height, uint32_t numerator, uint32_t denominator, DisplayRect& rect,
                    Error& error);

// One composition as recorded: where it went and the set it read, kept until its submission retires.
struct CompositionDraw {
  DisplayRect rect;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::shared_ptr<TextureResource> frame;
};

class FrontbufferCompositor {
 public:
  explicit FrontbufferCompositor(Context& context) : context_(context) {}
  FrontbufferCompositor(const FrontbufferCompositor&) = delete;
  FrontbufferCompositor& operator=(const FrontbufferCompositor&) = delete;
  ~FrontbufferCompositor();

  bool Initialize(Error& error);
  // Makes the pipelines of the surface formats ahead of the first frame.
  bool Prewarm(Error& error);
  // Inside a render pass of `targetFormat` and `target` size, recording for the store's submission. The frame is
  // in the shader-read state, as the game renderer leaves its output; a ramp (null: none) maps its colours.
  bool Draw(VkCommandBuffer cmd, ResourceStore& store, const std::shared_ptr<TextureResource>& frame,
            const GammaRamp* ramp, VkFormat targetFormat, VkExtent2D target, uint32_t aspectNumerator,
            uint32_t aspectDenominator, Error& error);
  void Retire(uint64_t completedSerial);

  size_t pipelineCount() const { return pipelines_.pipelineCount(); }

 private:
  Context& context_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  SampledPipelines pipelines_;
  SubmissionKeepAlive keepAlive_;
};

}  // namespace aerolith::graphics::vulkan
