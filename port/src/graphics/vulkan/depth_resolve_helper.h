// The game renderer's compute jobs that copy commands cannot do: a D24S8 depth/stencil target resolved into a
// float depth texture and an 8-bit stencil texture, and one colour target's contents re-packed as another EDRAM
// colour format when the guest aliases the same embedded memory with a different format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/target_store.h"

namespace aerolith::graphics::vulkan {

// Process-wide counts of Vulkan pipeline creations and of submitted game frames.
struct PipelineCreationCounters {
  std::atomic<uint64_t> startupAttempts{0}, startupFailures{0}, runtimeAttempts{0}, runtimeFailures{0};
  std::atomic<uint64_t> submittedFrames{0};
};
PipelineCreationCounters& GetPipelineCreationCounters();

struct DepthResolveDescription {
  bool skip = false;
  uint32_t kind = 0;  // 2: depth
  uint64_t sourceTarget = 0;
  uint64_t depthDestination = 0;
  uint32_t depthFormat = 0;  // a VkFormat; 100 (R32_SFLOAT) is the one resolved into
  VkExtent3D extent{};
  uint32_t dimension = 1;  // 3: cube
  uint32_t mips = 1, layers = 1;
  uint32_t width = 0, height = 0;
  uint32_t originX = 0, originY = 0;
  uint32_t mip = 0, layer = 0;
  bool volume = false;  // the destination is one volume (a stacked texture): `layer` is its depth slice
};

struct AliasOperation {
  uint32_t kind = 0;  // 0 none, 1 clear, 2 copy from another target
  uint64_t sourceTarget = 0;
  bool clearOnMismatch = false;
};

// Packing kind of an EDRAM colour-format code (-1: none) and its host bytes per pixel.
int AliasPackingKind(uint32_t formatCode);
uint32_t AliasBytesPerPixel(uint32_t formatCode);

class DepthResolveHelper {
 public:
  explicit DepthResolveHelper(Context& context) : context_(&context) {}
  DepthResolveHelper(const DepthResolveHelper&) = delete;
  DepthResolveHelper& operator=(const DepthResolveHelper&) = delete;
  ~DepthResolveHelper();

  bool Initialize(Error& error, bool startup);
  bool initialized() const { return depthPipeline_ && aliasPipeline_; }
  bool ResolveDepth(VkCommandBuffer cmd, const DepthResolveDescription& job, uint64_t stencilDestination,
                    TargetStore& targets, ResourceStore& resources, ImageTracker& tracker, Error& error);
  bool ApplyAlias(VkCommandBuffer cmd, uint64_t destinationTarget, const AliasOperation& operation,
                  TargetStore& targets, ResourceStore& resources, ImageTracker& tracker, Error& error,
                  uint64_t options);
  void Retire(uint64_t serial) { keepAlive_.Retire(serial); }

 private:
  bool CreatePipeline(const uint32_t* code, size_t bytes, const char* shaderOp, const char* pipelineOp,
                      bool startup, VkPipeline& out, Error& error);
  // Binds `pipeline` with `set` and the four push words {.., .., width, height} and dispatches over width x height.
  void Dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkDescriptorSet set, const std::array<uint32_t, 4>& push);
  bool Clear(VkCommandBuffer cmd, TargetResource& target, TargetStore& targets, ImageTracker& tracker, float alpha,
             Error& error);

  Context* context_;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipeline depthPipeline_ = VK_NULL_HANDLE;
  VkPipeline aliasPipeline_ = VK_NULL_HANDLE;
  SubmissionKeepAlive keepAlive_;
};

}  // namespace aerolith::graphics::vulkan
