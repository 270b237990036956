/*
 * Keeps the images behind the guest's render targets, together with the render passes and
 * framebuffers that draw into them. PlanAttachments turns a draw into a set of attachments, and
 * BeginRenderPass finds or creates their images, brings them into attachment layouts and returns a
 * cached or new pass. Images are shared by base, format and size, while surfaces_ leads from a
 * guest identity to its latest image. BeginSubmission comes before any recording, as it supplies
 * the command buffer and the serial under which used objects are held; Retire reports finished
 * serials. ClearTargets takes the same path through plan and pass.
 */
#include "graphics/vulkan/target_store.h"

#include <algorithm>
#include <cmath>

#include "graphics/vulkan/device_selection.h"

namespace aerolith::graphics::vulkan {
namespace {

// Both sides must lie in 1..8192. This is only the first gate: CreateTarget also asks the device
// for its own limits.
bool ValidSize(const SurfaceDesc& d) { return d.width >= 1 && d.width <= 8192 && d.height >= 1 && d.height <= 8192; }

}  // namespace

// Gives the format number used in keys and comparisons. Depth becomes 255 whatever its guest
// format, and colour format 3 becomes 12, so surfaces that differ only in this share one image.
// Applying it twice changes nothing, which matters because a plan's descriptions are already
// normalised when CreateTarget normalises them again.
uint32_t NormalisedFormat(const SurfaceDesc& d) { return d.depth ? 255 : (d.format == 3 ? 12 : d.format); }

// Guest formats that share a Vulkan format still get separate images, because the key holds the
// guest number: 5 and 7 are both 16-bit float RGBA but do not meet in byKey_. An unlisted number
// gives VK_FORMAT_UNDEFINED, which CreateTarget reports as an error.
VkFormat GuestColorFormat(uint32_t f) {
  switch (f) {
    case 0:
    case 1: return VK_FORMAT_R8G8B8A8_UNORM;
    case 2:
    case 10: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case 3:
    case 5:
    case 7:
    case 12: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 4: return VK_FORMAT_R16G16_SNORM;
    case 6: return VK_FORMAT_R16G16_SFLOAT;
    case 14: return VK_FORMAT_R32_SFLOAT;
    case 15: return VK_FORMAT_R32G32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// Also cleans up a target whose creation stopped halfway, hence the test of each handle. The
// tracker is set only after registration succeeded, so an unregistered image is not reported to
// it. Views go before their image, and the image before the memory bound to it.
TargetResource::~TargetResource() {
  if (!context) return;
  const auto& d = context->dispatch;
  if (tracker && image) tracker->Unregister(image);
  if (sampleView) d.vkDestroyImageView(context->device, sampleView, nullptr);
  if (attachmentView) d.vkDestroyImageView(context->device, attachmentView, nullptr);
  if (image) d.vkDestroyImage(context->device, image, nullptr);
  if (memory) d.vkFreeMemory(context->device, memory, nullptr);
}

TargetPass::~TargetPass() {
  if (ownsHandles && context) {
    const auto& d = context->dispatch;
    if (framebuffer) d.vkDestroyFramebuffer(context->device, framebuffer, nullptr);
    if (renderPass) d.vkDestroyRenderPass(context->device, renderPass, nullptr);
  }
  // The targets are let go last, because the framebuffer was made from their views.
  targets.clear();
}

// Works out which surfaces a draw binds and the size they have in common. The minimum extent is
// packed with the width in the low 32 bits and the height in the high ones. On success the error
// is reset and on failure an empty plan is returned, so a caller tells the two apart by the error.
AttachmentPlan PlanAttachments(const DrawPacket& draw, Error& error, uint64_t minimumExtent) {
  AttachmentPlan plan;
  bool bound[5] = {};
  for (int i = 0; i < 4; ++i) {
    const SurfaceDesc& s = draw.colorTargets[i];
    // Slot 0 is bound by its identity alone; slots 1 to 3 also need a non-zero nibble in the write
    // mask. With four identities and mask 0x0F0F, slots 0 and 2 are bound and slot 1 is left as a
    // hole.
    bound[i] = s.identity != 0 && (i == 0 || ((draw.colorWriteMask >> (4 * i)) & 0xF));
  }
  bound[4] = draw.depthTarget.identity != 0;
  auto copy = [&](const SurfaceDesc& s) {
    SurfaceDesc c = s;
    c.format = NormalisedFormat(s);
    if (draw.raiseToMinimumExtent) {
      c.width = std::max(c.width, uint32_t(minimumExtent));
      c.height = std::max(c.height, uint32_t(minimumExtent >> 32));
    }
    return c;
  };
  for (int i = 0; i < 4; ++i) {
    if (bound[i]) plan.color[i] = copy(draw.colorTargets[i]);
  }
  if (bound[4]) {
    plan.depth = copy(draw.depthTarget);
    // The pass is as large as its smallest attachment, so a smaller depth surface would cut the
    // colour target. A 640x360 depth beside a 1280x720 colour 0 is therefore planned as 1280x720.
    if (bound[0]) {
      plan.depth.width = std::max(plan.depth.width, plan.color[0].width);
      plan.depth.height = std::max(plan.depth.height, plan.color[0].height);
    }
  }
  bool any = false;
  uint32_t width = UINT32_MAX, height = UINT32_MAX;
  for (int i = 0; i < 5; ++i) {
    if (!bound[i]) continue;
    const SurfaceDesc& s = i < 4 ? plan.color[i] : plan.depth;
    if (!ValidSize(s)) {
      SetError(error, "Attachment plan", "Invalid guest surface dimensions");
      return AttachmentPlan{};
    }
    any = true;
    width = std::min(width, s.width);
    height = std::min(height, s.height);
    // One past the highest bound slot, holes included: slots 0 and 2 give 3.
    if (i < 4) plan.colorSlotCount = uint32_t(i) + 1;
  }
  if (!any) {
    SetError(error, "Attachment plan", "Draw has no color or depth target");
    return AttachmentPlan{};
  }
  plan.width = width;
  plan.height = height;
  error.Reset();
  return plan;
}

// The first dependency makes earlier writes of any stage visible to the depth tests and colour
// output, and the second makes the attachments' writes visible to whatever follows. Attachment
// reads are included because loading, blending and depth testing read the old contents.
std::array<VkSubpassDependency, 2> GamePassDependencies() {
  const VkPipelineStageFlags fragmentStages = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  const VkAccessFlags attachmentAccess = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  return {{{VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, fragmentStages, VK_ACCESS_MEMORY_WRITE_BIT, attachmentAccess, 0},
           {0, VK_SUBPASS_EXTERNAL, fragmentStages, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, attachmentAccess,
            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, 0}}};
}

TargetStore::~TargetStore() {
  // Nothing may be destroyed while the GPU still uses it, so the wait comes first. Held objects
  // are then released, and passes go before targets because their framebuffers use the targets'
  // views.
  if (context_.device) context_.dispatch.vkDeviceWaitIdle(context_.device);
  keepAlive_.Retire(UINT64_MAX);
  passes_.clear();
  targets_.clear();
  byKey_.clear();
  surfaces_.clear();
}

// Expects a description with its format already normalised. The identity is left out on purpose,
// so two guest surfaces with the same base, format and size get one image. The value 0x8000 keeps
// depth apart from the colour formats at the same base.
TargetStore::Key TargetStore::KeyOf(const SurfaceDesc& n) {
  return {n.edramBase, n.depth ? 0x8000u : n.format, n.width, n.height, 1};
}

// Serials may repeat but not fall, and must lie above the completed one. With serial 7 current and
// 6 completed, 7 and 8 are accepted and 6 is refused. A repeated serial swaps the command buffer
// but keeps the usedThisFrame marks, which are cleared only when the serial changes.
bool TargetStore::BeginSubmission(VkCommandBuffer cmd, uint64_t serial, Error& error) {
  if (!cmd || serial == 0 || serial < serial_ || serial <= completedSerial_) {
    SetError(error, "Target submission", "Invalid command buffer or serial");
    return false;
  }
  if (serial != serial_) {
    for (auto& [id, t] : targets_) t->usedThisFrame = false;
  }
  cmd_ = cmd;
  serial_ = serial;
  error.Reset();
  return true;
}

void TargetStore::Retire(uint64_t completedSerial) {
  // The maximum keeps a late report of an older serial from moving the completed one back.
  completedSerial_ = std::max(completedSerial_, completedSerial);
  keepAlive_.Retire(completedSerial_);
}

// Returns the id of the image for a surface, making it if its key is new, or 0 with the error
// filled. The maps are written only at the end, so an early return drops the last reference and
// the destructor frees what was made so far.
uint64_t TargetStore::CreateTarget(const SurfaceDesc& input, Error& error) {
  if (input.identity == 0 || !ValidSize(input)) {
    SetError(error, "Render target", "Invalid surface description");
    return 0;
  }
  SurfaceDesc desc = input;
  desc.format = NormalisedFormat(input);
  const Key key = KeyOf(desc);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // The identity is pointed at the found image even if it led elsewhere before, as when the
    // guest reuses a surface with another size or format.
    surfaces_[desc.identity] = it->second;
    error.Reset();
    return it->second;
  }
  VkFormat format = VK_FORMAT_D24_UNORM_S8_UINT;
  if (!desc.depth) {
    format = GuestColorFormat(desc.format);
    if (format == VK_FORMAT_UNDEFINED) {
      SetError(error, "Render target format", VK_ERROR_FORMAT_NOT_SUPPORTED,
               "Unsupported guest color target format " + std::to_string(desc.format));
      return 0;
    }
  }
  const auto& d = context_.dispatch;
  VkFormatProperties props{};
  d.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, format, &props);
  const VkFormatFeatureFlags attachment =
      desc.depth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  // Both features are needed together, since a target is drawn into and later sampled; one of the
  // two is not enough.
  if ((props.optimalTilingFeatures & (VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | attachment)) !=
      (VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | attachment)) {
    SetError(error, "Render target format", VK_ERROR_FORMAT_NOT_SUPPORTED, "Required attachment/sample format features unavailable");
    return 0;
  }
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  (desc.depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  VkImageFormatProperties limits{};
  // Asks about this exact mix of format, tiling and usage, as its limits can be lower than the
  // 8192 that ValidSize allows.
  if (!CheckVk(d.vkGetPhysicalDeviceImageFormatProperties(context_.physicalDevice, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                          usage, 0, &limits),
               "Attachment image support", error))
    return 0;
  if (limits.maxExtent.width < desc.width || limits.maxExtent.height < desc.height || !(limits.sampleCounts & VK_SAMPLE_COUNT_1_BIT)) {
    SetError(error, "Attachment image limits", "Surface exceeds device image limits");
    return 0;
  }
  auto target = std::make_shared<TargetResource>();
  // Set before any handle is made: the destructor does nothing without a context, and a later
  // failure would leak the image.
  target->context = &context_;
  target->description = desc;
  target->format = format;
  target->aspectMask = desc.depth ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) : VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = format;
  image.extent = {desc.width, desc.height, 1};
  image.mipLevels = image.arrayLayers = 1;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  image.usage = usage;
  image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!CheckVk(d.vkCreateImage(context_.device, &image, nullptr, &target->image), "Create attachment image", error)) return 0;
  VkMemoryRequirements req{};
  d.vkGetImageMemoryRequirements(context_.device, target->image, &req);
  auto type = ChooseMemoryType(req.memoryTypeBits, MemoryTypeFlags(context_.memoryProperties), VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type.found) {
    SetError(error, "Attachment memory", "Device-local memory unavailable");
    return 0;
  }
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type.typeIndex;
  if (!CheckVk(d.vkAllocateMemory(context_.device, &alloc, nullptr, &target->memory), "Allocate attachment", error) ||
      !CheckVk(d.vkBindImageMemory(context_.device, target->image, target->memory, 0), "Bind attachment", error))
    return 0;
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = target->image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {target->aspectMask, 0, 1, 0, 1};
  if (!CheckVk(d.vkCreateImageView(context_.device, &view, nullptr, &target->attachmentView), "Attachment view", error)) return 0;
  // The attachment view covers depth and stencil together, but a view read by a shader may name
  // only one of them, so the second view takes depth alone.
  view.subresourceRange.aspectMask = desc.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  if (!CheckVk(d.vkCreateImageView(context_.device, &view, nullptr, &target->sampleView), "Attachment sample view", error)) return 0;
  if (!tracker_.Register(target->image, 1, 1, target->aspectMask, error)) return 0;
  // Only now may the destructor unregister the image. Nothing after this point can fail, so the
  // maps are filled together.
  target->tracker = &tracker_;
  target->id = ++lastTargetId_;
  targets_[target->id] = target;
  byKey_[key] = target->id;
  surfaces_[desc.identity] = target->id;
  error.Reset();
  return target->id;
}

