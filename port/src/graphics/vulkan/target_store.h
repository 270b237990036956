// Guest render targets as Vulkan images, the render passes over them, guest clears and EDRAM aliasing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/vulkan_context.h"

namespace aerolith::graphics::vulkan {

struct AttachmentPlan {
  std::array<SurfaceDesc, 4> color{};
  SurfaceDesc depth{};
  uint32_t colorSlotCount = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samples = 1;
};

// The Vulkan format of a normalised guest colour format (VK_FORMAT_UNDEFINED: not supported).
VkFormat GuestColorFormat(uint32_t normalisedFormat);
uint32_t NormalisedFormat(const SurfaceDesc& desc);

struct TargetResource {
  Context* context = nullptr;
  ImageTracker* tracker = nullptr;
  uint64_t id = 0;
  SurfaceDesc description;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView attachmentView = VK_NULL_HANDLE;
  VkImageView sampleView = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t aspectMask = 0;
  uint64_t lastPassUse = 0;
  bool contentsInitialised = false;
  // Drawn into, cleared or written in the submission being recorded (cleared when a new one begins).
  bool usedThisFrame = false;
  ~TargetResource();
};

struct TargetPass {
  bool ownsHandles = true;
  const Context* context = nullptr;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
  std::array<VkFormat, 4> colorFormats{VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED};
  VkFormat depthFormat = VK_FORMAT_UNDEFINED;
  uint32_t colorSlotCount = 0;
  std::vector<std::shared_ptr<TargetResource>> targets;
  uint64_t lastHeldSerial = 0;
  TargetPass() = default;
  TargetPass(const TargetPass&) = delete;
  TargetPass& operator=(const TargetPass&) = delete;
  ~TargetPass();
};

AttachmentPlan PlanAttachments(const DrawPacket& draw, Error& error, uint64_t minimumExtent);
// The two dependencies of every game render pass. A render pass that pipelines are made with ahead of the game's
// own passes has them too: passes that differ in their dependencies are not compatible.
std::array<VkSubpassDependency, 2> GamePassDependencies();

class TargetStore {
 public:
  TargetStore(Context& context, ImageTracker& tracker) : context_(context), tracker_(tracker) {}
  TargetStore(const TargetStore&) = delete;
  TargetStore& operator=(const TargetStore&) = delete;
  ~TargetStore();

  bool BeginSubmission(VkCommandBuffer cmd, uint64_t serial, Error& error);
  void Retire(uint64_t completedSerial);
  uint64_t CreateTarget(const SurfaceDesc& desc, Error& error);
  std::shared_ptr<TargetResource> FindSurfaceTarget(const SurfaceDesc& desc) const;
  std::shared_ptr<TargetResource> FindTarget(uint64_t id, Error& error);
  std::shared_ptr<TargetPass> BeginRenderPass(const AttachmentPlan& plan, Error& error, const TargetPass* currentPass);
  void MarkPassUse(TargetPass& pass);
  // Another writer (a resolve or alias copy) filled the target: it needs no first-use clear and counts as used.
  // False for an id the store does not hold.
  bool MarkTargetWritten(uint64_t id);
  std::vector<std::pair<uint64_t, EdramOverlap>> FindAliasedTargets(const TargetPass& pass) const;
  bool ClearTargets(const ClearPacket& clear, Error& error);
  std::vector<std::shared_ptr<TargetResource>> AllTargets() const;

 private:
  using Key = std::array<uint32_t, 5>;
  static Key KeyOf(const SurfaceDesc& normalised);
  bool recording() const { return cmd_ && serial_ != 0 && serial_ > completedSerial_; }
  void HoldPass(const std::shared_ptr<TargetPass>& pass);
  bool PrepareTarget(const std::shared_ptr<TargetResource>& target, Error& error);

  struct ClearJob {
    SurfaceDesc desc;
    uint32_t aspect;
  };

  Context& context_;
  ImageTracker& tracker_;
  std::vector<ClearJob> clearJobs_;
  std::vector<VkClearRect> clearRects_;
  std::vector<std::shared_ptr<TargetResource>> passTargets_;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  uint64_t serial_ = 0;
  uint64_t completedSerial_ = 0;
  uint64_t passUse_ = 0;
  uint64_t lastTargetId_ = 0;
  std::map<Key, uint64_t> byKey_;
  std::map<uint64_t, std::shared_ptr<TargetResource>> targets_;
  std::map<uint64_t, uint64_t> surfaces_;
  std::map<std::array<uint64_t, 5>, std::shared_ptr<TargetPass>> passes_;
  SubmissionKeepAlive keepAlive_;
};

}  // namespace aerolith::graphics::vulkan