// Looks a surface up without creating or holding anything, and gives null when there is no match.
// The identity is tried first and must agree in depth, base and format but not in size, so the
// image found may be larger or smaller than asked. The key lookup after it does compare the size.
std::shared_ptr<TargetResource> TargetStore::FindSurfaceTarget(const SurfaceDesc& input) const {
  SurfaceDesc desc = input;
  desc.format = NormalisedFormat(input);
  if (auto it = surfaces_.find(desc.identity); it != surfaces_.end()) {
    const auto& t = targets_.at(it->second);
    if (t->description.depth == desc.depth && t->description.edramBase == desc.edramBase && t->description.format == desc.format)
      return t;
  }
  if (auto it = byKey_.find(KeyOf(desc)); it != byKey_.end()) return targets_.at(it->second);
  return nullptr;
}

std::shared_ptr<TargetResource> TargetStore::FindTarget(uint64_t id, Error& error) {
  auto it = targets_.find(id);
  if (it == targets_.end()) {
    SetError(error, "Target lookup", "Unknown render target");
    return nullptr;
  }
  // Held under the current serial, so the image outlives the commands that use it. Serial 0 means
  // that no submission has begun and there is nothing to hold it for.
  if (serial_ != 0) keepAlive_.Hold(serial_, it->second);
  error.Reset();
  return it->second;
}

// Holds a pass once per serial however often it is begun. The pass keeps its own references to its
// targets, so they stay alive with it.
void TargetStore::HoldPass(const std::shared_ptr<TargetPass>& pass) {
  if (pass->lastHeldSerial != serial_) {
    pass->lastHeldSerial = serial_;
    keepAlive_.Hold(serial_, pass);
  }
}

// Records the barriers that bring an image into its attachment layout. Barriers and image clears
// like these cannot be recorded inside an open render pass, so this runs before one is begun.
bool TargetStore::PrepareTarget(const std::shared_ptr<TargetResource>& t, Error& error) {
  const bool depth = t->description.depth;
  VkImageSubresourceRange range{t->aspectMask, 0, 1, 0, 1};
  // A new image has undefined contents and the game's passes load what is there, so the first use
  // clears it: depth to 1 and stencil to 0, colour to zeros.
  if (!t->contentsInitialised) {
    if (!tracker_.Transition(cmd_, t->image, range, TransferDestinationState(), error)) return false;
    if (depth) {
      VkClearDepthStencilValue value{1.0f, 0};
      context_.dispatch.vkCmdClearDepthStencilImage(cmd_, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    } else {
      VkClearColorValue value{};
      context_.dispatch.vkCmdClearColorImage(cmd_, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    }
    t->contentsInitialised = true;
  }
  return tracker_.Transition(cmd_, t->image, range, depth ? DepthAttachmentState() : ColorAttachmentState(), error);
}

// Returns a pass that is ready to begin; the caller records the begin itself. If currentPass, the
// pass the caller has open, fits the plan, it is returned without any barrier. Otherwise barriers
// are recorded, so no render pass may be open by then.
std::shared_ptr<TargetPass> TargetStore::BeginRenderPass(const AttachmentPlan& plan, Error& error, const TargetPass* currentPass) {
  const char* op = "Render pass";
  if (!recording()) {
    SetError(error, op, "Missing active recording submission");
    return nullptr;
  }
  if (plan.samples != 1 || plan.colorSlotCount > 4) {
    SetError(error, op, "Unsupported samples or color slot count");
    return nullptr;
  }
  uint32_t highest = 0, width = UINT32_MAX, height = UINT32_MAX;
  bool any = false;
  for (uint32_t i = 0; i < 4; ++i) {
    const SurfaceDesc& s = plan.color[i];
    if (!s.identity) continue;
    if (s.depth || !ValidSize(s)) {
      SetError(error, op, "Invalid color description");
      return nullptr;
    }
    highest = i + 1;
    width = std::min(width, s.width);
    height = std::min(height, s.height);
    any = true;
  }
  if (plan.depth.identity) {
    if (!plan.depth.depth || !ValidSize(plan.depth)) {
      SetError(error, op, "Invalid depth description");
      return nullptr;
    }
    width = std::min(width, plan.depth.width);
    height = std::min(height, plan.depth.height);
    any = true;
  }
  // The plan's own size and slot count are checked against its attachments, since the framebuffer
  // and the subpass are built from them.
  if (!any || plan.colorSlotCount != highest || plan.width != width || plan.height != height) {
    SetError(error, op, "Framebuffer extent/count differs from attachments");
    return nullptr;
  }
  // One id per slot, with depth in the fifth place and 0 for a hole. The whole array is the key of
  // passes_, so the same targets in other slots make another pass.
  std::array<uint64_t, 5> ids{};
  for (uint32_t i = 0; i < 5; ++i) {
    const SurfaceDesc& s = i < 4 ? plan.color[i] : plan.depth;
    if (!s.identity) continue;
    ids[i] = CreateTarget(s, error);
    if (!ids[i]) return nullptr;
    for (uint32_t k = 0; k < i; ++k) {
      // Ids are compared and not identities, because two identities with equal keys lead to the
      // same image.
      if (ids[k] == ids[i]) {
        SetError(error, op, "Same target bound to multiple attachments");
        return nullptr;
      }
    }
  }
  auto existing = passes_.find(ids);
  if (currentPass && existing != passes_.end() && existing->second.get() == currentPass) {
    HoldPass(existing->second);
    error.Reset();
    return existing->second;
  }
  // Kept between calls (an existing pass needs no list of its own): a pass begun again allocates nothing.
  std::vector<std::shared_ptr<TargetResource>>& targets = passTargets_;
  targets.clear();
  // Done for a cached pass as well: its images may have been moved to another layout since it was
  // last begun.
  for (uint32_t i = 0; i < 5; ++i) {
    if (!ids[i]) continue;
    auto t = FindTarget(ids[i], error);
    if (!t || !PrepareTarget(t, error)) return nullptr;
    targets.push_back(std::move(t));
  }
  if (existing != passes_.end()) {
    targets.clear();
    HoldPass(existing->second);
    error.Reset();
    return existing->second;
  }
  auto pass = std::make_shared<TargetPass>();
  pass->context = &context_;
  std::vector<VkAttachmentDescription> attachments;
  std::vector<VkImageView> views;
  VkAttachmentReference colors[4];
  // Attachments are packed while colour references keep their slots. With slots 0 and 2 and a
  // depth target bound, the references are 0, unused and 1, and depth is attachment 2; next steps
  // through the packed targets.
  size_t next = 0;
  for (uint32_t i = 0; i < plan.colorSlotCount; ++i) {
    if (!ids[i]) {
      colors[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      continue;
    }
    const auto& t = targets[next++];
    colors[i] = {uint32_t(attachments.size()), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    // The contents are loaded and stored because a target's drawing can be spread over several
    // passes. The layout is the same before, during and after the pass, so the tracker's record
    // stays right without being told.
    attachments.push_back({0, t->format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                           VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                           VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
    views.push_back(t->attachmentView);
    pass->colorFormats[i] = t->format;
  }
  VkAttachmentReference depth{uint32_t(attachments.size()), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  if (ids[4]) {
    const auto& t = targets.back();
    attachments.push_back({0, t->format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                           VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                           VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL});
    views.push_back(t->attachmentView);
    pass->depthFormat = t->format;
  }
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = plan.colorSlotCount;
  subpass.pColorAttachments = colors;
  subpass.pDepthStencilAttachment = ids[4] ? &depth : nullptr;
  const auto dependencies = GamePassDependencies();
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = uint32_t(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = uint32_t(dependencies.size());
  info.pDependencies = dependencies.data();
  const auto& d = context_.dispatch;
  if (!CheckVk(d.vkCreateRenderPass(context_.device, &info, nullptr, &pass->renderPass), "Create game render pass", error))
    return nullptr;
  VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = pass->renderPass;
  fb.attachmentCount = uint32_t(views.size());
  fb.pAttachments = views.data();
  fb.width = plan.width;
  fb.height = plan.height;
  fb.layers = 1;
  if (!CheckVk(d.vkCreateFramebuffer(context_.device, &fb, nullptr, &pass->framebuffer), "Create game framebuffer", error))
    return nullptr;
  pass->width = plan.width;
  pass->height = plan.height;
  pass->colorSlotCount = plan.colorSlotCount;
  // The pass takes its own copy of the list, which keeps the images alive as long as the
  // framebuffer. The shared list is then emptied but keeps its capacity.
  pass->targets = targets;
  targets.clear();
  passes_[ids] = pass;
  HoldPass(pass);
  error.Reset();
  return pass;
}

// All targets of one pass get the same number and later passes a higher one, so lastPassUse orders
// targets by how recently they were drawn. FindAliasedTargets hands it on in its records.
void TargetStore::MarkPassUse(TargetPass& pass) {
  ++passUse_;
  for (auto& t : pass.targets) {
    t->lastPassUse = passUse_;
    t->usedThisFrame = true;
  }
}

// For contents written by other means than a pass of this store. Without the mark, the next
// PrepareTarget would take the image for new and clear what was written. An unknown id gives
// false.
bool TargetStore::MarkTargetWritten(uint64_t id) {
  auto it = targets_.find(id);
  if (it == targets_.end()) return false;
  it->second->contentsInitialised = true;
  it->second->usedThisFrame = true;
  return true;
}

// Describes every target as an EDRAM record and looks for overlaps with each target of the pass,
// which are themselves excluded as candidates. Only targets with an overlap appear in the result.
std::vector<std::pair<uint64_t, EdramOverlap>> TargetStore::FindAliasedTargets(const TargetPass& pass) const {
  std::vector<EdramSurfaceRecord> records;
  for (const auto& [id, t] : targets_) {
    const SurfaceDesc& s = t->description;
    records.push_back({id, s.depth, s.width, s.height, s.edramBase, s.format, s.msaaMode, s.edramTiles, t->lastPassUse, 1.0f});
  }
  std::vector<uint64_t> excluded;
  for (const auto& t : pass.targets) excluded.push_back(t->id);
  std::vector<std::pair<uint64_t, EdramOverlap>> out;
  for (const auto& t : pass.targets) {
    const auto own = std::find_if(records.begin(), records.end(), [&](const EdramSurfaceRecord& r) { return r.identity == t->id; });
    // The iterator is used without a test: a pass gets its targets from targets_, and the records
    // were built from that same map.
    EdramOverlap overlap = FindEdramOverlaps(*own, records, excluded);
    if (overlap.kind != 0) out.emplace_back(t->id, overlap);
  }
  return out;
}

// Flag bits 0 to 3 choose the colour slots, 0x10 depth and 0x20 stencil. The jobs are gathered
// first and run afterwards, because running one can add to targets_, which the gathering loop
// walks. Each job begins and ends a pass of its own, so none may be open on entry.
bool TargetStore::ClearTargets(const ClearPacket& clear, Error& error) {
  if (!recording()) {
    SetError(error, "Clear targets", "Missing active recording submission");
    return false;
  }
  // Kept between clears, so that a frame's clears allocate nothing once the lists have grown.
  std::vector<ClearJob>& jobs = clearJobs_;
  jobs.clear();
  for (uint32_t i = 0; i < 4; ++i) {
    const SurfaceDesc& s = clear.colorTargets[i];
    if (!(clear.flags & (1u << i)) || !s.identity) continue;
    const uint64_t id = CreateTarget(s, error);
    if (!id) return false;
    auto target = FindTarget(id, error);
    if (!target) return false;
    // The clear reaches every colour image at the same base and size, whatever its format. If
    // 1280x720 images of formats 5 and 12 share a base, clearing through one clears both, so
    // neither keeps old contents.
    for (const auto& [otherId, other] : targets_) {
      const SurfaceDesc& o = other->description;
      if (!o.depth && o.edramBase == target->description.edramBase && o.width == target->description.width &&
          o.height == target->description.height)
        jobs.push_back({o, VK_IMAGE_ASPECT_COLOR_BIT});
    }
  }
  if ((clear.flags & 0x30) && clear.depthTarget.identity) {
    SurfaceDesc depth = clear.depthTarget;
    // Depth grows here as it does in PlanAttachments. The job's packet holds depth alone, so
    // without this the key could differ from the one used by draws, and another image would be
    // cleared.
    if (clear.colorTargets[0].identity) {
      depth.width = std::max(depth.width, clear.colorTargets[0].width);
      depth.height = std::max(depth.height, clear.colorTargets[0].height);
    }
    const uint32_t aspect = ((clear.flags & 0x10) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : 0u) |
                            ((clear.flags & 0x20) ? uint32_t(VK_IMAGE_ASPECT_STENCIL_BIT) : 0u);
    jobs.push_back({depth, aspect});
  }
  const auto& d = context_.dispatch;
  for (const ClearJob& job : jobs) {
    DrawPacket packet;
    if (job.desc.depth) {
      packet.depthTarget = job.desc;
    } else {
      // The job uses slot 0 whichever slot the guest named, because that slot is bound without
      // looking at the write mask.
      packet.colorTargets[0] = job.desc;
    }
    AttachmentPlan plan = PlanAttachments(packet, error, 0);
    if (!error.message.empty()) return false;
    auto pass = BeginRenderPass(plan, error, nullptr);
    if (!pass) return false;
    std::vector<VkClearRect>& rects = clearRects_;
    rects.clear();
    // Cuts a rectangle to the pass, as a clear may not reach outside the render area. Right and
    // bottom are clamped from left and top, so an inverted rectangle becomes empty and is dropped.
    // In a pass 1280 wide, -10..2000 becomes 0..1280.
    auto add = [&](int32_t l, int32_t t, int32_t r, int32_t b) {
      const int32_t w = int32_t(pass->width), h = int32_t(pass->height);
      l = std::clamp(l, 0, w);
      t = std::clamp(t, 0, h);
      r = std::clamp(r, l, w);
      b = std::clamp(b, t, h);
      if (r > l && b > t) rects.push_back({{{l, t}, {uint32_t(r - l), uint32_t(b - t)}}, 0, 1});
    };
    if (clear.rects.empty()) {
      add(0, 0, int32_t(pass->width), int32_t(pass->height));
    } else {
      for (const auto& r : clear.rects) add(r.left, r.top, r.right, r.bottom);
    }
    // The clear command needs at least one rectangle, so a job whose rectangles all fell outside
    // is skipped.
    if (rects.empty()) continue;
    VkClearAttachment attachment{job.aspect, 0, {}};
    if (job.desc.depth) {
      // The guest's value is any float: NaN, which no clamp bounds, clears to 0 as it converts to normalised depth.
      const float depth = std::isnan(clear.depth) ? 0.0f : std::clamp(clear.depth, 0.0f, 1.0f);
      attachment.clearValue.depthStencil = {depth, clear.stencil & 0xFF};
    } else {
      // Format 4 is stored as signed normalised values, which hold only -1..1, so its clear colour
      // is scaled down: 32 becomes 1 and 16 becomes 0.5.
      const float scale = NormalisedFormat(job.desc) == 4 ? 1.0f / 32.0f : 1.0f;
      for (int c = 0; c < 4; ++c) attachment.clearValue.color.float32[c] = clear.color[c] * scale;
    }
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass->renderPass;
    begin.framebuffer = pass->framebuffer;
    begin.renderArea = {{0, 0}, {pass->width, pass->height}};
    d.vkCmdBeginRenderPass(cmd_, &begin, VK_SUBPASS_CONTENTS_INLINE);
    d.vkCmdClearAttachments(cmd_, 1, &attachment, uint32_t(rects.size()), rects.data());
    d.vkCmdEndRenderPass(cmd_);
    MarkPassUse(*pass);
  }
  error.Reset();
  return true;
}

// The list shares ownership of the targets and stays valid if the map changes later. Unlike
// FindTarget, it holds nothing under the current serial.
std::vector<std::shared_ptr<TargetResource>> TargetStore::AllTargets() const {
  std::vector<std::shared_ptr<TargetResource>> out;
  for (const auto& [id, t] : targets_) out.push_back(t);
  return out;
}

}  // namespace aerolith::graphics::vulkan
